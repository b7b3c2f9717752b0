#include "orskApi/apiHandle.h"

#include <utility>
#include <vector>

#include "base/threadLocal.h"
#include "orskApi/forwarderHandle.h"
#include "orskApi/orskApiDiag.h"
#include "orskApi/remoteClient/clientWaits.h"
#include "orskApi/remoteClient/serverConnection.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

namespace {

const auto& s_logger = OrskApiImplDiag::s_logger;

constexpr uint64_t kLastIdBeforeFirst = 0xBFFFFFFF;

using Clock = std::chrono::steady_clock;

uint64_t MicrosecondsSince(Clock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000);
}

// The close reporter whose task runs on this thread.
constinit quelt::ThreadLocal<const HandleCloseReporter*> t_runningReporter;

class RunningReporter {
 public:
  explicit RunningReporter(const HandleCloseReporter* reporter)
      : m_previous(t_runningReporter.Get()) {
    t_runningReporter.Set(reporter);
  }
  ~RunningReporter() { t_runningReporter.Set(m_previous); }
  RunningReporter(const RunningReporter&) = delete;
  RunningReporter& operator=(const RunningReporter&) = delete;

 private:
  const HandleCloseReporter* m_previous;
};

}  // namespace

// ---- Table ------------------------------------------------------------------

std::unordered_map<void*, std::shared_ptr<TlmBaseHandle>>* TlmBaseHandle::m_handles = nullptr;
std::shared_mutex TlmBaseHandle::m_handlesGuard;
uint64_t TlmBaseHandle::m_handleIdCtrl = kLastIdBeforeFirst;
std::atomic<uint64_t> TlmBaseHandle::m_handleReads{0};
std::atomic<uint64_t> TlmBaseHandle::m_handleWrites{0};
std::atomic<uint64_t> TlmBaseHandle::m_handleOverhead{0};
std::atomic<uint64_t> TlmBaseHandle::m_handleLockOverhead{0};

TlmBaseHandle::~TlmBaseHandle() = default;

void* TlmBaseHandle::GetNextHandleId() {
  // Called under the exclusive lock.
  for (;;) {
    uint64_t candidate = m_handleIdCtrl + 1;
    if (candidate < kLastIdBeforeFirst) {  // wrapped past the largest value
      m_handleIdCtrl = kLastIdBeforeFirst;
      continue;
    }
    m_handleIdCtrl = candidate;
    if (m_handles && m_handles->count(reinterpret_cast<void*>(candidate)) != 0) {
      continue;
    }
    return reinterpret_cast<void*>(candidate);
  }
}

void TlmBaseHandle::Insert() {
  Clock::time_point start = Clock::now();
  std::shared_ptr<TlmBaseHandle> self = shared_from_this();
  std::unique_lock lock(m_handlesGuard);
  m_handleLockOverhead += MicrosecondsSince(start);
  if (!m_handles) {
    // Never destroyed at exit: handles the host left open must not run then.
    m_handles = new std::unordered_map<void*, std::shared_ptr<TlmBaseHandle>>();
    m_handles->max_load_factor(1.0f);
  }
  void* id = GetNextHandleId();
  m_id.store(reinterpret_cast<uintptr_t>(id));
  m_handles->emplace(id, std::move(self));
  m_handleOverhead += MicrosecondsSince(start);
  ++m_handleWrites;
}

void TlmBaseHandle::Erase() {
  Clock::time_point start = Clock::now();
  std::shared_ptr<TlmBaseHandle> removed;  // released after the lock
  std::unique_lock lock(m_handlesGuard);
  m_handleLockOverhead += MicrosecondsSince(start);
  if (m_handles) {
    auto found = m_handles->find(GetId());
    if (found != m_handles->end() && found->second.get() == this) {
      removed = std::move(found->second);
      m_handles->erase(found);
    }
  }
  m_handleOverhead += MicrosecondsSince(start);
  ++m_handleWrites;
  lock.unlock();
}

std::shared_ptr<TlmBaseHandle> TlmBaseHandle::FindAnyHandle(void* id) {
  Clock::time_point start = Clock::now();
  std::shared_lock lock(m_handlesGuard);
  m_handleLockOverhead += MicrosecondsSince(start);
  if (!m_handles) {
    return nullptr;
  }
  auto found = m_handles->find(id);
  if (found == m_handles->end()) {
    return nullptr;
  }
  m_handleOverhead += MicrosecondsSince(start);
  ++m_handleReads;
  return found->second;
}

void TlmBaseHandle::EraseAll() {
  std::unordered_map<void*, std::shared_ptr<TlmBaseHandle>>* handles = nullptr;
  {
    std::unique_lock lock(m_handlesGuard);
    handles = m_handles;
    m_handles = nullptr;
  }
  delete handles;  // the handles go outside the lock
}

void TlmBaseHandle::SettleAllCallbacks() {
  std::vector<std::shared_ptr<TlmBaseHandle>> handles;
  {
    std::shared_lock lock(m_handlesGuard);
    if (m_handles) {
      handles.reserve(m_handles->size());
      for (const auto& entry : *m_handles) {
        handles.push_back(entry.second);
      }
    }
  }
  for (const auto& handle : handles) {  // outside the lock: a callback may use the table
    handle->SettleCallbacks();
  }
}

size_t TlmBaseHandle::GetHandleCount() {
  std::unique_lock lock(m_handlesGuard);
  return m_handles ? m_handles->size() : 0;
}

uint64_t TlmBaseHandle::GetHandleTableReadCount() {
  return m_handleReads.load();
}
uint64_t TlmBaseHandle::GetHandleTableWriteCount() {
  return m_handleWrites.load();
}
uint64_t TlmBaseHandle::GetHandleTableOverheadUs() {
  return m_handleOverhead.load();
}
uint64_t TlmBaseHandle::GetHandleTableLockOverheadUs() {
  return m_handleLockOverhead.load();
}

void TlmBaseHandle::SetLastHandleIdForTesting(uint64_t id) {
  std::unique_lock lock(m_handlesGuard);
  m_handleIdCtrl = id;
}

// ---- Close reporter -----------------------------------------------------------

HandleCloseReporter::HandleCloseReporter(TlmBaseHandle& owner, TlmCloseCallback callback,
                                         const char* calledLine)
    : m_owner(owner), m_callback(callback), m_calledLine(calledLine) {}

HandleCloseReporter::~HandleCloseReporter() {
  Shutdown();
}

void HandleCloseReporter::Open() {
  m_task = quelt::task::CreateWorkTask<void(TlmStatus)>(TlmTask::GetExecutor(),
                                                        [this](TlmStatus status) { Run(status); });
  m_opened = true;
  m_closed.store(false);
}

void HandleCloseReporter::Notify(TlmStatus status) {
  m_task.Submit(status);
}

void HandleCloseReporter::Run(TlmStatus status) {
  // Marks the whole run, the release of `owner` below included: a close or a destruction of
  // the owner from inside it must not wait for the run itself.
  RunningReporter running(this);
  // Keeps the owner for the callback, which may drop the host's last reference to it. Empty
  // while the owner is being destroyed; its destructor then waits for this run.
  std::shared_ptr<TlmBaseHandle> owner = m_owner.weak_from_this().lock();
  {
    std::lock_guard lock(m_mutex);
    m_notice = true;
    m_noticeArrived.notify_all();
    if (!m_registered) {
      // The host does not know this handle (yet): report after the registration, if any.
      m_pending = status;
      return;
    }
  }
  if (m_closed.exchange(true)) {
    return;
  }
  QUELT_LOG_INFO(s_logger, "{}", m_calledLine);
  if (m_callback) {
    m_callback(m_owner.GetUserData(), m_owner.GetId(), status);
  }
}

bool HandleCloseReporter::WaitNotice(std::chrono::milliseconds timeout) {
  std::unique_lock lock(m_mutex);
  return m_noticeArrived.wait_for(lock, timeout, [this] { return m_notice; });
}

void HandleCloseReporter::Registered() {
  std::optional<TlmStatus> pending;
  {
    std::lock_guard lock(m_mutex);
    m_registered = true;
    pending.swap(m_pending);
  }
  if (pending) {
    Notify(*pending);
  }
}

bool HandleCloseReporter::InOwnCallback() const {
  return t_runningReporter.Get() == this;
}

void HandleCloseReporter::SyncTask() {
  if (!InOwnCallback()) {
    m_task.Sync();
  }
}

void HandleCloseReporter::Shutdown() {
  SyncTask();
  m_task = {};  // from inside its own run the executor finishes the close after the run
}

// ---- Connection handle ------------------------------------------------------------

TlmConnectionHandle::TlmConnectionHandle(void* userData, TlmCloseCallback closeCallback,
                                         std::shared_ptr<ServerConnection> serverConnection)
    : TlmBaseHandle(userData),
      m_reporter(*this, closeCallback, "The connection close callback is called."),
      m_serverConnection(std::move(serverConnection)) {}

TlmConnectionHandle::~TlmConnectionHandle() {
  m_serverConnection.reset();
  m_reporter.Shutdown();
}

void TlmConnectionHandle::Init() {
  m_reporter.Open();
}

void TlmConnectionHandle::SetServerConnection(std::shared_ptr<ServerConnection> serverConnection) {
  m_serverConnection = std::move(serverConnection);
}

void TlmConnectionHandle::Register() {
  Insert();
  m_reporter.Registered();
}

void TlmConnectionHandle::OnConnectionClose(TlmStatus status) {
  m_reporter.Notify(status);
}

void TlmConnectionHandle::SettleCallbacks() {
  m_reporter.SyncTask();
}

TlmStatus TlmConnectionHandle::Close() {
  bool first = m_reporter.MarkClosedByHost();
  if (m_serverConnection && first) {
    m_serverConnection->CloseConnection();
    QUELT_LOG_INFO(s_logger, "The connection in the handle is closed.");
  } else {
    QUELT_LOG_INFO(s_logger, "The connection in the handle was closed.");
  }
  // Without a connection no close notice can come any more.
  if (m_serverConnection && m_reporter.IsOpen()) {
    m_reporter.WaitNotice(GetClientWaits().streamClose);
  }
  m_reporter.SyncTask();
  return TlmStatus::Success;
}

namespace {

// The two functions a forwarder client calls, holding the forwarder handle weakly.
RemoteForwarderClient::MessageCallback MessageFunctionOf(
    const std::shared_ptr<TlmForwarderHandle>& handle) {
  std::weak_ptr<TlmForwarderHandle> weak = handle;
  return [weak](std::shared_ptr<TlmMsg> msg) {
    if (auto target = weak.lock()) {
      target->OnTlmMsg(std::move(msg));
    }
  };
}

std::function<void()> CloseFunctionOf(const std::shared_ptr<TlmForwarderHandle>& handle) {
  std::weak_ptr<TlmForwarderHandle> weak = handle;
  return [weak] {
    if (auto target = weak.lock()) {
      target->OnForwarderClose(TlmStatus::Disconnected);
    }
  };
}

// Gives a new forwarder handle its forwarder client on `connection` and registers it; on a
// failure the handle is closed and erased, never registered.
TlmStatus AttachForwarderClient(const std::shared_ptr<ServerConnection>& connection,
                                const std::shared_ptr<TlmForwarderHandle>& handle,
                                const quelt::PlatformString& name, bool isStatic,
                                TlmHandle* forwarderHandle) {
  auto client = connection ? connection->CreateForwarderClient(
                                 MessageFunctionOf(handle), CloseFunctionOf(handle), name, isStatic)
                           : quelt::unexpected(TlmStatus::InvalidState);
  if (!client) {
    QUELT_LOG_ERROR(s_logger, "Failed to create forwarder on the tlm connection, status: {}",
                    client.error());
    handle->Close();
    handle->Erase();
    return client.error();
  }
  handle->SetForwarderClient(*client);
  handle->Register();
  *forwarderHandle = handle->GetId();
  return TlmStatus::Success;
}

}  // namespace

TlmStatus TlmConnectionHandle::CreateForwarder(const quelt::PlatformString& name, void* userData,
                                               TlmCloseCallback closeCallback,
                                               TlmEventCallback eventCallback,
                                               TlmHandle* forwarderHandle) {
  auto handle =
      std::make_shared<TlmForwarderHandle>(name, userData, closeCallback, eventCallback, nullptr);
  handle->Init();
  return AttachForwarderClient(m_serverConnection, handle, name, false, forwarderHandle);
}

TlmStatus TlmConnectionHandle::ConnectQuorvTvForwarder(
    const quelt::PlatformString& name, void* userData, const TLM_CAPABILITIES* capabilities,
    TlmCloseCallback closeCallback, TlmTokenRequestCallback tokenRequestCallback,
    TlmStatusCallback statusCallback, TlmHandle* forwarderHandle) {
  auto handle = std::make_shared<TlmForwarderHandle>(name, userData, capabilities, closeCallback,
                                                     tokenRequestCallback, statusCallback, nullptr);
  handle->Init();
  TlmStatus status = AttachForwarderClient(m_serverConnection, handle, name, true, forwarderHandle);
  if (status != TlmStatus::Success) {
    return status;
  }
  handle->SendTvCapabilities();
  return TlmStatus::Success;
}

bool TlmConnectionHandle::IsOnlyHandleToRemoteConnection() const {
  // This handle and the remote client's table of connections.
  return !m_serverConnection || m_serverConnection.use_count() <= 2;
}

void* TlmConnectionHandle::Duplicate() const {
  auto copy = std::make_shared<TlmConnectionHandle>(GetUserData(), m_reporter.GetCallback(),
                                                    m_serverConnection);
  copy->Insert();
  return copy->GetId();
}

// ---- Event handle -----------------------------------------------------------------

bool TlmEventHandle::IsDataEvent() const {
  return m_data && IsDataEventType(m_data->m_eventType);
}

TlmStatus TlmEventHandle::GetTrackerName(const char** trackerName) const {
  if (!m_data) {
    return TlmStatus::Unexpected;
  }
  *trackerName = m_data->m_trackerName.c_str();
  return TlmStatus::Success;
}

TlmStatus TlmEventHandle::GetEventName(const char** eventName) const {
  if (!m_data) {
    return TlmStatus::Unexpected;
  }
  if (!IsDataEvent()) {
    return TlmStatus::NotSupported;
  }
  *eventName = m_data->m_eventName.c_str();
  return TlmStatus::Success;
}

TlmStatus TlmEventHandle::GetEventType(TlmEventType* eventType) const {
  if (!m_data) {
    return TlmStatus::Unexpected;
  }
  *eventType = m_data->m_eventType;
  return TlmStatus::Success;
}

TlmStatus TlmEventHandle::GetEventPropertiesAsJson(const TlmChar8** json, uint32_t* length) const {
  if (!m_data) {
    return TlmStatus::Unexpected;
  }
  if (!IsDataEvent()) {
    return TlmStatus::NotSupported;
  }
  *json = reinterpret_cast<const TlmChar8*>(m_data->m_propertiesJson.c_str());
  *length = static_cast<uint32_t>(m_data->m_propertiesJson.size());
  return TlmStatus::Success;
}

void* TlmEventHandle::Duplicate() const {
  auto copy = std::make_shared<TlmEventHandle>(GetUserData(), m_data);
  copy->Insert();
  return copy->GetId();
}

}  // namespace telemetry
