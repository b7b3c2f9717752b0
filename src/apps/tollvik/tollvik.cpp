/*
 * Turns a command line into calls on a Handleable and a text for the user. Process builds the
 * parser, whose help texts hold ranges and defaults asked from the handler, parses the arguments
 * and runs the commands in a fixed order on one shared output stream. A CommandOutcome that is
 * handled ends the run with its success; otherwise the next command is tried. Successful single
 * sets and resets of the logs count as not handled, so several of them can be joined in one
 * command line.
 */
#include "tollvik.h"

#include <fmt/format.h>

#include <any>
#include <array>
#include <exception>
#include <functional>
#include <vector>

#include "base/platformString.h"

namespace tollvik {

namespace {

constexpr const char* kHelp = "-help";
constexpr const char* kCollectLog = "-collectLog";
constexpr const char* kSetVasqDisabled = "-setVASQDisabled";
constexpr const char* kGetVasqDisabled = "-getVASQDisabled";
constexpr const char* kSetEventDisabled = "-setEventDisabled";

// The option names and words of the two logs.
struct LogOptions {
  const char* getLevel;
  const char* setLevel;
  const char* resetLevel;
  const char* setConfiguration;
  const char* resetConfiguration;
  const char* resetAll;
  const char* word;         // in the middle of a message
  const char* leadingWord;  // at its start
};

constexpr LogOptions kMainLog{"-getLogLevel",
                              "-setLogLevel",
                              "-resetLogLevel",
                              "-setLogConfiguration",
                              "-resetLogConfiguration",
                              "-resetAllLogSettings",
                              "log",
                              "Log"};
constexpr LogOptions kSessionLog{"-getSessionLogLevel",
                                 "-setSessionLogLevel",
                                 "-resetSessionLogLevel",
                                 "-setSessionLogConfiguration",
                                 "-resetSessionLogConfiguration",
                                 "-resetAllSessionLogSettings",
                                 "session log",
                                 "Session log"};

// Both logs share the same functions: the session flag picks option names and message words here
// and is passed on unchanged to the handler.
const LogOptions& OptionsOf(bool session) { return session ? kSessionLog : kMainLog; }

// The first member is handled, the second succeeded. Process reads succeeded only when handled is
// true, so kNotHandled and kGoOn steer its loop alike.
constexpr CommandOutcome kNotHandled{false, false};
constexpr CommandOutcome kHandledSucceeded{true, true};
constexpr CommandOutcome kHandledFailed{true, false};
// A set or reset that succeeded lets the dispatch go on.
constexpr CommandOutcome kGoOn{false, true};

bool IsSet(const telemetry::ArgumentParser& parser, const char* name) {
  return parser.Get<bool>(name).value_or(false);
}

// A base-10 int as std::stoi reads it (leading white space and a sign allowed), and only when
// it takes the whole text.
std::optional<int> ParseInteger(const std::string& text) {
  // std::stoi throws for text without a leading number and for a value outside int, so "" and
  // "99999999999" both end as none in the catch. "12MB" does not throw: it gives 12 with used at
  // 2, and the comparison with the size 4 refuses it.
  try {
    size_t used = 0;
    const int value = std::stoi(text, &used, 10);
    if (used != text.size()) {
      return std::nullopt;
    }
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A level without a name becomes empty text, so the help and the level report show a blank instead
// of failing.
std::string LevelNameOrEmpty(TlmLogLevel level) { return LogLevelToString(level).value_or(""); }

// Serves both the map and its event sets: a map entry, which has a first member, gives its key,
// and another element is appended itself. The choice is made at compile time, so the branch that
// would not compile for the element type is dropped.
template <typename Container>
std::string Join(const Container& names) {
  std::string text;
  for (const auto& name : names) {
    if (!text.empty()) {
      text += ", ";
    }
    if constexpr (requires { name.first; }) {
      text += name.first;
    } else {
      text += name;
    }
  }
  return text;
}

}  // namespace

// The entity and event checks, the lists in error messages and the help of -setEventDisabled all
// read this table, so an entry added here is accepted and listed at once.
const SupportedEventMap g_supportedEventMap = {
    {"net_event", EventSet{"lan_gw_latency", "wan_dns_latency"}},
};

std::optional<std::string> LogLevelToString(TlmLogLevel level) {
  // Both ends are tested before the cast to size_t, which would turn a negative level into a huge
  // index.
  if (level < 0 || level >= static_cast<TlmLogLevel>(kLogLevelNames.size())) {
    return std::nullopt;
  }
  return kLogLevelNames[static_cast<size_t>(level)];
}

// The inverse of LogLevelToString: the position in kLogLevelNames is the level, so reordering the
// names changes what both functions return. The match is exact, case included, and text is only
// read although it is taken by non-const reference.
std::optional<TlmLogLevel> StringToLogLevel(std::string& text) {
  for (size_t level = 0; level < kLogLevelNames.size(); ++level) {
    if (text == kLogLevelNames[level]) {
      return static_cast<TlmLogLevel>(level);
    }
  }
  return std::nullopt;
}

bool IsValidConfigType(const std::string& name) {
  return name == kMaxLogSize || name == kMaxTraceLogSize || name == kMaxLogFiles;
}

bool IsSupportedEntity(std::string_view entity) { return g_supportedEventMap.contains(entity); }

bool IsSupportedEvent(std::string_view entity, std::string_view event) {
  const auto found = g_supportedEventMap.find(entity);
  return found != g_supportedEventMap.end() && found->second.contains(event);
}

std::string GetSupportedEntitiesDesc() { return Join(g_supportedEventMap); }

std::string GetSupportedEventsDesc(std::string_view entity) {
  const auto found = g_supportedEventMap.find(entity);
  return found == g_supportedEventMap.end() ? std::string() : Join(found->second);
}

std::string GetSupportedEventHelp() {
  std::string text =
      "SYNOPSIS: tollvik -setEventDisabled <disabled_value> <entity> <event>.\n"
      "\t\t\tValues of 'disabled_value' are <true|false>.\n"
      "\t\t\tSupported 'entity' and 'event' are:";
  for (const auto& [entity, events] : g_supportedEventMap) {
    // The line break stands before an entity rather than after its events, so the whole text ends
    // without one.
    text += "\n";
    text += fmt::format("\t\t\t   entity: {}\n", entity);
    text += fmt::format("\t\t\t   event(s): {}", GetSupportedEventsDesc(entity));
  }
  return text;
}

// Asks the handler for ranges and defaults while registering the options, so handler must not be
// null. These queries happen on every run, even one that only wants help or fails to parse.
telemetry::ArgumentParser CreateParser(Handleable* handler) {
  telemetry::ArgumentParser parser("tollvik", "The tool for telemetry service, MUST run as admin/root",
                                   "1.0.0", "");
  const auto add = [&parser](const char* name, int values, const std::string& help) {
    // Here values is the number of words the option takes: 0 for a flag, 1 for a level or a name,
    // 2 for a name with its number, 3 for -setEventDisabled.
    parser.AddArgument(telemetry::Argument({name}, help, values, std::any(true)));
  };
  const auto setConfigurationHelp = [handler](bool session) {
    const LogConfigRange size = handler->GetMaxLogSizeConfig(session);
    const LogConfigRange trace = handler->GetMaxTraceLogSizeConfig(session);
    const LogConfigRange files = handler->GetMaxLogFilesConfig(session);
    const char* log = session ? "session log" : "log";
    // {0} repeats the log's word, while {1} to {6} take the minimum and maximum of size, trace and
    // files in turn; swapped arguments would show a wrong range without any error.
    return fmt::format(
        "\n    maxLogSize\t\tSet the maximum size of a {0} file in MB, the range is {1}..{2}."
        "\n    maxTraceLogSize\tSet the maximum size of a trace {0} file in MB, the range is "
        "{3}..{4}."
        "\n    maxLogFiles\t\tSet the maximum number of historical {0} files to keep, the range is "
        "{5}..{6}.",
        log, size.minimum, size.maximum, trace.minimum, trace.maximum, files.minimum,
        files.maximum);
  };
  const auto resetConfigurationHelp = [handler](bool session) {
    const char* log = session ? "session log" : "log";
    return fmt::format(
        "\n    maxLogSize\t\tReset maximum size of a {0} file to default: {1} MB."
        "\n    maxTraceLogSize\tReset maximum size of a trace {0} file to default: {2} MB."
        "\n    maxLogFiles\t\tReset maximum number of historical {0}-files to keep to default: {3}.",
        log, handler->GetMaxLogSizeConfig(session).defaultValue,
        handler->GetMaxTraceLogSizeConfig(session).defaultValue,
        handler->GetMaxLogFilesConfig(session).defaultValue);
  };

  add(kHelp, 0, "Display help information for the tool");
  add(kMainLog.getLevel, 0, "Get the log level");
  add(kMainLog.setLevel, 1, "Set the log level, values are <Error|Info|Debug|Trace>");
  add(kMainLog.resetLevel, 0,
      fmt::format("Reset the log level to default: {}",
                  LevelNameOrEmpty(handler->GetDefaultLogLevel(false))));
  add(kMainLog.setConfiguration, 2, setConfigurationHelp(false));
  add(kMainLog.resetConfiguration, 1, resetConfigurationHelp(false));
  add(kMainLog.resetAll, 0,
      "Reset all the log settings to default, including log level and configurations.");
  add(kCollectLog, 0, "Collect and package the log files.");
  add(kSetVasqDisabled, 1,
      "Set VASQ local disable status, values are <true|false>. When it is set to true, VASQ will "
      "stop collecting and sending telemetry data.");
  add(kGetVasqDisabled, 0, "Get VASQ local disable status set by the tollvik.");
  add(kSetEventDisabled, 3, GetSupportedEventHelp());
  add(kSessionLog.getLevel, 0, "Get the session log level");
  add(kSessionLog.setLevel, 1, "Set the session log level, values are <Error|Info|Debug|Trace>");
  add(kSessionLog.resetLevel, 0,
      fmt::format("Reset the session log level to default: {}",
                  LevelNameOrEmpty(handler->GetDefaultLogLevel(true))));
  add(kSessionLog.setConfiguration, 2, setConfigurationHelp(true));
  add(kSessionLog.resetConfiguration, 1, resetConfigurationHelp(true));
  add(kSessionLog.resetAll, 0,
      "Reset all the session log settings to default, including log level and configurations.");
  return parser;
}

// Success returns kHandledSucceeded and so ends the run, unlike the single sets and resets, which
// return kGoOn. Options that come later in the order of Process are then not looked at.
CommandOutcome ProcessResetAllLogSettings(const telemetry::ArgumentParser& parser,
                                          Handleable* handler, std::stringstream& out,
                                          bool session) {
  const LogOptions& log = OptionsOf(session);
  if (!IsSet(parser, log.resetAll)) {
    return kNotHandled;
  }
  if (handler->ResetAllSettings(session) != TollvikStatus::Success) {
    out << fmt::format("Reset all {} settings failed\n", log.word);
    return kHandledFailed;
  }
  out << fmt::format("Successfully reset all {} settings\n", log.word);
  return kHandledSucceeded;
}

// Name, integer and range are tested in that order before the handler is asked to store anything,
// so the first failing test gives the only message and leaves the setting alone.
CommandOutcome ProcessSetLogConfiguration(const telemetry::ArgumentParser& parser,
                                          const Handleable* handler, std::stringstream& out,
                                          bool session) {
  const LogOptions& log = OptionsOf(session);
  const auto invalidName = [&out](const std::string& name) {
    out << fmt::format(
        "Invalid argument: {}, support values are: maxLogSize/maxTraceLogSize/maxLogFiles\n", name);
    return kHandledFailed;
  };
  if (auto values = parser.Get<std::vector<std::string>>(log.setConfiguration)) {
    const std::string name = values->at(0);
    // Without a second word the text is empty and ParseInteger refuses it, so the user gets the
    // integer message instead of an exception from at().
    const std::string text = values->size() > 1 ? values->at(1) : std::string();
    if (!IsValidConfigType(name)) {
      return invalidName(name);
    }
    const std::optional<int> value = ParseInteger(text);
    if (!value) {
      out << fmt::format("Invalid argument: {}, a integer is required for {}\n", text, name);
      return kHandledFailed;
    }
    // Both ends of the handler's range are allowed: with 1..10, the value 10 passes and 11 is
    // refused. Having no range refuses the value too, and the message then prints 0 for both ends.
    const std::optional<LogConfigRange> range = handler->GetConfigWithType(name, session);
    if (!range || *value < range->minimum || *value > range->maximum) {
      out << fmt::format("Input a valid integer [{}..{}] for {}\n", range ? range->minimum : 0,
                         range ? range->maximum : 0, name);
      return kHandledFailed;
    }
    if (handler->SetLogConfig(name, *value, session) != TollvikStatus::Success) {
      out << fmt::format("Set {} configuration for {} to {} failed\n", log.word, name, text);
      return kHandledFailed;
    }
    out << fmt::format("Successfully set {} configuration for {} to {}\n", log.word, name, text);
    // The run stays open, so the session log's configuration or a level given in the same command
    // line is still applied.
    return kGoOn;
  }
  if (auto name = parser.Get<std::string>(log.resetConfiguration)) {
    if (!IsValidConfigType(*name)) {
      return invalidName(*name);
    }
    if (handler->ResetLogConfig(*name, session) != TollvikStatus::Success) {
      out << fmt::format("Reset {} configuration for {} failed\n", log.word, *name);
      return kHandledFailed;
    }
    out << fmt::format("Successfully reset {} configuration for {}\n", log.word, *name);
    return kGoOn;
  }
  return kNotHandled;
}

CommandOutcome ProcessSetLogLevel(const telemetry::ArgumentParser& parser,
                                  const Handleable* handler, std::stringstream& out,
                                  bool session) {
  const LogOptions& log = OptionsOf(session);
  if (auto text = parser.Get<std::string>(log.setLevel)) {
    const std::optional<TlmLogLevel> level = StringToLogLevel(*text);
    if (!level) {
      out << fmt::format("Invalid {} level: {}, support values are Error/Info/Debug/Trace\n",
                         log.word, *text);
      return kHandledFailed;
    }
    if (handler->SetLogLevel(*level, session) != TollvikStatus::Success) {
      out << fmt::format("Set {} level to {} failed\n", log.word, *text);
      return kHandledFailed;
    }
    out << fmt::format("Successfully set {} level to {}\n", log.word, *text);
    return kGoOn;
  }
  if (parser.Get<bool>(log.resetLevel)) {
    if (handler->ResetLogLevel(session) != TollvikStatus::Success) {
      out << fmt::format("Reset {} level to default failed\n", log.word);
      return kHandledFailed;
    }
    out << fmt::format("Successfully reset {} level to default\n", log.word);
    return kGoOn;
  }
  return kNotHandled;
}

// Comes after the set functions in Process, so "-setLogLevel Debug -getLogLevel" asks the handler
// for the level once the set has succeeded. Its own success ends the run.
CommandOutcome ProcessGetLogLevel(const telemetry::ArgumentParser& parser,
                                  const Handleable* handler, std::stringstream& out,
                                  bool session) {
  const LogOptions& log = OptionsOf(session);
  if (!IsSet(parser, log.getLevel)) {
    return kNotHandled;
  }
  out << fmt::format("{} level: {}\n", log.leadingWord,
                     LevelNameOrEmpty(handler->GetLogLevel(session)));
  return kHandledSucceeded;
}

// The word is compared without regard to case, so "TRUE" works like "true". The comparison uses
// text converted to the locale's encoding, while the messages print the value as it was given.
CommandOutcome ProcessSetDisabled(const telemetry::ArgumentParser& parser,
                                  const Handleable* handler, std::stringstream& out) {
  const std::optional<std::string> value = parser.Get<std::string>(kSetVasqDisabled);
  if (!value) {
    return kNotHandled;
  }
  // A value that cannot be converted to the locale's text is as invalid as a wrong word.
  std::optional<TlmDisablementState> state;
  if (auto text = quelt::ConvertUtf8ToMultibyte(*value, quelt::ConvertStringMode::Replace)) {
    if (quelt::PlatformStringCaseInsensitiveEquals(*text, "true")) {
      state = TlmDisablementState::Disabled;
    } else if (quelt::PlatformStringCaseInsensitiveEquals(*text, "false")) {
      state = TlmDisablementState::Enabled;
    }
  }
  // The state is empty both after a failed conversion and after a word that is neither of the two,
  // so one message serves both.
  if (!state) {
    out << fmt::format("Invalid argument: {}, support values are: true/false\n", *value);
    return kHandledFailed;
  }
  if (handler->SetLocalDisablement(*state) != TollvikStatus::Success) {
    out << "Set VASQ local config failed\n";
    return kHandledFailed;
  }
  out << fmt::format("Successfully set VASQ disablement config to {}\n", *value);
  return kHandledSucceeded;
}

CommandOutcome ProcessGetDisabled(const telemetry::ArgumentParser& parser,
                                  const Handleable* handler, std::stringstream& out) {
  if (!IsSet(parser, kGetVasqDisabled)) {
    return kNotHandled;
  }
  // This text stays when the state is NotConfigured, whose case below changes nothing.
  const char* text = "not configured";
  switch (handler->GetLocalDisablement()) {
    case TlmDisablementState::Disabled:
      text = "true";
      break;
    case TlmDisablementState::Enabled:
      text = "false";
      break;
    case TlmDisablementState::NotConfigured:
      break;
  }
  // The three texts are ASCII, the same in every locale: should the conversion fail, the text
  // as it is says the same.
  auto utf8 = quelt::ConvertMultibyteToUtf8(text, quelt::ConvertStringMode::Replace);
  out << fmt::format("VASQ local disablement config: {}\n", utf8 ? *utf8 : std::string(text));
  return kHandledSucceeded;
}

// The entity is tested before the event because the list of valid events depends on it, and the
// handler is called only when entity, event and value all pass. Unlike -setVASQDisabled, the value
// must be in lower case: "True" is refused.
CommandOutcome ProcessSetEventDisabled(const telemetry::ArgumentParser& parser,
                                       const Handleable* handler, std::stringstream& out) {
  const std::optional<std::vector<std::string>> values =
      parser.Get<std::vector<std::string>>(kSetEventDisabled);
  if (!values) {
    return kNotHandled;
  }
  // The elements are indexed below without a bound check, so a shorter list has to be turned away
  // first.
  if (values->size() < 3) {
    out << "Too few arguments, command should be `tollvik -setEventDisabled <disabled_value> "
           "<entity> <event>`.\n";
    return kHandledFailed;
  }
  const std::string& value = (*values)[0];
  const std::string& entity = (*values)[1];
  const std::string& event = (*values)[2];
  if (!IsSupportedEntity(entity)) {
    out << fmt::format("Invalid entity: {}, support values are: {}.\n", entity,
                       GetSupportedEntitiesDesc());
    return kHandledFailed;
  }
  if (!IsSupportedEvent(entity, event)) {
    out << fmt::format("Invalid event: {}, support values are: {}.\n", event,
                       GetSupportedEventsDesc(entity));
    return kHandledFailed;
  }
  if (value != "true" && value != "false") {
    out << fmt::format("Invalid value: {}, valid disabled values are: true/false.", value);
    return kHandledFailed;
  }
  // Only the two exact words get this far, so anything other than "true" is "false".
  const bool disabled = value == "true";
  if (handler->SetEventDisabled(entity, event, disabled) != TollvikStatus::Success) {
    out << fmt::format("SetEventDisabled for {}/{} failed.\n", entity, event);
    return kHandledFailed;
  }
  out << fmt::format("Successfully set {}/{} status to {}.\n", entity, event,
                     disabled ? "Disabled" : "Enabled");
  return kHandledSucceeded;
}

CommandOutcome ProcessHelp(const telemetry::ArgumentParser& parser, std::stringstream& out) {
  if (!IsSet(parser, kHelp)) {
    return kNotHandled;
  }
  out << parser;
  return kHandledSucceeded;
}

CommandOutcome ProcessCollectLog(const telemetry::ArgumentParser& parser,
                                 const Handleable* handler) {
  if (!IsSet(parser, kCollectLog)) {
    return kNotHandled;
  }
  handler->CollectLog();
  return kHandledSucceeded;
}

CommandLineResult Process(int argc, char** argv, Handleable* handler) {
  telemetry::ArgumentParser parser = CreateParser(handler);
  std::stringstream out;
  if (argc <= 1) {
    out << parser;
    return {out.str(), true};
  }
  const telemetry::ArgumentParseResult parsed = parser.ParseArgs(argc, argv);
  // Parse errors return before a command runs, so one bad option keeps the valid ones beside it
  // from being applied.
  switch (parsed.status) {
    case telemetry::ArgumentParserStatus::Success:
      break;
    case telemetry::ArgumentParserStatus::UnknownArgument:
      out << fmt::format("Unknown argument: {}\n", parsed.text);
      return {out.str(), false};
    case telemetry::ArgumentParserStatus::TooFewValues:
      out << fmt::format("Too few value of argument: {}\n", parsed.text);
      return {out.str(), false};
    case telemetry::ArgumentParserStatus::DuplicatedArgument:
      out << fmt::format("Duplicated argument: {}\n", parsed.text);
      return {out.str(), false};
  }
  // The || stops at the first function that handled its option: -help together with -collectLog
  // prints the help and collects nothing. Neither function returns a handled failure, so success
  // is given without reading succeeded.
  if (ProcessHelp(parser, out).handled || ProcessCollectLog(parser, handler).handled) {
    return {out.str(), true};
  }

  // The commands run in this order, however the options were typed. The size 11 must match the
  // entries: one too many does not compile, and one too few leaves an empty std::function, whose
  // call throws. The lambdas hold references to locals of Process, so they must not outlive the
  // call.
  const std::array<std::function<CommandOutcome()>, 11> commands = {
      [&] { return ProcessResetAllLogSettings(parser, handler, out, false); },
      [&] { return ProcessResetAllLogSettings(parser, handler, out, true); },
      [&] { return ProcessSetLogConfiguration(parser, handler, out, false); },
      [&] { return ProcessSetLogConfiguration(parser, handler, out, true); },
      [&] { return ProcessSetLogLevel(parser, handler, out, false); },
      [&] { return ProcessSetLogLevel(parser, handler, out, true); },
      [&] { return ProcessGetLogLevel(parser, handler, out, false); },
      [&] { return ProcessGetLogLevel(parser, handler, out, true); },
      [&] { return ProcessSetDisabled(parser, handler, out); },
      [&] { return ProcessGetDisabled(parser, handler, out); },
      [&] { return ProcessSetEventDisabled(parser, handler, out); },
  };
  // When no command reports handled, success keeps the value a new CommandLineResult has. That
  // includes runs made up only of successful sets, which return kGoOn.
  CommandLineResult result;
  for (const auto& command : commands) {
    // For "-setLogLevel Debug -setSessionLogLevel Trace" the first set returns kGoOn and the
    // second runs too, each adding a line to out. Had the first failed, its handled outcome would
    // stop the loop before the session log is changed.
    const CommandOutcome outcome = command();
    if (outcome.handled) {
      result.success = outcome.succeeded;
      break;
    }
  }
  result.output = out.str();
  return result;
}

}  // namespace tollvik
