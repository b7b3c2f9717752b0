// The kernel panic source: its records, its folders and seen list, its first scan and its stop.
#include "DeviceEvents/systemCrashEvents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Common/commonUtils.h"
#include "Common/reportTestSupport.h"
#include "Common/testLog.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

using Pelmora::PanicInfo;
using Pelmora::SystemCrashEvents;
using Pelmora::testing::WriteReport;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::steady_clock;

// Owns copies of the texts, because scan frees the event's own texts as soon as the callback
// returns.
struct Record {
  std::string crashPath, version, process, stackTrace;
  uint64_t timestamp;
  bool operator==(const Record&) const = default;
};

using Records = Pelmora::testing::Records<Record>;

// A plain function, since the C callback has no context argument; it can therefore reach only the
// static Records store.
void Collect(system_crash_event_t* event) {
  Records::add(
      {event->crashPath, event->version, event->process, event->stackTrace, event->timestamp});
}

// Calls fill directly, without a source or a queue, so each case shows only how a PanicInfo maps
// to the record.
TEST(SystemCrashEventsRecord, TheVersionFallsBackAndTheTraceFollowsTheReason) {
  struct Case {
    const char* what;
    PanicInfo panic;
    Record expected;
  };
  PanicInfo full;
  full.crashPath = "/r/a.ips";
  full.version = "macOS 14.2";
  full.macosVersion = "23C64";
  full.process = "kernel_task";
  full.panicReason = "reason";
  full.stackTrace = "Backtrace:\n0x1 : 0x2";
  full.timestamp = 42;
  // Without the JSON version the expected version becomes "23C64", and without a backtrace the
  // trace is the reason and its line feed, "reason\n".
  PanicInfo textOnly = full;
  textOnly.version.clear();
  textOnly.stackTrace.clear();
  const Case cases[] = {
      {"the JSON version and a backtrace", full,
       {"/r/a.ips", "macOS 14.2", "kernel_task", "reason\nBacktrace:\n0x1 : 0x2", 42}},
      {"the panic text's version, no backtrace", textOnly,
       {"/r/a.ips", "23C64", "kernel_task", "reason\n", 42}},
      {"nothing at all: empty texts, never NULL", PanicInfo{}, {"", "", "", "\n", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    system_crash_event_t record;
    SystemCrashEvents::fill(c.panic, &record);
    // The texts are copied before they are freed, so the comparison below never reads released
    // memory.
    const Record got{record.crashPath, record.version, record.process, record.stackTrace,
                     record.timestamp};
    std::free(record.crashPath);
    std::free(record.version);
    std::free(record.process);
    std::free(record.stackTrace);
    EXPECT_EQ(got, c.expected);
  }
}

// Gives each test its own root directory, under which the system's report folders are created, and
// its own log capture. The cache folder lies under the same root, so no seen list carries over
// from one test to another.
class SystemCrashEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records is static and outlives each test, so leftovers would satisfy waitFor too early.
    Records::clear();
    ::setenv("TZ", "UTC0", 1);
  }
  std::shared_ptr<SystemCrashEvents> Make(double interval) {
    return std::make_shared<SystemCrashEvents>(Cache(), Pelmora::PanicReportParser(), interval);
  }
  std::string Cache() const { return m_root.Path() + "/cache"; }
  // Maps a name to its place in the redirected report folder; the deliveries are expected to carry
  // this same path.
  std::string Reports(const std::string& name) const {
    return m_root.Under("/Library/Logs/DiagnosticReports/" + name);
  }

  TestRoot m_root;
  Pelmora::testing::UnifiedLogCapture m_log;
};

// Runs through one source's life: the first scan, a report moved by the system, a new report, then
// a stop. The steps build on each other, as the seen list from the first part decides what the
// later scans deliver.
TEST_F(SystemCrashEventsTest, DeliversEachPanicOfTheThreeFoldersOnceStartingOneIntervalIn) {
  WriteReport(Reports("Kernel-2024-01-15.panic"), "panic(cpu 0): first\n");
  WriteReport(Reports("Retired/Kernel-2024-01-14.panic"), "panic(cpu 0): retired\n");
  WriteReport(Reports("ProxiedDevice-Bridge/Bridge.ips"),
              "{\"os_version\":\"Bridge 8.2\"}\n{\"panicString\":\"panic(cpu 1): bridge\"}");
  // It has a matching ending but no panicString, so it yields no record and still counts as
  // handled.
  WriteReport(Reports("App-2024-01-15.ips"), "{\"app_name\":\"App\"}\n{\"procPath\":\"/A\"}");
  // This report and the next must be ignored: one lies in a folder that is not listed, the other
  // ends with "txt".
  WriteReport(Reports("Other/Kernel.panic"), "panic(cpu 0): in a subfolder\n");
  WriteReport(Reports("Kernel.panic.txt"), "panic(cpu 0): another ending\n");

  auto source = Make(0.3);
  const auto started = Clock::now();
  source->startListening(Collect);
  ASSERT_TRUE(Records::waitFor(3));
  // Allows 10 ms less than the 0.3 s interval, so that timer rounding does not fail the test.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(290));
  EXPECT_THAT(
      Records::all(),
      UnorderedElementsAre(
          Record{Reports("Kernel-2024-01-15.panic"), "", "", "first\n", 0},
          Record{Reports("Retired/Kernel-2024-01-14.panic"), "", "", "retired\n", 0},
          Record{Reports("ProxiedDevice-Bridge/Bridge.ips"), "Bridge 8.2", "", "bridge\n", 0}));
  // The application's report is listed as seen with the three, written once the scan is done.
  std::optional<std::vector<std::string>> cached;
  // Records arrive during the scan and the list is written after it, so three records do not yet
  // mean the file is there.
  ASSERT_TRUE(telemetry::testing::WaitFor([&] {
    cached = Pelmora::CommonUtils::loadCachedStringArray(Cache() + "/panic.plist");
    return cached && cached->size() >= 4;
  }));
  // Four entries are the three panics and the application's report; the two ignored files would
  // make it six.
  EXPECT_EQ(cached->size(), 4u);
  EXPECT_NE(std::find(cached->begin(), cached->end(), Reports("App-2024-01-15.ips")),
            cached->end());

  // Moved into Retired by the system: not again. A new one: delivered.
  std::filesystem::rename(Reports("Kernel-2024-01-15.panic"),
                          Reports("Retired/Kernel-2024-01-15.panic"));
  WriteReport(Reports("Kernel-2024-01-16.panic"), "panic(cpu 2): new\n");
  ASSERT_TRUE(Records::waitFor(4));
  EXPECT_EQ(Records::all().back(), (Record{Reports("Kernel-2024-01-16.panic"), "", "", "new\n", 0}));

  source->stopListening();
  WriteReport(Reports("Kernel-2024-01-17.panic"), "panic(cpu 3): after the stop\n");
  // Three intervals of 0.3 s, enough for a scan that was wrongly left running to deliver the new
  // report. The count of 4 also shows that the moved report was not delivered again.
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(Records::all().size(), 4u);
}

// A report is waiting, yet the only log line expected is the refusal.
TEST_F(SystemCrashEventsTest, AZeroIntervalStartsNothing) {
  WriteReport(Reports("Kernel.panic"), "panic(cpu 0): x\n");
  auto source = Make(0);
  source->startListening(Collect);
  EXPECT_THAT(m_log.lines(),
              ElementsAre("error: SystemCrashEvents: the interval 0 is not a positive number of "
                          "seconds; no scans are started."));
}

}  // namespace
