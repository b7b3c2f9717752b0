#include "testSupport/netNamespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "testSupport/childProcess.h"

namespace telemetry::testing {

namespace {

std::string Failure(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

size_t ThreadCount() {
  size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(tasks);
  }
  return count;
}

bool WriteText(const char* path, const char* text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool written =
      ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
  ::close(fd);
  return written;
}

const char* IpTool() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) {
      return path;
    }
  }
  return nullptr;
}

std::optional<std::string> MakeNamespace() {
  if (::geteuid() != 0) {
    return std::string("the test does not run as root");
  }
  if (IpTool() == nullptr) {
    return std::string("the ip tool is not installed");
  }
  if (ThreadCount() != 1) {
    return std::string("threads were started before the namespace was entered");
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return Failure("unshare");
  }
  // A /sys of this namespace, seen by this process only.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Failure("making the mounts private");
  }
  if (::mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    return Failure("mounting /sys");
  }
  WriteText("/proc/sys/net/ipv6/conf/all/accept_dad", "0");
  WriteText("/proc/sys/net/ipv6/conf/default/accept_dad", "0");
  std::string output;
  if (!NetNamespace::Ip({"link", "set", "lo", "up"}, &output)) {
    return "ip link set lo up: " + output;
  }
  return std::nullopt;
}

}  // namespace

const std::optional<std::string>& NetNamespace::Enter() {
  static const std::optional<std::string> result = MakeNamespace();
  return result;
}

bool NetNamespace::Ip(const std::vector<std::string>& arguments, std::string* output) {
  const char* tool = IpTool();
  if (tool == nullptr) {
    if (output != nullptr) {
      *output = "the ip tool is not installed";
    }
    return false;
  }
  ChildProcess ip(tool, arguments);
  const std::optional<int> status = ip.Wait(std::chrono::seconds(10));
  if (output != nullptr) {
    *output = ip.Output();
  }
  return status == 0;
}

}  // namespace telemetry::testing
