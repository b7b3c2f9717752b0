// The process value and the process utilities, against real child processes.
#include "Common/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testSupport/testRoot.h"

extern char** environ;

namespace {

using Pelmora::Process;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::ElementsAre;

// A child that waits, started with exactly these arguments (argv[0] included).
class Child {
 public:
  // The member, not the parameter, supplies the pointers: argv borrows the buffers of m_arguments,
  // which stay in place until posix_spawn has read them.
  explicit Child(std::vector<std::string> arguments) : m_arguments(std::move(arguments)) {
    std::vector<char*> argv;
    for (std::string& argument : m_arguments) {
      argv.push_back(argument.data());
    }
    // posix_spawn is given no count; it finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // The program to run is passed apart from argv[0], so a child can call itself "name" while its
    // executable path is still PELMORA_TEST_CHILD. posix_spawn returns its error number directly,
    // 0 meaning success.
    EXPECT_EQ(posix_spawn(&m_pid, PELMORA_TEST_CHILD, nullptr, nullptr, argv.data(), environ), 0);
  }
  ~Child() { end(); }
  pid_t pid() const { return m_pid; }
  // Kills the child and then reaps it; without waitpid the dead child would stay a zombie and its
  // id would remain taken. Resetting m_pid makes the destructor's later call do nothing, so an id
  // that has since been reused is not signalled.
  void end() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
      m_pid = -1;
    }
  }

 private:
  std::vector<std::string> m_arguments;
  pid_t m_pid = -1;
};

// Builds an argument area: the count as four bytes in the machine's own byte order, then the given
// bytes unchanged. The count is free to disagree with what follows, as several cases need.
std::string Area(uint32_t count, const std::string& rest) {
  std::string area(4, '\0');
  std::memcpy(area.data(), &count, 4);
  return area + rest;
}

TEST(Process, DefaultsAreTheUnsetValues) {
  const Process process;
  EXPECT_EQ(process.pid, -1);
  EXPECT_EQ(process.ppid, -1);
  EXPECT_EQ(process.exit, 0xFFFFFFFFu);
  EXPECT_EQ(process.uid, 0xFFFFFFFFu);
  EXPECT_FALSE(process.path);
  // The unset ids hold 0xFFFFFFFF, which %d shows as -1.
  EXPECT_EQ(process.description(),
            "pid: -1 p_type: 0 uid: -1 ruid: -1 sid: -1 path: (null) exit: -1");
  EXPECT_FALSE(process.isProcessAlive());
}

TEST(Process, AChildIsDescribedFromTheKernelsFacts) {
  Child child({"name", "a", "", "b"});
  // The arguments are in place once the child has executed its program.
  std::optional<Process> process;
  // Each failed try sleeps one millisecond, so the child gets at least two seconds; after that the
  // assertions below report what is still wrong.
  for (int i = 0; i < 2000; ++i) {
    process = Process::fromPid(child.pid());
    if (process && process->path == PELMORA_TEST_CHILD && process->arguments.size() == 4) {
      break;
    }
    usleep(1000);
  }
  // Must be an ASSERT, since the lines below dereference the optional.
  ASSERT_TRUE(process);
  EXPECT_EQ(process->path, PELMORA_TEST_CHILD);
  EXPECT_THAT(process->arguments, ElementsAre("name", "a", "", "b"));
  EXPECT_EQ(process->ppid, getpid());
  EXPECT_EQ(process->uid, geteuid());
  // Guards front() and back(), which are undefined on an empty vector.
  ASSERT_FALSE(process->ancestors.empty());
  // The chain runs outward from the parent: this test process comes first, and the last entry is
  // the one whose own parent is 0.
  EXPECT_EQ(process->ancestors.front(), getpid());
  EXPECT_EQ(Process::getParentID(process->ancestors.back()), 0);
  EXPECT_TRUE(process->isProcessAlive());

  // The copy keeps the id after the child has ended and been reaped, so the three checks below ask
  // about an id that no longer names the child.
  Process gone = *process;
  child.end();
  EXPECT_FALSE(gone.isProcessAlive());
  EXPECT_FALSE(Process::fromPid(gone.pid));
  EXPECT_EQ(Process::getParentID(gone.pid), -1);
}

TEST(Process, TheArgumentAreaIsReadWithinItsBytes) {
  struct Case {
    std::string area;
    std::optional<std::string> path;
    std::vector<std::string> arguments;
  };
  // Texts with inner NUL bytes are built with an explicit length, because a plain literal would
  // end at its first NUL. In the first case the run of NULs after the path is padding to skip,
  // while the NUL straight after "-a" ends an empty third argument.
  const Case cases[] = {
      {Area(3, std::string("/bin/x\0\0\0\0x\0-a\0\0ENV=1\0", 20)), "/bin/x", {"x", "-a", ""}},
      // The count ends the arguments: the environment is never read as one.
      {Area(1, std::string("/bin/x\0x\0HOME=/\0", 16)), "/bin/x", {"x"}},
      // No terminator at the end: the text stops with the data.
      {Area(2, "/bin/truncated"), "/bin/truncated", {}},
      {Area(2, std::string("/p\0a\0b", 6)), "/p", {"a", "b"}},
      // An argument that is not UTF-8 is still one argument.
      {Area(2, std::string("/p\0\xFF\0z\0", 7)), "/p", {"\xEF\xBF\xBD", "z"}},
      {std::string("\1\0\0", 3), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Process::executableInArea(c.area), c.path);
    EXPECT_EQ(Process::argumentsInArea(c.area), c.arguments);
  }
}

TEST(ProcessUtilities, WhichTakesTheFirstExecutableAlongThePath) {
  TestRoot root;
  const std::string first = root.Path() + "/first";
  const std::string second = root.Path() + "/second";
  WriteFile(first + "/tool", "", 0644);  // not executable
  WriteFile(second + "/tool", "", 0755);
  WriteFile(second + "/other", "", 0755);
  // "other" is executable in both directories, so only the order of PATH can decide between them.
  WriteFile(first + "/other", "", 0755);
  const char* saved = std::getenv("PATH");
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  const std::string previous = saved ? saved : "";
  setenv("PATH", (first + ":" + second).c_str(), 1);
  EXPECT_EQ(Pelmora::PI_which("tool"), second + "/tool");
  EXPECT_EQ(Pelmora::PI_which("other"), first + "/other");
  EXPECT_EQ(Pelmora::PI_which("absent"), std::nullopt);
  unsetenv("PATH");
  EXPECT_EQ(Pelmora::PI_which("tool"), std::nullopt);
  // The environment belongs to the whole process, so later tests would otherwise run without a
  // PATH.
  setenv("PATH", previous.c_str(), 1);
}

TEST(ProcessUtilities, FindAppBundleWalksUpToTheBundleOfItsExecutable) {
  TestRoot root;
  const std::string bundle = root.Path() + "/Applications/Maker.app";
  WriteFile(bundle + "/Contents/Info.plist",
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
            "<string>Maker</string></dict></plist>");
  // Only Info.plist has been written, so the match rests on the path and the CFBundleExecutable
  // name, not on an executable file being there. Helper lies in the same directory but is not the
  // named executable.
  EXPECT_EQ(Pelmora::PI_findAppBundle(bundle + "/Contents/MacOS/Maker"), bundle);
  EXPECT_EQ(Pelmora::PI_findAppBundle(bundle + "/Contents/MacOS/Helper"), std::nullopt);
  EXPECT_EQ(Pelmora::PI_findAppBundle(root.Path() + "/bin/tool"), std::nullopt);
}

TEST(ProcessUtilities, OSVersionProcessesAndUsedSpace) {
  TestRoot root;
  // Has to come before the plist is written: with no version file under the test root there is no
  // version.
  EXPECT_EQ(Pelmora::PI_getOSVersion(), std::nullopt);
  WriteFile(root.Under("/System/Library/CoreServices/SystemVersion.plist"),
            "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion</key>"
            "<string>14.5</string></dict></plist>");
  // "14.5" has no third part, which counts as 0.
  EXPECT_EQ(Pelmora::PI_getOSVersion(),
            (std::map<std::string, uint32_t>{
                {"majorVersion", 14}, {"minorVersion", 5}, {"bugfixVersion", 0}}));

  const auto ids = Pelmora::PI_enumerateProcesses();
  EXPECT_THAT(ids, ::testing::Contains(static_cast<uint32_t>(getpid())));
  EXPECT_THAT(ids, ::testing::Not(::testing::Contains(0u)));

  // Without the volume attribute, the used blocks of the record count.
  EXPECT_EQ(Pelmora::getUsedSpace({4096, 1000, 250, root.Path()}), 4096u * 750u);
  // More free than total blocks: an unsigned 10 − 20 would wrap to a huge number, so the result
  // expected is 0.
  EXPECT_EQ(Pelmora::getUsedSpace({4096, 10, 20, root.Path()}), 0u);
}

}  // namespace
