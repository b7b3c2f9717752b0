// A forwarder that serves one client process over one "forwarder" stream.
//
// The client connection has the tracker register create one `RemoteForwarder` per forwarder
// stream a client opens, named after the stream. The client's subscribe requests arrive on the
// stream; the forwarder turns them into subscriptions of the tracker framework (with an
// optional filter per event), and every event the framework hands it goes back on the same
// stream as an event envelope whose payload is the event's client properties as JSON. Requests
// and events travel through its connector, a `TvClientConnector`, which checks the server
// identifier of every request first.
//
// Requests:
//  - subscribe (11): {"ServerId", "trackerName", "eventName", "eventFlags" (integer),
//    "eventVersion" (integer), "eventConfiguration" (JSON text inside a text, or empty)};
//  - subscribeSpec (13): {"ServerId", "trackerName", "eventsJson" (a text holding
//    {"events":[{"eventName", "eventFlags", "eventVersion", "eventConfiguration" (an object)}]})}.
//  An event configuration may hold "filter" (a filter expression text) and "eventParams" (any
//  value, whose compact text becomes the subscription's configuration; "{}" without it). Each
//  request is answered once, under 12 or 14: "Result" 0, or 1 with the cause in "ErrInfo".
//
// Rules:
//  1. A filter takes effect only when the subscription that brought it succeeded; a failed
//     request leaves the filter table as it was. A filter applies to every event of its name
//     that reaches this forwarder, whatever the tracker; a later filter for the name replaces
//     it, a subscription without one leaves it.
//  2. Events are sent on the thread that raises them, under the forwarder's lock, without
//     waiting for an answer. The envelope of one event object is made once and shared by
//     every remote forwarder that sends it; an event whose envelope cannot be made is sent to
//     no one and nothing is thrown.
//  3. Requests run on the IPC library's queue and are answered from there; the connector's
//     handlers hold the forwarder weakly and keep it alive for the call.
//  4. The filter table has a lock of its own, taken after the forwarder's lock.
//  5. Texts a client chose are escaped in log lines.
//  6. What waits to be written to the client is bounded (`SetSendBound`, by frames and bytes):
//     an event that would take the stream past it is dropped and counted, so a client that
//     reads slowly or not at all costs its own events, never the daemon's memory or another
//     client's delivery. Once one is dropped, events are dropped until the stream has drained
//     to half the bound; each such episode is logged once, with its count, when it ends (or
//     when the forwarder stops).
//  Always made through `Make` (the register's forwarder factory finds it).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>

#include "base/expected.h"
#include "base/platformString.h"
#include "ipcConnector/ipcConnector.h"
#include "log/loggerGroup.h"
#include "tlmStatus/tlmStatus.h"
#include "tracker/eventFilter.h"
#include "tracker/forwarder.h"
#include "tracker/trackerEvent.h"

namespace telemetry {

class SystemInfo;

// A forwarder that can be reached over IPC.
class IpcServer {
 public:
  virtual ~IpcServer() = default;
  virtual std::shared_ptr<IpcConnector> GetConnector() = 0;
};

class RemoteForwarder : public Forwarder, public IpcServer {
 public:
  // The register's three callbacks, then what the client connection passes: the forwarder's
  // name, the server identifier (it reaches the connector through the client connection), the
  // logger group and the system information (not used).
  static std::shared_ptr<RemoteForwarder> Make(
      ValidateCallback validate, SubscribeCallback subscribe, UnsubscribeCallback unsubscribe,
      const quelt::PlatformString& name, const std::string& serverId,
      std::shared_ptr<quelt::log::LoggerGroup> loggerGroup, std::shared_ptr<SystemInfo> systemInfo);

  RemoteForwarder(ValidateCallback validate, SubscribeCallback subscribe,
                  UnsubscribeCallback unsubscribe, const quelt::PlatformString& name,
                  std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
  ~RemoteForwarder() override;

  TlmStatus OnStart() override;
  TlmStatus OnStop(Lock& lock) override;
  void OnEvent(std::shared_ptr<TrackerEvent> event) override;
  // Makes the envelope of an event no filter decides on, before the forwarder's lock.
  void PrepareEvent(const std::shared_ptr<TrackerEvent>& event) override;

  std::shared_ptr<IpcConnector> GetConnector() override;

  void ProcessSubscribeRequest(const unsigned char* data, unsigned int size, unsigned int invokeId);
  void ProcessSubscribeSpecRequest(const unsigned char* data, unsigned int size,
                                   unsigned int invokeId);

  // One event; the configuration is the JSON text of an event configuration, or empty.
  TlmStatus Subscribe(const quelt::PlatformString& tracker, const quelt::PlatformString& event,
                      EventSubFlags flags, unsigned int version, const std::string& configuration);
  // The events of an events document.
  TlmStatus SubscribeSpec(const quelt::PlatformString& tracker, const std::string& eventsJson);

  // Makes the filter of `event` from a filter value: Success and `filter`, or Unexpected (not
  // a text, or not a valid filter for the event). Installs nothing (rule 1).
  TlmStatus HandleSubscribeFilter(const nlohmann::json& value, const quelt::PlatformString& tracker,
                                  const quelt::PlatformString& event, unsigned int version,
                                  std::shared_ptr<EventFilter>& filter);

  bool NeedsForward(const std::shared_ptr<TrackerEvent>& event);
  // The serialized envelope of the event, or InvalidEvent; a failure is logged when `told`.
  quelt::expected<std::shared_ptr<std::string>, TlmStatus> GetJsonDataFunc(
      const std::shared_ptr<TrackerEvent>& event, bool told = true) const;

  void SendForwarderResponse(TlmStatus status, TlmOpCode op, const std::string& errInfo,
                             unsigned int invokeId);

  // The filter installed for an event name, or null.
  std::shared_ptr<EventFilter> GetFilter(const quelt::PlatformString& event);

  // Rule 6; set before events flow. No bound until it is set.
  void SetSendBound(IpcConnector::SendBound bound);
  // Events dropped because the client's stream was full.
  uint64_t GetOverflowCount() const { return m_overflowTotal.load(std::memory_order_relaxed); }

 private:
  using FilterMap = std::unordered_map<quelt::PlatformString, std::shared_ptr<EventFilter>>;

  // The subscription record of one event configuration document (`configuration` an object
  // or any other value); the filter it asks for goes to `filters`.
  TlmStatus ApplyConfiguration(const quelt::PlatformString& tracker,
                               const quelt::PlatformString& event, unsigned int version,
                               const nlohmann::json& configuration, std::string& params,
                               FilterMap& filters);
  void CommitFilters(FilterMap&& filters);
  // Ends an overflow episode: logs its count. Under the forwarder's lock.
  void ReportOverflow();

  const quelt::PlatformString m_forwarderName;
  bool m_started = false;  // under the forwarder's lock
  const std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  std::mutex m_filterMutex;
  FilterMap m_filters;
  std::atomic<bool> m_hasFilters{false};  // set once the first filter is in the table
  std::shared_ptr<TvClientConnector> m_connector;
  IpcConnector::SendBound m_sendBound;  // under the forwarder's lock, like what follows
  uint64_t m_overflowPending = 0;       // dropped in the episode under way
  std::atomic<uint64_t> m_overflowTotal{0};
};

}  // namespace telemetry
