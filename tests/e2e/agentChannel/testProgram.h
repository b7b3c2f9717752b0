// What the agent-channel test programs share: their options, their output lines and their log.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/defaultFormatter.h"
#include "log/ioStreamSink.h"
#include "log/loggerGroup.h"
#include "tlmConnection/agentEndpoints.h"
#include "utils/guidutils.h"

namespace telemetry::testing {

// "user" (the per-user session monitor's endpoint), "web" (the web-application tracker's) or
// a GUID's text.
inline bool ParseEndpointOption(const std::string& text, _GUID& endpoint) {
  if (text == "user") {
    endpoint = g_userSessionMonitorGUID;
    return true;
  }
  if (text == "web") {
    endpoint = g_webAppIpcGUID;
    return true;
  }
  _TlmUuid uuid;
  if (!guidutils::StringToTlmUuid(text, uuid)) {
    return false;
  }
  endpoint = guidutils::TlmUuidToGuid(uuid);
  return true;
}

// Takes on the user id (and the same group id). A changed user makes the process undumpable,
// and a peer of the same user could not read its executable's path then: it is made dumpable
// again.
inline bool TakeUser(const char* text) {
  auto uid = static_cast<uid_t>(std::strtoul(text, nullptr, 10));
  if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
    return false;
  }
  ::prctl(PR_SET_DUMPABLE, 1);
  return true;
}

// The options both programs take: --endpoint <as above>, --user <uid> (taken on at once),
// --name <agent name>, the agent's --send <payload>, and the server's --query <payload> (each
// one a request of its own, in the order given).
struct ProgramOptions {
  _GUID m_endpoint = g_userSessionMonitorGUID;
  std::string m_name = "kv7orsku";
  std::string m_send;
  std::vector<std::string> m_queries;
};

// False (after printing why) for an option that cannot be had.
inline bool ParseOptions(int argc, char** argv, ProgramOptions& options) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--endpoint" && !ParseEndpointOption(argv[i + 1], options.m_endpoint)) {
      std::cout << "failed endpoint" << std::endl;
      return false;
    }
    if (option == "--user" && !TakeUser(argv[i + 1])) {
      std::cout << "failed user" << std::endl;
      return false;
    }
    if (option == "--name") {
      options.m_name = argv[i + 1];
    }
    if (option == "--send") {
      options.m_send = argv[i + 1];
    }
    if (option == "--query") {
      options.m_queries.push_back(argv[i + 1]);
    }
  }
  return true;
}

// One output line, whole, from any thread.
inline void Print(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  std::cout << line << std::endl;
}

// The signals that end the program, blocked in every thread (call before any starts), for
// sigwait.
inline sigset_t BlockStopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  return signals;
}

// A logger group at debug level that writes to standard output.
inline std::shared_ptr<quelt::log::LoggerGroup> ConsoleLoggerGroup() {
  std::setlocale(LC_CTYPE, "C.UTF-8");
  auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Debug);
  group->AddSink(std::make_shared<quelt::log::IoStreamSink<>>(
      std::cout, std::make_unique<quelt::log::DefaultFormatter<char>>()));
  return group;
}

}  // namespace telemetry::testing
