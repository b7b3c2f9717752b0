#include "orskApi/orskApiImpl.h"

#include <utility>
#include <vector>

#include "aclMgr/aclMgr.h"
#include "orskApi/apiHandle.h"
#include "orskApi/forwarderHandle.h"
#include "orskApi/orskApiDiag.h"
#include "orskApi/remoteClient/clientDiag.h"
#include "orskApi/remoteClient/remoteClient.h"
#include "tlmProtocol/diagLogger.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> OrskApiImplDiag::s_logger =
    quelt::log::CreateLogger("telemetry::OrskApiImpl");

OrskApiImpl* g_OrskApiImpl = nullptr;

namespace {

const auto& s_logger = OrskApiImplDiag::s_logger;

// Takes every logger out of `from` (as often as it was added) and adds it once to `to`.
void MoveLoggers(const std::shared_ptr<quelt::log::LoggerGroup>& from,
                 const std::shared_ptr<quelt::log::LoggerGroup>& to) {
  for (const std::shared_ptr<quelt::log::Logger>& logger : from->GetLoggers()) {
    while (from->HasLogger(logger)) {
      from->RemoveLogger(logger);
    }
    if (!to->HasLogger(logger)) {
      JoinLoggerGroup(to, logger);
    }
  }
}

// Every logger of the library, those of the protocol and of access control included.
std::vector<std::shared_ptr<quelt::log::Logger>> LibraryLoggers() {
  return {OrskApiImplDiag::s_logger,     RemoteClientDiag::s_logger, ServerConnDiag::s_logger,
          RemoteFwdClientDiag::s_logger, TlmProtDiag::s_logger,      AclMgrDiag::s_logger};
}

// The handle of that kind with that id, or null after logging `missing`.
template <class Handle>
std::shared_ptr<Handle> FindOrLog(TlmHandle id, const char* missing) {
  auto handle = TlmBaseHandle::FindHandle<Handle>(id);
  if (!handle) {
    QUELT_LOG_ERROR(s_logger, "{}", missing);
  }
  return handle;
}

// Closes the handle of that kind and takes it out of the table; the handle stays when the
// close fails.
template <class Handle>
TlmStatus CloseAndErase(TlmHandle id, const char* missing, const char* failed) {
  auto handle = FindOrLog<Handle>(id, missing);
  if (!handle) {
    return TlmStatus::InvalidHandle;
  }
  TlmStatus status = handle->Close();
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(s_logger, "{}", failed);
    return status;
  }
  handle->Erase();
  return TlmStatus::Success;
}

// Runs `call` on the forwarder of a static-forwarder request, or returns 11 after its line.
template <class Call>
TlmStatus WithQuorvTvForwarder(TlmHandle id, Call&& call) {
  auto handle =
      FindOrLog<TlmForwarderHandle>(id, "Failed to find the handle for QuorvTvAgentforwarder.");
  return handle ? call(*handle) : TlmStatus::InvalidHandle;
}

}  // namespace

quelt::log::Level ToQueltLogLevel(TlmLogLevel level) {
  if (level >= 1 && level <= 4) {
    return static_cast<quelt::log::Level>(level + 2);
  }
  return quelt::log::Level::Error;
}

bool ContainsOnlyASCII(const char* text) {
  for (const char* c = text; *c != '\0'; ++c) {
    if (static_cast<unsigned char>(*c) >= 0x80) {
      return false;
    }
  }
  return true;
}

bool ContainsOnlyASCII(const TlmChar8* text) {
  return ContainsOnlyASCII(reinterpret_cast<const char*>(text));
}

OrskApiImpl::OrskApiImpl()
    : m_remoteClient(std::make_shared<RemoteClient>()), m_endpoint(ipc::g_ipclibGUID) {}

OrskApiImpl::~OrskApiImpl() {
  m_remoteClient.reset();
  m_sink.reset();
  m_loggerGroup.reset();
}

std::shared_ptr<quelt::log::LoggerGroup> OrskApiImpl::GetLoggerGroup() const {
  std::lock_guard lock(m_logMutex);
  return m_loggerGroup;
}

TlmStatus OrskApiImpl::SetLogLevel(TlmLogLevel level) {
  std::lock_guard lock(m_logMutex);
  m_logLevel = level;
  quelt::log::Level mapped = ToQueltLogLevel(level);
  if (m_loggerGroup) {
    m_loggerGroup->SetDefaultLogLevel(mapped);
  }
  if (m_sink) {
    m_sink->SetSinkLevel(mapped);
  }
  return TlmStatus::Success;
}

TlmLogFunction OrskApiImpl::SetLogFunction(TlmLogFunction function, void* userData) {
  std::lock_guard lock(m_logMutex);
  TlmLogFunction previous = m_logFunction;
  m_logFunction = function;
  m_logUserData = userData;
  if (function == nullptr) {
    // No function, no lines: the loggers stay where they are, without the host's sink.
    if (m_loggerGroup && m_sink) {
      m_loggerGroup->RemoveSink(m_sink);
    }
    m_sink.reset();
    return previous;
  }
  quelt::log::Level mapped = ToQueltLogLevel(m_logLevel);
  std::shared_ptr<quelt::log::LoggerGroup> group = quelt::log::CreateLoggerGroup(mapped);
  auto sink = std::make_shared<TlmLogCallbackSink<char>>(function, userData, mapped);
  group->AddSink(sink);
  // A logger belongs to one group at a time: those of the previous group move, and every
  // logger of the library joins now, so that connections made before, which still hand out
  // the previous group, cannot take one back there.
  if (m_loggerGroup) {
    MoveLoggers(m_loggerGroup, group);
  }
  for (const std::shared_ptr<quelt::log::Logger>& logger : LibraryLoggers()) {
    if (!group->HasLogger(logger)) {
      JoinLoggerGroup(group, logger);
    }
  }
  m_loggerGroup = std::move(group);
  m_sink = std::move(sink);
  return previous;
}

TlmStatus OrskApiImpl::Open(uint32_t, const char* connectionName, void* userData,
                            TlmCloseCallback closeCallback, TlmHandle* connectionHandle) {
  if (connectionName == nullptr || closeCallback == nullptr || connectionHandle == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid nullptr parameter.");
    return TlmStatus::InvalidParam;
  }
  if (!ContainsOnlyASCII(connectionName)) {
    QUELT_LOG_ERROR(s_logger, "Invalid connectionName encode.");
    return TlmStatus::InvalidParam;
  }
  TlmStatus status = m_remoteClient->Init(m_endpoint, GetLoggerGroup());
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(s_logger, "Failed to initialize tlm remote client, status: {}.", status);
    return status;
  }
  auto handle = std::make_shared<TlmConnectionHandle>(userData, closeCallback, nullptr);
  handle->Init();
  std::weak_ptr<TlmConnectionHandle> weak = handle;
  auto connection = m_remoteClient->CreateConnection(
      [weak] {
        if (auto target = weak.lock()) {
          target->OnConnectionClose(TlmStatus::Disconnected);
        }
      },
      quelt::PlatformString(connectionName));
  if (!connection) {
    QUELT_LOG_ERROR(s_logger, "Failed to create connection to tlm service, status: {}",
                    connection.error());
    handle->Close();
    handle->Erase();
    return connection.error();
  }
  handle->SetServerConnection(*connection);
  handle->Register();
  *connectionHandle = handle->GetId();
  return TlmStatus::Success;
}

TlmStatus OrskApiImpl::Close(TlmHandle connectionHandle) {
  return CloseAndErase<TlmConnectionHandle>(connectionHandle,
                                            "Failed to find the connection for the handle.",
                                            "Failed to close the connection for the handle.");
}

namespace {

// Runs `call` on the connection a new forwarder goes on, with the forwarder's name, once the
// name is ASCII and the connection handle is open.
template <class Call>
TlmStatus WithConnectionForNewForwarder(TlmHandle connectionHandle, const char* forwarderName,
                                        Call&& call) {
  if (!ContainsOnlyASCII(forwarderName)) {
    QUELT_LOG_ERROR(s_logger, "Invalid forwarderName encode.");
    return TlmStatus::InvalidParam;
  }
  auto handle = FindOrLog<TlmConnectionHandle>(connectionHandle,
                                               "Failed to find the connection for the handle.");
  if (!handle) {
    return TlmStatus::InvalidHandle;
  }
  return call(*handle, quelt::PlatformString(forwarderName));
}

}  // namespace

TlmStatus OrskApiImpl::CreateForwarder(TlmHandle connectionHandle, const char* forwarderName,
                                       void* userData, TlmCloseCallback closeCallback,
                                       TlmEventCallback eventCallback, TlmHandle* forwarderHandle) {
  if (connectionHandle == nullptr || forwarderName == nullptr || closeCallback == nullptr ||
      eventCallback == nullptr || forwarderHandle == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid nullptr parameter.");
    return TlmStatus::InvalidParam;
  }
  return WithConnectionForNewForwarder(
      connectionHandle, forwarderName,
      [&](TlmConnectionHandle& connection, const quelt::PlatformString& name) {
        return connection.CreateForwarder(name, userData, closeCallback, eventCallback,
                                          forwarderHandle);
      });
}

TlmStatus OrskApiImpl::ConnectQuorvTvForwarder(TlmHandle connectionHandle,
                                               const char* forwarderName, void* userData,
                                               const TLM_CAPABILITIES* capabilities,
                                               TlmCloseCallback closeCallback,
                                               TlmTokenRequestCallback tokenRequestCallback,
                                               TlmStatusCallback statusCallback,
                                               TlmHandle* forwarderHandle) {
  if (connectionHandle == nullptr || forwarderName == nullptr || closeCallback == nullptr ||
      tokenRequestCallback == nullptr || statusCallback == nullptr || forwarderHandle == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid nullptr parameter.");
    return TlmStatus::InvalidParam;
  }
  return WithConnectionForNewForwarder(
      connectionHandle, forwarderName,
      [&](TlmConnectionHandle& connection, const quelt::PlatformString& name) {
        return connection.ConnectQuorvTvForwarder(name, userData, capabilities, closeCallback,
                                                  tokenRequestCallback, statusCallback,
                                                  forwarderHandle);
      });
}

TlmStatus OrskApiImpl::CloseForwarder(TlmHandle forwarderHandle) {
  return CloseAndErase<TlmForwarderHandle>(forwarderHandle,
                                           "Failed to find the forwarder for the handle.",
                                           "Failed to close the forwarder for the handle.");
}

TlmStatus OrskApiImpl::Subscribe(uint32_t apiFlags, TlmHandle forwarderHandle,
                                 const char* trackerName, const char* eventName,
                                 uint32_t eventFlags, uint32_t eventVersion,
                                 const TlmChar8* configuration) {
  if (forwarderHandle == nullptr || trackerName == nullptr || eventName == nullptr ||
      configuration == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid nullptr parameter.");
    return TlmStatus::InvalidParam;
  }
  if (!ContainsOnlyASCII(trackerName) || !ContainsOnlyASCII(eventName) ||
      !ContainsOnlyASCII(configuration)) {
    QUELT_LOG_ERROR(s_logger, "Invalid parameter encode.");
    return TlmStatus::InvalidParam;
  }
  if (eventFlags == 0 || eventVersion == 0) {
    QUELT_LOG_ERROR(s_logger, "Invalid event parameters, eventVersion:{}, eventFlags:{}",
                    eventVersion, eventFlags);
    return TlmStatus::InvalidParam;
  }
  auto handle = FindOrLog<TlmForwarderHandle>(forwarderHandle,
                                              "Failed to find the forwarder for the handle.");
  if (!handle) {
    return TlmStatus::InvalidHandle;
  }
  return handle->Subscribe(apiFlags, trackerName, eventName, eventFlags, eventVersion,
                           configuration);
}

TlmStatus OrskApiImpl::SubscribeSpec(uint32_t apiFlags, TlmHandle forwarderHandle,
                                     const char* trackerName, const TlmChar8* eventsJson) {
  if (forwarderHandle == nullptr || trackerName == nullptr || eventsJson == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid nullptr parameter.");
    return TlmStatus::InvalidParam;
  }
  auto handle = FindOrLog<TlmForwarderHandle>(forwarderHandle,
                                              "Failed to find the forwarder for the handle.");
  if (!handle) {
    return TlmStatus::InvalidHandle;
  }
  return handle->Subscribe(apiFlags, trackerName, eventsJson);
}

namespace {

// The event handle for a getter, or the status to return (logged).
template <class Result>
std::shared_ptr<TlmEventHandle> EventFor(TlmHandle eventHandle, const Result* result,
                                         TlmStatus& status) {
  if (result == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid nullptr parameter.");
    status = TlmStatus::InvalidParam;
    return nullptr;
  }
  auto handle = FindOrLog<TlmEventHandle>(eventHandle, "Failed to find the event for the handle.");
  if (!handle) {
    status = TlmStatus::InvalidHandle;
  }
  return handle;
}

}  // namespace

TlmStatus OrskApiImpl::GetEventTrackerName(TlmHandle eventHandle, const char** trackerName) {
  TlmStatus status = TlmStatus::Success;
  auto handle = EventFor(eventHandle, trackerName, status);
  return handle ? handle->GetTrackerName(trackerName) : status;
}

TlmStatus OrskApiImpl::GetEventName(TlmHandle eventHandle, const char** eventName) {
  TlmStatus status = TlmStatus::Success;
  auto handle = EventFor(eventHandle, eventName, status);
  return handle ? handle->GetEventName(eventName) : status;
}

TlmStatus OrskApiImpl::GetEventType(TlmHandle eventHandle, TlmEventType* eventType) {
  TlmStatus status = TlmStatus::Success;
  auto handle = EventFor(eventHandle, eventType, status);
  return handle ? handle->GetEventType(eventType) : status;
}

TlmStatus OrskApiImpl::GetEventPropertiesAsJson(TlmHandle eventHandle, const TlmChar8** json,
                                                uint32_t* length) {
  TlmStatus status = TlmStatus::Success;
  if (length == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid nullptr parameter.");
    return TlmStatus::InvalidParam;
  }
  auto handle = EventFor(eventHandle, json, status);
  return handle ? handle->GetEventPropertiesAsJson(json, length) : status;
}

TlmStatus OrskApiImpl::CloseHandle(TlmHandle handle) {
  if (auto connection = TlmBaseHandle::FindHandle<TlmConnectionHandle>(handle)) {
    QUELT_LOG_INFO(s_logger, "Close the Connection handle.");
    if (connection->IsOnlyHandleToRemoteConnection()) {
      QUELT_LOG_INFO(s_logger, "Closing the conection handle.");
      connection->Close();
    }
    connection->Erase();
    return TlmStatus::Success;
  }
  if (auto forwarder = TlmBaseHandle::FindHandle<TlmForwarderHandle>(handle)) {
    QUELT_LOG_INFO(s_logger, "Close the Forwarder handle.");
    if (forwarder->IsOnlyHandleToForwarderClient()) {
      forwarder->Close();
    }
    forwarder->Erase();
    return TlmStatus::Success;
  }
  if (auto event = TlmBaseHandle::FindHandle<TlmEventHandle>(handle)) {
    QUELT_LOG_DEBUG(s_logger, "Close the Event handle.");
    event->Erase();
    return TlmStatus::Success;
  }
  QUELT_LOG_ERROR(s_logger, "Failed to find the handle.");
  return TlmStatus::InvalidHandle;
}

void OrskApiImpl::Uninit() {
  m_remoteClient->Uninit();
  // The closes just reported run on worker threads: the host may unload the library as soon
  // as this returns, so wait for them (and for events still queued to a forwarder).
  TlmBaseHandle::SettleAllCallbacks();
}

TlmStatus OrskApiImpl::QuorvTvSetRefreshToken(TlmHandle forwarderHandle, const TlmChar8* token,
                                              uint32_t tokenLength, const TlmChar8* region,
                                              uint32_t regionLength) {
  if (forwarderHandle == nullptr || token == nullptr || region == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid nullptr parameter.");
    return TlmStatus::InvalidParam;
  }
  return WithQuorvTvForwarder(forwarderHandle, [&](TlmForwarderHandle& forwarder) {
    return forwarder.QuorvTvSetRefreshToken(token, tokenLength, region, regionLength);
  });
}

TlmStatus OrskApiImpl::QueryForwarderStatus(TlmHandle forwarderHandle) {
  if (forwarderHandle == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid Forwarder Handle parameter.");
    return TlmStatus::InvalidParam;
  }
  return WithQuorvTvForwarder(forwarderHandle, [&](TlmForwarderHandle& forwarder) {
    return forwarder.QueryForwarderStatus();
  });
}

TlmStatus OrskApiImpl::SetEventAttribute(TlmHandle forwarderHandle, const TlmChar8* json,
                                         uint32_t length) {
  if (forwarderHandle == nullptr || json == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid parameter.");
    return TlmStatus::InvalidParam;
  }
  return WithQuorvTvForwarder(forwarderHandle, [&](TlmForwarderHandle& forwarder) {
    return forwarder.SetEventAttribute(json, length);
  });
}

TlmStatus OrskApiImpl::QuorvTvSetConfig(TlmHandle forwarderHandle, const TlmChar8* json,
                                        uint32_t length) {
  if (forwarderHandle == nullptr || json == nullptr) {
    QUELT_LOG_ERROR(s_logger, "Invalid parameter.");
    return TlmStatus::InvalidParam;
  }
  return WithQuorvTvForwarder(forwarderHandle, [&](TlmForwarderHandle& forwarder) {
    return forwarder.QuorvTvSetConfig(json, length);
  });
}

}  // namespace telemetry
