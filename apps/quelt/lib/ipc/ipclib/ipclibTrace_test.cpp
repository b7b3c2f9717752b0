/*
 * Checks that tracing is one process-wide set of loggers: a sink or level set through TvIpcTrace
 * or through a library object acts on the same five areas. The tests attach a sink that records
 * lines, then make and at once drop a message with makeReceived as a source of trace lines, and
 * compare counts. Sinks and levels outlast a test, so a test that changes them puts them back
 * before it ends.
 */
#include "ipc/ipclib/ipclibTrace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "ipc/ipclib/ipclib.h"

namespace quelt::ipc {
namespace {

// Keeps each line as the logger name, a space and the text. lines() returns a copy, so a caller
// can index it without holding the mutex.
class LinesSink : public quelt::log::Sink {
 public:
  void Log(const quelt::log::Message& m) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lines.push_back(std::string(m.loggerName) + " " + std::string(m.NarrowText()));
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.size();
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines;
  }

 private:
  std::mutex m_mutex;
  std::vector<std::string> m_lines;
};

TEST(IpcTrace, NothingIsWrittenUntilASinkIsAddedAndTheLevelRaised) {
  auto sink = std::make_shared<LinesSink>();
  TvIpcTrace* trace = TvIpcTrace::get();
  // Raising the level first shows that the zero count below comes from the missing sink, not from
  // a level that holds the lines back.
  EXPECT_EQ(trace->setLevel(quelt::log::Level::Trace), TvIpcStatusCode::Success);
  (void)TvIpclibMsg::makeReceived(StreamMsg, 0, TvIpcStatusCode::Success, 1, 2, 0);
  EXPECT_EQ(sink->count(), 0u);
  EXPECT_EQ(trace->addSink(TraceMsg, sink), TvIpcStatusCode::Success);
  (void)TvIpclibMsg::makeReceived(StreamMsg, 0, TvIpcStatusCode::Success, 0x53, 0x54, 0);
  // One line when the message is made and one when it goes.
  ASSERT_EQ(sink->count(), 2u);
  EXPECT_NE(sink->lines()[0].find("ipc::msg - srcStreamId: 0x53, destStreamId: 0x54, msgId: "),
            std::string::npos)
      << sink->lines()[0];
  EXPECT_EQ(trace->removeSink(TraceMsg, sink), TvIpcStatusCode::Success);
  trace->setLevel(quelt::log::Level::Info);
}

TEST(IpcTrace, AreasAboveFourAreNotFound) {
  auto sink = std::make_shared<LinesSink>();
  TvIpcTrace* trace = TvIpcTrace::get();
  EXPECT_EQ(trace->addSink(5, sink), TvIpcStatusCode::NotFound);
  EXPECT_EQ(trace->removeSink(5, sink), TvIpcStatusCode::NotFound);
  // Ids 5 and 7 both lie past the last area, 4; 5 is the first value that must be refused.
  EXPECT_EQ(trace->setLevel(7, quelt::log::Level::Trace), TvIpcStatusCode::NotFound);
  EXPECT_EQ(trace->getLogger(5), nullptr);
  EXPECT_EQ(trace->getLogger(TraceLink)->GetName(), "ipc::link");
  auto lib = TvIpclib::makeTvIpclib();
  EXPECT_EQ(lib->addLoggerSink(5, sink), TvIpcStatusCode::NotFound);
  EXPECT_EQ(lib->setLoggerLevel(5, quelt::log::Level::Trace), TvIpcStatusCode::NotFound);
}

TEST(IpcTrace, LibraryObjectsShareTheLoggersButUninitRemovesOnlyItsOwnSinks) {
  auto mine = std::make_shared<LinesSink>();
  auto theirs = std::make_shared<LinesSink>();
  auto a = TvIpclib::makeTvIpclib(mine, quelt::log::Level::Trace);
  auto b = TvIpclib::makeTvIpclib(theirs, quelt::log::Level::Info);
  // b's level applies to a as well: one set of loggers per process.
  EXPECT_FALSE(TvIpcTrace::get()->getLib()->IsEnabled(quelt::log::Level::Trace));
  EXPECT_EQ(a->setLoggerLevel(quelt::log::Level::Trace), TvIpcStatusCode::Success);
  EXPECT_EQ(a->uninit(), TvIpcStatusCode::Success);  // never initialised: nothing to wait for
  EXPECT_EQ(a->getState(), TvIpclibState::Init);
  // Both counts are taken after a's uninit, so lines traced while it ran don't disturb the
  // comparison.
  const size_t mineBefore = mine->count();
  const size_t theirsBefore = theirs->count();
  EXPECT_GT(theirsBefore, 0u);
  (void)TvIpclibMsg::makeReceived(StreamMsg, 0, TvIpcStatusCode::Success, 1, 2, 0);
  EXPECT_EQ(mine->count(), mineBefore);
  // Two more lines, one for the message made and one for its end: a's uninit left b's sink
  // attached.
  EXPECT_EQ(theirs->count(), theirsBefore + 2);
  EXPECT_EQ(b->uninit(), TvIpcStatusCode::Success);
  const size_t theirsAfter = theirs->count();
  (void)TvIpclibMsg::makeReceived(StreamMsg, 0, TvIpcStatusCode::Success, 1, 2, 0);
  EXPECT_EQ(theirs->count(), theirsAfter);
  TvIpcTrace::get()->setLevel(quelt::log::Level::Info);
}

}  // namespace
}  // namespace quelt::ipc
