#include <EndpointSecurity/EndpointSecurity.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/threadLocal.h"
#include "endpointsecurity/Control.h"
#include "failedLogonFeed.h"
#include "feeds/LossRun.h"
#include "feeds/MachineFeeds.h"
#include "loginrecords/FailedLogins.h"
#include "procevents/ProcessEvents.h"

struct es_client_s {
  es_client_s(es_handler_block_t block, dispatch_queue_t deliveryQueue)
      : handler(std::move(block)), queue(deliveryQueue) {}
  ~es_client_s() { dispatch_release(queue); }
  es_client_s(const es_client_s&) = delete;
  es_client_s& operator=(const es_client_s&) = delete;

  std::mutex mutex;
  es_handler_block_t handler;                  // guarded by mutex; called without it
  std::vector<es_event_type_t> subscriptions;  // guarded by mutex
  bool deleted = false;                        // guarded by mutex
  size_t queued = 0;                           // deliveries on the queue; guarded by mutex
  platform::feeds::LossRun drops;              // deliveries dropped; guarded by mutex
  uint64_t sequence = 0;                       // touched on the queue only
  const dispatch_queue_t queue;
};

namespace platform::endpointsecurity {

namespace {

// A client whose handler falls behind holds at most this many deliveries; later ones are dropped
// and counted, so that a stalled handler cannot grow the process without bound. A run of drops
// is reported in one line once the client has worked its queue down to half the bound.
constexpr size_t kMaxQueuedDeliveries = 4096;

struct State {
  std::mutex mutex;
  std::vector<std::shared_ptr<es_client_s>> clients;  // live ones, in creation order
  es_new_client_result_t newClientResult = ES_NEW_CLIENT_RESULT_SUCCESS;
  bool subscribeFails = false;
  size_t attempts = 0;
  std::atomic<uint64_t> dropped{0};  // by every client since the last Reset
};

// The machine's process events, taken while some client wants them. The subscription is
// changed under its own mutex, never under State::mutex: ending it waits for a delivery, which
// takes State::mutex.
struct MachineFeed {
  std::mutex mutex;
  procevents::Subscription subscription;
  bool toldUnavailable = false;
};

MachineFeed& TheMachineFeed() {
  static MachineFeed* feed = new MachineFeed;
  return *feed;
}

// The machine's failed log-ons, watched while some client is subscribed to authentications; as
// the process feed, changed under its own mutex only.
struct FailedLogonFeed {
  std::mutex mutex;
  std::unique_ptr<loginrecords::FailedLoginWatch> watch;
  bool toldUnavailable = false;
};

FailedLogonFeed& TheFailedLogonFeed() {
  static FailedLogonFeed* feed = new FailedLogonFeed;
  return *feed;
}

State& TheState() {
  static State* state = new State;  // lives until exit, used from any thread
  return *state;
}

// The client whose handler the calling thread is running, if any.
constinit quelt::ThreadLocal<es_client_s*> t_handlingClient;

std::shared_ptr<es_client_s> FindClient(const es_client_t* client) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  for (const auto& live : state.clients) {
    if (live.get() == client) {
      return live;
    }
  }
  return nullptr;
}

// A message with everything it points to, in one allocation that stays where it is.
struct OwnedProcess {
  es_process_t process{};
  es_file_t executable{};
  std::string path;

  void Fill(const control::Process& spec) {
    process.audit_token.val[1] = static_cast<unsigned>(spec.euid);
    process.audit_token.val[2] = static_cast<unsigned>(spec.egid);
    process.audit_token.val[3] = static_cast<unsigned>(spec.ruid);
    process.audit_token.val[4] = static_cast<unsigned>(spec.rgid);
    process.audit_token.val[5] = static_cast<unsigned>(spec.pid);
    process.audit_token.val[6] = spec.sessionId;
    process.audit_token.val[7] = spec.pidVersion;
    process.ppid = spec.ppid;
    process.original_ppid = spec.ppid;
    process.start_time = spec.startTime;
    if (spec.executable) {
      path = *spec.executable;
      executable.path = {path.size(), path.c_str()};
      process.executable = &executable;
    }
  }
};

es_string_token_t Token(const std::optional<std::string>& text, std::string& storage) {
  if (!text) {
    return {0, nullptr};
  }
  storage = *text;
  return {storage.size(), storage.c_str()};
}

struct OwnedMessage {
  es_message_t message{};
  OwnedProcess process;
  OwnedProcess target;
  OwnedProcess child;
  OwnedProcess instigator;
  std::vector<std::string> arguments;
  std::vector<es_string_token_t> argumentTokens;
  es_event_lw_session_lock_t session{};
  std::string userName;
  es_event_authentication_t authentication{};
  es_event_authentication_od_t od{};
  es_event_authentication_touchid_t touchId{};
  std::string recordType;
  std::string recordName;

  explicit OwnedMessage(const control::Message& spec) {
    message.version = 1;
    message.event_type = spec.type;
    message.time = spec.time;
    if (message.time.tv_sec == 0 && message.time.tv_nsec == 0) {
      clock_gettime(CLOCK_REALTIME, &message.time);
    }
    message.mach_time = static_cast<uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch() / std::chrono::nanoseconds(1));
    if (spec.process) {
      process.Fill(*spec.process);
      message.process = &process.process;
    }
    switch (spec.type) {
      case ES_EVENT_TYPE_NOTIFY_EXEC:
        if (spec.target) {
          target.Fill(*spec.target);
          message.event.exec.target = &target.process;
        }
        arguments = spec.arguments;
        for (const std::string& argument : arguments) {
          argumentTokens.push_back({argument.size(), argument.c_str()});
        }
        message.event.exec.reserved_args = argumentTokens.data();
        message.event.exec.reserved_arg_count = static_cast<uint32_t>(argumentTokens.size());
        break;
      case ES_EVENT_TYPE_NOTIFY_FORK:
        if (spec.child) {
          child.Fill(*spec.child);
          message.event.fork.child = &child.process;
        }
        break;
      case ES_EVENT_TYPE_NOTIFY_EXIT:
        message.event.exit.stat = spec.exitStatus;
        break;
      case ES_EVENT_TYPE_NOTIFY_LW_SESSION_LOCK:
      case ES_EVENT_TYPE_NOTIFY_LW_SESSION_UNLOCK:
        if (spec.hasSessionRecord) {
          session.username = Token(spec.userName, userName);
          // Both records have the same layout.
          message.event.lw_session_lock = &session;
        }
        break;
      case ES_EVENT_TYPE_NOTIFY_AUTHENTICATION:
        if (spec.authentication) {
          FillAuthentication(*spec.authentication);
          message.event.authentication = &authentication;
        }
        break;
    }
  }

  void FillAuthentication(const control::Authentication& spec) {
    authentication.success = spec.success;
    authentication.type = spec.type;
    es_process_t* instigatorProcess = nullptr;
    if (spec.instigator) {
      instigator.Fill(*spec.instigator);
      instigatorProcess = &instigator.process;
    }
    if (spec.type == ES_AUTHENTICATION_TYPE_OD) {
      od.instigator = instigatorProcess;
      od.record_type = Token(spec.recordType, recordType);
      od.record_name = Token(spec.recordName, recordName);
      authentication.data.od = &od;
    } else if (spec.type == ES_AUTHENTICATION_TYPE_TOUCHID) {
      touchId.instigator = instigatorProcess;
      touchId.touchid_mode = spec.touchIdMode;
      touchId.has_uid = spec.uid.has_value();
      touchId.uid.uid = spec.uid.value_or(0);
      authentication.data.touchid = &touchId;
    }
  }

  OwnedMessage(const OwnedMessage&) = delete;
  OwnedMessage& operator=(const OwnedMessage&) = delete;
};

// Takes a place on the client's queue for one delivery: false (counted) when the queue is full or
// the client is gone.
bool Reserve(es_client_s& client, es_event_type_t type) {
  {
    std::lock_guard lock(client.mutex);
    if (client.deleted || std::find(client.subscriptions.begin(), client.subscriptions.end(),
                                    type) == client.subscriptions.end()) {
      return false;
    }
    if (client.queued < kMaxQueuedDeliveries) {
      ++client.queued;
      return true;
    }
    TheState().dropped.fetch_add(1, std::memory_order_relaxed);
    if (!client.drops.Note()) {
      return false;
    }
  }
  // The first drop of a run is told at once; its count when the queue is down to half.
  fprintf(stderr,
          "EndpointSecurity: a client's handler fell behind: messages are dropped until it catches "
          "up, at most %zu wait for one client\n",
          kMaxQueuedDeliveries);
  fflush(stderr);
  return false;
}

// Gives the place back; writes the line about a run of drops once the queue is down to half.
void Release(es_client_s& client) {
  uint64_t dropped = 0;
  uint64_t total = 0;
  {
    std::lock_guard lock(client.mutex);
    --client.queued;
    if (!client.drops.Running() || client.queued > kMaxQueuedDeliveries / 2) {
      return;
    }
    dropped = client.drops.End();
    total = client.drops.Total();
  }
  fprintf(stderr,
          "EndpointSecurity: a client's handler fell behind: %llu messages dropped (%llu in all), "
          "at most %zu wait for one client\n",
          static_cast<unsigned long long>(dropped), static_cast<unsigned long long>(total),
          kMaxQueuedDeliveries);
  fflush(stderr);
}

void Handle(const std::shared_ptr<es_client_s>& client,
            const std::shared_ptr<const OwnedMessage>& owned) {
  Release(*client);
  {
    std::lock_guard lock(client->mutex);
    if (client->deleted) {
      return;
    }
  }
  // Each client numbers its own messages; the records they point to are shared.
  es_message_t message = owned->message;
  message.seq_num = ++client->sequence;
  es_client_s* outer = t_handlingClient.Get();
  t_handlingClient.Set(client.get());
  // Deletion waits for this call (it runs on the client's serial queue), so the handler lives
  // until it returns.
  client->handler(client.get(), &message);
  t_handlingClient.Set(outer);
}

bool WantsProcessEvents(const es_client_s& client) {
  for (es_event_type_t type : client.subscriptions) {
    if (type == ES_EVENT_TYPE_NOTIFY_EXEC || type == ES_EVENT_TYPE_NOTIFY_FORK ||
        type == ES_EVENT_TYPE_NOTIFY_EXIT) {
      return true;
    }
  }
  return false;
}

bool WantsAuthentications(const es_client_s& client) {
  return std::find(client.subscriptions.begin(), client.subscriptions.end(),
                   ES_EVENT_TYPE_NOTIFY_AUTHENTICATION) != client.subscriptions.end();
}

bool AnyClientWants(bool (*wants)(const es_client_s&)) {
  std::vector<std::shared_ptr<es_client_s>> clients;
  {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    clients = state.clients;
  }
  for (const auto& client : clients) {
    std::lock_guard lock(client->mutex);
    if (!client->deleted && wants(*client)) {
      return true;
    }
  }
  return false;
}

constexpr uint32_t kUnknownId = static_cast<uint32_t>(-1);

control::Process MessageProcess(const procevents::ProcessFacts* facts, pid_t pid, pid_t ppid,
                                bool withExecutable = true) {
  control::Process process;
  process.pid = pid;
  process.ppid = ppid;
  process.euid = process.ruid = kUnknownId;
  process.egid = process.rgid = kUnknownId;
  if (facts == nullptr) {
    return process;
  }
  process.ppid = facts->ppid;
  process.euid = facts->euid.value_or(kUnknownId);
  process.ruid = facts->ruid.value_or(kUnknownId);
  process.egid = facts->egid.value_or(kUnknownId);
  process.rgid = facts->rgid.value_or(kUnknownId);
  process.sessionId = static_cast<uint32_t>(facts->session);
  process.pidVersion = static_cast<uint32_t>(facts->startTicks);
  process.startTime = facts->startTime;
  if (withExecutable) {
    process.executable = facts->executable;
  }
  return process;
}

void DeliverMachineEvent(const procevents::Event& event) {
  control::Message message;
  message.time = event.time;
  switch (event.kind) {
    case procevents::EventKind::kExec:
      message.type = ES_EVENT_TYPE_NOTIFY_EXEC;
      // The process as it execs: its ids now, and the image it leaves, when that was seen.
      if (event.facts) {
        message.process = MessageProcess(event.facts.get(), event.pid, 0, false);
        if (event.before) {
          message.process->executable = event.before->executable;
        }
      } else {
        message.process = MessageProcess(event.before.get(), event.pid, 0);
      }
      message.target = MessageProcess(event.facts.get(), event.pid, 0);
      if (event.facts) {
        message.arguments = event.facts->arguments;
      }
      break;
    case procevents::EventKind::kFork:
      message.type = ES_EVENT_TYPE_NOTIFY_FORK;
      message.process = MessageProcess(event.parentFacts.get(), event.parent, 0);
      message.child = MessageProcess(event.facts.get(), event.pid, event.parent);
      break;
    case procevents::EventKind::kExit:
      message.type = ES_EVENT_TYPE_NOTIFY_EXIT;
      message.process = MessageProcess(event.facts.get(), event.pid, event.parent);
      message.exitStatus = event.waitStatus;
      break;
  }
  control::Deliver(message);
}

// Takes the machine's process events when some client wants them and the feed is on, and lets
// them go when no client does. Never under State::mutex.
void UpdateMachineFeed() {
  const bool wanted = feeds::On("proc") && AnyClientWants(WantsProcessEvents);
  MachineFeed& feed = TheMachineFeed();
  std::lock_guard lock(feed.mutex);
  if (wanted && !feed.subscription) {
    std::string error;
    feed.subscription = procevents::Subscribe(DeliverMachineEvent, &error);
    if (!feed.subscription && !feed.toldUnavailable) {
      feed.toldUnavailable = true;
      fprintf(stderr, "EndpointSecurity: the machine's process events are not available (%s)\n",
              error.c_str());
      fflush(stderr);
    }
  } else if (!wanted && feed.subscription) {
    feed.subscription.Reset();
  }
}

// Watches the machine's failed log-ons when some client wants authentications and the feed is
// on, and stops when no client does. Never under State::mutex: ending the watch waits for a
// delivery.
void UpdateFailedLogonFeed() {
  const bool wanted = feeds::On("btmp") && AnyClientWants(WantsAuthentications);
  FailedLogonFeed& feed = TheFailedLogonFeed();
  std::lock_guard lock(feed.mutex);
  if (wanted && !feed.watch) {
    std::string error;
    feed.watch = loginrecords::WatchFailedLogins(
        [](const loginrecords::FailedLogin& login) {
          if (std::optional<control::Message> message = detail::FailedLogonMessage(login)) {
            control::Deliver(*message);
          }
        },
        &error);
    if (!feed.watch && !feed.toldUnavailable) {
      feed.toldUnavailable = true;
      fprintf(stderr, "EndpointSecurity: the machine's failed log-ons are not available (%s)\n",
              error.c_str());
      fflush(stderr);
    }
  } else if (!wanted && feed.watch) {
    feed.watch.reset();
  }
}

}  // namespace

namespace control {

size_t Deliver(const Message& spec) {
  std::vector<std::shared_ptr<es_client_s>> clients;
  {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    clients = state.clients;
  }
  std::shared_ptr<const OwnedMessage> owned;
  size_t count = 0;
  for (const auto& client : clients) {
    if (!Reserve(*client, spec.type)) {
      continue;
    }
    if (!owned) {
      owned = std::make_shared<const OwnedMessage>(spec);
    }
    dispatch_async(client->queue, [client, owned] { Handle(client, owned); });
    ++count;
  }
  return count;
}

void Drain() {
  std::vector<std::shared_ptr<es_client_s>> clients;
  {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    clients = state.clients;
  }
  for (const auto& client : clients) {
    dispatch_sync(client->queue, [] {});
  }
}

void SetNewClientResult(es_new_client_result_t result) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.newClientResult = result;
}

void SetSubscribeFails(bool fails) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.subscribeFails = fails;
}

uint64_t DroppedDeliveries() {
  return TheState().dropped.load(std::memory_order_relaxed);
}

size_t NewClientAttempts() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  return state.attempts;
}

std::vector<std::vector<es_event_type_t>> ClientSubscriptions() {
  std::vector<std::shared_ptr<es_client_s>> clients;
  {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    clients = state.clients;
  }
  std::vector<std::vector<es_event_type_t>> lists;
  for (const auto& client : clients) {
    std::lock_guard lock(client->mutex);
    if (!client->deleted) {
      lists.push_back(client->subscriptions);
    }
  }
  return lists;
}

void Reset() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.newClientResult = ES_NEW_CLIENT_RESULT_SUCCESS;
  state.subscribeFails = false;
  state.attempts = 0;
  state.dropped.store(0, std::memory_order_relaxed);
}

}  // namespace control
}  // namespace platform::endpointsecurity

using namespace platform::endpointsecurity;

es_new_client_result_t es_new_client(es_client_t** client, es_handler_block_t handler) {
  if (client == nullptr) {
    return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
  }
  *client = nullptr;
  if (!handler) {
    return ES_NEW_CLIENT_RESULT_ERR_INVALID_ARGUMENT;
  }
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  ++state.attempts;
  if (state.newClientResult != ES_NEW_CLIENT_RESULT_SUCCESS) {
    return state.newClientResult;
  }
  auto made = std::make_shared<es_client_s>(
      std::move(handler), dispatch_queue_create("endpointsecurity.client", DISPATCH_QUEUE_SERIAL));
  state.clients.push_back(made);
  *client = made.get();
  return ES_NEW_CLIENT_RESULT_SUCCESS;
}

es_return_t es_subscribe(es_client_t* client, const es_event_type_t* events,
                         uint32_t event_count) {
  if (events == nullptr || event_count == 0) {
    return ES_RETURN_ERROR;
  }
  std::shared_ptr<es_client_s> live = FindClient(client);
  if (!live) {
    return ES_RETURN_ERROR;
  }
  {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    if (state.subscribeFails) {
      return ES_RETURN_ERROR;
    }
  }
  {
    std::lock_guard lock(live->mutex);
    for (uint32_t i = 0; i < event_count; ++i) {
      if (std::find(live->subscriptions.begin(), live->subscriptions.end(), events[i]) ==
          live->subscriptions.end()) {
        live->subscriptions.push_back(events[i]);
      }
    }
  }
  UpdateMachineFeed();
  UpdateFailedLogonFeed();
  return ES_RETURN_SUCCESS;
}

uint32_t es_exec_arg_count(const es_event_exec_t* event) {
  return event == nullptr ? 0 : event->reserved_arg_count;
}

es_string_token_t es_exec_arg(const es_event_exec_t* event, uint32_t index) {
  if (event == nullptr || index >= event->reserved_arg_count) {
    return {0, nullptr};
  }
  return event->reserved_args[index];
}

es_return_t es_delete_client(es_client_t* client) {
  std::shared_ptr<es_client_s> live;
  {
    State& state = TheState();
    std::lock_guard lock(state.mutex);
    auto found = std::find_if(state.clients.begin(), state.clients.end(),
                              [client](const auto& entry) { return entry.get() == client; });
    if (found == state.clients.end()) {
      return ES_RETURN_ERROR;
    }
    live = std::move(*found);
    state.clients.erase(found);
  }
  {
    std::lock_guard lock(live->mutex);
    live->deleted = true;
  }
  UpdateMachineFeed();
  UpdateFailedLogonFeed();
  if (t_handlingClient.Get() == live.get()) {
    // From its own handler: the handler goes once the running call has returned.
    dispatch_async(live->queue, [live] { live->handler = nullptr; });
    return ES_RETURN_SUCCESS;
  }
  // Waits for a running call; queued deliveries find the client deleted.
  dispatch_sync(live->queue, [&live] { live->handler = nullptr; });
  return ES_RETURN_SUCCESS;
}
