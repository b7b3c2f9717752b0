// libPelmora.so's report sources (kernel panics, application crashes and hangs) driven by a C
// host over a diagnostic-report tree in a private TLM_ROOT: the records, the seen lists, reports
// moved into Retired, a report written in two halves, hostile reports, and a restart.
#include <CoreFoundation/CoreFoundation.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"
#include "testSupport/waitFor.h"

namespace {

using telemetry::testing::ChildProcess;
using telemetry::testing::ReadFile;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

std::unique_ptr<ChildProcess> StartHost(const std::vector<std::string>& commands) {
  std::vector<std::string> arguments{PELMORA_LIBRARY};
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  return std::make_unique<ChildProcess>(PELMORA_INVENTORY_HOST, arguments,
                                        std::map<std::string, std::string>{{"TZ", "UTC0"}});
}

std::vector<std::string> Lines(ChildProcess& host, const std::string& prefix) {
  std::vector<std::string> lines;
  for (const std::string& line : host.OutputLines()) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The texts of a property-list array file; empty when it is none.
std::vector<std::string> CachedList(const std::string& path) {
  const std::string bytes = ReadFile(path);
  std::vector<std::string> texts;
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                static_cast<CFIndex>(bytes.size()));
  CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, 0, nullptr, nullptr);
  CFRelease(data);
  if (list != nullptr && CFGetTypeID(list) == CFArrayGetTypeID()) {
    for (CFIndex i = 0; i < CFArrayGetCount(static_cast<CFArrayRef>(list)); ++i) {
      auto text = static_cast<CFStringRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), i));
      char buffer[4096];
      if (CFGetTypeID(text) == CFStringGetTypeID() &&
          CFStringGetCString(text, buffer, sizeof(buffer), kCFStringEncodingUTF8)) {
        texts.emplace_back(buffer);
      }
    }
  }
  if (list != nullptr) {
    CFRelease(list);
  }
  return texts;
}

// Waits until the cache file lists `path` (a scan that saw it has ended).
bool WaitUntilListed(const std::string& cache, const std::string& path) {
  return telemetry::testing::WaitFor(
      [&] {
        const auto list = CachedList(cache);
        return std::find(list.begin(), list.end(), path) != list.end();
      },
      std::chrono::seconds(30));
}

// A report written a while ago: a scan reads it at once.
void WriteReport(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
}

void Append(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

const char* const kIntelPanic =
    "Anonymous UUID:       1234\n\nMon Jan 15 10:00:00 2024\n\n*** Panic Report ***\n"
    "panic(cpu 0 caller 0xffffff80002c5a0b): Kernel trap at 0xffffff7f8a1b2c3d, type 14\n"
    "Backtrace (CPU 0), Frame : Return Address\n"
    "0xffffff80a1b2bd50 : 0xffffff8000222fda\n"
    "0xffffff80a1b2bdd0 : 0xffffff80002c5a0b\n"
    "      Kernel Extensions in backtrace:\n\n"
    "BSD process name corresponding to current thread: kernel_task\n"
    "Mac OS version:\n19H2\n";

const char* const kArmPanic =
    "{\"bug_type\":\"210\",\"timestamp\":\"2024-01-16 11:00:00.00 +0100\","
    "\"os_version\":\"macOS 14.2 (23C64)\"}\n"
    "{\"macos_version\":\"macOS 14.2\",\"macOSPanicString\":\"not yet set\",\"panicString\":"
    "\"panic(cpu 4 caller 0xfffffe00): Kernel data abort.\\nPanicked task 0xfffffe1234: 4 "
    "threads: pid 0: kernel_task\\nPanicked thread: 0xfffffe5678, tid: 102\\n  lr: "
    "0xfffffe0012345678  fp: 0xfffffe0012345670\\n\"}";

class ReportsHost : public ::testing::Test {
 protected:
  std::string Cache(const char* file) const { return m_root.Path() + "/cache/" + file; }
  std::string Step(const std::string& name) const { return m_root.Path() + "/step-" + name; }
  void Signal(const std::string& name) { WriteFile(Step(name), ""); }
  std::string System(const std::string& name) const {
    return m_root.Under("/Library/Logs/DiagnosticReports/" + name);
  }
  std::string Alice(const std::string& name) const {
    return Home() + "/Library/Logs/DiagnosticReports/" + name;
  }
  std::string Home() const { return m_root.Path() + "/Users/alice"; }
  std::string App() const { return m_root.Path() + "/Applications/Example.app"; }
  std::string Executable() const { return App() + "/Contents/MacOS/Example"; }

  void SetUp() override {
    // alice's reports lie below her home folder.
    WriteFile(m_root.Under("/etc/passwd"), "root:x:0:0:root:/root:/bin/sh\nalice:x:1001:20:Alice:" +
                                               Home() + ":/bin/sh\n");
    WriteFile(App() + "/Contents/Info.plist",
              "<plist version=\"1.0\"><dict><key>NSHumanReadableCopyright</key>"
              "<string>(c) Example</string></dict></plist>");
    WriteFile(Executable(), "code", 0755);
  }

  std::string CrashJson(const std::string& procPath) const {
    return "{\"app_name\":\"Example\",\"app_version\":\"1.0\"}\n{\"procPath\":\"" + procPath +
           "\",\"captureTime\":\"2024-01-15 12:00:00.1234 +0200\",\"userID\":0,"
           "\"faultingThread\":0,\"threads\":[{\"frames\":[{\"imageIndex\":0},{\"imageIndex\":"
           "1}]}],\"usedImages\":[{\"name\":\"libsystem_kernel.dylib\",\"path\":\"/usr/lib/"
           "system/libsystem_kernel.dylib\"},{\"name\":\"Example\",\"path\":\"" +
           Executable() + "\",\"CFBundleShortVersionString\":\"1.0\"}]}";
  }

  TestRoot m_root;
};

TEST_F(ReportsHost, DeliversPanicsCrashesAndHangsOnceEachAndKeepsTheirSeenLists) {
  const std::string longApp = "/Applications/" + std::string(1100 - 14, 'p');
  const std::string fifo = m_root.Path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  WriteReport(System("Kernel-2024-01-15.panic"), kIntelPanic);
  WriteReport(System("Kernel-2024-01-16.ips"), kArmPanic);
  WriteReport(System("Example-2024-01-15.ips"), CrashJson(Executable()));
  WriteReport(System("Fifo-2024-01-15.ips"), CrashJson(fifo));
  WriteReport(System("Retired/Old-2024-01-10.crash"),
              "Path: /Applications/Old.app/Contents/MacOS/Old\nIdentifier: com.example.Old\n"
              "Version: 2.0\nUser ID: 0\nDate/Time: 2024-01-10 10:00:00.000 +0000\n");
  WriteReport(System("Long-2024-01-15.crash"),
              "Path: /opt/long\nIdentifier: long\nComment: " + std::string(1 << 20, 'x') + "\n");
  WriteReport(Alice("Mine-2024-01-15.crash"), "Path: " + longApp + "\nIdentifier: mine\n");
  WriteReport(System("Example_2024-01-15.hang"),
              "Path: " + Executable() + "\nVersion: 1.0 (1)\nDuration: 2.34s\n--------\n"
              "Path: /usr/libexec/other\n");
  WriteReport(Alice("Mine_2024-01-15.hang"), "Path: /Users/alice/Mine\nDuration: 2s\n");

  const std::string cacheFolder = m_root.Path() + "/cache";
  auto host = StartHost({"collect", "syscrash", cacheFolder, "1", "appcrash", cacheFolder, "1",
                         "apphang", cacheFolder, "1", "await", Step("moved"), "await",
                         Step("done"), "syscrash-stop", "appcrash-stop", "apphang-stop"});
  const std::string intel =
      "syscrash path=" + System("Kernel-2024-01-15.panic") +
      " version=19H2 process=kernel_task timestamp=1705312800000 trace=Kernel trap at "
      "0xffffff7f8a1b2c3d, type 14\\nBacktrace (CPU 0), Frame : Return Address\\n"
      "0xffffff80a1b2bd50 : 0xffffff8000222fda\\n0xffffff80a1b2bdd0 : 0xffffff80002c5a0b";
  const std::string arm =
      "syscrash path=" + System("Kernel-2024-01-16.ips") +
      " version=macOS 14.2 process=kernel_task timestamp=1705399200000 trace=Kernel data "
      "abort.\\nPanicked thread: 0xfffffe5678, tid: 102\\n"
      "lr: 0xfffffe0012345678  fp: 0xfffffe0012345670";
  const std::string example =
      "appcrash application=Example appPath=" + Executable() +
      " crashTime=1705312800123 version=1.0 publisher=(c) Example user=root module=Example "
      "modulePath=" + Executable() + " moduleVersion=1.0 moduleTimeStamp=0 appTimeStamp=0";
  const std::string throughFifo =
      "appcrash application=Example appPath=" + fifo +
      " crashTime=1705312800123 version=1.0 publisher= user=root module=Example modulePath=" +
      Executable() + " moduleVersion=1.0 moduleTimeStamp=0 appTimeStamp=0";
  const std::string old =
      "appcrash application=com.example.Old appPath=/Applications/Old.app/Contents/MacOS/Old "
      "crashTime=1704880800000 version=2.0 publisher= user=root module= modulePath= "
      "moduleVersion= moduleTimeStamp=0 appTimeStamp=0";
  const std::string longLine =
      "appcrash application=long appPath=/opt/long crashTime=0 version= publisher= user= "
      "module= modulePath= moduleVersion= moduleTimeStamp=0 appTimeStamp=0";
  const std::string mine =
      "appcrash application=mine appPath=" + longApp.substr(0, 1023) +
      " crashTime=0 version= publisher= user= module= modulePath= moduleVersion= "
      "moduleTimeStamp=0 appTimeStamp=0";
  const std::string hang = "apphang application=Example version=1.0 (1) appPath=" +
                           Executable() + " publisher=(c) Example duration=2340";
  const std::string mineHang =
      "apphang application=Mine version= appPath=/Users/alice/Mine publisher= duration=2000";
  for (const std::string* line : {&intel, &arm, &example, &throughFifo, &old, &longLine, &mine,
                                  &hang, &mineHang}) {
    ASSERT_TRUE(host->WaitForOutput(*line)) << *line << "\n" << host->Output();
  }
  ASSERT_TRUE(WaitUntilListed(Cache("panic.plist"), System("Kernel-2024-01-16.ips")));
  ASSERT_TRUE(WaitUntilListed(Cache("crash.plist"), Alice("Mine-2024-01-15.crash")));
  ASSERT_TRUE(WaitUntilListed(Cache("hang.plist"), Alice("Mine_2024-01-15.hang")));
  // Each list holds what its source found and handled, the crash reports among the panic
  // source's .ips files and the panic report among the crash source's.
  EXPECT_THAT(CachedList(Cache("panic.plist")),
              UnorderedElementsAre(System("Kernel-2024-01-15.panic"),
                                   System("Kernel-2024-01-16.ips"),
                                   System("Example-2024-01-15.ips"),
                                   System("Fifo-2024-01-15.ips")));
  EXPECT_THAT(CachedList(Cache("crash.plist")),
              UnorderedElementsAre(System("Kernel-2024-01-16.ips"),
                                   System("Example-2024-01-15.ips"),
                                   System("Fifo-2024-01-15.ips"),
                                   System("Long-2024-01-15.crash"),
                                   System("Retired/Old-2024-01-10.crash"),
                                   Alice("Mine-2024-01-15.crash")));
  EXPECT_THAT(CachedList(Cache("hang.plist")),
              UnorderedElementsAre(System("Example_2024-01-15.hang"),
                                   Alice("Mine_2024-01-15.hang")));
  // The hostile ones said why, and nothing hung: the hang source went on to the next scans.
  EXPECT_TRUE(host->WaitForOutput("log 1 Report " + System("Long-2024-01-15.crash") +
                                  " has 1 lines longer than 4096 bytes"));
  EXPECT_TRUE(
      host->WaitForOutput("log 1 The code at " + fifo +
                          " is not a regular file; its signature is not read."));

  // The system retires two reports; a panic written in two halves, across two scans.
  std::filesystem::rename(System("Kernel-2024-01-15.panic"),
                          System("Retired/Kernel-2024-01-15.panic"));
  std::filesystem::rename(System("Example-2024-01-15.ips"),
                          System("Retired/Example-2024-01-15.ips"));
  const std::string half = System("Half-2024-01-17.panic");
  WriteFile(half, "Wed Jan 17 10:00:00 2024\npanic(cpu 1): written in two halves\n");
  Signal("moved");
  ASSERT_TRUE(host->WaitForOutput("log 1 Report " + half +
                                  " changed just now; it is read at a later scan."))
      << host->Output();
  Append(half, "Backtrace (CPU 1), Frame : Return Address\n0xab : 0xcd\n");
  const std::string halves = "syscrash path=" + half +
                             " version= process= timestamp=1705485600000 trace=written in two "
                             "halves\\nBacktrace (CPU 1), Frame : Return Address\\n0xab : 0xcd";
  ASSERT_TRUE(host->WaitForOutput(halves)) << host->Output();
  // Seen once its scan has ended (a host that ends before gets it again at its next run).
  ASSERT_TRUE(WaitUntilListed(Cache("panic.plist"), half));
  ASSERT_TRUE(WaitUntilListed(Cache("panic.plist"), System("Retired/Kernel-2024-01-15.panic")));
  ASSERT_TRUE(WaitUntilListed(Cache("crash.plist"), System("Retired/Example-2024-01-15.ips")));
  Signal("done");
  ASSERT_EQ(host->Wait(), 0) << host->Output();

  EXPECT_THAT(Lines(*host, "syscrash "), UnorderedElementsAre(intel, arm, halves));
  EXPECT_THAT(Lines(*host, "appcrash "),
              UnorderedElementsAre(example, throughFifo, old, longLine, mine));
  EXPECT_THAT(Lines(*host, "apphang "), UnorderedElementsAre(hang, mineHang));

  // A restart over the same seen lists delivers only what is new.
  WriteReport(System("After.panic"), "panic(cpu 0): after the restart\n");
  WriteReport(Alice("After.crash"), "Path: /opt/after\n");
  WriteReport(Alice("After.hang"), "Path: /opt/after\n");
  std::filesystem::remove(Step("done"));
  auto again = StartHost({"syscrash", cacheFolder, "1", "appcrash", cacheFolder, "1", "apphang",
                          cacheFolder, "1", "await", Step("done")});
  ASSERT_TRUE(WaitUntilListed(Cache("panic.plist"), System("After.panic"))) << again->Output();
  ASSERT_TRUE(WaitUntilListed(Cache("crash.plist"), Alice("After.crash"))) << again->Output();
  ASSERT_TRUE(WaitUntilListed(Cache("hang.plist"), Alice("After.hang"))) << again->Output();
  Signal("done");
  ASSERT_EQ(again->Wait(), 0) << again->Output();
  EXPECT_THAT(Lines(*again, "syscrash "),
              ElementsAre("syscrash path=" + System("After.panic") +
                          " version= process= timestamp=0 trace=after the restart\\n"));
  EXPECT_THAT(Lines(*again, "appcrash "),
              ElementsAre("appcrash application= appPath=/opt/after crashTime=0 version= "
                          "publisher= user= module= modulePath= moduleVersion= "
                          "moduleTimeStamp=0 appTimeStamp=0"));
  EXPECT_THAT(Lines(*again, "apphang "),
              ElementsAre("apphang application=after version= appPath=/opt/after publisher= "
                          "duration=0"));
}

}  // namespace
