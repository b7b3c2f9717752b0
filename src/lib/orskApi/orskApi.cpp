// The exported functions: each passes its arguments to the implementation object and keeps
// every exception on this side of the C interface.
#include "orskApi/orskApi.h"

#include <cstdlib>
#include <exception>

#include "orskApi/orskApiDiag.h"
#include "orskApi/orskApiImpl.h"
#include "orskApi/remoteClient/remoteClient.h"

namespace telemetry {
namespace {

void Finalizer() {
  OrskApiImpl* impl = g_OrskApiImpl;
  g_OrskApiImpl = nullptr;
  // A host that did not call TlmUninit leaves the IPC library running; its threads may still
  // use the object, so it is left to the end of the process.
  if (impl != nullptr && !impl->GetRemoteClient()->IsInitialized()) {
    delete impl;
  }
}

struct Initializer {
  Initializer() {
    g_OrskApiImpl = new OrskApiImpl();
    std::atexit(Finalizer);
  }
};

const Initializer s_initializer;

void LogUnexpected(const char* function) noexcept {
  try {
    QUELT_LOG_ERROR(OrskApiImplDiag::s_logger, "Unexpected exception in {}.", function);
  } catch (...) {
  }
}

// Calls `member` of the implementation object; Unexpected when there is none or it throws.
template <class Call>
TlmStatus Forward(const char* function, Call&& call) noexcept {
  try {
    OrskApiImpl* impl = g_OrskApiImpl;
    if (impl == nullptr) {
      return TlmStatus::Unexpected;
    }
    return call(*impl);
  } catch (...) {
    LogUnexpected(function);
    return TlmStatus::Unexpected;
  }
}

}  // namespace
}  // namespace telemetry

using telemetry::Forward;
using telemetry::OrskApiImpl;

extern "C" {

TLM_API TlmStatus TlmSetLogLevel(TlmLogLevel level) {
  return Forward(__func__, [&](OrskApiImpl& impl) { return impl.SetLogLevel(level); });
}

TLM_API TlmLogFunction TlmSetLogFunction(TlmLogFunction function, void* userData) {
  try {
    OrskApiImpl* impl = telemetry::g_OrskApiImpl;
    return impl != nullptr ? impl->SetLogFunction(function, userData) : nullptr;
  } catch (...) {
    telemetry::LogUnexpected(__func__);
    return nullptr;
  }
}

TLM_API uint32_t TlmGetVersion(void) {
  return 0;
}

TLM_API TlmStatus TlmOpen(uint32_t reserved, const char* connectionName, void* userData,
                          TlmCloseCallback closeCallback, TlmHandle* connectionHandle) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.Open(reserved, connectionName, userData, closeCallback, connectionHandle);
  });
}

TLM_API TlmStatus TlmClose(TlmHandle connectionHandle) {
  return Forward(__func__, [&](OrskApiImpl& impl) { return impl.Close(connectionHandle); });
}

TLM_API TlmStatus TlmCreateForwarder(TlmHandle connectionHandle, const char* forwarderName,
                                     void* userData, TlmCloseCallback closeCallback,
                                     TlmEventCallback eventCallback,
                                     TlmHandle* forwarderHandle) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.CreateForwarder(connectionHandle, forwarderName, userData, closeCallback,
                                eventCallback, forwarderHandle);
  });
}

TLM_API TlmStatus TlmCloseForwarder(TlmHandle forwarderHandle) {
  return Forward(__func__,
                 [&](OrskApiImpl& impl) { return impl.CloseForwarder(forwarderHandle); });
}

TLM_API TlmStatus TlmSubscribe(uint32_t apiFlags, TlmHandle forwarderHandle,
                               const char* trackerName, const char* eventName,
                               uint32_t eventFlags, uint32_t eventVersion,
                               const TlmChar8* configuration) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.Subscribe(apiFlags, forwarderHandle, trackerName, eventName, eventFlags,
                          eventVersion, configuration);
  });
}

TLM_API TlmStatus TlmSubscribeSpec(uint32_t apiFlags, TlmHandle forwarderHandle,
                                   const char* trackerName, const TlmChar8* eventsJson) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.SubscribeSpec(apiFlags, forwarderHandle, trackerName, eventsJson);
  });
}

TLM_API TlmStatus TlmGetEventTrackerName(TlmHandle eventHandle, const char** trackerName) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.GetEventTrackerName(eventHandle, trackerName);
  });
}

TLM_API TlmStatus TlmGetEventName(TlmHandle eventHandle, const char** eventName) {
  return Forward(__func__,
                 [&](OrskApiImpl& impl) { return impl.GetEventName(eventHandle, eventName); });
}

TLM_API TlmStatus TlmGetEventType(TlmHandle eventHandle, TlmEventType* eventType) {
  return Forward(__func__,
                 [&](OrskApiImpl& impl) { return impl.GetEventType(eventHandle, eventType); });
}

TLM_API TlmStatus TlmGetEventPropertiesAsJson(TlmHandle eventHandle, const TlmChar8** json,
                                              uint32_t* length) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.GetEventPropertiesAsJson(eventHandle, json, length);
  });
}

TLM_API TlmStatus TlmCloseHandle(TlmHandle handle) {
  return Forward(__func__, [&](OrskApiImpl& impl) { return impl.CloseHandle(handle); });
}

TLM_API void TlmUninit(void) {
  Forward(__func__, [&](OrskApiImpl& impl) {
    impl.Uninit();
    return TlmStatus::Success;
  });
}

TLM_API TlmStatus TlmConnectQuorvTvForwarder(TlmHandle connectionHandle, const char* forwarderName,
                                             void* userData, const TLM_CAPABILITIES* capabilities,
                                             TlmCloseCallback closeCallback,
                                             TlmTokenRequestCallback tokenRequestCallback,
                                             TlmStatusCallback statusCallback,
                                             TlmHandle* forwarderHandle) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.ConnectQuorvTvForwarder(connectionHandle, forwarderName, userData, capabilities,
                                        closeCallback, tokenRequestCallback, statusCallback,
                                        forwarderHandle);
  });
}

TLM_API TlmStatus TlmQuorvTvSetRefreshToken(TlmHandle forwarderHandle, const TlmChar8* token,
                                            uint32_t tokenLength, const TlmChar8* region,
                                            uint32_t regionLength) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.QuorvTvSetRefreshToken(forwarderHandle, token, tokenLength, region,
                                       regionLength);
  });
}

TLM_API TlmStatus TlmQueryQuorvTvForwarderStatus(TlmHandle forwarderHandle) {
  return Forward(__func__,
                 [&](OrskApiImpl& impl) { return impl.QueryForwarderStatus(forwarderHandle); });
}

TLM_API TlmStatus TlmSetEventAttribute(TlmHandle forwarderHandle, const TlmChar8* json,
                                       uint32_t length) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.SetEventAttribute(forwarderHandle, json, length);
  });
}

TLM_API TlmStatus TlmQuorvTvSetConfig(TlmHandle forwarderHandle, const TlmChar8* json,
                                      uint32_t length) {
  return Forward(__func__, [&](OrskApiImpl& impl) {
    return impl.QuorvTvSetConfig(forwarderHandle, json, length);
  });
}

}  // extern "C"
