#include "tlmTransaction/transactionController.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>

#include "config/memoryStorage.h"
#include "log/loggerGroup.h"
#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"

namespace telemetry {
namespace {

using quelt::PlatformString;
using testing::CaptureSink;

class TransactionControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    m_group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace);
    m_group->AddSink(m_sink);
    m_folder = m_root.Under(TransactionController::kDefaultFolder);
    m_file = m_folder + "/transaction.json";
  }

  std::unique_ptr<TransactionController> Make(quelt::config::ValueMap settings = {}) {
    m_settings = quelt::config::CreateMemoryStorage(std::move(settings));
    return std::make_unique<TransactionController>(m_settings, m_group);
  }

  void WriteRecords(const std::string& content) { testing::WriteFile(m_file, content, 0644); }

  testing::TestRoot m_root;
  std::shared_ptr<CaptureSink> m_sink = std::make_shared<CaptureSink>();
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<quelt::config::MemoryStorage> m_settings;
  std::string m_folder;
  std::string m_file;
};

TEST_F(TransactionControllerTest, FirstStartWithoutFileAndStopLeavesAnEmptyFile) {
  auto controller = Make();
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("There is no cache file, path: " + m_file));
  EXPECT_TRUE(m_sink->Contains("started"));
  EXPECT_EQ(controller->Start(), TlmStatus::InvalidState);
  ASSERT_EQ(controller->Stop(), TlmStatus::Success);
  EXPECT_EQ(controller->Stop(), TlmStatus::InvalidState);
  struct stat st {};
  ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("There is no uncomplete transaction in the file: " + m_file));
  EXPECT_EQ(controller->Stop(), TlmStatus::Success);
}

TEST_F(TransactionControllerTest, OperationsNeedAStartedController) {
  auto controller = Make();
  auto begun = controller->BeginTrans("t", 10);
  ASSERT_FALSE(begun.has_value());
  EXPECT_EQ(begun.error(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Invalid Status"));
  auto got = controller->GetTrans("t", 20, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), TlmStatus::InvalidState);
  EXPECT_TRUE(m_sink->Contains("Invalid State"));
}

TEST_F(TransactionControllerTest, RecordsLoadAndBadOnesAreSkipped) {
  WriteRecords(R"({"records":[
      {"createTime":100,"transID":1,"transName":"good"},
      {"createTime":100,"transID":"2","transName":"stringId"},
      {"createTime":-5,"transID":3,"transName":"negative"},
      {"createTime":100,"transID":4},
      7,
      {"createTime":200,"transID":5,"transName":"also"},
      {"createTime":300,"transID":6,"transName":"good"}]})");
  auto controller = Make();
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  EXPECT_EQ(m_sink->Count("Invalid transaction record"), 4u);
  auto good = controller->GetTrans("good", 1000, false);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->m_transId, 6u);  // the later record of a name wins
  EXPECT_EQ(good->m_createTime, 300u);
  EXPECT_EQ(good->m_duration, 700);
  EXPECT_TRUE(controller->GetTrans("also", 1000, false).has_value());
  auto missing = controller->GetTrans("stringId", 1000, false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), TlmStatus::NotFound);
}

TEST_F(TransactionControllerTest, OtherFileShapesLoadWhatTheyHold) {
  struct Case {
    const char* content;
    const char* name;  // loaded, or empty when nothing is
    const char* log;
  };
  const Case cases[] = {
      {R"({"records":null})", "", ""},
      {"", "", "There is no uncomplete transaction in the file: "},
      {"not json", "", "Invalid json file, string is not valid JSON, error: "},
      {R"({"records":{"x":{"createTime":1,"transID":2,"transName":"viaObject"}}})", "viaObject",
       ""},
      {R"({"records":"text"})", "", "Invalid transaction record"},
      {R"({"other":[]})", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteRecords(c.content);
    auto controller = Make();
    size_t before = m_sink->Lines().size();
    ASSERT_EQ(controller->Start(), TlmStatus::Success);
    if (*c.name) {
      EXPECT_TRUE(controller->GetTrans(c.name, 10, false).has_value());
    }
    if (*c.log) {
      bool found = false;
      auto lines = m_sink->Texts();
      for (size_t i = before; i < lines.size(); ++i) {
        found = found || lines[i].rfind(c.log, 0) == 0;
      }
      EXPECT_TRUE(found);
    }
    EXPECT_EQ(controller->Stop(), TlmStatus::Success);
  }
}

TEST_F(TransactionControllerTest, BeginAndGetFollowTheirRules) {
  auto controller = Make();
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  auto first = controller->BeginTrans("install", 1000);
  ASSERT_TRUE(first.has_value());
  auto second = controller->BeginTrans("install", 2000);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_TRUE(m_sink->Contains(
      "The transaction record has already existed, refresh the createTime and transID"));

  auto same = controller->GetTrans("install", 2000, false);
  ASSERT_FALSE(same.has_value());
  EXPECT_EQ(same.error(), TlmStatus::InvalidParam);
  auto earlier = controller->GetTrans("install", 1500, false);
  ASSERT_FALSE(earlier.has_value());
  EXPECT_EQ(earlier.error(), TlmStatus::InvalidParam);

  auto done = controller->GetTrans("install", 2500, true);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->m_transId, *second);
  EXPECT_EQ(done->m_duration, 500);
  EXPECT_FALSE(controller->GetTrans("install", 3000, false).has_value());
  EXPECT_EQ(controller->Stop(), TlmStatus::Success);
}

TEST_F(TransactionControllerTest, FileHoldsSortedIndentedRecordsAndIsReplacedNotRewritten) {
  WriteRecords("old content");
  ASSERT_EQ(::link(m_file.c_str(), (m_file + ".link").c_str()), 0);
  auto controller = Make();
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  uint64_t created = TransactionController::Now();
  auto id = controller->BeginTrans("caf\xC3\xA9", created);
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(controller->Stop(), TlmStatus::Success);
  EXPECT_EQ(testing::ReadFile(m_file),
            fmt::format("{{\n    \"records\": [\n        {{\n            \"createTime\": {},\n"
                        "            \"transID\": {},\n            \"transName\": \"caf\xC3\xA9\"\n"
                        "        }}\n    ]\n}}\n",
                        created, *id));
  // The old file was renamed over, not cut and written again.
  EXPECT_EQ(testing::ReadFile(m_file + ".link"), "old content");
  struct stat st {};
  ASSERT_EQ(::stat(m_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // It loads back.
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  auto back = controller->GetTrans("caf\xC3\xA9", created + 1, false);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->m_transId, *id);
  EXPECT_EQ(controller->Stop(), TlmStatus::Success);
}

TEST_F(TransactionControllerTest, NameThatIsNotUtf8IsWrittenReadably) {
  auto controller = Make();
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  ASSERT_TRUE(controller->BeginTrans("bad\xFFname", TransactionController::Now()).has_value());
  ASSERT_TRUE(controller->BeginTrans("fine", TransactionController::Now()).has_value());
  ASSERT_EQ(controller->Stop(), TlmStatus::Success);
  auto document = nlohmann::json::parse(testing::ReadFile(m_file), nullptr, false);
  ASSERT_FALSE(document.is_discarded());
  EXPECT_EQ(document["records"].size(), 2u);
}

TEST_F(TransactionControllerTest, RemovingAStoredRecordRewritesTheFile) {
  uint64_t created = TransactionController::Now();
  std::string records = fmt::format(
      R"({{"records":[{{"createTime":{0},"transID":2,"transName":"keep"}},
                      {{"createTime":{0},"transID":3,"transName":"drop"}}]}})",
      created);
  WriteRecords(records);
  auto controller = Make();
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  ASSERT_TRUE(controller->GetTrans("drop", created + 10, true).has_value());
  ASSERT_EQ(controller->Stop(), TlmStatus::Success);
  auto document = nlohmann::json::parse(testing::ReadFile(m_file));
  ASSERT_EQ(document["records"].size(), 1u);
  EXPECT_EQ(document["records"][0]["transName"], "keep");

  // Nothing changed: the file is left as it is.
  testing::WriteFile(
      m_file, fmt::format(R"({{"records":[{{"createTime":{},"transID":2,"transName":"keep"}}]}})",
                          created));
  std::string before = testing::ReadFile(m_file);
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  ASSERT_EQ(controller->Stop(), TlmStatus::Success);
  EXPECT_EQ(testing::ReadFile(m_file), before);
}

TEST_F(TransactionControllerTest, RecordsOlderThanTheMaximumAgeAreDroppedWhenWritten) {
  constexpr uint64_t kNow = 133'000'000'000'000'000ull;
  constexpr uint64_t kSecond = 1'000'000;
  WriteRecords(fmt::format(
      R"({{"records":[{{"createTime":{},"transID":1,"transName":"exactly"}},
                       {{"createTime":{},"transID":2,"transName":"older"}}]}})",
      kNow - 60 * kSecond, kNow - 61 * kSecond));
  auto controller = Make({{"Transaction/MaxAgeSec", 60}});
  controller->SetClockForTesting([] { return kNow; });
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  // Loading does not age records.
  EXPECT_TRUE(controller->GetTrans("older", kNow, false).has_value());
  ASSERT_EQ(controller->Stop(), TlmStatus::Success);
  auto document = nlohmann::json::parse(testing::ReadFile(m_file));
  ASSERT_EQ(document["records"].size(), 1u);
  EXPECT_EQ(document["records"][0]["transName"], "exactly");
}

TEST_F(TransactionControllerTest, TheClockFollowsTheRecordsTimeRule) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  uint64_t now = TransactionController::Now();
  EXPECT_GE(now, static_cast<uint64_t>(micros) + TransactionController::kEpochOffset);
  EXPECT_LT(now, static_cast<uint64_t>(micros) + TransactionController::kEpochOffset + 60'000'000);
}

TEST_F(TransactionControllerTest, ConfiguredFolderIsCreatedAndAnUnusableOneFailsTheStart) {
  std::string folder = m_root.Path() + "/deep/er/folder";
  auto controller = Make({{"Transaction/TransPath", quelt::PlatformString(folder)}});
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  EXPECT_TRUE(m_sink->Contains("Transaction path: " + folder));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(controller->Stop(), TlmStatus::Success);
  EXPECT_EQ(::access((folder + "/transaction.json").c_str(), F_OK), 0);

  testing::WriteFile(m_root.Path() + "/plain", "x");
  auto blocked =
      Make({{"Transaction/TransPath", quelt::PlatformString(m_root.Path() + "/plain/sub")}});
  EXPECT_EQ(blocked->Start(), TlmStatus::NotFound);
  EXPECT_EQ(blocked->GetState(), TransactionController::State::Idle);
}

TEST_F(TransactionControllerTest, FlushTimerWritesAfterTheInterval) {
  auto controller = Make({{"Transaction/FlushIntervalSec", 0}});
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  ASSERT_TRUE(controller->BeginTrans("timed", TransactionController::Now()).has_value());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (testing::ReadFile(m_file).find("timed") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_NE(testing::ReadFile(m_file).find("timed"), std::string::npos);
  EXPECT_EQ(controller->Stop(), TlmStatus::Success);
}

TEST_F(TransactionControllerTest, BeginAndGetFromManyThreadsWhileStopping) {
  auto controller = Make({{"Transaction/FlushIntervalSec", 0}});
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&controller, t] {
      for (int i = 0; i < 50; ++i) {
        PlatformString name = fmt::format("t{}-{}", t, i % 5);
        (void)controller->BeginTrans(name, 100);
        (void)controller->GetTrans(name, 200, i % 2 == 0);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(controller->Stop(), TlmStatus::Success);
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(controller->GetState(), TransactionController::State::Idle);
}

TEST_F(TransactionControllerTest, IdsAreRandomAndDistinct) {
  std::set<uint64_t> ids;
  for (int i = 0; i < 1000; ++i) {
    ids.insert(TransactionController::GetUniqueID());
  }
  EXPECT_EQ(ids.size(), 1000u);
}

TEST_F(TransactionControllerTest, CleanRemovesTheFileOnce) {
  auto controller = Make();
  ASSERT_EQ(controller->Start(), TlmStatus::Success);
  ASSERT_EQ(controller->Stop(), TlmStatus::Success);
  EXPECT_EQ(controller->Clean(), TlmStatus::Success);
  EXPECT_NE(::access(m_file.c_str(), F_OK), 0);
  EXPECT_EQ(controller->Clean(), TlmStatus::Unexpected);
}

}  // namespace
}  // namespace telemetry
