#include "tollvik.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tollvik {
namespace {

using Strings = std::vector<std::string>;

// Records what the commands ask of it; every change gives `status`.
class RecordingHandler : public Handleable {
 public:
  TlmLogLevel GetDefaultLogLevel(bool session) const override { return session ? 0 : 2; }
  LogConfigRange GetMaxLogSizeConfig(bool) const override { return {1, 1, 50}; }
  LogConfigRange GetMaxTraceLogSizeConfig(bool session) const override {
    return {session ? 5 : 10, 1, 50};
  }
  LogConfigRange GetMaxLogFilesConfig(bool session) const override {
    return {session ? 5 : 10, 1, 30};
  }
  TlmLogLevel GetLogLevel(bool session) const override {
    Record("GetLogLevel", session);
    return level;
  }
  TollvikStatus SetLogLevel(TlmLogLevel value, bool session) const override {
    return Change("SetLogLevel " + std::to_string(value), session);
  }
  TollvikStatus SetLogConfig(const std::string& name, int value, bool session) const override {
    return Change("SetLogConfig " + name + " " + std::to_string(value), session);
  }
  TollvikStatus ResetLogLevel(bool session) const override {
    return Change("ResetLogLevel", session);
  }
  TollvikStatus ResetLogConfig(const std::string& name, bool session) const override {
    return Change("ResetLogConfig " + name, session);
  }
  TollvikStatus ResetAllSettings(bool session) override {
    return Change("ResetAllSettings", session);
  }
  void CollectLog() const override { calls.push_back("CollectLog"); }
  std::optional<LogConfigRange> GetConfigWithType(const std::string& name,
                                                  bool session) const override {
    if (name == kMaxLogSize) {
      return GetMaxLogSizeConfig(session);
    }
    if (name == kMaxTraceLogSize) {
      return GetMaxTraceLogSizeConfig(session);
    }
    if (name == kMaxLogFiles) {
      return GetMaxLogFilesConfig(session);
    }
    return std::nullopt;
  }
  TollvikStatus SetLocalDisablement(TlmDisablementState state) const override {
    calls.push_back("SetLocalDisablement " + std::to_string(static_cast<int>(state)));
    return status;
  }
  TlmDisablementState GetLocalDisablement() const override {
    calls.push_back("GetLocalDisablement");
    return disablement;
  }
  TollvikStatus SetVasqManagementMode(const std::string&) const override {
    return TollvikStatus::NotSupported;
  }
  std::string GetVasqManagementMode() const override { return {}; }
  TollvikStatus SetEventDisabled(const std::string& entity, const std::string& event,
                                 bool disabled) const override {
    calls.push_back("SetEventDisabled " + entity + " " + event + " " +
                    (disabled ? "true" : "false"));
    return status;
  }

  mutable Strings calls;
  TollvikStatus status = TollvikStatus::Success;
  TlmLogLevel level = 3;
  TlmDisablementState disablement = TlmDisablementState::NotConfigured;

 private:
  void Record(const std::string& call, bool session) const {
    calls.push_back(call + (session ? " session" : ""));
  }
  TollvikStatus Change(const std::string& call, bool session) const {
    Record(call, session);
    return status;
  }
};

CommandLineResult RunTool(const Strings& arguments, Handleable* handler) {
  std::vector<std::string> storage = arguments;
  storage.insert(storage.begin(), "tollvik");
  std::vector<char*> argv;
  for (std::string& argument : storage) {
    argv.push_back(argument.data());
  }
  argv.push_back(nullptr);
  return Process(static_cast<int>(storage.size()), argv.data(), handler);
}

std::string ExpectedHelp() {
  const std::string pad(30, ' ');
  const auto line = [&pad](const std::string& name, const std::string& text) {
    return name + " " + pad.substr(name.size() + 1) + "\t" + text + "\n";
  };
  return "OVERVIEW: tollvik 1.0.0\n"
         "The tool for telemetry service, MUST run as admin/root\n\n"
         "OPTIONS:\n" +
         line("-help", "Display help information for the tool") +
         line("-getLogLevel", "Get the log level") +
         line("-setLogLevel", "Set the log level, values are <Error|Info|Debug|Trace>") +
         line("-resetLogLevel", "Reset the log level to default: Info") +
         line("-setLogConfiguration",
              "\n    maxLogSize\t\tSet the maximum size of a log file in MB, the range is 1..50."
              "\n    maxTraceLogSize\tSet the maximum size of a trace log file in MB, the range is "
              "1..50."
              "\n    maxLogFiles\t\tSet the maximum number of historical log files to keep, the "
              "range is 1..30.") +
         line("-resetLogConfiguration",
              "\n    maxLogSize\t\tReset maximum size of a log file to default: 1 MB."
              "\n    maxTraceLogSize\tReset maximum size of a trace log file to default: 10 MB."
              "\n    maxLogFiles\t\tReset maximum number of historical log-files to keep to "
              "default: 10.") +
         line("-resetAllLogSettings",
              "Reset all the log settings to default, including log level and configurations.") +
         line("-collectLog", "Collect and package the log files.") +
         line("-setVASQDisabled",
              "Set VASQ local disable status, values are <true|false>. When it is set to true, "
              "VASQ will stop collecting and sending telemetry data.") +
         line("-getVASQDisabled", "Get VASQ local disable status set by the tollvik.") +
         line("-setEventDisabled",
              "SYNOPSIS: tollvik -setEventDisabled <disabled_value> <entity> <event>.\n"
              "\t\t\tValues of 'disabled_value' are <true|false>.\n"
              "\t\t\tSupported 'entity' and 'event' are:\n"
              "\t\t\t   entity: net_event\n"
              "\t\t\t   event(s): " +
                  GetSupportedEventsDesc("net_event")) +
         line("-getSessionLogLevel", "Get the session log level") +
         line("-setSessionLogLevel",
              "Set the session log level, values are <Error|Info|Debug|Trace>") +
         line("-resetSessionLogLevel", "Reset the session log level to default: Error") +
         line("-setSessionLogConfiguration",
              "\n    maxLogSize\t\tSet the maximum size of a session log file in MB, the range is "
              "1..50."
              "\n    maxTraceLogSize\tSet the maximum size of a trace session log file in MB, the "
              "range is 1..50."
              "\n    maxLogFiles\t\tSet the maximum number of historical session log files to "
              "keep, the range is 1..30.") +
         line("-resetSessionLogConfiguration",
              "\n    maxLogSize\t\tReset maximum size of a session log file to default: 1 MB."
              "\n    maxTraceLogSize\tReset maximum size of a trace session log file to default: "
              "5 MB."
              "\n    maxLogFiles\t\tReset maximum number of historical session log-files to keep "
              "to default: 5.") +
         line("-resetAllSessionLogSettings",
              "Reset all the session log settings to default, including log level and "
              "configurations.");
}

TEST(TollvikTest, TheSupportedEventsAreTheTwoLatencies) {
  const std::string events = GetSupportedEventsDesc("net_event");
  EXPECT_TRUE(events == "lan_gw_latency, wan_dns_latency" ||
              events == "wan_dns_latency, lan_gw_latency")
      << events;
  EXPECT_EQ(GetSupportedEntitiesDesc(), "net_event");
  EXPECT_EQ(GetSupportedEventsDesc("other"), "");
  EXPECT_TRUE(IsSupportedEvent("net_event", "wan_dns_latency"));
  EXPECT_FALSE(IsSupportedEvent("net_event", "Wan_dns_latency"));
  EXPECT_FALSE(IsSupportedEvent("other", "lan_gw_latency"));
}

TEST(TollvikTest, HelpIsShownWithoutArgumentsAndInsteadOfEveryOtherCommand) {
  for (const Strings& arguments :
       {Strings{}, Strings{"-help"}, Strings{"-setLogLevel", "Debug", "-help"},
        Strings{"-collectLog", "-help", "-resetAllLogSettings"}}) {
    SCOPED_TRACE(::testing::PrintToString(arguments));
    RecordingHandler handler;
    const CommandLineResult result = RunTool(arguments, &handler);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.output, ExpectedHelp());
    EXPECT_EQ(handler.calls, Strings{});
  }
}

TEST(TollvikTest, CollectLogRunsAloneAndSaysNothing) {
  RecordingHandler handler;
  const CommandLineResult result =
      RunTool({"-setLogLevel", "Debug", "-collectLog", "-getVASQDisabled"}, &handler);
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.output, "");
  EXPECT_EQ(handler.calls, Strings{"CollectLog"});
}

struct CommandCase {
  const char* name;
  Strings arguments;
  std::string output;
  bool success;
  Strings calls;
};

TEST(TollvikTest, CommandLinesGiveTheirMessagesAndCalls) {
  const CommandCase cases[] = {
      // Parse errors: nothing runs.
      {"lower-case option", {"-getloglevel"}, "Unknown argument: -getloglevel\n", false, {}},
      {"level without value", {"-setLogLevel"}, "Too few value of argument: -setLogLevel\n",
       false, {}},
      {"option twice", {"-getLogLevel", "-getLogLevel"}, "Duplicated argument: -getLogLevel\n",
       false, {}},
      {"negative limit", {"-setLogConfiguration", "maxLogSize", "-5"},
       "Too few value of argument: -setLogConfiguration\n", false, {}},
      {"management mode is not declared", {"-getVASQManagementMode"},
       "Unknown argument: -getVASQManagementMode\n", false, {}},
      // Log limits.
      {"limit below range", {"-setLogConfiguration", "maxLogSize", "0"},
       "Input a valid integer [1..50] for maxLogSize\n", false, {}},
      {"limit above range", {"-setSessionLogConfiguration", "maxLogFiles", "31"},
       "Input a valid integer [1..30] for maxLogFiles\n", false, {}},
      {"limit not an integer", {"-setLogConfiguration", "maxLogSize", "5MB"},
       "Invalid argument: 5MB, a integer is required for maxLogSize\n", false, {}},
      {"limit beyond int", {"-setLogConfiguration", "maxLogSize", "99999999999"},
       "Invalid argument: 99999999999, a integer is required for maxLogSize\n", false, {}},
      {"limit name in lower case", {"-setLogConfiguration", "maxlogsize", "5"},
       "Invalid argument: maxlogsize, support values are: "
       "maxLogSize/maxTraceLogSize/maxLogFiles\n",
       false, {}},
      {"limit with a plus sign", {"-setLogConfiguration", "maxLogSize", "+7"},
       "Successfully set log configuration for maxLogSize to +7\n", true,
       {"SetLogConfig maxLogSize 7"}},
      {"limit with leading blanks and extra values",
       {"-setSessionLogConfiguration", "maxTraceLogSize", "  7", "ignored"},
       "Successfully set session log configuration for maxTraceLogSize to   7\n", true,
       {"SetLogConfig maxTraceLogSize 7 session"}},
      {"set wins over reset", {"-resetLogConfiguration", "maxLogFiles", "-setLogConfiguration",
                               "maxLogFiles", "3"},
       "Successfully set log configuration for maxLogFiles to 3\n", true,
       {"SetLogConfig maxLogFiles 3"}},
      {"reset a limit", {"-resetSessionLogConfiguration", "maxLogFiles"},
       "Successfully reset session log configuration for maxLogFiles\n", true,
       {"ResetLogConfig maxLogFiles session"}},
      {"reset an unknown limit", {"-resetLogConfiguration", "maxFiles"},
       "Invalid argument: maxFiles, support values are: maxLogSize/maxTraceLogSize/maxLogFiles\n",
       false, {}},
      // Log levels.
      {"level in lower case", {"-setLogLevel", "warn"},
       "Invalid log level: warn, support values are Error/Info/Debug/Trace\n", false, {}},
      {"Warn is accepted", {"-setLogLevel", "Warn"}, "Successfully set log level to Warn\n", true,
       {"SetLogLevel 1"}},
      {"set and read back", {"-setLogLevel", "Debug", "-getLogLevel"},
       "Successfully set log level to Debug\nLog level: Debug\n", true,
       {"SetLogLevel 3", "GetLogLevel"}},
      {"reset session level", {"-resetSessionLogLevel"},
       "Successfully reset session log level to default\n", true, {"ResetLogLevel session"}},
      {"reset all ends the run", {"-resetAllLogSettings", "-getLogLevel"},
       "Successfully reset all log settings\n", true, {"ResetAllSettings"}},
      {"only the main level is read", {"-getLogLevel", "-getSessionLogLevel"},
       "Log level: Debug\n", true, {"GetLogLevel"}},
      {"session level alone", {"-getSessionLogLevel"}, "Session log level: Debug\n", true,
       {"GetLogLevel session"}},
      {"main set, then a bad session level", {"-setLogLevel", "Debug", "-setSessionLogLevel",
                                              "Loud"},
       "Successfully set log level to Debug\n"
       "Invalid session log level: Loud, support values are Error/Info/Debug/Trace\n",
       false, {"SetLogLevel 3"}},
      {"four log commands and one more",
       {"-getVASQDisabled", "-setSessionLogLevel", "Trace", "-resetLogLevel",
        "-setSessionLogConfiguration", "maxLogSize", "2", "-resetLogConfiguration", "maxLogSize"},
       "Successfully reset log configuration for maxLogSize\n"
       "Successfully set session log configuration for maxLogSize to 2\n"
       "Successfully reset log level to default\n"
       "Successfully set session log level to Trace\n"
       "VASQ local disablement config: not configured\n",
       true,
       {"ResetLogConfig maxLogSize", "SetLogConfig maxLogSize 2 session", "ResetLogLevel",
        "SetLogLevel 4 session", "GetLocalDisablement"}},
      // Disablement.
      {"disable in capitals", {"-setVASQDisabled", "TRUE"},
       "Successfully set VASQ disablement config to TRUE\n", true, {"SetLocalDisablement 1"}},
      {"enable", {"-setVASQDisabled", "False"}, "Successfully set VASQ disablement config to False\n",
       true, {"SetLocalDisablement 2"}},
      {"disable with another word", {"-setVASQDisabled", "yes"},
       "Invalid argument: yes, support values are: true/false\n", false, {}},
      {"read disablement", {"-getVASQDisabled"}, "VASQ local disablement config: not configured\n",
       true, {"GetLocalDisablement"}},
      // Event disablement.
      {"event value in capitals", {"-setEventDisabled", "TRUE", "net_event", "lan_gw_latency"},
       "Invalid value: TRUE, valid disabled values are: true/false.", false, {}},
      {"unknown entity", {"-setEventDisabled", "true", "disk_event", "lan_gw_latency"},
       "Invalid entity: disk_event, support values are: net_event.\n", false, {}},
      {"unknown event", {"-setEventDisabled", "true", "net_event", "ping"},
       "Invalid event: ping, support values are: " + GetSupportedEventsDesc("net_event") + ".\n",
       false, {}},
      {"too few event values", {"-setEventDisabled", "true", "net_event"},
       "Too few value of argument: -setEventDisabled\n", false, {}},
      {"disable an event", {"-setEventDisabled", "true", "net_event", "wan_dns_latency", "x"},
       "Successfully set net_event/wan_dns_latency status to Disabled.\n", true,
       {"SetEventDisabled net_event wan_dns_latency true"}},
      {"enable an event", {"-setEventDisabled", "false", "net_event", "lan_gw_latency"},
       "Successfully set net_event/lan_gw_latency status to Enabled.\n", true,
       {"SetEventDisabled net_event lan_gw_latency false"}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler handler;
    const CommandLineResult result = RunTool(c.arguments, &handler);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(handler.calls, c.calls);
  }
}

TEST(TollvikTest, AFailedChangeGivesTheCommandsFailureLine) {
  const CommandCase cases[] = {
      {"level", {"-setLogLevel", "Info"}, "Set log level to Info failed\n", false,
       {"SetLogLevel 2"}},
      {"reset level", {"-resetSessionLogLevel"}, "Reset session log level to default failed\n",
       false, {"ResetLogLevel session"}},
      {"limit", {"-setLogConfiguration", "maxLogFiles", "4"},
       "Set log configuration for maxLogFiles to 4 failed\n", false, {"SetLogConfig maxLogFiles 4"}},
      {"reset limit", {"-resetLogConfiguration", "maxLogSize"},
       "Reset log configuration for maxLogSize failed\n", false, {"ResetLogConfig maxLogSize"}},
      // The failure ends the run: the session reset-all is not tried.
      {"reset all", {"-resetAllLogSettings", "-resetAllSessionLogSettings"},
       "Reset all log settings failed\n", false, {"ResetAllSettings"}},
      {"reset all session", {"-resetAllSessionLogSettings"},
       "Reset all session log settings failed\n", false, {"ResetAllSettings session"}},
      {"disablement", {"-setVASQDisabled", "true"}, "Set VASQ local config failed\n", false,
       {"SetLocalDisablement 1"}},
      {"event", {"-setEventDisabled", "true", "net_event", "lan_gw_latency"},
       "SetEventDisabled for net_event/lan_gw_latency failed.\n", false,
       {"SetEventDisabled net_event lan_gw_latency true"}},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHandler handler;
    handler.status = TollvikStatus::FileSystemError;
    const CommandLineResult result = RunTool(c.arguments, &handler);
    EXPECT_EQ(result.output, c.output);
    EXPECT_EQ(result.success, c.success);
    EXPECT_EQ(handler.calls, c.calls);
  }
}

TEST(TollvikTest, TheReadCommandsNameWhatTheHandlerReports) {
  RecordingHandler handler;
  handler.level = 4;
  handler.disablement = TlmDisablementState::Disabled;
  EXPECT_EQ(RunTool({"-getLogLevel"}, &handler).output, "Log level: Trace\n");
  EXPECT_EQ(RunTool({"-getVASQDisabled"}, &handler).output, "VASQ local disablement config: true\n");
  handler.disablement = TlmDisablementState::Enabled;
  EXPECT_EQ(RunTool({"-getVASQDisabled"}, &handler).output, "VASQ local disablement config: false\n");
}

TEST(TollvikTest, LevelNamesAreExact) {
  for (TlmLogLevel level = 0; level <= 4; ++level) {
    std::string name = *LogLevelToString(level);
    EXPECT_EQ(StringToLogLevel(name), level);
  }
  EXPECT_EQ(LogLevelToString(5), std::nullopt);
  EXPECT_EQ(LogLevelToString(-1), std::nullopt);
  std::string lower = "debug";
  EXPECT_EQ(StringToLogLevel(lower), std::nullopt);
}

}  // namespace
}  // namespace tollvik
