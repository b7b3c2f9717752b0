// The forwarder handle: one forwarder stream of a connection as the host sees it.
//
// A `TlmForwarderHandle` turns the messages the daemon sends on its forwarder stream into calls
// of the host's callbacks (events become event handles for the event callback; token requests,
// status and capabilities updates go to the callbacks of `TlmConnectQuorvTvForwarder`), passes
// the host's requests to its `RemoteForwarderClient`, and reports the forwarder's closing once.
//
// Rules:
//  1. The thread that receives the stream's messages only queues them (`OnTlmMsg`). The queue
//     (`TaskQueue`, on the default executor) calls the host one message at a time, in arrival
//     order; different forwarders call back in parallel.
//  2. `Close` (the host's close) closes the stream, waits up to 11 seconds for its close notice
//     (not at all when no stream was ever made), then drains the queue: messages queued before
//     are still delivered, later ones are dropped. After `Close` returns the host hears nothing
//     more from this forwarder; the close callback is never called for a close the host asked
//     for.
//  3. `Close` from inside one of this forwarder's own queue callbacks does not wait: it closes
//     the stream, drops every later message and returns 0; the notice wait and the drain finish
//     on another worker once the callback has returned. `Close` from inside its close callback
//     leaves out only the wait for that callback.
//  4. A stream that closes on its own reports 4 Disconnected to the close callback once; the
//     handle stays registered until the host closes it, and its requests then return 2.
//  5. A message the handler cannot use (no event callback, an envelope that does not parse, a
//     name that does not convert, status or capabilities text that is not the expected JSON,
//     an unknown operation code) logs one line and is dropped; nothing thrown reaches the
//     queue.
//  6. The handle is never destroyed on its own queue's worker.
//  7. The queue is bounded (`QueueBound`, by messages and their bytes): a message that would
//     take it past the bound is dropped and counted, so a host whose callbacks fall behind for
//     good costs the process no more memory than that; each episode of drops is logged once,
//     with its count, once the queue has room again. The bound applies to handles made after
//     it is set.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/platformString.h"
#include "orskApi/apiHandle.h"
#include "orskApi/orskApi.h"
#include "tlmProtocol/tlmOpCode.h"
#include "tlmProtocol/tlmProtocol.h"
#include "tlmStatus/tlmStatus.h"
#include "tlmTask/taskQueue.h"

namespace telemetry {

class RemoteForwarderClient;

class TlmForwarderHandle : public TlmBaseHandle {
 public:
  using MsgPtr = std::shared_ptr<TlmMsg>;

  // An ordinary forwarder.
  TlmForwarderHandle(const quelt::PlatformString& name, void* userData,
                     TlmCloseCallback closeCallback, TlmEventCallback eventCallback,
                     std::shared_ptr<RemoteForwarderClient> client);
  // A static forwarder; `capabilities` may be null, its text is copied.
  TlmForwarderHandle(const quelt::PlatformString& name, void* userData,
                     const TLM_CAPABILITIES* capabilities, TlmCloseCallback closeCallback,
                     TlmTokenRequestCallback tokenRequestCallback, TlmStatusCallback statusCallback,
                     std::shared_ptr<RemoteForwarderClient> client);
  ~TlmForwarderHandle() override;

  void Init() override;
  void SetForwarderClient(std::shared_ptr<RemoteForwarderClient> client);
  // Registers the handle and reports a close notice that came before.
  void Register();
  void OnTlmMsg(MsgPtr msg);
  void OnForwarderClose(TlmStatus status);
  TlmStatus Close() override;
  void SettleCallbacks() override;
  bool IsOnlyHandleToForwarderClient() const;
  void* Duplicate() const override;

  // The queue's handler and its four cases.
  void HandleTlmMsg(const MsgPtr& msg);
  void HandleOnEvent(const MsgPtr& msg);
  void HandleTokenRequest(const MsgPtr& msg);
  void HandleStatusUpdate(const MsgPtr& msg);
  void HandleVasqCapabilities(const MsgPtr& msg);

  // Requests, passed to the forwarder client; its status is returned (2 without one).
  TlmStatus Subscribe(uint32_t apiFlags, const char* trackerName, const char* eventName,
                      uint32_t eventFlags, uint32_t eventVersion, const TlmChar8* configuration);
  TlmStatus Subscribe(uint32_t apiFlags, const char* trackerName, const TlmChar8* eventsJson);
  TlmStatus QuorvTvSetRefreshToken(const TlmChar8* token, uint32_t tokenLength,
                                   const TlmChar8* region, uint32_t regionLength);
  TlmStatus QueryForwarderStatus();
  TlmStatus SendTvCapabilities();
  TlmStatus SetEventAttribute(const TlmChar8* json, uint32_t length);
  TlmStatus QuorvTvSetConfig(const TlmChar8* json, uint32_t length);
  TlmStatus SendRawMessage(TlmOpCode op, const unsigned char* body, uint32_t length);

  // Rule 7. No setting reaches the library through its C interface, so the bound is the
  // library's own, set here for the whole process.
  struct QueueBound {
    size_t messages = 100'000;
    size_t bytes = 64 << 20;
  };
  static void SetQueueBound(QueueBound bound);
  static QueueBound GetQueueBound();
  // Messages dropped because the queue was full.
  uint64_t GetDroppedMessageCount() const;

  const std::shared_ptr<RemoteForwarderClient>& GetForwarderClient() const { return m_client; }
  const quelt::PlatformString& GetName() const { return m_name; }

 private:
  // The notice wait and the drain of a close that the host made from one of this forwarder's
  // own queue callbacks.
  void FinishClose();
  // Hands `self` to a worker that finishes the close and lets the handle go there.
  static void FinishCloseElsewhere(std::shared_ptr<TlmForwarderHandle> self);

  HandleCloseReporter m_reporter;
  const TlmEventCallback m_eventCallback;
  const TlmTokenRequestCallback m_tokenRequestCallback;
  const TlmStatusCallback m_statusCallback;
  const TlmCapabilitiesCallback m_capabilitiesCallback;
  const std::string m_capabilities;
  std::shared_ptr<RemoteForwarderClient> m_client;
  const quelt::PlatformString m_name;
  std::shared_ptr<TaskQueue<MsgPtr>> m_queue;
  // Closed by the host from one of its own queue callbacks: later messages are dropped, and
  // the callback's return finishes the close.
  std::atomic<bool> m_closedInCallback{false};
  std::atomic<bool> m_finishPending{false};
};

}  // namespace telemetry
