#include <utility>

#include "controlsocket/StandIns.h"
#include "standInControl/standInControl.h"

namespace telemetry {

namespace {

class StandInControlLinux final : public StandInControl {
 public:
  explicit StandInControlLinux(platform::controlsocket::StandInControl control)
      : m_control(std::move(control)) {}

 private:
  platform::controlsocket::StandInControl m_control;
};

}  // namespace

std::unique_ptr<StandInControl> StandInControl::Start(std::string_view program,
                                                      std::vector<std::string>* problems) {
  platform::controlsocket::StandInControl control =
      platform::controlsocket::StartStandInControl(program);
  if (problems) {
    problems->insert(problems->end(), control.problems.begin(), control.problems.end());
  }
  if (!control.socket) {
    return nullptr;
  }
  return std::make_unique<StandInControlLinux>(std::move(control));
}

}  // namespace telemetry
