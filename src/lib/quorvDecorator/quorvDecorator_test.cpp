/*
 * Runs the decorator against real SystemInfo objects fed with prepared facts. The tests pin the
 * field order and types, tie the hash to the facts, and check that the typed list is shared and
 * that a missing system information still gives a full set of fields.
 */
#include "quorvDecorator/quorvDecorator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "systemInfo/systemInfoTestSupport.h"

namespace telemetry {
namespace {

using quelt::PlatformString;
using ::testing::ElementsAre;
using ::testing::Pair;

std::shared_ptr<SystemInfo> MakeSystemInfo(testing::SystemFacts& facts) {
  auto info = std::make_shared<SystemInfo>(facts.Settings(), facts.Group());
  EXPECT_EQ(info->Init(facts.Settings(), facts.Group()), TlmStatus::Success);
  return info;
}

TEST(QuorvDecoratorTest, GivesTheNineFieldsInOrder) {
  testing::SystemFacts facts;
  facts.SetOSVersion("macOS", "14.5");
  facts.SetComputerName("Ada's Mac");
  facts.SetPlatformRoot("Apple Inc.", "C02XK0ABJGH5");
  auto info = MakeSystemInfo(facts);
  QuorvDecorator decorator(facts.Group(), info);
  // No product name is set in the facts, so the expected model is taken from the same SystemInfo.
  const PlatformString model = info->GetProductName();

  // The version "14.5" shows up three times: split into "14" and "5" for the numbers, and whole in
  // "os_version".
  EXPECT_THAT(
      decorator.GetDecorationData(),
      ElementsAre(Pair("os_major", "14"), Pair("os_minor", "5"), Pair("os_name_version", "macOS"),
                  Pair("os_version", "14.5"), Pair("device_make", "Apple Inc."),
                  Pair("device_model", model), Pair("device_serial_number", "C02XK0ABJGH5"),
                  Pair("device_name", "Ada's Mac"), Pair("platform", "Mac")));

  auto typed = decorator.GetDecorationDataWithType();
  ASSERT_EQ(typed.size(), 9u);
  EXPECT_EQ(typed[0].m_name, "os_major");
  EXPECT_EQ(typed[0].m_type, QuorvFieldType::Int32);
  // any_cast throws when the stored type differs, so these lines check the type held as well as
  // the value.
  EXPECT_EQ(std::any_cast<int32_t>(typed[0].m_value), 14);
  EXPECT_EQ(std::any_cast<int32_t>(typed[1].m_value), 5);
  EXPECT_EQ(typed[7].m_name, "device_name");
  EXPECT_EQ(typed[7].m_type, QuorvFieldType::Text);
  EXPECT_EQ(std::any_cast<PlatformString>(typed[7].m_value), "Ada's Mac");

  EXPECT_EQ(decorator.GetDecoratorHash(), info->GetDecoratorHash());
  EXPECT_NE(decorator.GetDecoratorHash(), 0u);
}

// Going back to the first name must bring back the first hash, so the hash depends on the values
// and not on the object or on how often they changed.
TEST(QuorvDecoratorTest, TheHashFollowsTheFacts) {
  testing::SystemFacts facts;
  facts.SetOSVersion("macOS", "14.5");
  facts.SetComputerName("Ada's Mac");
  QuorvDecorator before(nullptr, MakeSystemInfo(facts));
  facts.SetComputerName("Renamed");
  QuorvDecorator renamed(nullptr, MakeSystemInfo(facts));
  facts.SetComputerName("Ada's Mac");
  QuorvDecorator again(nullptr, MakeSystemInfo(facts));
  // The hashes are read only after the last change to the facts, so this holds only if each
  // SystemInfo keeps what it took in when it was made.
  EXPECT_NE(before.GetDecoratorHash(), renamed.GetDecoratorHash());
  EXPECT_EQ(before.GetDecoratorHash(), again.GetDecoratorHash());
}

TEST(QuorvDecoratorTest, TheTypedListIsSharedWhileTheHashStays) {
  testing::SystemFacts facts;
  facts.SetOSVersion("macOS", "15.1");
  QuorvDecorator decorator(nullptr, MakeSystemInfo(facts));
  auto first = decorator.GetDecorationDataInstance();
  auto second = decorator.GetDecorationDataInstance();
  ASSERT_TRUE(first);
  // Comparing shared pointers compares addresses: the second call must return the very same list,
  // not an equal copy.
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->size(), 9u);
}

TEST(QuorvDecoratorTest, WithoutSystemInformationEverythingIsEmpty) {
  QuorvDecorator decorator(nullptr, nullptr);
  EXPECT_EQ(decorator.GetDecoratorHash(), 0u);
  auto pairs = decorator.GetDecorationData();
  ASSERT_EQ(pairs.size(), 9u);
  // The numbers fall back to 0 and are still formatted, giving "0", while the text fields become
  // empty.
  EXPECT_THAT(pairs[0], Pair("os_major", "0"));
  EXPECT_THAT(pairs[8], Pair("platform", ""));
  // Here the hash 0 matches the initial cached hash, so this call also proves that the first list
  // is built and not skipped as already cached.
  EXPECT_EQ(decorator.GetDecorationDataInstance()->size(), 9u);
}

}  // namespace
}  // namespace telemetry
