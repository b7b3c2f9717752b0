// The log forwarder: every event it receives, written as readable text to a logger.
//
// A diagnostic forwarder, off by default ("LogForwarder/Enabled"): at start it subscribes to
// every event of every tracker ("LogForwarder/SubscribeAll", default true) with the table of
// "LogForwarder/PropertiesDescType" (0 client API, 1 analytics) and writes each event at info
// level to the logger "telemetry::LogForwarderEvent":
//  - a control event as "forwarder: <name>, tracker: <tracker>, type: <type>";
//  - a data event as one message of the event's names, version, table and entity state,
//    followed by one line per property ("<name>: <value> (<type>)" for numbers, booleans and
//    times, "<name>: <text>" for anything else, list elements joined by "; "), each line
//    indented by three blanks.
// A property whose stored type does not match its declared type, a time before 1970 and an
// optional time without value contribute no line.
//
// Threads: `OnEvent` runs on the raising thread under the forwarder's lock (see
// "tracker/forwarder.h"), so one forwarder writes one event at a time. The loggers are
// thread-safe. The property lines are built even when the event logger hides them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "tracker/eventProperty.h"
#include "tracker/forwarder.h"

namespace telemetry {

namespace logForwarderConfig {
extern const quelt::config::options::DeclareOption<int> WaitFor;
extern const quelt::config::options::DeclareOption<bool> SubscribeAll;
extern const quelt::config::options::DeclareOption<int> PropertiesDescType;
}  // namespace logForwarderConfig

class LogForwarder : public Forwarder {
 public:
  // A started-ready forwarder of the platform; empty without a logger group.
  static std::shared_ptr<LogForwarder> Make(ValidateCallback validate, SubscribeCallback subscribe,
                                            UnsubscribeCallback unsubscribe,
                                            const quelt::PlatformString& name,
                                            std::shared_ptr<quelt::config::Storage> settings,
                                            std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);

  ~LogForwarder() override;

  TlmStatus OnStart() override;
  TlmStatus OnStop(Lock& lock) override;
  void OnEvent(std::shared_ptr<TrackerEvent> event) override;

  // "telemetry::LogForwarder" for the forwarder's own messages, "telemetry::LogForwarderEvent"
  // for the event lines.
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();
  static const std::shared_ptr<quelt::log::Logger>& GetEventLogger();

  // The text of one property of `data` appended to `lines` (nothing when it has none).
  static void AppendValue(const EventData& data, const EventProperty& property,
                          std::vector<std::string>& lines);
  static void AppendContainer(const EventData& data, const EventProperty& property,
                              std::vector<std::string>& lines);

 protected:
  LogForwarder(ValidateCallback validate, SubscribeCallback subscribe,
               UnsubscribeCallback unsubscribe, const quelt::PlatformString& name,
               std::shared_ptr<quelt::config::Storage> settings,
               std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);

 private:
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  std::shared_ptr<quelt::config::OptionStorage> m_options;
};

class LogForwarderMacos final : public LogForwarder {
 public:
  LogForwarderMacos(ValidateCallback validate, SubscribeCallback subscribe,
                    UnsubscribeCallback unsubscribe, const quelt::PlatformString& name,
                    std::shared_ptr<quelt::config::Storage> settings,
                    std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
};

}  // namespace telemetry
