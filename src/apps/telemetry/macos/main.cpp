// The daemon's entry: console start lines, the command line, the application's start, the main
// run loop until SIGINT or SIGTERM, and the application's stop.
//
// Signals (misc/stopSignals.h): both are read on the main queue, so their handler runs as
// ordinary work of the main run loop and stops it there; nothing runs in signal context. A
// signal that comes during Init or Start waits on the main queue and ends the run loop as soon
// as it runs. A further signal during the stop changes nothing.
#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <fmt/format.h>
#include <langinfo.h>
#include <locale.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/fixedPath.h"
#include "base/platformString.h"
#include "base/standardDescriptors.h"
#include "log/logger.h"
#include "macos/tlmAppMacos.h"
#include "misc/stopSignals.h"
#include "standInControl/standInControl.h"
#include "tlmApp/cmdlineParser.h"

namespace {

quelt::PlatformString configDir(quelt::FixedPath("/etc/quillane/kv7orsk"));
bool isPrintHelper = false;

void PrintConsole(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void SetSignalHandlers() {
  for (int signalNumber : telemetry::misc::HandleStopSignalsOnMainQueue(
           [](int) { CFRunLoopStop(CFRunLoopGetMain()); })) {
    PrintConsole(fmt::format("warn: Failed to handle signal {}", signalNumber));
  }
}

// Platform text is UTF-8: switch the character type to a UTF-8 locale when the current one is not.
void CheckLocale() {
  const char* codeset = nl_langinfo(CODESET);
  if (codeset && strcasecmp(codeset, "UTF-8") == 0) {
    return;
  }
  if (setlocale(LC_CTYPE, "en_US.UTF-8")) {
    return;
  }
#ifndef __APPLE__
  // Linux installations need not have en_US; glibc always has its own UTF-8 locale.
  if (setlocale(LC_CTYPE, "C.UTF-8")) {
    return;
  }
#endif
  PrintConsole("warn: Failed to set locale to en_US.UTF-8");
}

bool ParseCmdLine(int argc, char** argv) {
  if (!argv) {
    return false;
  }
  telemetry::CmdlineParser parser("kv7orsk");
  parser.AddArgument({"-h", "-help"}, &isPrintHelper, "Print usage");
  parser.AddArgument({"-c", "-configDir"}, &configDir, "Directory containing config.ini file");
  const bool parsed = parser.Parse(argc, argv);
  if (parsed && isPrintHelper) {
    parser.PrintHelp();
    std::exit(0);
  }
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a descriptor: one opened while 0, 1 or 2 is closed would be taken
  // for standard input or output.
  if (!quelt::OpenStandardDescriptors()) {
    return 1;
  }
  // Standard output is often a pipe or a file (the service manager's log): line buffering makes
  // the console sink's log lines appear as they are written, like the entry's own lines.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  SetSignalHandlers();
  PrintConsole("info: Starting Telemetry service...");
  PrintConsole("info: Press Ctrl+C to stop Telemetry service");
  // Whole-program runs drive the platform stand-ins from here on (only under TLM_ROOT); it
  // outlives the application object.
  std::vector<std::string> controlProblems;
  const auto standInControl = telemetry::StandInControl::Start("kv7orsk", &controlProblems);
  for (const std::string& problem : controlProblems) {
    PrintConsole("warn: " + problem);
  }
  auto app = std::make_unique<telemetry::macos::TlmAppMacos>();
  CheckLocale();

  // A "-c" without its value ends parsing; the daemon starts with what was read so far.
  const bool parsed = ParseCmdLine(argc, argv);
  const std::string missingValue = fmt::format(
      "Command line option -c given without a folder, using configuration folder '{}'", configDir);
  if (!parsed) {
    PrintConsole("warn: " + missingValue);
  }

  std::string commandLine;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) {
      commandLine += ' ';
    }
    commandLine += argv[i] ? argv[i] : "";
  }

  if (app->Init(configDir, telemetry::TlmAppFlag::Console, TLM_PRODUCT_VERSION, commandLine) !=
      TlmStatus::Success) {
    PrintConsole("error: Failed to initialize Telemetry application");
    app.reset();
    return 1;
  }
  if (!parsed) {
    QUELT_LOG_WARN(telemetry::TlmAppDiag::s_logger, "{}", missingValue);
  }
  if (app->Start() != TlmStatus::Success) {
    PrintConsole("error: Failed to start Telemetry application");
    app->Stop();
    app.reset();
    return 1;
  }

  CFRunLoopRun();

  PrintConsole("info: Stopping Telemetry service...");
  const TlmStatus stopped = app->Stop();
  app.reset();
  if (stopped != TlmStatus::Success) {
    PrintConsole("error: Failed to stop Telemetry application");
    return 1;
  }
  PrintConsole("info: Stopped Telemetry service");
  return 0;
}
