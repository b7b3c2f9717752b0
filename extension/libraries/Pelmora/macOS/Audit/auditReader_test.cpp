// The audit pipe reader over the BSM stand-in's queues.
#include "Audit/auditReader.h"

#include <bsm/Control.h>
#include <gtest/gtest.h>
#include <oslog/Control.h>
#include <security/audit/audit_ioctl.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

namespace bsm = platform::bsm::control;
namespace oslog = platform::oslog::control;
using bsm::RecordWriter;

constexpr auto kWait = std::chrono::seconds(10);

// The records a handler got, as bytes.
struct Records {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> got;

  Pelmora::AuditReader::Handler Handler() {
    return [this](u_char* record, int length) {
      std::lock_guard lock(mutex);
      got.emplace_back(reinterpret_cast<char*>(record), static_cast<size_t>(length));
      changed.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, kWait, [&] { return got.size() >= count; });
  }
};

class AuditReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bsm::Reset();
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    oslog::StartCapture();
    m_pipe = m_root.Under("/dev/auditpipe");
    ASSERT_TRUE(bsm::MakeFeed(m_pipe));
  }
  void TearDown() override {
    bsm::Reset();
    oslog::Reset();
  }
  static std::vector<std::string> Errors() {
    std::vector<std::string> lines;
    for (const auto& entry : oslog::Captured()) {
      if (entry.type == OS_LOG_TYPE_ERROR) {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }

  telemetry::testing::TestRoot m_root;
  std::string m_pipe;
};

TEST_F(AuditReaderTest, OpensItsOwnTunedQueueAndReadsEveryRecord) {
  auto reader = Pelmora::AuditReader::open({0x40000080, 0});
  ASSERT_NE(reader, nullptr);
  const auto queues = bsm::OpenQueues();
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0].mode, AUDITPIPE_PRESELECT_MODE_LOCAL);
  EXPECT_EQ(queues[0].qlimit, 1024u);
  EXPECT_EQ(queues[0].flags.am_success, 0x40000080u);
  EXPECT_EQ(queues[0].naflags.am_success, 0x40000080u);

  Records records;
  reader->start(records.Handler());
  const std::string first = RecordWriter(AUE_EXEC).WithPath("/bin/ls").Finish();
  const std::string second = RecordWriter(AUE_EXIT).WithExit(0, 0).Finish();
  ASSERT_TRUE(bsm::Feed(m_pipe, first + second));
  ASSERT_TRUE(records.WaitFor(2));
  EXPECT_EQ(records.got, (std::vector<std::string>{first, second}));

  // Stopping wakes the reader that waits for the next record, and closes its queue.
  reader->stop();
  EXPECT_TRUE(bsm::OpenQueues().empty());
  EXPECT_TRUE(Errors().empty());
}

TEST_F(AuditReaderTest, TheEndOfTheStreamEndsTheReaderWithOneLine) {
  auto reader = Pelmora::AuditReader::open({0x3000, 0x3000});
  ASSERT_NE(reader, nullptr);
  Records records;
  reader->start(records.Handler());
  bsm::EndQueues();
  // The reader ends on its own; a stop now would only make it end sooner.
  telemetry::testing::WaitFor([] { return !Errors().empty(); }, kWait);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"Audit pipe: the stream ended; reading stops."}));
  reader->stop();
}

TEST_F(AuditReaderTest, AHandlerMayStopItsOwnReader) {
  auto reader = Pelmora::AuditReader::open({0x80, 0});
  ASSERT_NE(reader, nullptr);
  Records records;
  Pelmora::AuditReader* self = reader.get();
  auto inner = records.Handler();
  reader->start([&](u_char* record, int length) {
    inner(record, length);
    self->stop();
  });
  const std::string record = RecordWriter(AUE_FORK).Finish();
  ASSERT_TRUE(bsm::Feed(m_pipe, record + record));
  ASSERT_TRUE(records.WaitFor(1));
  reader->stop();
  EXPECT_EQ(records.got.size(), 1u);
}

TEST_F(AuditReaderTest, AQueueThatCannotBeOpenedOrTunedIsNone) {
  bsm::SetFailingRequest(AUDITPIPE_SET_QLIMIT);
  EXPECT_EQ(Pelmora::AuditReader::open({0x80, 0}), nullptr);
  EXPECT_TRUE(bsm::OpenQueues().empty());
  EXPECT_TRUE(Errors().empty());  // a failed request is not logged

  bsm::Reset();
  ::unlink(m_pipe.c_str());
  EXPECT_EQ(Pelmora::AuditReader::open({0x80, 0}), nullptr);
  EXPECT_EQ(Errors(), (std::vector<std::string>{"failed to open audit pipe /dev/auditpipe"}));
}

}  // namespace
