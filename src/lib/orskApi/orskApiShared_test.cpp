// The shared library as a host sees it: its exported symbols and its answers to misuse.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <set>
#include <string>

#include "orskApi/orskApi.h"
#include "testSupport/dynamicSymbols.h"

namespace {

using telemetry::testing::DefinedDynamicSymbols;

TEST(OrskApiShared, ExportsItsTwentyCFunctionsAndNothingElse) {
  std::set<std::string> names = DefinedDynamicSymbols(ORSKAPI_LIBRARY_PATH);
  EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                         "TlmSetLogLevel", "TlmSetLogFunction", "TlmGetVersion", "TlmOpen",
                         "TlmClose", "TlmCreateForwarder", "TlmCloseForwarder", "TlmSubscribe",
                         "TlmSubscribeSpec", "TlmGetEventTrackerName", "TlmGetEventName",
                         "TlmGetEventType", "TlmGetEventPropertiesAsJson", "TlmCloseHandle",
                         "TlmUninit", "TlmConnectQuorvTvForwarder", "TlmQuorvTvSetRefreshToken",
                         "TlmQueryQuorvTvForwarderStatus", "TlmSetEventAttribute",
                         "TlmQuorvTvSetConfig"));
}

TEST(OrskApiShared, MisuseThroughTheLibraryGetsStatusesNotCrashes) {
  TlmHandle handle = nullptr;
  const char* text = nullptr;
  const TlmChar8 empty[] = {0};
  TlmHandle unknown = reinterpret_cast<TlmHandle>(0xC0000000);
  EXPECT_EQ(TlmGetVersion(), 0u);
  EXPECT_EQ(TlmSetLogFunction(nullptr, nullptr), nullptr);
  EXPECT_EQ(TlmOpen(0, nullptr, nullptr, nullptr, &handle), TlmStatus::InvalidParam);
  EXPECT_EQ(TlmCreateForwarder(unknown, "f", nullptr, nullptr, nullptr, nullptr),
            TlmStatus::InvalidParam);
  EXPECT_EQ(TlmSubscribe(0, unknown, "T", "E", 8, 1, empty), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmSubscribeSpec(0, unknown, nullptr, nullptr), TlmStatus::InvalidParam);
  EXPECT_EQ(TlmGetEventTrackerName(unknown, &text), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmGetEventName(unknown, nullptr), TlmStatus::InvalidParam);
  EXPECT_EQ(TlmCloseHandle(nullptr), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmClose(unknown), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmCloseForwarder(unknown), TlmStatus::InvalidHandle);
  EXPECT_EQ(TlmQueryQuorvTvForwarderStatus(nullptr), TlmStatus::InvalidParam);
  TlmUninit();
  TlmUninit();
}

TEST(OrskApiShared, OpeningWithoutADaemonFailsWithoutTheCloseWait) {
  char root[] = "/tmp/orskapi-shared-XXXXXX";
  ASSERT_NE(mkdtemp(root), nullptr);
  setenv("TLM_ROOT", root, 1);
  TlmHandle handle = nullptr;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(TlmOpen(0, "host", nullptr, [](void*, TlmHandle, TlmStatus) {}, &handle),
            TlmStatus::Unexpected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(handle, nullptr);
  TlmUninit();
  std::string remove = std::string("rm -rf '") + root + "'";
  EXPECT_EQ(system(remove.c_str()), 0);
}

}  // namespace
