#include "controlsocket/StandIns.h"

#include <utility>

#include "base/fixedPath.h"

namespace platform::controlsocket {

namespace {

std::string ControlFile(std::string_view program, std::string_view suffix) {
  const std::string root = quelt::FixedPathRoot();
  if (root.empty()) {
    return {};
  }
  return root + "/control/" + std::string(program) + std::string(suffix);
}

}  // namespace

void RegisterStandInKinds(Registry& registry) {
  RegisterEndpointSecurityKinds(registry);
  RegisterIOKitKinds(registry);
  RegisterCoreWLANKinds(registry);
  RegisterSystemConfigurationKinds(registry);
  RegisterWindowServerKinds(registry);
  RegisterAppKitKinds(registry);
  RegisterCoreLocationKinds(registry);
}

std::string SocketPathFor(std::string_view program) {
  return ControlFile(program, ".sock");
}

std::string StartLinesPathFor(std::string_view program) {
  return ControlFile(program, ".init");
}

StandInControl StartStandInControl(std::string_view program) {
  StandInControl control;
  const std::string socketPath = SocketPathFor(program);
  if (socketPath.empty()) {
    return control;
  }
  auto registry = std::make_shared<Registry>();
  RegisterStandInKinds(*registry);
  // Start lines are applied before the socket listens, so no client's request comes ahead of them,
  // and before the registry is moved away below.
  control.problems = ApplyLines(*registry, StartLinesPathFor(program));
  std::string error;
  control.socket = ControlSocket::Listen(socketPath, std::move(registry), &error);
  // A failed listen is reported beside the start lines' problems, and their effects stay.
  if (!control.socket) {
    control.problems.push_back("control socket: " + error);
  }
  return control;
}

}  // namespace platform::controlsocket
