/*
 * Checks how a panic ends the process and what it leaves in the log. The fixture's tests panic in
 * a forked child through EXPECT_EXIT, which checks the exit status or signal; the parent then
 * reads the log file the child left in the shared temporary folder. The last test stays in the
 * parent process and checks Init through a capturing sink, with no panic at all.
 */
#include "tlmCoreDump/tlmCoreDump.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "config/memoryStorage.h"
#include "log/defaultFormatter.h"
#include "testSupport/captureSink.h"
#include "tlmLogger/fileLib/testSupport.h"
#include "tlmLogger/tlmFileSink.h"
#include "tlmLogger/tlmLogMgr.h"

namespace telemetry {
namespace {

using quelt::log::Level;

constexpr const char* kReason = "disk {0} vanished: {}";  // braces are text, not a format

class CoreDumpTest : public ::testing::Test {
 protected:
  // The child is forked at each EXPECT_EXIT (the "fast" style): it shares the parent's folder,
  // and no thread of the parent exists yet then.
  void SetUp() override {
    ::setenv("TLM_ROOT", m_root.Path().c_str(), 1);
    m_folder = m_root / "logs";
  }

  std::shared_ptr<TlmFileSink<char>> StartSink() {
    auto sink = std::make_shared<TlmFileSink<char>>(
        m_folder, "kv7orsk", 10, 1048576, 1048576, 0, Level::Info, false,
        std::make_unique<quelt::log::DefaultFormatter<char>>(), "## open\n", "## Closing log.\n",
        false);
    EXPECT_TRUE(sink->Start());
    return sink;
  }

  // In the child: logging as the daemon sets it up, then a panic.
  [[noreturn]] void InitAndPanic(quelt::config::ValueMap settings, bool withPanicLogger) {
    // Panic does not return, so neither this sink nor the group is destroyed on the way out. Lines
    // the parent finds in the file were therefore written before the process ended, not by a
    // destructor.
    auto sink = StartSink();
    auto group = quelt::log::CreateLoggerGroup(Level::Info, {}, {}, {}, {sink});
    std::shared_ptr<quelt::log::Logger> panicLogger;
    if (withPanicLogger) {
      panicLogger = quelt::log::CreateLogger("telemetry::TlmApp");
      group->AddLogger(panicLogger);
    }
    auto coreDump = TlmCoreDump::GetInstance();
    if (coreDump->Init(quelt::config::CreateMemoryStorage(std::move(settings)), group,
                       panicLogger) != TlmStatus::Success) {
      // Status 3 matches neither SIGABRT nor 255, so a failed Init can not pass for the expected
      // panic.
      _exit(3);
    }
    coreDump->Panic(kReason);
  }

  // The daemon's info log file after the child has gone.
  std::string LogFile() {
    // Takes the first name that contains "-info-". With no such file the result is an empty
    // string, in which HasLine finds nothing.
    for (const auto& name : testing::ListNames(m_folder)) {
      if (name.find("-info-") != std::string::npos) {
        return testing::ReadFile(m_folder + "/" + name);
      }
    }
    return {};
  }

  testing::TempFolder m_root;
  std::string m_folder;
};

// Whether the log holds a line of `level` from `logger` whose text is `text`.
bool HasLine(const std::string& log, std::string_view level, std::string_view logger,
             std::string_view text) {
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    // A last line without a line feed is still checked.
    if (end == std::string::npos) {
      end = log.size();
    }
    const std::string_view line(log.data() + start, end - start);
    // The text must follow "] " directly and reach the end of the line. A line ending in "] Panic:
    // disk {0} vanished: {}" therefore does not match the text "disk {0} vanished: {}", which
    // keeps the lines of the two loggers apart.
    const std::string tail = "] " + std::string(text);
    // The level is searched with a space on both sides, and callers pass it padded to five
    // characters, as in "info ".
    if (line.find(" " + std::string(level) + " ") != std::string_view::npos &&
        line.find("[" + std::string(logger) + "]") != std::string_view::npos &&
        line.size() >= tail.size() && line.substr(line.size() - tail.size()) == tail) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

TEST_F(CoreDumpTest, DefaultPanicAbortsWithTheReasonInTheLogFile) {
  // The braces in the expected texts show that the message was written as it stands and not
  // formatted a second time.
  EXPECT_EXIT(InitAndPanic({}, true), ::testing::KilledBySignal(SIGABRT), "");
  const std::string log = LogFile();
  EXPECT_TRUE(HasLine(log, "info ", "telemetry::TlmCoreDump", "Initialized")) << log;
  EXPECT_TRUE(HasLine(log, "error", "telemetry::TlmApp", "Panic: disk {0} vanished: {}")) << log;
  EXPECT_TRUE(HasLine(log, "panic", "telemetry::TlmCoreDump", "disk {0} vanished: {}")) << log;
}

TEST_F(CoreDumpTest, ThroughTheLogManagerThePanicReasonReachesTheDaemonsLogFile) {
  auto startAndPanic = [this] {
    // The same memory storage feeds both the log manager and the crash-dump component, so the log
    // folder and the panic switch come from one set of settings.
    auto settings = quelt::config::CreateMemoryStorage(
        {{"Log/FolderName", quelt::PlatformString(m_folder)}, {"coredump/panicWithCoreDump", 0}});
    auto logMgr = TlmLogMgr::GetInstance();
    if (logMgr->Start(settings, quelt::config::CreateMemoryStorage(), nullptr, "## open\n",
                      "## Closing log.\n", false) != TlmStatus::Success) {
      _exit(3);
    }
    auto coreDump = TlmCoreDump::GetInstance();
    coreDump->Init(settings, logMgr->GetLoggerGroup(), logMgr->CreateLogger("telemetry::TlmApp"));
    coreDump->Panic(kReason);
  };
  EXPECT_EXIT(startAndPanic(), ::testing::ExitedWithCode(255), "");
  const std::string log = LogFile();
  EXPECT_TRUE(HasLine(log, "error", "telemetry::TlmApp", "Panic: disk {0} vanished: {}")) << log;
  EXPECT_TRUE(HasLine(log, "panic", "telemetry::TlmCoreDump", "disk {0} vanished: {}")) << log;
}

TEST_F(CoreDumpTest, PanicWithoutCoreDumpExitsWithStatus255) {
  EXPECT_EXIT(InitAndPanic({{"coredump/panicWithCoreDump", 0}}, true),
              ::testing::ExitedWithCode(255), "");
  const std::string log = LogFile();
  EXPECT_TRUE(HasLine(log, "error", "telemetry::TlmApp", "Panic: disk {0} vanished: {}")) << log;
}

// The component logger writes the message without the "Panic: " prefix, so the missing prefix
// shows that the panic logger's branch was skipped.
TEST_F(CoreDumpTest, WithoutAPanicLoggerOnlyTheComponentLineIsWritten) {
  EXPECT_EXIT(InitAndPanic({{"coredump/panicWithCoreDump", 0}}, false),
              ::testing::ExitedWithCode(255), "");
  const std::string log = LogFile();
  EXPECT_EQ(log.find("Panic: "), std::string::npos) << log;
  EXPECT_TRUE(HasLine(log, "panic", "telemetry::TlmCoreDump", "disk {0} vanished: {}")) << log;
}

TEST_F(CoreDumpTest, AbortCannotBeCaughtOrBlockedByTheProgram) {
  auto blockAndCatch = [this] {
    struct sigaction ignore {};
    // A handler that simply returns, together with the blocked signal below, would let the process
    // outlive a plain SIGABRT. The panic has to undo both.
    ignore.sa_handler = [](int) {};
    sigaction(SIGABRT, &ignore, nullptr);
    sigset_t abortOnly;
    sigemptyset(&abortOnly);
    sigaddset(&abortOnly, SIGABRT);
    pthread_sigmask(SIG_BLOCK, &abortOnly, nullptr);
    InitAndPanic({{"coredump/panicWithCoreDump", 7}}, true);  // any non-zero value aborts
  };
  EXPECT_EXIT(blockAndCatch(), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_NE(LogFile().find("Panic: disk"), std::string::npos);
}

TEST_F(CoreDumpTest, PanicBeforeInitExitsAndOnlyTheComponentLoggerRecordsIt) {
  auto panicEarly = [this] {
    auto sink = StartSink();
    // Without Init the component logger belongs to no group, so the sink is attached to it
    // directly.
    CoreDumpDiag::s_logger->AddSink(sink);
    TlmCoreDump::GetInstance()->Panic("too early");
  };
  EXPECT_EXIT(panicEarly(), ::testing::ExitedWithCode(255), "");
  EXPECT_TRUE(HasLine(LogFile(), "panic", "telemetry::TlmCoreDump", "too early"));
}

TEST(CoreDumpInitTest, KeepsThePanicSwitchAndLogsInitialized) {
  auto sink = std::make_shared<testing::CaptureSink>();
  auto group = quelt::log::CreateLoggerGroup(Level::Info, {}, {}, {}, {sink});
  auto coreDump = TlmCoreDump::GetInstance();
  EXPECT_EQ(coreDump, TlmCoreDump::GetInstance());
  // Still 0 because the other tests call Init in forked children, whose memory is not the
  // parent's. An Init added to the parent process ahead of this test would break the check.
  EXPECT_EQ(TlmCoreDumpImplPosix::s_panicWithCore.load(), 0);

  // Without settings the declared defaults apply, which gives a panic switch of 1.
  EXPECT_EQ(coreDump->Init(nullptr, group, nullptr), TlmStatus::Success);
  EXPECT_EQ(TlmCoreDumpImplPosix::s_panicWithCore.load(), 1);  // the default aborts
  EXPECT_EQ(sink->Texts(), std::vector<std::string>{"Initialized"});
  EXPECT_EQ(CoreDumpDiag::s_logger->GetFlushLevel(), Level::Trace);

  // Out-of-range and unused options change nothing; a second Init replaces the first.
  auto settings = quelt::config::CreateMemoryStorage(
      {{"coredump/maxFileCount", 25}, {"coredump/panicWithCoreDump", 0}});
  EXPECT_EQ(coreDump->Init(settings, group, nullptr), TlmStatus::Success);
  EXPECT_EQ(TlmCoreDumpImplPosix::s_panicWithCore.load(), 0);
  // The logger is already in the group at the second Init and is not added again, so each Init
  // adds exactly one line.
  EXPECT_EQ(sink->Count("Initialized"), 2u);
}

}  // namespace
}  // namespace telemetry
