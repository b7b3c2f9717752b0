// The commands of the administrator's tool: its option table, the dispatch of one command line
// and the command functions.
//
// Process handles one command line against a handler (handleable.h) and gives back everything
// the tool has to say and whether it succeeded:
//  1. No arguments: the help text, success.
//  2. A parse error (unknown option, too few values, an option given twice): its message,
//     failure; no command runs.
//  3. "-help" anywhere: the help text only. Else "-collectLog" anywhere: log collection only.
//     Both succeed.
//  4. Else the command functions run in this order until one reports handled: reset all log
//     settings (main, session), set/reset log limits (main, session), set/reset log level
//     (main, session), read log level (main, session), set disablement, read disablement, set
//     event disablement. A successful set or reset of a limit or a level reports not handled,
//     so the dispatch goes on; every failure and every other command reports handled and ends
//     the run. The run succeeds unless the function that ended it failed.
// Every message ends with a line end except the invalid-value message of the event command.
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "argumentParser.h"
#include "handleable.h"

namespace tollvik {

struct CommandLineResult {
  std::string output;
  bool success = true;
};

// What one command function did.
struct CommandOutcome {
  bool handled = false;    // its option was given and it acted on it
  bool succeeded = false;  // meaningful only when handled, or after a successful set or reset
};

// A transparent hash, so that the supported-event table is looked up by std::string_view.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

using EventSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
using SupportedEventMap = std::unordered_map<std::string, EventSet, StringHash, std::equal_to<>>;

// The entities and events whose disablement the tool may set: "net_event" with
// "lan_gw_latency" and "wan_dns_latency".
extern const SupportedEventMap g_supportedEventMap;

CommandLineResult Process(int argc, char** argv, Handleable* handler);

telemetry::ArgumentParser CreateParser(Handleable* handler);

CommandOutcome ProcessResetAllLogSettings(const telemetry::ArgumentParser& parser,
                                          Handleable* handler, std::stringstream& out,
                                          bool session);
CommandOutcome ProcessSetLogConfiguration(const telemetry::ArgumentParser& parser,
                                          const Handleable* handler, std::stringstream& out,
                                          bool session);
CommandOutcome ProcessSetLogLevel(const telemetry::ArgumentParser& parser,
                                  const Handleable* handler, std::stringstream& out,
                                  bool session);
CommandOutcome ProcessGetLogLevel(const telemetry::ArgumentParser& parser,
                                  const Handleable* handler, std::stringstream& out,
                                  bool session);
CommandOutcome ProcessSetDisabled(const telemetry::ArgumentParser& parser,
                                  const Handleable* handler, std::stringstream& out);
CommandOutcome ProcessGetDisabled(const telemetry::ArgumentParser& parser,
                                  const Handleable* handler, std::stringstream& out);
CommandOutcome ProcessSetEventDisabled(const telemetry::ArgumentParser& parser,
                                       const Handleable* handler, std::stringstream& out);
CommandOutcome ProcessHelp(const telemetry::ArgumentParser& parser, std::stringstream& out);
CommandOutcome ProcessCollectLog(const telemetry::ArgumentParser& parser,
                                 const Handleable* handler);

// "Error", "Warn", "Info", "Debug", "Trace"; none for another value.
std::optional<std::string> LogLevelToString(TlmLogLevel level);
// The same names, exactly and case-sensitively; none for another text.
std::optional<TlmLogLevel> StringToLogLevel(std::string& text);
// "maxLogSize", "maxTraceLogSize" or "maxLogFiles", exactly.
bool IsValidConfigType(const std::string& name);
bool IsSupportedEntity(std::string_view entity);
bool IsSupportedEvent(std::string_view entity, std::string_view event);
// The entity names, and one entity's event names (empty for an unknown entity), joined with
// ", " in the table's order.
std::string GetSupportedEntitiesDesc();
std::string GetSupportedEventsDesc(std::string_view entity);
// The help text of "-setEventDisabled".
std::string GetSupportedEventHelp();

}  // namespace tollvik
