#include "bsm/auditPipe.h"

#include <bsm/libbsm.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <security/audit/audit_ioctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include "bsm/Control.h"
#include "bsm/Feed.h"
#include "bsm/audit_kevents.h"
#include "bsm/audit_uevents.h"
#include "loginrecords/FailedLogins.h"
#include "machineFeeds.h"
#include "testSupport/heldProgram.h"
#include "testSupport/loginHistory.h"
#include "testSupport/testRoot.h"

namespace {

namespace control = platform::bsm::control;
using control::RecordWriter;

// The bound on the wait for one record, not for a whole test: a lost record becomes a failed
// expectation instead of a hang.
constexpr int kWaitMs = 10000;

// One queue, read record by record with a bounded wait. It owns the queue's descriptor and closes
// it: a second close could take a descriptor that another thread has opened meanwhile.
class Reader {
 public:
  // fdopen takes the descriptor over, so m_fd is only a number for poll and for requests; the
  // fclose in the destructor closes both.
  explicit Reader(int fd) : m_fd(fd), m_stream(fdopen(fd, "r")) {
    setvbuf(m_stream, nullptr, _IONBF, 0);  // poll must see what is not read yet
  }
  ~Reader() { fclose(m_stream); }

  int Fd() const { return m_fd; }
  // The next record; nothing at the end of the stream or after the wait.
  std::optional<std::string> Next(int waitMs = kWaitMs) {
    pollfd p{m_fd, POLLIN, 0};
    // The wait covers the first byte only; au_read_rec then blocks until the rest of the record is
    // there. A closed or shut down peer also makes poll return 1, and the end of the stream then
    // shows as a length of 0 or less.
    if (poll(&p, 1, waitMs) != 1) {
      return std::nullopt;
    }
    u_char* bytes = nullptr;
    const int n = au_read_rec(m_stream, &bytes);
    if (n <= 0) {
      return std::nullopt;
    }
    // The bytes are copied first because au_read_rec hands over a malloc'd buffer that the caller
    // has to free.
    std::string record(reinterpret_cast<char*>(bytes), static_cast<size_t>(n));
    free(bytes);
    return record;
  }

 private:
  int m_fd;
  FILE* m_stream;
};

class AuditPipe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset clears only the failing request. Queues of an earlier test go another way: their
    // descriptors are closed, and OpenQueues drops those whose opener has gone.
    control::Reset();
    m_path = m_root.Path() + "/dev/auditpipe";
    // MakeFeed creates the dev folder too, and gives the FIFO mode 0600, which passes
    // OpenAuditPipe's check that neither group nor others may write.
    ASSERT_TRUE(control::MakeFeed(m_path));
  }
  void TearDown() override { control::Reset(); }

  int Open() { return platform::bsm::OpenAuditPipe(m_path.c_str()); }

  telemetry::testing::TestRoot m_root;
  std::string m_path;
};

TEST_F(AuditPipe, EveryQueueGetsEveryRecordInOrder) {
  const int a = Open();
  const int b = Open();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  Reader first(a);
  Reader second(b);
  const std::string records[] = {
      RecordWriter(AUE_EXEC).WithPath("/bin/sh").Finish(),
      RecordWriter(AUE_EXIT, AUT_HEADER64_EX).WithExit(1, 0).Finish(),
      RecordWriter(AUE_auth_user).WithText("x").FinishWithoutTrailer(),
  };
  // Stray bytes between records are passed over.
  ASSERT_TRUE(control::Feed(m_path, records[0] + "\x01\x02" + records[1] + records[2]));
  // The second queue stays unread while the first is drained. That cannot hold the FIFO back here:
  // three records are far below the default limit of 128.
  for (Reader* reader : {&first, &second}) {
    for (const std::string& record : records) {
      EXPECT_EQ(reader->Next(), record);
    }
  }
}

TEST_F(AuditPipe, RequestsTuneTheQueueTheyNameOnly) {
  const int a = Open();
  const int b = Open();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  int mode = AUDITPIPE_PRESELECT_MODE_LOCAL;
  unsigned int limit = 0;
  // The two halves differ, so a mix-up of success and failure would show: below, flags is checked
  // by its success half and naflags by its failure half.
  au_mask_t mask{0x40000080, 0x80};
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_SET_PRESELECT_MODE, &mode), 0);
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_GET_QLIMIT_MAX, &limit), 0);
  EXPECT_EQ(limit, 1024u);
  // Sets the limit to the 1024 just fetched, which shows that the maximum itself is accepted; 1025
  // is refused further down.
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_SET_QLIMIT, &limit), 0);
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_SET_PRESELECT_FLAGS, &mask), 0);
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_SET_PRESELECT_NAFLAGS, &mask), 0);

  // OpenQueues keeps the order of opening, so index 0 is a and index 1 is b, which must still hold
  // the defaults.
  const auto queues = control::OpenQueues();
  ASSERT_EQ(queues.size(), 2u);
  EXPECT_EQ(queues[0].mode, AUDITPIPE_PRESELECT_MODE_LOCAL);
  EXPECT_EQ(queues[0].qlimit, 1024u);
  EXPECT_EQ(queues[0].flags.am_success, 0x40000080u);
  EXPECT_EQ(queues[0].naflags.am_failure, 0x80u);
  EXPECT_EQ(queues[1].mode, AUDITPIPE_PRESELECT_MODE_TRAIL);
  EXPECT_EQ(queues[1].qlimit, 128u);
  EXPECT_EQ(queues[1].flags.am_success, 0u);

  struct Refused {
    const char* name;
    int fd;
    unsigned long request;
    unsigned int value;
    int error;
  };
  // An open descriptor that is no queue: a request finds its queue by the device and inode of the
  // descriptor, and a folder matches none. Descriptor 999 fails earlier, in fstat, but ends in the
  // same ENOTTY.
  const int file = ::open(m_root.Path().c_str(), O_RDONLY | O_DIRECTORY);
  const Refused refused[] = {
      {"queue limit 0", a, AUDITPIPE_SET_QLIMIT, 0, EINVAL},
      {"queue limit above the maximum", a, AUDITPIPE_SET_QLIMIT, 1025, EINVAL},
      {"unknown mode", a, AUDITPIPE_SET_PRESELECT_MODE, 3, EINVAL},
      {"unknown request", a, 0x4200, 0, EINVAL},
      {"no queue", file, AUDITPIPE_GET_QLIMIT, 0, ENOTTY},
      {"closed descriptor", 999, AUDITPIPE_GET_QLIMIT, 0, ENOTTY},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    unsigned int value = r.value;
    errno = 0;
    EXPECT_EQ(platform::bsm::AuditPipeRequest(r.fd, r.request, &value), -1);
    EXPECT_EQ(errno, r.error);
  }
  ::close(file);

  // The failing request is checked before the request is carried out and for whichever queue is
  // named, so b gets EIO for a mode that is valid. Other requests go on working, and TearDown
  // lifts the setting.
  control::SetFailingRequest(AUDITPIPE_SET_PRESELECT_MODE);
  errno = 0;
  EXPECT_EQ(platform::bsm::AuditPipeRequest(b, AUDITPIPE_SET_PRESELECT_MODE, &mode), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(platform::bsm::AuditPipeRequest(b, AUDITPIPE_GET_QLIMIT_MAX, &limit), 0);
  ::close(a);
  ::close(b);
}

TEST_F(AuditPipe, OnlyAFifoThatOnlyItsOwnerWritesFeedsQueues) {
  const std::string plain = m_root.Path() + "/plain";
  telemetry::testing::WriteFile(plain, "x", 0600);
  const std::string shared = m_root.Path() + "/shared";
  ASSERT_EQ(::mkfifo(shared.c_str(), 0600), 0);
  // mkfifo's mode passes through the umask, which can take the group's write bit away; chmod sets
  // it whatever the umask is.
  ASSERT_EQ(::chmod(shared.c_str(), 0620), 0);
  const std::string link = m_root.Path() + "/link";
  // The link leads to a FIFO that would be accepted, so ELOOP can only come from the refusal to
  // follow links.
  ASSERT_EQ(::symlink(m_path.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int error;
  };
  // ENOENT is the answer only while no machine feed is on; with one on, a missing path still
  // yields a queue.
  const Case cases[] = {{m_root.Path() + "/missing", ENOENT},
                        {plain, ENODEV},
                        {shared, EACCES},
                        {link, ELOOP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    errno = 0;
    EXPECT_EQ(platform::bsm::OpenAuditPipe(c.path.c_str()), -1);
    EXPECT_EQ(errno, c.error);
  }
}

TEST_F(AuditPipe, AQueueEndsWhenClosedOrEndedFromOutside) {
  const int a = Open();
  const int b = Open();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_EQ(control::OpenQueues().size(), 2u);
  ::close(a);
  // No record has to be sent for the closed queue to be noticed: OpenQueues polls each socket and
  // takes out those that report a hang-up.
  EXPECT_EQ(control::OpenQueues().size(), 1u);
  // Records still reach the queue that is left.
  const std::string record = RecordWriter(AUE_FORK).Finish();
  ASSERT_TRUE(control::Feed(m_path, record));
  Reader reader(b);
  EXPECT_EQ(reader.Next(), record);

  control::EndQueues();
  // Next returns nothing both at the end of the stream and after a timeout, so the plain read
  // below is what tells the two apart.
  EXPECT_EQ(reader.Next(), std::nullopt);
  char byte;
  EXPECT_EQ(::read(b, &byte, 1), 0);  // the end of the stream, not a wait
  EXPECT_TRUE(control::OpenQueues().empty());
}

TEST_F(AuditPipe, ALongStreamArrivesWholeAtASlowReader) {
  const int fd = Open();
  ASSERT_GE(fd, 0);
  Reader reader(fd);
  constexpr int kRecords = 20000;
  // Feeding needs a thread of its own. Once the queue's 128 records, its socket and the FIFO are
  // full, Feed's blocking write waits for the reader, and on this thread nobody would be reading.
  std::thread writer([&] {
    std::string stream;
    for (int i = 0; i < kRecords; ++i) {
      stream += RecordWriter(AUE_EXEC).WithArg32(0, static_cast<uint32_t>(i)).Finish();
    }
    EXPECT_TRUE(control::Feed(m_path, stream));
  });
  int received = 0;
  for (; received < kRecords; ++received) {
    std::optional<std::string> record = reader.Next();
    if (!record) {
      break;
    }
    tokenstr_t header;
    tokenstr_t argument;
    auto* bytes = reinterpret_cast<u_char*>(record->data());
    ASSERT_EQ(au_fetch_tok(&header, bytes, static_cast<int>(record->size())), 0);
    ASSERT_EQ(au_fetch_tok(&argument, bytes + header.len,
                           static_cast<int>(record->size() - header.len)),
              0);
    // Each record carries its own number, so a lost, doubled or reordered record shows at the
    // first place where the count is off.
    ASSERT_EQ(argument.tt.arg32.val, static_cast<uint32_t>(received));
  }
  writer.join();
  EXPECT_EQ(received, kRecords);
}

// The tokens of a record that the machine feed writes, as a reader takes them.
struct Tokens {
  uint16_t event = 0;
  uint32_t seconds = 0;
  std::vector<std::string> arguments;
  std::string path;
  control::Subject subject;
  // Tells an exit status of 0 from a record without an exit token.
  bool hasExit = false;
  uint32_t exitStatus = 0;
  std::string text;
  // Empty when the record has no return token, which a plain 0 would hide.
  std::optional<uint32_t> result;
  bool trailer = false;
};

// Walks the record by the length of each token, so kinds not listed are passed over without losing
// the place. A token that does not parse fails the test and ends the walk, and what was read so
// far is returned. Texts are copied into Tokens because the record itself goes on return.
Tokens Read(std::string record) {
  Tokens tokens;
  auto* bytes = reinterpret_cast<u_char*>(record.data());
  int at = 0;
  while (at < static_cast<int>(record.size())) {
    tokenstr_t token;
    if (au_fetch_tok(&token, bytes + at, static_cast<int>(record.size()) - at) != 0) {
      ADD_FAILURE() << "a token that does not parse at " << at;
      break;
    }
    at += static_cast<int>(token.len);
    switch (token.id) {
      case AUT_HEADER32:
        // Only the plain 32-bit header is taken; a record with another header form leaves event
        // and seconds at 0.
        tokens.event = token.tt.hdr32.e_type;
        tokens.seconds = token.tt.hdr32.s;
        break;
      case AUT_EXEC_ARGS:
        for (uint32_t i = 0; i < token.tt.execarg.count; ++i) {
          tokens.arguments.emplace_back(token.tt.execarg.text[i]);
        }
        break;
      case AUT_PATH:
        tokens.path = token.tt.path.path;
        break;
      case AUT_SUBJECT32:
        // Filled by position, so this order has to match the order in which Subject declares its
        // members.
        tokens.subject = {token.tt.subj32.auid, token.tt.subj32.euid, token.tt.subj32.egid,
                          token.tt.subj32.ruid, token.tt.subj32.rgid, token.tt.subj32.pid,
                          token.tt.subj32.sid};
        break;
      case AUT_EXIT:
        tokens.hasExit = true;
        tokens.exitStatus = static_cast<uint32_t>(token.tt.exit.status);
        break;
      case AUT_TEXT:
        tokens.text = token.tt.text.text;
        break;
      case AUT_RETURN32:
        tokens.result = token.tt.ret32.ret;
        break;
      case AUT_TRAILER:
        tokens.trailer = true;
        break;
      default:
        break;
    }
  }
  return tokens;
}

// The machine's process feed, switched on, with no FIFO at the pipe's path.
class MachineFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "the kernel's process-events connector needs root";
    }
    // Which feeds are on is asked while a queue opens, so this has to be set before OpenAuditPipe.
    setenv("TLM_MACHINE_FEEDS", "proc", 1);
    m_path = m_root.Path() + "/dev/auditpipe";
  }
  void TearDown() override {
    // Taking out the last queue also stops the machine feeds, which would otherwise run on into
    // the next test.
    control::EndQueues();
    setenv("TLM_MACHINE_FEEDS", "none", 1);
  }

  telemetry::testing::TestRoot m_root;
  std::string m_path;
};

TEST_F(MachineFeed, AProgramsExecAndExitBecomeRecordsOfEveryQueue) {
  const int fd = platform::bsm::OpenAuditPipe(m_path.c_str());
  ASSERT_GE(fd, 0) << "no FIFO is needed: " << strerror(errno);
  Reader reader(fd);
  char shell[PATH_MAX] = {};
  // The record is expected to name the resolved file, and /bin/sh is often a symbolic link.
  ASSERT_TRUE(realpath("/bin/sh", shell));
  // setpriv changes the ids and then execs the shell in the same process, so one pid yields two
  // execs. The shell's read keeps it alive until its input is closed, and the argument with spaces
  // has to arrive as one.
  const telemetry::testing::HeldProgram held = telemetry::testing::StartHeld(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/bin/sh", "-c",
       "read x; exit 7", "two"});
  ASSERT_GT(held.pid, 0);
  const pid_t pid = held.pid;
  const time_t started = time(nullptr);

  std::optional<Tokens> exec;
  std::optional<Tokens> exit;
  int execs = 0;
  while (!exit) {
    std::optional<std::string> record = reader.Next();
    ASSERT_TRUE(record) << "the program's records did not come";
    Tokens tokens = Read(*record);
    if (tokens.subject.pid != static_cast<uint32_t>(pid)) {
      continue;  // the machine's other processes
    }
    if (tokens.event == AUE_EXECVE && ++execs == 2) {  // setpriv's, then the shell's
      exec = tokens;
      close(held.input);  // the shell may end now
    } else if (tokens.event == AUE_EXIT) {
      exit = tokens;
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(exec);
  EXPECT_EQ(exec->path, shell);
  EXPECT_EQ(exec->arguments, (std::vector<std::string>{"/bin/sh", "-c", "read x; exit 7", "two"}));
  EXPECT_EQ(exec->subject.euid, 65534u);
  EXPECT_EQ(exec->subject.ruid, 65534u);
  EXPECT_EQ(exec->subject.egid, 65534u);
  // The session is inherited through fork and exec, so the program shares the test's own.
  EXPECT_EQ(exec->subject.sid, static_cast<uint32_t>(getsid(0)));
  // The clock is read after the start, so the exec may carry the second before: with started at
  // 100, a record of 99 still passes.
  EXPECT_GE(exec->seconds + 1, static_cast<uint32_t>(started));
  ASSERT_TRUE(exit->hasExit);
  // The plain exit code, not the status as waitpid packs it, which would be 7 << 8 = 1792.
  EXPECT_EQ(exit->exitStatus, 7u);
  EXPECT_EQ(exit->subject.euid, 65534u);
}

TEST_F(MachineFeed, AQueueThatIsNotReadDropsMachineRecordsBeyondItsLimitAndCountsThem) {
  setenv("TLM_MACHINE_FEEDS", "none", 1);  // only the records published here
  ASSERT_TRUE(control::MakeFeed(m_path));
  const int fd = platform::bsm::OpenAuditPipe(m_path.c_str());
  ASSERT_GE(fd, 0);
  unsigned int limit = 8;
  ASSERT_EQ(platform::bsm::AuditPipeRequest(fd, AUDITPIPE_SET_QLIMIT, &limit), 0);
  // Large records, so that the queue's socket fills and records wait.
  const uint64_t before = platform::bsm::feed::Dropped();
  // Eight waiting records of this size come to about 480 KB, well under the 4 MiB bound on waiting
  // bytes, so it is the limit of 8 that causes the drops. All 200 make about 12 MB.
  const std::string filler(60000, 'x');
  constexpr uint32_t kRecords = 200;
  for (uint32_t i = 0; i < kRecords; ++i) {
    platform::bsm::feed::Publish(RecordWriter(AUE_EXIT).WithArg32(0, i).WithText(filler).Finish());
  }
  // Dropped adds up the open queues only, so it has to be read while this queue is still open.
  const uint64_t dropped = platform::bsm::feed::Dropped() - before;
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, kRecords);
  // What was kept comes whole and in order, and the FIFO's records after it.
  ASSERT_TRUE(control::Feed(m_path, RecordWriter(AUE_FORK).Finish()));
  // Reading starts only now. The FIFO's record waits for room instead of being dropped, and so
  // lands behind the kept ones and marks their end.
  Reader reader(fd);
  uint32_t last = 0;
  uint32_t kept = 0;
  for (;;) {
    std::optional<std::string> record = reader.Next();
    ASSERT_TRUE(record);
    auto* bytes = reinterpret_cast<u_char*>(record->data());
    tokenstr_t header;
    ASSERT_EQ(au_fetch_tok(&header, bytes, static_cast<int>(record->size())), 0);
    if (header.tt.hdr32.e_type == AUE_FORK) {
      break;
    }
    tokenstr_t argument;
    ASSERT_EQ(au_fetch_tok(&argument, bytes + header.len,
                           static_cast<int>(record->size() - header.len)),
              0);
    // The first kept record may be number 0, which is not greater than the initial last, hence the
    // exception for kept == 0.
    EXPECT_TRUE(kept == 0 || argument.tt.arg32.val > last);
    last = argument.tt.arg32.val;
    ++kept;
  }
  // With one queue open, each published record was either delivered or counted as dropped, so the
  // two add up to 200.
  EXPECT_EQ(kept + dropped, kRecords);
}

platform::loginrecords::FailedLogin Login(std::optional<std::string> account, std::string line) {
  platform::loginrecords::FailedLogin login;
  login.account = std::move(account);
  login.line = std::move(line);
  login.pid = 4321;
  login.session = 77;
  login.time = {1700000123, 500000000};
  return login;
}

// As the reader of the audit trail sees it: an authentication of a program run as root that
// failed, the account named only when there is one.
TEST(FailedLogonRecord, IsAFailedAuthenticationOfRootNamingOnlyAnAccount) {
  const Tokens known = Read(platform::bsm::detail::FailedLogonRecord(Login("root", "tty2")));
  EXPECT_EQ(known.event, AUE_auth_user);
  EXPECT_EQ(known.seconds, 1700000123u);
  EXPECT_EQ(known.subject.ruid, 0u);
  EXPECT_EQ(known.subject.euid, 0u);
  EXPECT_EQ(known.subject.pid, 4321u);
  EXPECT_EQ(known.subject.sid, 77u);
  // An auid of -1 is BSM's mark for no audit identity.
  EXPECT_EQ(known.subject.auid, static_cast<uint32_t>(-1));
  ASSERT_TRUE(known.result);
  EXPECT_NE(*known.result, 0u);
  EXPECT_TRUE(known.trailer);
  // The closing quote and space pin the end of the name, so a longer name that starts with root
  // would not match.
  EXPECT_NE(known.text.find("Users 'root' "), std::string::npos) << known.text;

  const Tokens unknown =
      Read(platform::bsm::detail::FailedLogonRecord(Login(std::nullopt, "ssh:notty")));
  EXPECT_EQ(unknown.event, AUE_auth_user);
  ASSERT_TRUE(unknown.result);
  EXPECT_NE(*unknown.result, 0u);
  EXPECT_EQ(unknown.text.find("Users"), std::string::npos) << unknown.text;
}

// The feed switched on, with no FIFO at the pipe's path: each failed-login record appended after
// the queue opened is one record of the queue, in order; what typed no account's name says none.
TEST(FailedLogonFeed, EachAppendedFailedLoginIsARecordOfTheQueue) {
  telemetry::testing::TestRoot root;
  telemetry::testing::MakeFolders(root.Under("/var/log"));
  telemetry::testing::AppendFailedLogins(
      root.Path(), {{telemetry::testing::kFailedLoginRecord, "root", "tty1", 1700000000, 0, 11}});
  setenv("TLM_MACHINE_FEEDS", "btmp", 1);
  const std::string path = root.Path() + "/dev/auditpipe";
  const int fd = platform::bsm::OpenAuditPipe(path.c_str());
  ASSERT_GE(fd, 0) << strerror(errno);
  Reader reader(fd);
  const auto next = [&]() -> std::optional<Tokens> {
    std::optional<std::string> record = reader.Next();
    return record ? std::optional<Tokens>(Read(*record)) : std::nullopt;
  };

  // The record there before the queue opened is history: the watch begins as the queue opens.
  telemetry::testing::AppendFailedLogins(
      root.Path(),
      {{telemetry::testing::kFailedLoginRecord, "hunter2", "ssh:notty", 1700000100, 0, 12},
       {telemetry::testing::kFailedLoginRecord, "root", "tty3", 1700000200, 0, 13}});
  const std::optional<Tokens> first = next();
  const std::optional<Tokens> second = next();
  ASSERT_TRUE(first) << "no record came";
  ASSERT_TRUE(second);
  EXPECT_EQ(first->event, AUE_auth_user);
  // Pid 12 as the first record also shows that the one with pid 11, written before the queue
  // opened, was passed over.
  EXPECT_EQ(first->subject.pid, 12u);
  // What is typed at a name prompt can be a password, so a name that is no account must not reach
  // the text.
  EXPECT_EQ(first->text.find("hunter2"), std::string::npos) << first->text;
  EXPECT_EQ(second->subject.pid, 13u);
  EXPECT_EQ(second->seconds, 1700000200u);
  EXPECT_NE(second->text.find("Users 'root' "), std::string::npos) << second->text;
  // There is no fixture here to clean up: ending the queue stops the feed while the test root
  // still exists, and the setting below keeps later queues from starting it again.
  control::EndQueues();
  setenv("TLM_MACHINE_FEEDS", "none", 1);
}

}  // namespace
