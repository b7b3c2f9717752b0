#include "quorvSnapshotMirror/snapshotSerializer.h"

#include <gtest/gtest.h>

#include <sstream>

#include "quorvSnapshotMirror/snapshotTestData.h"

namespace telemetry {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using quelt::PlatformString;
using testing::Delta;
using testing::ManualClock;
using testing::Text;

constexpr uint32_t kPurgeMin = 1440;
constexpr uint32_t kSyncMin = 2880;

class MirrorFileTest : public ::testing::Test {
 protected:
  std::string Write(const EntityIndexMap& index, PlatformString tracker = "TrackerA",
                    PlatformString event = "text_entity") {
    std::ostringstream out;
    EXPECT_EQ(EntityIndexSerializer::ToJson(index, tracker, event, out), TlmStatus::Success);
    return out.str();
  }
  std::unique_ptr<EntityIndexMap> Read(const std::string& text) {
    std::istringstream in(text);
    m_tracker.clear();
    m_event.clear();
    return EntityIndexSerializer::FromJson(in, kPurgeMin, kSyncMin, m_tracker, m_event,
                                           m_clock.Function());
  }
  int64_t NowSeconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(m_clock.Now().time_since_epoch())
        .count();
  }
  // A valid file of one text entity "k" (bytes 107), as a document to break.
  json ValidDocument() const {
    int64_t now = NowSeconds();
    return json{
        {"version", 1},
        {"key_type", 2},
        {"updated", now},
        {"synced", nullptr},
        {"tracker_name", "TrackerA"},
        {"entry_name", "text_entity"},
        {"entries", json::array({json{{"updated", now},
                                      {"raised", now},
                                      {"deleted", nullptr},
                                      {"checksum", 5},
                                      {"key", json{{"bytes", {107}}, {"subtype", nullptr}}}}})}};
  }

  ManualClock m_clock;
  PlatformString m_tracker;
  PlatformString m_event;
};

TEST_F(MirrorFileTest, WritesTheDocumentLayout) {
  auto index =
      EntityIndexMap::Create(EventKeyType::Text, {}, kPurgeMin, kSyncMin, m_clock.Function());
  index->Update(*Delta(Text("ab", 1)), 42);
  int64_t now = NowSeconds();
  std::string expected = fmt::format(
      "{{\n"
      "    \"entries\": [\n"
      "        {{\n"
      "            \"checksum\": 42,\n"
      "            \"deleted\": null,\n"
      "            \"key\": {{\n"
      "                \"bytes\": [97, 98],\n"
      "                \"subtype\": null\n"
      "            }},\n"
      "            \"raised\": {0},\n"
      "            \"updated\": {0}\n"
      "        }}\n"
      "    ],\n"
      "    \"entry_name\": \"text_entity\",\n"
      "    \"key_type\": 2,\n"
      "    \"synced\": null,\n"
      "    \"tracker_name\": \"TrackerA\",\n"
      "    \"updated\": {0},\n"
      "    \"version\": 1\n"
      "}}\n",
      now);
  EXPECT_EQ(Write(*index), expected);
}

TEST_F(MirrorFileTest, AWrittenFileReadsBackWithTimesInWholeSeconds) {
  m_clock.Advance(1'234'567us);
  for (EventKeyType type :
       {EventKeyType::Uuid, EventKeyType::Text, EventKeyType::PhysicalAddress}) {
    auto index =
        EntityIndexMap::Create(type, m_clock.Now() - 1h, kPurgeMin, kSyncMin, m_clock.Function());
    index->Update(*Delta(std::make_shared<testing::UuidEntity>(3, "x")), 1);
    index->Update(*Delta(std::make_shared<testing::UuidEntity>(200, "y")), 2);
    index->Update(*Delta(Text("disk0", 1)), 3);
    index->Update(*Delta(Text("gone", 1, EntityActiveState::Inactive)), 4);
    index->Update(*Delta(std::make_shared<testing::AddressEntity>(
                      std::initializer_list<uint8_t>{0, 0x1b, 0xff}, 1)),
                  5);
    auto read = Read(Write(*index, "Tracker", "event"));
    ASSERT_TRUE(read) << static_cast<int>(type);
    EXPECT_EQ(m_tracker, "Tracker");
    EXPECT_EQ(m_event, "event");
    EXPECT_EQ(read->m_keyType, type);
    EXPECT_EQ(read->m_synced, std::chrono::floor<std::chrono::seconds>(m_clock.Now() - 1h));
    EXPECT_FALSE(read->m_dirty);
    EXPECT_FALSE(read->m_syncing);
    auto before = index->CopyIndex();
    auto after = read->CopyIndex();
    ASSERT_EQ(after.size(), before.size());
    ASSERT_FALSE(after.empty());
    for (size_t i = 0; i < before.size(); ++i) {
      EXPECT_EQ(after[i].m_key, before[i].m_key);
      EXPECT_EQ(after[i].m_checksum, before[i].m_checksum);
      EXPECT_EQ(after[i].m_updated, std::chrono::floor<std::chrono::seconds>(before[i].m_updated));
      EXPECT_EQ(after[i].m_raised, std::chrono::floor<std::chrono::seconds>(before[i].m_raised));
      EXPECT_EQ(after[i].m_deleted.has_value(), before[i].m_deleted.has_value());
    }
  }
}

TEST_F(MirrorFileTest, ANullSyncedTimeReadsAsANeverSyncedIndex) {
  auto read = Read(ValidDocument().dump());
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->m_synced.has_value());
  EXPECT_TRUE(read->Update(*testing::Sync(Text("k", 1)), 5));
  EXPECT_TRUE(read->m_syncing);
}

TEST_F(MirrorFileTest, RejectsAFileThatFailsAnyCheck) {
  struct Case {
    const char* name;
    std::function<void(json&)> breakIt;
  };
  const std::vector<Case> cases = {
      {"version 2", [](json& d) { d["version"] = 2; }},
      {"version 1.0", [](json& d) { d["version"] = 1.0; }},
      {"key_type 0", [](json& d) { d["key_type"] = 0; }},
      {"key_type 4", [](json& d) { d["key_type"] = 4; }},
      {"updated negative", [](json& d) { d["updated"] = -1; }},
      {"synced text", [](json& d) { d["synced"] = "yesterday"; }},
      {"synced beyond microseconds", [](json& d) { d["synced"] = int64_t{1} << 62; }},
      {"empty tracker_name", [](json& d) { d["tracker_name"] = ""; }},
      {"entry_name number", [](json& d) { d["entry_name"] = 3; }},
      {"no entries", [](json& d) { d.erase("entries"); }},
      {"entries object", [](json& d) { d["entries"] = json::object(); }},
      {"checksum -1", [](json& d) { d["entries"][0]["checksum"] = -1; }},
      {"no deleted", [](json& d) { d["entries"][0].erase("deleted"); }},
      {"deleted text", [](json& d) { d["entries"][0]["deleted"] = "x"; }},
      {"raised float", [](json& d) { d["entries"][0]["raised"] = 1.5; }},
      {"key byte 256",
       [](json& d) {
         d["entries"][0]["key"]["bytes"] = {1, 256};
       }},
      {"key byte -1", [](json& d) { d["entries"][0]["key"]["bytes"] = {-1}; }},
      {"key subtype 0", [](json& d) { d["entries"][0]["key"]["subtype"] = 0; }},
      {"key without subtype", [](json& d) { d["entries"][0]["key"].erase("subtype"); }},
      {"empty key", [](json& d) { d["entries"][0]["key"]["bytes"] = json::array(); }},
      {"entry not an object", [](json& d) { d["entries"].push_back(7); }},
      {"uuid of 15 bytes",
       [](json& d) {
         d["key_type"] = 1;
         d["entries"][0]["key"]["bytes"] = std::vector<int>(15, 1);
       }},
      {"address of 33 bytes",
       [](json& d) {
         d["key_type"] = 3;
         d["entries"][0]["key"]["bytes"] = std::vector<int>(33, 1);
       }},
  };
  ASSERT_TRUE(Read(ValidDocument().dump()));
  for (const Case& c : cases) {
    json document = ValidDocument();
    c.breakIt(document);
    EXPECT_FALSE(Read(document.dump())) << c.name;
  }
  EXPECT_FALSE(Read("{\"version\": 1,"));
  EXPECT_FALSE(Read("[1, 2]"));
  EXPECT_FALSE(Read("// comment\n" + ValidDocument().dump()));
  EXPECT_TRUE(m_tracker.empty());
}

TEST_F(MirrorFileTest, EntitiesWithAnEmptyTextKeyAreLeftOutSoTheFileStaysReadable) {
  auto index =
      EntityIndexMap::Create(EventKeyType::Text, {}, kPurgeMin, kSyncMin, m_clock.Function());
  index->Update(*Delta(Text("", 1)), 1);
  index->Update(*Delta(Text("disk0", 1)), 2);
  ASSERT_EQ(index->Size(), 2u);
  auto read = Read(Write(*index));
  ASSERT_TRUE(read);
  auto entries = read->CopyIndex();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(std::get<PlatformString>(entries[0].m_key), "disk0");
}

TEST_F(MirrorFileTest, ReadingKeepsTheLaterOfTwoEqualKeysAndLeavesOutStaleEntries) {
  json document = ValidDocument();
  json later = document["entries"][0];
  later["checksum"] = 6;
  json stale = document["entries"][0];
  stale["key"]["bytes"] = {108};
  stale["raised"] = NowSeconds() - int64_t{kPurgeMin} * 60 - 1;
  document["entries"].push_back(later);
  document["entries"].push_back(stale);
  auto read = Read(document.dump());
  ASSERT_TRUE(read);
  auto entries = read->CopyIndex();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].m_checksum, 6u);
  // Leaving an entry out makes the index dirty, so the next flush rewrites the file.
  EXPECT_TRUE(read->m_dirty);
}

TEST_F(MirrorFileTest, ANameThatIsNotUtf8FailsTheWriteAndWritesNothing) {
  auto index = EntityIndexMap::Create(EventKeyType::Text, {}, kPurgeMin, kSyncMin);
  std::ostringstream out;
  EXPECT_EQ(EntityIndexSerializer::ToJson(*index, "Tracker\xff", "event", out),
            TlmStatus::Unexpected);
  EXPECT_TRUE(out.str().empty());
}

TEST(KeyObjectTest, ReadsOnlyByteArraysWithoutSubtype) {
  EXPECT_EQ(EntityIndexSerializer::FromBson(json::parse(R"({"bytes":[0,255],"subtype":null})")),
            (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(EntityIndexSerializer::FromBson(json::binary({1, 2})), (std::vector<uint8_t>{1, 2}));
  for (const char* text : {R"({"bytes":[1],"subtype":1})", R"({"bytes":[1.5],"subtype":null})",
                           R"({"bytes":"ab","subtype":null})", R"({"subtype":null})", "[1]",
                           R"({"bytes":[1,256],"subtype":null})"}) {
    EXPECT_TRUE(EntityIndexSerializer::FromBson(json::parse(text)).empty()) << text;
  }
}

}  // namespace
}  // namespace telemetry
