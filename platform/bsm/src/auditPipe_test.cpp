#include "bsm/auditPipe.h"

#include <bsm/libbsm.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <security/audit/audit_ioctl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "bsm/Control.h"
#include "testSupport/testRoot.h"

namespace {

namespace control = platform::bsm::control;
using control::RecordWriter;

constexpr int kWaitMs = 10000;

// One queue, read record by record with a bounded wait.
class Reader {
 public:
  explicit Reader(int fd) : m_fd(fd), m_stream(fdopen(fd, "r")) {
    setvbuf(m_stream, nullptr, _IONBF, 0);  // poll must see what is not read yet
  }
  ~Reader() { fclose(m_stream); }

  int Fd() const { return m_fd; }
  // The next record; nothing at the end of the stream or after the wait.
  std::optional<std::string> Next(int waitMs = kWaitMs) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1) {
      return std::nullopt;
    }
    u_char* bytes = nullptr;
    const int n = au_read_rec(m_stream, &bytes);
    if (n <= 0) {
      return std::nullopt;
    }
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
    control::Reset();
    m_path = m_root.Path() + "/dev/auditpipe";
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
  au_mask_t mask{0x40000080, 0x80};
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_SET_PRESELECT_MODE, &mode), 0);
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_GET_QLIMIT_MAX, &limit), 0);
  EXPECT_EQ(limit, 1024u);
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_SET_QLIMIT, &limit), 0);
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_SET_PRESELECT_FLAGS, &mask), 0);
  EXPECT_EQ(platform::bsm::AuditPipeRequest(a, AUDITPIPE_SET_PRESELECT_NAFLAGS, &mask), 0);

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
  ASSERT_EQ(::chmod(shared.c_str(), 0620), 0);
  const std::string link = m_root.Path() + "/link";
  ASSERT_EQ(::symlink(m_path.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    int error;
  };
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
  EXPECT_EQ(control::OpenQueues().size(), 1u);
  // Records still reach the queue that is left.
  const std::string record = RecordWriter(AUE_FORK).Finish();
  ASSERT_TRUE(control::Feed(m_path, record));
  Reader reader(b);
  EXPECT_EQ(reader.Next(), record);

  control::EndQueues();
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
    ASSERT_EQ(argument.tt.arg32.val, static_cast<uint32_t>(received));
  }
  writer.join();
  EXPECT_EQ(received, kRecords);
}

}  // namespace
