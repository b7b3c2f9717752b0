// The handle table and the event handle.
#include "orskApi/apiHandle.h"

#include <gtest/gtest.h>

#include <string>

#include "orskApi/forwarderHandle.h"

namespace telemetry {
namespace {

std::shared_ptr<TlmEventHandle> Registered(TlmEventType type) {
  auto data = std::make_shared<TlmEventData>();
  data->m_trackerName = "Process";
  data->m_eventName = "Start";
  data->m_eventType = type;
  data->m_propertiesJson = "{\"pid\":1}";
  auto handle = std::make_shared<TlmEventHandle>(nullptr, data);
  handle->Insert();
  return handle;
}

void* Id(uint64_t value) {
  return reinterpret_cast<void*>(value);
}

TEST(HandleTable, IdentifiersStartAtC0000000AndGrowAsSixtyFourBitNumbers) {
  auto first = Registered(TlmEventType::Delta);
  auto second = Registered(TlmEventType::Delta);
  EXPECT_EQ(first->GetId(), Id(0xC0000000));
  EXPECT_EQ(second->GetId(), Id(0xC0000001));

  TlmBaseHandle::SetLastHandleIdForTesting(0xFFFFFFFE);
  EXPECT_EQ(Registered(TlmEventType::Delta)->GetId(), Id(0xFFFFFFFF));
  EXPECT_EQ(Registered(TlmEventType::Delta)->GetId(), Id(0x100000000));

  // A wrapped counter starts again at the first identifier and skips those still in use.
  TlmBaseHandle::SetLastHandleIdForTesting(UINT64_MAX);
  EXPECT_EQ(Registered(TlmEventType::Delta)->GetId(), Id(0xC0000002));
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 5u);
  first->Erase();
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 4u);
  TlmBaseHandle::EraseAll();
  EXPECT_EQ(TlmBaseHandle::GetHandleCount(), 0u);
  EXPECT_EQ(Registered(TlmEventType::Delta)->GetId(), Id(0xC0000003));
}

TEST(HandleTable, AnIdentifierOfOneKindFindsNothingAsAnother) {
  auto event = Registered(TlmEventType::Delta);
  EXPECT_EQ(TlmBaseHandle::FindHandle<TlmEventHandle>(event->GetId()), event);
  EXPECT_EQ(TlmBaseHandle::FindHandle<TlmForwarderHandle>(event->GetId()), nullptr);
  EXPECT_EQ(TlmBaseHandle::FindHandle<TlmConnectionHandle>(event->GetId()), nullptr);
  EXPECT_EQ(TlmBaseHandle::FindHandle<TlmEventHandle>(nullptr), nullptr);
  EXPECT_EQ(TlmBaseHandle::FindHandle<TlmEventHandle>(Id(0xC0000099)), nullptr);
  event->Erase();
  EXPECT_EQ(TlmBaseHandle::FindHandle<TlmEventHandle>(event->GetId()), nullptr);
}

TEST(HandleTable, CountersRecordFoundLookupsAndChanges) {
  uint64_t reads = TlmBaseHandle::GetHandleTableReadCount();
  uint64_t writes = TlmBaseHandle::GetHandleTableWriteCount();
  auto event = Registered(TlmEventType::Delta);
  TlmBaseHandle::FindHandle<TlmEventHandle>(event->GetId());
  TlmBaseHandle::FindHandle<TlmForwarderHandle>(event->GetId());  // found, other kind
  TlmBaseHandle::FindHandle<TlmEventHandle>(Id(1));                // not found
  event->Erase();
  EXPECT_EQ(TlmBaseHandle::GetHandleTableReadCount() - reads, 2u);
  EXPECT_EQ(TlmBaseHandle::GetHandleTableWriteCount() - writes, 2u);
}

TEST(EventHandle, OnlyDataEventsHaveANameAndProperties) {
  for (TlmEventType type : {TlmEventType::Delta, TlmEventType::StateSync}) {
    auto event = Registered(type);
    const char* tracker = nullptr;
    const char* name = nullptr;
    const TlmChar8* json = nullptr;
    uint32_t length = 0;
    TlmEventType read{};
    EXPECT_EQ(event->GetTrackerName(&tracker), TlmStatus::Success);
    EXPECT_EQ(event->GetEventName(&name), TlmStatus::Success);
    EXPECT_EQ(event->GetEventType(&read), TlmStatus::Success);
    EXPECT_EQ(event->GetEventPropertiesAsJson(&json, &length), TlmStatus::Success);
    EXPECT_STREQ(tracker, "Process");
    EXPECT_STREQ(name, "Start");
    EXPECT_EQ(read, type);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(json), length), "{\"pid\":1}");
    EXPECT_TRUE(event->IsDataEvent());
  }
  for (TlmEventType type : {TlmEventType::SubscribeStart, TlmEventType::SubscribeComplete,
                            TlmEventType::UnsubscribeStart, TlmEventType::UnsubscribeComplete}) {
    auto event = Registered(type);
    const char* tracker = nullptr;
    const char* untouched = "untouched";
    const char* name = untouched;
    const TlmChar8* json = reinterpret_cast<const TlmChar8*>(untouched);
    uint32_t length = 7;
    TlmEventType read{};
    EXPECT_EQ(event->GetTrackerName(&tracker), TlmStatus::Success);
    EXPECT_EQ(event->GetEventType(&read), TlmStatus::Success);
    EXPECT_EQ(read, type);
    EXPECT_EQ(event->GetEventName(&name), TlmStatus::NotSupported);
    EXPECT_EQ(event->GetEventPropertiesAsJson(&json, &length), TlmStatus::NotSupported);
    EXPECT_EQ(name, untouched);
    EXPECT_EQ(json, reinterpret_cast<const TlmChar8*>(untouched));
    EXPECT_EQ(length, 7u);
  }
  TlmEventHandle empty(nullptr, nullptr);
  const char* text = nullptr;
  EXPECT_EQ(empty.GetTrackerName(&text), TlmStatus::Unexpected);
}

TEST(EventHandle, ACopySharesTheEventData) {
  auto event = Registered(TlmEventType::Delta);
  void* copyId = event->Duplicate();
  auto copy = TlmBaseHandle::FindHandle<TlmEventHandle>(copyId);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copyId, event->GetId());
  event->Erase();
  event.reset();
  const char* name = nullptr;
  EXPECT_EQ(copy->GetEventName(&name), TlmStatus::Success);
  EXPECT_STREQ(name, "Start");
}

}  // namespace
}  // namespace telemetry
