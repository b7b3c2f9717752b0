/*
 * Checks how a forwarder keeps its subscription table and what it hands to the register, with
 * recording callbacks in the register's place. RecordingRegister builds fake forwarders whose
 * callbacks log subscribe and unsubscribe calls and answer with statuses the test sets. A test
 * that subscribes with success starts the forwarder first, then compares the recorded calls with
 * the table. Flags are passed as plain numbers: 8 is Delta, 10 is State and Delta.
 */
#include "tracker/forwarder.h"

#include <gtest/gtest.h>

#include "tracker/trackerTestFakes.h"

namespace telemetry::testing {
namespace {

// One call of the subscribe or unsubscribe callback, with the records copied so that they can be
// checked after the table has changed.
struct Call {
  std::string m_kind;  // "subscribe" or "unsubscribe"
  PlatformString m_tracker;
  Forwarder::EventSubcriptionList m_records;
};

// Records what a forwarder hands to the register.
class RecordingRegister {
 public:
  // The callbacks capture this, so the register must outlive the forwarder; the tests declare it
  // first and so destroy it last.
  std::shared_ptr<FakeForwarder> Make(const char* name = "F") {
    return std::make_shared<FakeForwarder>(
        [this](const PlatformString&, const Forwarder::EventSubcriptionList&, SubscribeOrigin) {
          // The answer ignores the records and the origin, so while it is Success a refusal comes
          // from the forwarder itself.
          return m_validate;
        },
        [this](std::shared_ptr<Forwarder> f, const PlatformString& tracker,
               const Forwarder::EventSubcriptionList& records) {
          EXPECT_NE(f, nullptr);
          m_calls.push_back({"subscribe", tracker, records});
          // The call is recorded before the answer is chosen, so refused subscriptions count in
          // m_calls too.
          return tracker == m_refused ? TlmStatus::NotFound : TlmStatus::Success;
        },
        [this](std::shared_ptr<Forwarder> f, const PlatformString& tracker,
               const Forwarder::EventSubcriptionList& records) {
          EXPECT_NE(f, nullptr);
          m_calls.push_back({"unsubscribe", tracker, records});
        },
        name, nullptr);
  }

  TlmStatus m_validate = TlmStatus::Success;
  PlatformString m_refused;  // the tracker whose subscriptions the register refuses
  std::vector<Call> m_calls;
};

std::vector<std::string> Names(const Forwarder::EventSubcriptionList& records) {
  std::vector<std::string> names;
  for (const auto& r : records) {
    names.push_back(r.m_eventName);
  }
  return names;
}

TEST(Forwarder, RefusesMalformedRequestsAndRequestsWhileNotStarted) {
  RecordingRegister reg;
  auto forwarder = reg.Make();
  // Not started: validation runs first, then the state refuses.
  EXPECT_EQ(forwarder->Subscribe("T", Sub("Device", 8)), TlmStatus::InvalidState);
  ASSERT_EQ(forwarder->Start(), TlmStatus::Success);
  EXPECT_EQ(forwarder->Subscribe("T", Forwarder::EventSubcriptionList{}), TlmStatus::InvalidParam);
  // The Device record is well formed, yet the flagless Launch makes the forwarder refuse the whole
  // list.
  EXPECT_EQ(forwarder->Subscribe("T", {Sub("Device", 8), Sub("Launch", 0)}),
            TlmStatus::InvalidParam);
  reg.m_validate = TlmStatus::NotFound;
  EXPECT_EQ(forwarder->Subscribe("T", Sub("Device", 8, 3)), TlmStatus::NotFound);
  // None of the four refusals above reached the register's subscribe callback or left a record in
  // the table.
  EXPECT_TRUE(reg.m_calls.empty());
  EXPECT_EQ(forwarder->GetSubscriptionCount("T"), 0u);
  EXPECT_EQ(forwarder->GetSubscription("T", "Device").error(), TlmStatus::NotFound);
}

TEST(Forwarder, SubscriptionTableAndItsLookups) {
  RecordingRegister reg;
  auto forwarder = reg.Make();
  ASSERT_EQ(forwarder->Start(), TlmStatus::Success);
  ASSERT_EQ(forwarder->Subscribe("T", {Sub("Device", 10, 2, PropertiesDescType::Quorv, "{\"a\":1}"),
                                       Sub("Launch", 8)}),
            TlmStatus::Success);
  ASSERT_EQ(forwarder->Subscribe("U", Sub("Other", 8)), TlmStatus::Success);
  EXPECT_EQ(forwarder->GetSubscriptionCount("T"), 2u);
  auto device = forwarder->GetSubscription("T", "Device");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->m_version, 2u);
  EXPECT_EQ(device->m_propertiesDescType, PropertiesDescType::Quorv);
  EXPECT_EQ(device->m_config, "{\"a\":1}");
  // Other exists, but under U: a lookup needs both the tracker and the event to match.
  EXPECT_EQ(forwarder->GetSubscription("T", "Other").error(), TlmStatus::NotFound);

  // The table must stay alive while found is used, since FindEventSub answers with a pointer into
  // the list it is given.
  auto table = forwarder->Table();
  auto found = Forwarder::FindEventSub(table["T"], "Launch");
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->m_eventName, "Launch");
  EXPECT_EQ(Forwarder::FindEventSub(table["T"], "launch").error(), TlmStatus::NotFound);
}

TEST(Forwarder, ALockedSubscribeAnswersTheRegistersFirstRefusalAndKeepsTheRecords) {
  RecordingRegister reg;
  auto forwarder = reg.Make();
  ASSERT_EQ(forwarder->Start(), TlmStatus::Success);
  EXPECT_EQ(forwarder->LockedSubscribe({{"T", {Sub("Device", 8)}}}), TlmStatus::Success);
  reg.m_refused = "Gone";
  // The request is an unordered map, so either tracker may be handled first; in both cases the
  // refusal is answered and T is still forwarded. With the one call from before, that makes three.
  EXPECT_EQ(forwarder->LockedSubscribe({{"Gone", {Sub("Device", 8)}}, {"T", {Sub("Launch", 8)}}}),
            TlmStatus::NotFound);
  EXPECT_EQ(reg.m_calls.size(), 3u);
  EXPECT_EQ(forwarder->GetSubscriptionCount("Gone"), 1u);
  EXPECT_EQ(forwarder->GetSubscriptionCount("T"), 2u);
}

TEST(Forwarder, UnsubscribingNamesTheRemovedEvents) {
  RecordingRegister reg;
  auto forwarder = reg.Make();
  ASSERT_EQ(forwarder->Start(), TlmStatus::Success);
  forwarder->Subscribe("T", {Sub("Device", 10), Sub("Launch", 8)});
  reg.m_calls.clear();

  // Not subscribed: the register hears of it with an empty list.
  EXPECT_EQ(forwarder->Unsubscribe("T", "Nothing"), TlmStatus::Success);
  ASSERT_EQ(reg.m_calls.size(), 1u);
  EXPECT_EQ(reg.m_calls[0].m_kind, "unsubscribe");
  EXPECT_TRUE(reg.m_calls[0].m_records.empty());
  // A tracker without an entry is skipped.
  EXPECT_EQ(forwarder->Unsubscribe("Unknown", "Device"), TlmStatus::Success);
  EXPECT_EQ(reg.m_calls.size(), 1u);

  // Only events that were held are named to the register, so the unknown name drops out of the
  // mixed list.
  EXPECT_EQ(forwarder->Unsubscribe("T", std::vector<PlatformString>{"Device", "Nothing"}),
            TlmStatus::Success);
  ASSERT_EQ(reg.m_calls.size(), 2u);
  EXPECT_EQ(Names(reg.m_calls[1].m_records), std::vector<std::string>{"Device"});
  // Device was subscribed with flags 10, yet the record handed back carries none.
  EXPECT_TRUE(reg.m_calls[1].m_records[0].m_flags.none());
  EXPECT_EQ(forwarder->GetSubscriptionCount("T"), 1u);

  // The last event of a tracker removes its entry.
  forwarder->Unsubscribe("T", "Launch");
  EXPECT_TRUE(forwarder->Table().empty());
}

TEST(Forwarder, StopReturnsEverySubscriptionBeforeOnStop) {
  RecordingRegister reg;
  auto forwarder = reg.Make();
  EXPECT_EQ(forwarder->Stop(), TlmStatus::InvalidState);
  ASSERT_EQ(forwarder->Start(), TlmStatus::Success);
  EXPECT_EQ(forwarder->Start(), TlmStatus::InvalidState);
  forwarder->Subscribe("T", {Sub("Device", 10), Sub("Launch", 8)});
  forwarder->Subscribe("U", Sub("Other", 8));
  reg.m_calls.clear();

  ASSERT_EQ(forwarder->Stop(), TlmStatus::Success);
  EXPECT_EQ(forwarder->m_tableAtStop, 0u);
  EXPECT_EQ(forwarder->GetState(), ForwarderState::Stopped);
  ASSERT_EQ(reg.m_calls.size(), 2u);
  // Keyed by tracker because the table gives its trackers in no fixed order; the events of one
  // tracker must come back in the order they were subscribed. Three records thus return in two
  // calls.
  std::map<std::string, std::vector<std::string>> returned;
  for (const auto& call : reg.m_calls) {
    EXPECT_EQ(call.m_kind, "unsubscribe");
    returned[call.m_tracker] = Names(call.m_records);
  }
  EXPECT_EQ(returned["T"], (std::vector<std::string>{"Device", "Launch"}));
  EXPECT_EQ(returned["U"], std::vector<std::string>{"Other"});
  // Stopped: a subscription is refused; a new start works.
  EXPECT_EQ(forwarder->Subscribe("T", Sub("Device", 8)), TlmStatus::InvalidState);
  EXPECT_EQ(forwarder->Start(), TlmStatus::Success);
}

TEST(Forwarder, AFailedStartLeavesItStopped) {
  auto [logger, sink] = CaptureLogger("telemetry::FakeForwarder");
  // The callbacks can be null because the test makes no subscription and starting calls none of
  // them.
  auto forwarder = std::make_shared<FakeForwarder>(nullptr, nullptr, nullptr, "F", logger);
  forwarder->m_startStatus = TlmStatus::FileSystemError;
  EXPECT_EQ(forwarder->Start(), TlmStatus::InvalidState);
  EXPECT_EQ(forwarder->GetState(), ForwarderState::Stopped);
  // The message names Starting, the state at the moment of the failure, while GetState afterwards
  // gives Stopped.
  EXPECT_TRUE(
      sink->Contains("Failed to start forwarder: F, state: Starting, status: FileSystemError"));
  forwarder->m_startStatus = TlmStatus::Success;
  EXPECT_EQ(forwarder->Start(), TlmStatus::Success);
}

}  // namespace
}  // namespace telemetry::testing
