// The agent's answers to the daemon's queries over the Wi-Fi stand-in, the location answer's
// truth table, and the single-instance lock.
#include "tlmUserSessionMonitorHost/sessionAgentQueries.h"

#include <corewlan/Control.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "testSupport/testRoot.h"
#include "tlmUserSessionMonitorHost/agentTestClient.h"

namespace telemetry::userSessionMonitorHost {
namespace {

namespace wlan = platform::corewlan::control;

using testing::RecordingClient;
using testing::Request;
using testing::Sent;

class Dot11QuerierTest : public ::testing::Test {
 protected:
  void SetUp() override { wlan::Reset(); }
  void TearDown() override { wlan::Reset(); }

  std::shared_ptr<RecordingClient> m_client = std::make_shared<RecordingClient>();
  macos::Dot11PropertyQuerier m_querier{m_client};
};

TEST_F(Dot11QuerierTest, AnswersWifiQueriesAndIgnoresTheRest) {
  wlan::Interface home;
  home.name = "en0";
  home.ssid = "HomeNet";
  home.security = 4;
  ASSERT_TRUE(wlan::SetInterface(home));
  wlan::Interface full;
  full.name = "en1";
  full.ssid = std::string(32, 'S');
  full.security = 99;  // newer than the known values
  ASSERT_TRUE(wlan::SetInterface(full));

  struct Case {
    const char* request;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {R"({"messageName":5,"interface":"en0"})",
       R"({"interface":"en0","messageName":5,"security":4,"ssid":"HomeNet"})"},
      // A number however written; extra members come back.
      {R"({"messageName":5.0,"interface":"en0","x":1})",
       R"({"interface":"en0","messageName":5.0,"security":4,"ssid":"HomeNet","x":1})"},
      {R"({"messageName":5,"interface":"en1"})",
       std::string(R"({"interface":"en1","messageName":5,"security":16,"ssid":")") +
           std::string(32, 'S') + "\"}"},
      {R"({"messageName":5,"interface":"lo0"})",
       R"({"interface":"lo0","messageName":5,"security":16,"ssid":""})"},
      {R"({"messageName":"5","interface":"en0"})", std::nullopt},
      {R"({"messageName":5,"interface":7})", std::nullopt},
      {R"({"messageName":5})", std::nullopt},
      {R"({"messageName":6})", std::nullopt},
      {R"({"messageName":7,"interface":"en0"})", std::nullopt},
      {R"([5])", std::nullopt},
      {R"(not json)", std::nullopt},
  };
  uint32_t invokeId = 40;
  for (const Case& c : cases) {
    m_querier.ProcessQueryCommand(Request(c.request, ++invokeId));
    const std::vector<Sent> sent = m_client->TakeSent();
    if (!c.answer) {
      EXPECT_TRUE(sent.empty()) << c.request;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << c.request;
    EXPECT_EQ(sent[0].op, TlmOpCode::TlmToServiceRsp);
    EXPECT_EQ(sent[0].invokeId, invokeId);
    EXPECT_EQ(sent[0].body, *c.answer);
  }
}

TEST(LocationServiceBodyTest, AuthorisedOnlyWithServicesOnAndAlwaysOrUndetermined) {
  const std::string yes = R"({"locationService":true,"messageName":6})";
  const std::string no = R"({"locationService":false,"messageName":6})";
  EXPECT_EQ(LocationServiceBody(true, 3), yes);
  EXPECT_EQ(LocationServiceBody(true, 0), yes);
  for (int status : {1, 2, 4}) {
    EXPECT_EQ(LocationServiceBody(true, status), no) << status;
  }
  for (int status : {0, 3}) {
    EXPECT_EQ(LocationServiceBody(false, status), no) << status;
  }
}

TEST(LockFileTest, OneHolderAtATimeAndNoPlantedFile) {
  telemetry::testing::TestRoot root;
  const std::string path = root.Path() + "/agent.lock";
  auto first = LockFile(path);
  ASSERT_TRUE(first.has_value());
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  auto second = LockFile(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), LockFailure::Held);
  ::close(*first);
  // The file stays and locks again.
  auto again = LockFile(path);
  ASSERT_TRUE(again.has_value());
  ::close(*again);

  const std::string link = root.Path() + "/link.lock";
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  EXPECT_EQ(LockFile(link).error(), LockFailure::Open);
  EXPECT_EQ(LockFile(root.Path()).error(), LockFailure::Open);
  if (::geteuid() == 0) {
    const std::string foreign = root.Path() + "/foreign.lock";
    const int fd = ::open(foreign.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, 4321, 4321), 0);
    ::close(fd);
    EXPECT_EQ(LockFile(foreign).error(), LockFailure::Open);
  }
}

TEST(LockFileTest, LivesInTheTemporaryFolderUnderTheRealUser) {
  const std::string path = LockFilePath();
  const std::string name = "/kv7orsku_" + std::to_string(::getuid()) + ".lock";
  ASSERT_GT(path.size(), name.size());
  EXPECT_EQ(path.substr(path.size() - name.size()), name);
  EXPECT_EQ(path.find("//"), std::string::npos);
}

}  // namespace
}  // namespace telemetry::userSessionMonitorHost
