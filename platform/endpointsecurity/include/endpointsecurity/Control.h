// Control interface of the Endpoint Security stand-in, for tests and whole-program scenarios
// only; never part of the platform API.
//
// What is delivered here reaches the clients of this process as platform messages (see
// EndpointSecurity/EndpointSecurity.h): every live client subscribed to the message's type
// gets its own delivery on its own queue. The control socket of a whole-program run
// (controlsocket/StandIns.h) feeds this interface from outside.
//
// The machine feed "proc" (feeds/MachineFeeds.h: on when TLM_ROOT is unset, or named in
// TLM_MACHINE_FEEDS) delivers the machine's own process events the same way, from the kernel's
// process-events connector (root only), while some client is subscribed to exec, fork or exit:
//   exec: `process` as the process was before (when known), `target` with its new image and its
//         arguments;
//   fork: `process` the parent, `child` the new process (its parent's image);
//   exit: `process` as last known, the status as wait(2) gives it.
// Each process carries what /proc gave when the event was handled: executable, real and effective
// ids, parent, start time, and a pid version from the start time (clock ticks after boot). A
// process gone before it could be read has only its id (and its parent where the kernel gives
// it); an id that is not known is (uid_t)-1. When the connector cannot be had (no privilege),
// one line on stderr says so.
// The machine feed "btmp" delivers, while some client is subscribed to authentications, each
// failed log-on appended to /var/log/btmp on a line of the console (its terminals and displays)
// as a failed Open Directory authentication of a "Users" record instigated by the login window,
// the record's name the account's or empty when the name typed is no account of this machine.
//
// Thread safety: any thread, except that Drain must not be called from a client's handler.
// The state is process-wide.
#pragma once

#include <EndpointSecurity/EndpointSecurity.h>
#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::endpointsecurity::control {

// A process as messages describe it. The audit token carries `pid`, `euid`, `egid`, `ruid`,
// `rgid`, `sessionId` and `pidVersion` (the audit user id is 0); `executable` nullopt gives no
// executable record.
struct Process {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t euid = 0;
  uid_t ruid = 0;
  gid_t egid = 0;
  gid_t rgid = 0;
  uint32_t sessionId = 0;
  uint32_t pidVersion = 0;
  std::optional<std::string> executable;
  struct timeval startTime {};
};

struct Authentication {
  bool success = false;
  es_authentication_type_t type = ES_AUTHENTICATION_TYPE_OD;
  // The Open Directory and Touch ID records (the other types have none). Texts that are
  // nullopt are missing tokens.
  std::optional<Process> instigator;
  std::optional<std::string> recordType;
  std::optional<std::string> recordName;
  es_touchid_mode_t touchIdMode = ES_TOUCHID_MODE_VERIFICATION;
  std::optional<uid_t> uid;
};

// One message. Fields that do not belong to `type` are ignored.
struct Message {
  es_event_type_t type = ES_EVENT_TYPE_NOTIFY_EXEC;
  // The message time; zero means the wall-clock time of the delivery.
  struct timespec time {};
  // The process the event is about; nullopt gives a null process pointer.
  std::optional<Process> process;
  // Exec: the process with its new image; nullopt gives a null target. Its arguments.
  std::optional<Process> target;
  std::vector<std::string> arguments;
  // Fork: the child; nullopt gives a null child.
  std::optional<Process> child;
  // Exit: the exit status.
  int exitStatus = 0;
  // Lock and unlock: whether the event record exists, and its user name (nullopt: missing).
  bool hasSessionRecord = true;
  std::optional<std::string> userName;
  // Authentication: the event record; nullopt gives a null record.
  std::optional<Authentication> authentication;
};

// Queues the message on every live client subscribed to its type and returns their number.
// Returns at once; the handlers run on the clients' queues. A client whose handler has not yet
// taken 4096 earlier deliveries drops this one: it is counted (DroppedDeliveries), and the run of
// drops is told in one line on stderr once that client's queue is down to half.
size_t Deliver(const Message& message);
// Waits until every client has handled what was queued for it before the call.
void Drain();

// The result of later es_new_client calls (ES_NEW_CLIENT_RESULT_SUCCESS at first).
void SetNewClientResult(es_new_client_result_t result);
// While set, es_subscribe fails with ES_RETURN_ERROR.
void SetSubscribeFails(bool fails);

// How often es_new_client was called with valid arguments, whatever its result.
size_t NewClientAttempts();
// Deliveries that clients dropped because their queue was full, since the last Reset.
uint64_t DroppedDeliveries();
// The subscriptions of every live client, in the order the clients were made; each list in
// the order the types were first subscribed.
std::vector<std::vector<es_event_type_t>> ClientSubscriptions();

// Restores the defaults above and sets the attempt and drop counts to 0; live clients stay.
void Reset();

}  // namespace platform::endpointsecurity::control
