// The forwarder handle's queue and callbacks, fed with messages directly.
#include "orskApi/forwarderHandle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/loggerGroup.h"
#include "orskApi/orskApiDiag.h"
#include "orskApi/orskApiTestSupport.h"
#include "testSupport/captureSink.h"

namespace telemetry {
namespace {

using ::testing::ElementsAre;

// What the host's callbacks saw, given to them as user data.
struct Host {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> events;  // "tracker/event/type/json"
  std::vector<std::pair<void*, TlmStatus>> closes;
  std::vector<int32_t> statuses;
  std::vector<std::string> capabilities;
  std::vector<void*> tokenRequests;
  std::atomic<int> inCallback{0};
  std::atomic<bool> overlapped{false};
  // Run inside the event callback with the event handle, when set.
  std::function<void(void*)> onEvent;

  template <class Predicate>
  bool Wait(Predicate predicate) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, testing::kTestWait, predicate);
  }
  size_t EventCount() {
    std::lock_guard lock(mutex);
    return events.size();
  }
  size_t CloseCount() {
    std::lock_guard lock(mutex);
    return closes.size();
  }

  static void OnEvent(void* userData, TlmHandle eventHandle) {
    auto* host = static_cast<Host*>(userData);
    if (host->inCallback.fetch_add(1) != 0) {
      host->overlapped = true;
    }
    auto event = TlmBaseHandle::FindHandle<TlmEventHandle>(eventHandle);
    std::string text = "<no handle>";
    if (event) {
      const char* tracker = nullptr;
      const char* name = "";
      TlmEventType type{};
      const TlmChar8* json = nullptr;
      uint32_t length = 0;
      event->GetTrackerName(&tracker);
      event->GetEventType(&type);
      event->GetEventName(&name);
      event->GetEventPropertiesAsJson(&json, &length);
      text = std::string(tracker) + "/" + name + "/" + std::to_string(static_cast<int>(type)) +
             "/" + (json ? std::string(reinterpret_cast<const char*>(json), length) : "");
    }
    if (host->onEvent) {
      host->onEvent(eventHandle);
    }
    if (event) {
      event->Erase();
    }
    host->inCallback.fetch_sub(1);
    std::lock_guard lock(host->mutex);
    host->events.push_back(text);
    host->changed.notify_all();
  }
  static void OnClose(void* userData, TlmHandle handle, TlmStatus status) {
    auto* host = static_cast<Host*>(userData);
    if (host->onClose) {
      host->onClose(handle);
    }
    std::lock_guard lock(host->mutex);
    host->closes.emplace_back(handle, status);
    host->changed.notify_all();
  }
  static void OnToken(void* userData, TlmHandle handle) {
    auto* host = static_cast<Host*>(userData);
    std::lock_guard lock(host->mutex);
    host->tokenRequests.push_back(handle);
    host->changed.notify_all();
  }
  static void OnStatus(void* userData, TlmHandle, ForwarderStatus status) {
    auto* host = static_cast<Host*>(userData);
    std::lock_guard lock(host->mutex);
    host->statuses.push_back(status);
    host->changed.notify_all();
  }
  static void OnCapabilities(void* userData, const char* json, uint32_t length) {
    auto* host = static_cast<Host*>(userData);
    std::lock_guard lock(host->mutex);
    host->capabilities.emplace_back(json, length);
    host->changed.notify_all();
  }

  std::function<void(void*)> onClose;
};

class ForwarderHandleTest : public ::testing::Test {
 protected:
  ForwarderHandleTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace)) {
    m_group->AddSink(m_sink);
    m_group->AddLogger(OrskApiImplDiag::s_logger);
  }
  ~ForwarderHandleTest() override { m_group->RemoveLogger(OrskApiImplDiag::s_logger); }

  std::shared_ptr<TlmForwarderHandle> Ordinary() {
    auto handle =
        std::make_shared<TlmForwarderHandle>("f", &m_host, Host::OnClose, Host::OnEvent, nullptr);
    handle->Init();
    handle->Register();
    return handle;
  }
  std::shared_ptr<TlmForwarderHandle> Static() {
    TLM_CAPABILITIES capabilities{"{}", 2, Host::OnCapabilities};
    auto handle = std::make_shared<TlmForwarderHandle>("tv", &m_host, &capabilities, Host::OnClose,
                                                       Host::OnToken, Host::OnStatus, nullptr);
    handle->Init();
    handle->Register();
    return handle;
  }

  // A message whose payload this fixture keeps.
  TlmForwarderHandle::MsgPtr Msg(TlmOpCode op, std::string payload) {
    std::lock_guard lock(m_payloadMutex);
    m_payloads.push_back(std::move(payload));
    const std::string& kept = m_payloads.back();
    return std::make_shared<TlmMsg>(nullptr, reinterpret_cast<const unsigned char*>(kept.data()),
                                    static_cast<uint32_t>(kept.size()), op, 0);
  }
  TlmForwarderHandle::MsgPtr Event(int i, int32_t type = 1) {
    return Msg(
        TlmOpCode::TlmOnEventReq,
        testing::EnvelopeBytes("Process", "Start", type, "{\"n\":" + std::to_string(i) + "}"));
  }
  static std::string EventText(int i) {
    return "Process/Start/1/{\"n\":" + std::to_string(i) + "}";
  }

  // Releases the fixture's reference and waits until nothing else holds the handle.
  static bool Gone(std::shared_ptr<TlmForwarderHandle>& handle) {
    std::weak_ptr<TlmForwarderHandle> weak = handle;
    handle.reset();
    auto end = std::chrono::steady_clock::now() + testing::kTestWait;
    while (!weak.expired() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return weak.expired();
  }

  Host m_host;
  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::mutex m_payloadMutex;
  std::deque<std::string> m_payloads;
};

TEST_F(ForwarderHandleTest, EventsArriveInOrderOneAtATimeEvenWhenTheCallbackIsSlow) {
  auto handle = Ordinary();
  std::atomic<int> slow{5};
  m_host.onEvent = [&](void*) {
    if (slow.fetch_sub(1) > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a slow host
    }
  };
  for (int i = 0; i < 200; ++i) {
    handle->OnTlmMsg(Event(i));
  }
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 200; }));
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(m_host.events[i], EventText(i));
  }
  EXPECT_FALSE(m_host.overlapped.load());
  // The host closed every event handle; only the forwarder's own entry is left.
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 1u);
  handle->Close();
  handle->Erase();
}

TEST_F(ForwarderHandleTest, AHostThatFallsBehindLosesWhatExceedsTheQueueBoundCountedAndLoggedOnce) {
  const TlmForwarderHandle::QueueBound defaults = TlmForwarderHandle::GetQueueBound();
  TlmForwarderHandle::SetQueueBound({.messages = 50, .bytes = 1 << 20});
  auto handle = Ordinary();
  TlmForwarderHandle::SetQueueBound(defaults);
  // The host is stuck in its first callback while 80 more messages come.
  std::mutex gateMutex;
  std::condition_variable gate;
  bool blocked = false;
  bool released = false;
  m_host.onEvent = [&](void*) {
    std::unique_lock lock(gateMutex);
    if (!blocked) {
      blocked = true;
      gate.notify_all();
      gate.wait_for(lock, testing::kTestWait, [&] { return released; });
    }
  };
  handle->OnTlmMsg(Event(0));
  {
    std::unique_lock lock(gateMutex);
    ASSERT_TRUE(gate.wait_for(lock, testing::kTestWait, [&] { return blocked; }));
  }
  for (int i = 1; i <= 80; ++i) {
    handle->OnTlmMsg(Event(i));
  }
  EXPECT_EQ(handle->GetDroppedMessageCount(), 30u);
  {
    std::lock_guard lock(gateMutex);
    released = true;
  }
  gate.notify_all();
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 51; }));
  // The first, then the 50 that fitted, in order.
  for (int i = 0; i <= 50; ++i) {
    EXPECT_EQ(m_host.events[static_cast<size_t>(i)], EventText(i));
  }
  // Logged when the queue's pass took them, before they were handled.
  EXPECT_TRUE(
      m_sink->Contains("Dropped 30 messages of forwarder f: the host did not take them in time "
                       "(at most 50 messages, 1048576 bytes wait)"));
  // Room again: the next message is delivered.
  handle->OnTlmMsg(Event(81));
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 52; }));
  EXPECT_EQ(m_host.events.back(), EventText(81));
  EXPECT_EQ(handle->GetDroppedMessageCount(), 30u);
  EXPECT_EQ(m_sink->CountContaining("Dropped"), 1u);
  handle->Close();
  handle->Erase();
}

TEST_F(ForwarderHandleTest, MessagesTheHandlerCannotUseAreDroppedAndTheNextIsDelivered) {
  auto ordinary = Ordinary();
  auto tv = Static();
  struct Case {
    bool onStatic;
    TlmOpCode op;
    std::string payload;
    std::string line;
  };
  const std::vector<Case> cases = {
      {false, static_cast<TlmOpCode>(18), "", "Unexpected op code: 18, pls improve me."},
      {false, static_cast<TlmOpCode>(-3), "", "Unexpected op code: 65533, pls improve me."},
      {false, TlmOpCode::TlmOnEventReq, "\xff\x01garbage", "Invalid event data."},
      {true, TlmOpCode::TlmOnEventReq, testing::EnvelopeBytes("T", "E", 1, "{}"),
       "OnEvent Callback is not set yet when event arrives."},
      {true, TlmOpCode::TlmForwarderStatusUpdate, "status", "Invalid StatusUpdate data."},
      {true, TlmOpCode::TlmForwarderStatusUpdate, "{}", "forwarderStatus is missing."},
      {true, TlmOpCode::TlmForwarderStatusUpdate, "[3]", "forwarderStatus is missing."},
      {true, TlmOpCode::TlmForwarderStatusUpdate, "{\"forwarderStatus\":\"3\"}",
       "forwarderStatus is missing."},
      {true, TlmOpCode::TlmForwarderStatusUpdate, "{\"forwarderStatus\":3.5}",
       "forwarderStatus is missing."},
      {true, TlmOpCode::TlmForwarderStatusUpdate, "{\"forwarderStatus\":1099511627776}",
       "forwarderStatus is missing."},
      {true, TlmOpCode::TlmVasqCapabilitiesUpdate, "caps", "Invalid VASQ capabilities data."},
      {true, TlmOpCode::TlmVasqCapabilitiesUpdate, "{\"other\":1}",
       "VASQ capabilities are missing."},
      {true, TlmOpCode::TlmVasqCapabilitiesUpdate, "[]", "VASQ capabilities are missing."},
  };
  for (const Case& c : cases) {
    (c.onStatic ? tv : ordinary)->OnTlmMsg(Msg(c.op, c.payload));
  }
  ordinary->OnTlmMsg(Event(7));
  tv->OnTlmMsg(Msg(TlmOpCode::TlmForwarderStatusUpdate, "{\"forwarderStatus\":3}"));
  ASSERT_TRUE(
      m_host.Wait([&] { return m_host.events.size() == 1 && m_host.statuses.size() == 1; }));
  EXPECT_THAT(m_host.events, ElementsAre(EventText(7)));
  EXPECT_THAT(m_host.statuses, ElementsAre(3));
  for (const Case& c : cases) {
    EXPECT_TRUE(m_sink->Contains(c.line)) << c.line;
  }
  EXPECT_TRUE(m_host.capabilities.empty());
  // No event handle was made for the messages that failed.
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 2u);
  for (auto* handle : {&ordinary, &tv}) {
    (*handle)->Close();
    (*handle)->Erase();
  }
}

TEST_F(ForwarderHandleTest, StatusTokenAndCapabilitiesMessagesReachTheirCallbacks) {
  auto tv = Static();
  tv->OnTlmMsg(Msg(TlmOpCode::TlmRefreshTokenRequest, "ignored"));
  tv->OnTlmMsg(Msg(TlmOpCode::TlmForwarderStatusUpdate, "{\"forwarderStatus\":-2}"));
  tv->OnTlmMsg(Msg(TlmOpCode::TlmVasqCapabilitiesUpdate,
                   "{\"vasqCapabilities\":{\"b\":1,\"a\":\"\xc3\xa9\"},\"x\":0}"));
  ASSERT_TRUE(m_host.Wait([&] { return m_host.capabilities.size() == 1; }));
  EXPECT_THAT(m_host.tokenRequests, ElementsAre(tv->GetId()));
  EXPECT_THAT(m_host.statuses, ElementsAre(-2));
  // The member's value alone, compact, non-ASCII as it is.
  EXPECT_THAT(m_host.capabilities, ElementsAre("{\"a\":\"\xc3\xa9\",\"b\":1}"));
  tv->Close();
  tv->Erase();
}

TEST_F(ForwarderHandleTest, CloseDeliversWhatWasQueuedAndDropsWhatComesLater) {
  auto handle = Ordinary();
  std::mutex gateMutex;
  std::condition_variable gateChanged;
  bool open = false;
  bool entered = false;
  m_host.onEvent = [&](void*) {
    std::unique_lock lock(gateMutex);
    entered = true;
    gateChanged.notify_all();
    gateChanged.wait_for(lock, testing::kTestWait, [&] { return open; });
  };
  handle->OnTlmMsg(Event(0));
  {
    std::unique_lock lock(gateMutex);
    ASSERT_TRUE(gateChanged.wait_for(lock, testing::kTestWait, [&] { return entered; }));
  }
  for (int i = 1; i < 6; ++i) {
    handle->OnTlmMsg(Event(i));
  }
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    handle->Close();
    closed = true;
  });
  {
    std::lock_guard lock(gateMutex);
    open = true;
    gateChanged.notify_all();
  }
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(m_host.EventCount(), 6u);
  handle->OnTlmMsg(Event(6));  // after the drain: dropped at once
  EXPECT_EQ(m_host.EventCount(), 6u);
  handle->OnForwarderClose(TlmStatus::Disconnected);
  handle->Close();  // waits for the close task: the host's close is never reported
  EXPECT_EQ(m_host.CloseCount(), 0u);
  handle->Erase();
}

TEST_F(ForwarderHandleTest, ClosingFromItsOwnEventCallbackReturnsAtOnceAndDropsTheRest) {
  auto handle = Ordinary();
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
  m_host.onEvent = [&](void*) {
    if (calls.fetch_add(1) == 0) {
      // What TlmCloseForwarder does: close, then drop the table's reference.
      handle->Close();
      handle->Erase();
      returned = true;
    }
  };
  // All queued before the first callback runs.
  std::vector<TlmForwarderHandle::MsgPtr> messages;
  for (int i = 0; i < 10; ++i) {
    messages.push_back(Event(i));
  }
  for (auto& msg : messages) {
    handle->OnTlmMsg(msg);
  }
  ASSERT_TRUE(m_host.Wait([&] { return m_host.events.size() == 1; }));
  EXPECT_TRUE(returned.load());
  // The close finishes elsewhere and the handle goes; nothing after the close was delivered.
  EXPECT_TRUE(Gone(handle));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(m_host.EventCount(), 1u);
  EXPECT_EQ(m_host.CloseCount(), 0u);
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 0u);
}

TEST_F(ForwarderHandleTest, ClosingFromItsCloseCallbackDoesNotWaitForItself) {
  auto handle = Ordinary();
  void* id = handle->GetId();
  // The close task keeps the handle alive while it calls the host.
  TlmForwarderHandle* raw = handle.get();
  m_host.onClose = [raw](void*) {
    raw->Close();
    raw->Erase();
  };
  std::weak_ptr<TlmForwarderHandle> weak = handle;
  handle->OnForwarderClose(TlmStatus::Disconnected);
  handle.reset();
  ASSERT_TRUE(m_host.Wait([&] { return m_host.closes.size() == 1; }));
  EXPECT_EQ(m_host.closes[0], std::make_pair(id, TlmStatus::Disconnected));
  auto end = std::chrono::steady_clock::now() + testing::kTestWait;
  while (!weak.expired() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(m_host.CloseCount(), 1u);
}

TEST_F(ForwarderHandleTest, ACloseNoticeIsReportedOnceAndOnlyForARegisteredHandle) {
  // Before registration: reported right after it.
  auto early =
      std::make_shared<TlmForwarderHandle>("f", &m_host, Host::OnClose, Host::OnEvent, nullptr);
  early->Init();
  early->OnForwarderClose(TlmStatus::Disconnected);
  early->OnForwarderClose(TlmStatus::Disconnected);
  early->Register();
  ASSERT_TRUE(m_host.Wait([&] { return m_host.closes.size() == 1; }));
  EXPECT_EQ(m_host.closes[0].first, early->GetId());
  early->Close();  // waits for the close task's runs
  EXPECT_EQ(m_host.CloseCount(), 1u);
  early->Erase();

  // Never registered (a failed creation): never reported.
  auto never =
      std::make_shared<TlmForwarderHandle>("f", &m_host, Host::OnClose, Host::OnEvent, nullptr);
  never->Init();
  never->OnForwarderClose(TlmStatus::Disconnected);
  never->Close();
  never->Erase();
  never.reset();
  EXPECT_EQ(m_host.CloseCount(), 1u);
}

TEST_F(ForwarderHandleTest, RequestsWithoutAForwarderClientAreRefused) {
  auto handle = Ordinary();
  const TlmChar8 text[] = u8"{}";
  EXPECT_EQ(handle->Subscribe(0, "T", "E", 8, 1, text), TlmStatus::InvalidState);
  EXPECT_EQ(handle->Subscribe(0, "T", text), TlmStatus::InvalidState);
  EXPECT_EQ(handle->QueryForwarderStatus(), TlmStatus::InvalidState);
  EXPECT_EQ(handle->SetEventAttribute(text, 2), TlmStatus::InvalidState);
  EXPECT_TRUE(handle->IsOnlyHandleToForwarderClient());
  // A handle without a stream closes without the notice wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(handle->Close(), TlmStatus::Success);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  handle->Erase();
}

}  // namespace
}  // namespace telemetry
