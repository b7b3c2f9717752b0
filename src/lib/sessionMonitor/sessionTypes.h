// The values that travel with console-session events: what happened (SessionEventType), the
// record an event source hands to its subscribers (_sessionEventData), one console session
// (SessionObject, with its macOS form carrying the user name) and the event the session
// monitor's table operations take (SessionEvent).
//
// All plain values or immutable objects: any thread may read them. A session object's
// identifier never changes; subscribers keep shared references to it.
#pragma once

#include <cstdint>
#include <memory>

#include "base/platformString.h"
#include "tracker/eventTypes.h"

namespace telemetry {

enum class SessionEventType : uint32_t {
  None = 0,    // a session that existed when the monitor started; never notified
  Logon = 1,
  Logout = 2,
  Lock = 3,
  Unlock = 4,
  Switch = 5,  // the console changed to a user who already had a session
  LogonFailure = 8,
};

namespace macos {

// What an event source reports; copied by whoever keeps it.
struct _sessionEventData {
  SessionEventType type = SessionEventType::None;
  quelt::PlatformString user;  // account name of the user concerned
  TlmTimePoint timestamp{};    // the epoch when the source does not know it
};

}  // namespace macos

class SessionObject {
 public:
  explicit SessionObject(const _TlmUuid& identifier)
      : m_identifier(std::make_shared<_TlmUuid>(identifier)) {}
  virtual ~SessionObject() = default;
  SessionObject(const SessionObject&) = delete;
  SessionObject& operator=(const SessionObject&) = delete;

  std::shared_ptr<_TlmUuid> GetSessionIdentifier() const { return m_identifier; }

 private:
  const std::shared_ptr<_TlmUuid> m_identifier;
};

class SessionEvent {
 public:
  explicit SessionEvent(SessionEventType type) : m_type(type) {}
  virtual ~SessionEvent() = default;

  SessionEventType GetType() const { return m_type; }

 private:
  const SessionEventType m_type;
};

namespace macos {

// Subscribers learn whose session an event is about by casting to this type.
class SessionObjectMacos : public SessionObject {
 public:
  SessionObjectMacos(const _TlmUuid& identifier, quelt::PlatformString user)
      : SessionObject(identifier), userName(std::move(user)) {}

  const quelt::PlatformString userName;
};

class SessionEventMacos : public SessionEvent {
 public:
  SessionEventMacos(SessionEventType type, quelt::PlatformString user)
      : SessionEvent(type), userName(std::move(user)) {}

  const quelt::PlatformString userName;
};

}  // namespace macos
}  // namespace telemetry
