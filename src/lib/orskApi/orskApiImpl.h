// The implementation object behind the exported C functions.
//
// Each exported `Tlm...` function passes its arguments unchanged to the member of the same
// name of the one process-wide `OrskApiImpl` and returns its result. The object checks the
// arguments, looks the named handles up in the handle table and delegates: connections to the
// connection handle and the remote client, forwarders and subscriptions to the forwarder handle,
// event data to the event handle. It owns the log settings and the sink that hands the
// library's log lines to the host.
//
// Rules:
//  1. A failed argument check logs its line at error level and returns 16 InvalidParam (a null
//     or non-ASCII argument, result pointers included) or 11 InvalidHandle (a handle that is not
//     in the table or is of another kind), before anything else happens.
//  2. The members do not throw on their own; the exported functions still catch everything and
//     return 1 Unexpected, so nothing crosses the C interface.
//  3. Log settings may be changed at any time: a new log function gets a new logger group with
//     its sink, and every logger of the previous group moves to it; a null function removes the
//     sink. The host is expected to set them before it opens connections.
//  4. The daemon's endpoint is `ipc::g_ipclibGUID`.
#pragma once

#include <memory>
#include <mutex>

#include "base/guid.h"
#include "log/level.h"
#include "log/loggerGroup.h"
#include "orskApi/orskApi.h"
#include "orskApi/tlmLogCallbackSink.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

class RemoteClient;

// `TlmLogLevel` as a logger level: 1..4 become warn, info, debug, trace; anything else error.
quelt::log::Level ToQueltLogLevel(TlmLogLevel level);

// True when every byte of the NUL-terminated text is below 0x80 (the empty text passes).
bool ContainsOnlyASCII(const char* text);
bool ContainsOnlyASCII(const TlmChar8* text);

class OrskApiImpl {
 public:
  OrskApiImpl();
  ~OrskApiImpl();
  OrskApiImpl(const OrskApiImpl&) = delete;
  OrskApiImpl& operator=(const OrskApiImpl&) = delete;

  TlmStatus SetLogLevel(TlmLogLevel level);
  TlmLogFunction SetLogFunction(TlmLogFunction function, void* userData);
  uint32_t GetVersion() const { return 0; }

  TlmStatus Open(uint32_t reserved, const char* connectionName, void* userData,
                 TlmCloseCallback closeCallback, TlmHandle* connectionHandle);
  TlmStatus Close(TlmHandle connectionHandle);
  TlmStatus CreateForwarder(TlmHandle connectionHandle, const char* forwarderName,
                            void* userData, TlmCloseCallback closeCallback,
                            TlmEventCallback eventCallback, TlmHandle* forwarderHandle);
  TlmStatus CloseForwarder(TlmHandle forwarderHandle);
  TlmStatus Subscribe(uint32_t apiFlags, TlmHandle forwarderHandle, const char* trackerName,
                      const char* eventName, uint32_t eventFlags, uint32_t eventVersion,
                      const TlmChar8* configuration);
  TlmStatus SubscribeSpec(uint32_t apiFlags, TlmHandle forwarderHandle, const char* trackerName,
                          const TlmChar8* eventsJson);
  TlmStatus GetEventTrackerName(TlmHandle eventHandle, const char** trackerName);
  TlmStatus GetEventName(TlmHandle eventHandle, const char** eventName);
  TlmStatus GetEventType(TlmHandle eventHandle, TlmEventType* eventType);
  TlmStatus GetEventPropertiesAsJson(TlmHandle eventHandle, const TlmChar8** json,
                                     uint32_t* length);
  TlmStatus CloseHandle(TlmHandle handle);
  void Uninit();
  TlmStatus ConnectQuorvTvForwarder(TlmHandle connectionHandle, const char* forwarderName,
                                    void* userData, const TLM_CAPABILITIES* capabilities,
                                    TlmCloseCallback closeCallback,
                                    TlmTokenRequestCallback tokenRequestCallback,
                                    TlmStatusCallback statusCallback,
                                    TlmHandle* forwarderHandle);
  TlmStatus QuorvTvSetRefreshToken(TlmHandle forwarderHandle, const TlmChar8* token,
                                   uint32_t tokenLength, const TlmChar8* region,
                                   uint32_t regionLength);
  TlmStatus QueryForwarderStatus(TlmHandle forwarderHandle);
  TlmStatus SetEventAttribute(TlmHandle forwarderHandle, const TlmChar8* json, uint32_t length);
  TlmStatus QuorvTvSetConfig(TlmHandle forwarderHandle, const TlmChar8* json, uint32_t length);

  const std::shared_ptr<RemoteClient>& GetRemoteClient() const { return m_remoteClient; }
  std::shared_ptr<quelt::log::LoggerGroup> GetLoggerGroup() const;

 private:
  mutable std::mutex m_logMutex;  // guards the four log fields
  TlmLogLevel m_logLevel = 0;
  TlmLogFunction m_logFunction = nullptr;
  void* m_logUserData = nullptr;
  std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  std::shared_ptr<TlmLogCallbackSink<char>> m_sink;
  std::shared_ptr<RemoteClient> m_remoteClient;
  const _GUID m_endpoint;
};

// The one object, made when the library is loaded.
extern OrskApiImpl* g_OrskApiImpl;

namespace ipc {
// The daemon's remote-server endpoint, {8BCEF482-A00E-478F-95D7-7B0D1018A0B2}.
inline constexpr _GUID g_ipclibGUID = {
    0x8BCEF482, 0xA00E, 0x478F, {0x95, 0xD7, 0x7B, 0x0D, 0x10, 0x18, 0xA0, 0xB2}};
}  // namespace ipc

}  // namespace telemetry
