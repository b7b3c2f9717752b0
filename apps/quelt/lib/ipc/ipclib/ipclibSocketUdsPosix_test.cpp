/*
 * Tests the socket helpers with real system calls: path building, errno mapping, socket options,
 * peer credentials, and binding below a temporary root. The binding tests share a fixture that
 * builds a root, a sticky grandparent and an unbound socket, and leaves the parent folder to
 * safeBindUnixDomainSocket() or to the test. Refusals are told apart by their BindRefusal value,
 * because the status and errno are the same for several of them.
 */
#include "ipc/ipclib/ipclibSocketUdsPosix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

namespace quelt::ipc {
namespace {

const _GUID kGuid{0x1, 0x2, 0x3, {0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}};

TEST(IpcSocketHelpers, GuidTextIsUpperCaseAndThePathIs63Bytes) {
  EXPECT_EQ(guidToString(kGuid), "00000001-0002-0003-0405-060708090A0B");
  const char* saved = std::getenv("TLM_ROOT");
  // Copied before the environment changes, since the pointer from getenv() may no longer hold the
  // old value after setenv() or unsetenv().
  std::string keep = saved ? saved : "";
  ::unsetenv("TLM_ROOT");
  // The last field names one byte, so the other seven are zero and the text ends in
  // FF00-000000000000. The length is 20 bytes of prefix, 36 of GUID text and 7 of "/socket", 63 in
  // all.
  const std::string path = endpointSocketPath(_GUID{0xFFFFFFFF, 0xFFFF, 0xFFFF, {0xFF}});
  EXPECT_EQ(path, "/var/tmp/tvn-ipclib-FFFFFFFF-FFFF-FFFF-FF00-000000000000/socket");
  EXPECT_EQ(path.size(), 63u);
  ::setenv("TLM_ROOT", "/tmp/r", 1);
  EXPECT_EQ(endpointSocketPath(kGuid),
            "/tmp/r/var/tmp/tvn-ipclib-00000001-0002-0003-0405-060708090A0B/socket");
  if (saved) {
    ::setenv("TLM_ROOT", keep.c_str(), 1);
  } else {
    ::unsetenv("TLM_ROOT");
  }
}

TEST(IpcSocketHelpers, SystemErrorsMapBySymbolicName) {
  struct Case {
    int error;
    TvIpcStatusCode status;
  } cases[] = {
      {0, TvIpcStatusCode::Success},
      {EPERM, TvIpcStatusCode::AccessDenied},
      {EACCES, TvIpcStatusCode::AccessDenied},
      {ECONNREFUSED, TvIpcStatusCode::AccessDenied},
      {ENOENT, TvIpcStatusCode::NotFound},
      {ENXIO, TvIpcStatusCode::NotFound},
      {EINVAL, TvIpcStatusCode::InvalidParam},
      {ENOMEM, TvIpcStatusCode::OutOfMemory},
      {EEXIST, TvIpcStatusCode::AlreadyExists},
      {EPIPE, TvIpcStatusCode::Abort},
      {ENOBUFS, TvIpcStatusCode::BufferTooSmall},
      {EADDRINUSE, TvIpcStatusCode::ProtocolError},
      {EPROTO, TvIpcStatusCode::ProtocolError},
      {ETIMEDOUT, TvIpcStatusCode::TimedOut},
      {ENOSYS, TvIpcStatusCode::FunctionNotFound},
      {ECONNRESET, TvIpcStatusCode::Unexpected},
      {EAGAIN, TvIpcStatusCode::Unexpected},
      {4242, TvIpcStatusCode::Unexpected},
  };
  for (const auto& c : cases) {
    // The errno is printed on failure, as the loop would otherwise not show which row broke.
    EXPECT_EQ(posixStatusToIpcStatus(c.error), c.status) << c.error;
  }
}

TEST(IpcSocketHelpers, SocketConfigurationAndPeerCredentials) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  configureUnixSocket(fds[0]);
  EXPECT_EQ(::fcntl(fds[0], F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  PeerCredentials creds;
  uint32_t err = 0;
  ASSERT_EQ(getPeerCredentials(fds[0], creds, err), TvIpcStatusCode::Success);
  EXPECT_EQ(creds.pid, ::getpid());
  EXPECT_EQ(creds.uid, ::geteuid());
  ::close(fds[0]);
  ::close(fds[1]);
  // A bad descriptor gives the general status, while the errno that tells the cause still comes
  // back through err.
  EXPECT_EQ(getPeerCredentials(-1, creds, err), TvIpcStatusCode::Unexpected);
  EXPECT_EQ(err, static_cast<uint32_t>(EBADF));
  std::string name;
  ASSERT_EQ(lookupUserName(0, name), TvIpcStatusCode::Success);
  EXPECT_EQ(name, "root");
}

// The members are public because the case lambdas reach them through an IpcSafeBind reference,
// which protected access from a derived test class would not allow.
class IpcSafeBind : public ::testing::Test {
 public:
  void SetUp() override {
    char templ[] = "/tmp/ipcbindXXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    m_root = templ;
    m_grand = m_root + "/var/tmp";
    std::filesystem::create_directories(m_grand);
    // The umask can take bits away from create_directories(), so the mode is set explicitly,
    // sticky bit included.
    ASSERT_EQ(::chmod(m_grand.c_str(), 01777), 0);
    m_parent = m_grand + "/tvn-ipclib-X";
    m_path = m_parent + "/socket";
    m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(m_fd, 0);
  }
  void TearDown() override {
    ::close(m_fd);
    std::filesystem::remove_all(m_root);
  }
  // Keeps the errno in m_err so that a test can check it after the call.
  TvIpcStatusCode bind(BindRefusal& refusal) {
    uint32_t err = 0;
    TvIpcStatusCode s = safeBindUnixDomainSocket(m_fd, m_path, err, refusal);
    m_err = err;
    return s;
  }
  std::string m_root, m_grand, m_parent, m_path;
  int m_fd = -1;
  uint32_t m_err = 0;
};

TEST_F(IpcSafeBind, CreatesTheFolder0755WhateverTheUmaskAndReplacesAStaleSocket) {
  // With this mask a plain mkdir() with 0755 would give 0700, so the mode check below fails unless
  // the helper sets the mode itself.
  const mode_t old = ::umask(077);
  BindRefusal refusal;
  EXPECT_EQ(bind(refusal), TvIpcStatusCode::Success);
  // umask() returns the mask it replaces, so this one call both restores the old mask and shows
  // that bind() left 077 in place.
  EXPECT_EQ(::umask(old), 077u) << "the file-creation mask is left alone";
  struct stat st;
  ASSERT_EQ(::lstat(m_parent.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::lstat(m_path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0777u);
  // A second listener (after a restart) replaces the stale node.
  ::close(m_fd);
  // Closing a bound socket leaves its node on disk, and bind() fails with EADDRINUSE on an
  // existing path. Success here therefore means that the old node was removed first.
  m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(bind(refusal), TvIpcStatusCode::Success);
  uint32_t err = 0;
  EXPECT_EQ(checkEndpointFolder(m_path, err), TvIpcStatusCode::Success);
}

TEST_F(IpcSafeBind, RefusesFoldersItCannotTrust) {
  struct Case {
    const char* what;
    std::function<void(IpcSafeBind&)> prepare;
    BindRefusal refusal;
  } cases[] = {
      {"folder with another mode",
       [](IpcSafeBind& t) {
         ::mkdir(t.m_parent.c_str(), 0700);
         ::chmod(t.m_parent.c_str(), 0700);
       },
       BindRefusal::ParentWrongMode},
      {"a file in the folder's place",
       [](IpcSafeBind& t) { ::close(::open(t.m_parent.c_str(), O_CREAT | O_WRONLY, 0644)); },
       BindRefusal::ParentNotDirectory},
      {"a symbolic link in the folder's place",
       [](IpcSafeBind& t) {
         std::filesystem::create_directory(t.m_root + "/elsewhere");
         ::chmod((t.m_root + "/elsewhere").c_str(), 0755);
         ::symlink((t.m_root + "/elsewhere").c_str(), t.m_parent.c_str());
       },
       BindRefusal::ParentNotDirectory},
      {"grandparent without the sticky bit",
       [](IpcSafeBind& t) { ::chmod(t.m_grand.c_str(), 0777); }, BindRefusal::GrandparentUnsafe},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh root, so that nothing one case prepared can cause the refusal
    // of the next. The test framework tears down the last one.
    TearDown();
    SetUp();
    c.prepare(*this);
    BindRefusal refusal = BindRefusal::Ok;
    EXPECT_EQ(bind(refusal), TvIpcStatusCode::Unexpected) << c.what;
    EXPECT_EQ(m_err, static_cast<uint32_t>(EINVAL)) << c.what;
    EXPECT_EQ(refusal, c.refusal) << c.what;
  }
}

TEST_F(IpcSafeBind, RefusesFoldersAndNodesOwnedByAnotherUser) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand a folder to another user";
  }
  BindRefusal refusal;
  ::mkdir(m_parent.c_str(), 0755);
  ASSERT_EQ(::chown(m_parent.c_str(), 65534, 65534), 0);
  EXPECT_EQ(bind(refusal), TvIpcStatusCode::Unexpected);
  EXPECT_EQ(refusal, BindRefusal::ParentNotOwned);
  uint32_t err = 0;
  EXPECT_EQ(checkEndpointFolder(m_path, err), TvIpcStatusCode::AccessDenied)
      << "a client does not trust a folder of a third user";

  // The folder goes back to root so that the check gets past the parent and reaches the owner of
  // the node itself.
  ASSERT_EQ(::chown(m_parent.c_str(), 0, 0), 0);
  ::close(::open(m_path.c_str(), O_CREAT | O_WRONLY, 0644));
  ASSERT_EQ(::chown(m_path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(bind(refusal), TvIpcStatusCode::Unexpected);
  EXPECT_EQ(refusal, BindRefusal::NodeNotOwned);
}

TEST_F(IpcSafeBind, RefusesPathsTooLongForASocketAddress) {
  BindRefusal refusal;
  // The path is at least 128 bytes even before the root is added, more than the 108 that a socket
  // address holds on Linux.
  m_path = m_root + "/" + std::string(120, 'x') + "/socket";
  EXPECT_EQ(bind(refusal), TvIpcStatusCode::Unexpected);
  EXPECT_EQ(refusal, BindRefusal::PathTooLong);
  uint32_t err = 0;
  EXPECT_EQ(checkEndpointFolder(m_root + "/none/socket", err), TvIpcStatusCode::NotFound);
  ::mkdir((m_root + "/open").c_str(), 0777);
  ::chmod((m_root + "/open").c_str(), 0777);
  // A missing folder is NotFound, but one that any user can write to is AccessDenied. The chmod()
  // makes it 0777 whatever the umask.
  EXPECT_EQ(checkEndpointFolder(m_root + "/open/socket", err), TvIpcStatusCode::AccessDenied);
}

}  // namespace
}  // namespace quelt::ipc
