#include "aclMgr/aclMgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "testSupport/captureSink.h"
#include "testSupport/testRoot.h"

extern char** environ;

namespace telemetry {
namespace {

// A running copy of a system program at a chosen path.
class Program {
 public:
  explicit Program(const std::string& path, uid_t owner = 0) {
    testing::MakeFolders(std::filesystem::path(path).parent_path().string());
    std::filesystem::copy_file("/usr/bin/sleep", path,
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
    if (owner != 0) {
      EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    }
    char arg0[] = "sleep";
    char arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EQ(::posix_spawn(&m_pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~Program() { Stop(); }
  void Stop() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  PeerCredentials Peer(uid_t uid = 1000) const {
    return PeerCredentials{static_cast<unsigned>(m_pid), uid};
  }

 private:
  pid_t m_pid = -1;
};

class AclMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "code-signature checks need root-owned program files";
    }
    AclMgrDiag::s_logger->AddSink(m_sink);
    AclMgrDiag::s_logger->SetLevel(quelt::log::Level::Debug);
  }
  void TearDown() override { AclMgrDiag::s_logger->RemoveSink(m_sink); }

  bool Logged(const std::string& text) const { return m_sink->Contains(text); }

  testing::TestRoot m_root;
  std::shared_ptr<testing::CaptureSink> m_sink = std::make_shared<testing::CaptureSink>();
  AclMgr m_acl{nullptr};
};

TEST_F(AclMgrTest, AdministratorIsTheSocketsUserIdZero) {
  EXPECT_TRUE(m_acl.IsRunningAsAdmin({4242, 0}));
  EXPECT_TRUE(Logged("Uid of process '4242' is '0'."));
  EXPECT_FALSE(m_acl.IsRunningAsAdmin({4242, 65534}));
  EXPECT_FALSE(m_acl.IsRunningAsAdmin({4242, PeerCredentials::kUnknownUid}));
  EXPECT_TRUE(Logged("Failed to get uid of process '4242'."));
  // The socket's word counts: our own process runs as root, but a peer reported as another
  // user is not taken for root.
  EXPECT_FALSE(m_acl.IsRunningAsAdmin({static_cast<unsigned>(::getpid()), 65534}));
}

TEST_F(AclMgrTest, SignedClientMayLieAnywhereButMustBeSigned) {
  Program signedTool(m_root.Path() + "/opt/tool");
  EXPECT_TRUE(m_acl.IsSignedTvClient(signedTool.Peer()));
  EXPECT_TRUE(m_acl.IsAdminOrSignedTvClient(signedTool.Peer()));
  EXPECT_TRUE(Logged("The image full path is '" + m_root.Path() + "/opt/tool'."));

  Program foreign(m_root.Path() + "/opt/line\nbreak", 65534);
  EXPECT_FALSE(m_acl.IsSignedTvClient(foreign.Peer()));
  EXPECT_FALSE(m_acl.IsAdminOrSignedTvClient(foreign.Peer()));
  EXPECT_TRUE(Logged("Failed to verify the codesign of '" + m_root.Path() + "/opt/line\\nbreak'."));
  // Root passes without a signature.
  EXPECT_TRUE(m_acl.IsAdminOrSignedTvClient(foreign.Peer(0)));
}

TEST_F(AclMgrTest, DaemonAndAgentsAreKnownByTheirExactPaths) {
  Program daemon(m_root.Under(g_tlmPath));
  Program agent(m_root.Under(g_tlmuPath));
  Program host(m_root.Under(g_brindlePath));
  Program elsewhere(m_root.Path() + "/kv7orsk");
  std::string upper = m_root.Under(g_brindlePath);
  upper.replace(upper.size() - 7, 1, "B");
  Program wrongCase(upper);

  EXPECT_TRUE(m_acl.IsSignedTlmServer(daemon.Peer()));
  EXPECT_FALSE(m_acl.IsSignedTlmClient(daemon.Peer()));
  EXPECT_TRUE(m_acl.IsSignedTlmClient(agent.Peer()));
  EXPECT_TRUE(m_acl.IsSignedTlmClient(host.Peer()));
  EXPECT_FALSE(m_acl.IsSignedTlmServer(host.Peer()));
  EXPECT_FALSE(m_acl.IsSignedTlmServer(elsewhere.Peer()));
  EXPECT_TRUE(
      Logged("The image path does not match expected path '" + m_root.Under(g_tlmPath) + "'."));
  EXPECT_FALSE(m_acl.IsSignedTlmClient(wrongCase.Peer()));
  // One agent's endpoint admits that agent only.
  EXPECT_TRUE(m_acl.IsSignedTlmAgent(agent.Peer(), g_tlmuPath));
  EXPECT_FALSE(m_acl.IsSignedTlmAgent(host.Peer(), g_tlmuPath));
  EXPECT_TRUE(m_acl.IsSignedTlmAgent(host.Peer(), g_brindlePath));
  EXPECT_FALSE(m_acl.IsSignedTlmAgent(agent.Peer(), g_brindlePath));
  // The right path is not enough without a valid signature.
  ASSERT_EQ(::chmod(m_root.Under(g_tlmPath).c_str(), 0757), 0);
  EXPECT_FALSE(m_acl.IsSignedTlmServer(daemon.Peer()));
}

TEST_F(AclMgrTest, PeerThatIsGoneFailsEveryCheckButTheUidOne) {
  Program gone(m_root.Under(g_brindlePath));
  PeerCredentials peer = gone.Peer();
  gone.Stop();
  EXPECT_FALSE(m_acl.IsSignedTvClient(peer));
  EXPECT_FALSE(m_acl.IsSignedTlmServer(peer));
  EXPECT_FALSE(m_acl.IsSignedTlmClient(peer));
  EXPECT_TRUE(Logged(fmt::format("Cannot get image for process '{}'.", peer.pid)));
  EXPECT_FALSE(m_acl.IsSignedTvClient({0, 0}));
}

}  // namespace
}  // namespace telemetry
