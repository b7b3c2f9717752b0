#include "standInControl/standInControl.h"

namespace telemetry {

std::unique_ptr<StandInControl> StandInControl::Start(std::string_view,
                                                      std::vector<std::string>*) {
  return nullptr;
}

}  // namespace telemetry
