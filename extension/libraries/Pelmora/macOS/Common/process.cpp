#include "Common/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "Common/cString.h"
#include "Common/fileAccess.h"
#include "Common/systemQueries.h"

namespace Pelmora {

namespace {

constexpr size_t kInfoListLimit = size_t{4} << 20;

// The process's argument area, at least the count and one byte; none otherwise.
std::optional<std::string> ArgumentArea(pid_t pid) {
  const std::optional<size_t> limit = system::argumentAreaLimit();
  if (!limit) {
    return std::nullopt;
  }
  std::optional<std::string> area = system::argumentArea(pid, *limit);
  if (!area || area->size() < 5) {
    return std::nullopt;
  }
  return area;
}

// The NUL-terminated text at `position`, bounded by the data; moves past its NUL.
std::string_view NextText(std::string_view data, size_t& position) {
  const size_t end = data.find('\0', position);
  const size_t stop = end == std::string_view::npos ? data.size() : end;
  const std::string_view text = data.substr(position, stop - position);
  position = end == std::string_view::npos ? data.size() : end + 1;
  return text;
}

}  // namespace

Process::Process() : timestamp(std::chrono::system_clock::now()) {}

std::optional<Process> Process::fromPid(pid_t processId) {
  Process process;
  process.pid = processId;
  process.ppid = getParentID(processId);
  process.pathFromPid();
  if (!process.path || process.path->empty()) {
    return std::nullopt;
  }
  process.getArgs();
  process.getUser();
  process.enumerateAncestors();
  return process;
}

pid_t Process::getParentID(pid_t processId) {
  const std::optional<system::ProcessRecord> record = system::processRecord(processId);
  return record ? record->parent : -1;
}

void Process::getUser() {
  if (const std::optional<system::ProcessRecord> record = system::processRecord(pid)) {
    uid = record->effectiveUid;
  }
}

std::optional<std::string> Process::executableInArea(std::string_view area) {
  if (area.size() < 5) {
    return std::nullopt;
  }
  size_t position = 4;
  return validUtf8(NextText(area, position));
}

std::vector<std::string> Process::argumentsInArea(std::string_view area) {
  std::vector<std::string> texts;
  if (area.size() < 5) {
    return texts;
  }
  uint32_t count = 0;
  std::memcpy(&count, area.data(), sizeof(count));
  size_t position = 4;
  NextText(area, position);  // the executable path is not an argument
  while (position < area.size() && area[position] == '\0') {
    ++position;
  }
  while (texts.size() < count && position < area.size()) {
    texts.push_back(validUtf8(NextText(area, position)));
  }
  return texts;
}

void Process::pathFromPid() {
  if (std::optional<std::string> executable = system::executablePath(pid);
      executable && !executable->empty()) {
    path = validUtf8(*executable);
    return;
  }
  if (const std::optional<std::string> area = ArgumentArea(pid)) {
    path = executableInArea(*area);
  }
}

void Process::getArgs() {
  if (const std::optional<std::string> area = ArgumentArea(pid)) {
    arguments = argumentsInArea(*area);
  }
}

void Process::enumerateAncestors() {
  pid_t start = pid;
  if (ppid != -1) {
    ancestors.push_back(ppid);
    start = ppid;
  }
  pid_t readFor = start;
  pid_t parent = getParentID(start);
  while (parent != readFor && parent != 0 && parent != -1 && ancestors.size() < kMaxAncestors) {
    ancestors.push_back(parent);
    readFor = parent;
    parent = getParentID(parent);
  }
}

bool Process::isProcessAlive() const {
  if (pid <= 0) {
    return false;
  }
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::string Process::description() const {
  char text[256];
  std::snprintf(text, sizeof(text), "pid: %d p_type: %d uid: %d ruid: %d sid: %d path: ", pid,
                type, static_cast<int>(uid), static_cast<int>(ruid), static_cast<int>(sid));
  return std::string(text) + (path ? *path : "(null)") + " exit: " +
         std::to_string(static_cast<int>(exit));
}

std::optional<std::map<std::string, uint32_t>> PI_getOSVersion() {
  const std::optional<system::OSVersion> version = system::osVersion();
  if (!version) {
    return std::nullopt;
  }
  return std::map<std::string, uint32_t>{{"majorVersion", version->major},
                                         {"minorVersion", version->minor},
                                         {"bugfixVersion", version->bugfix}};
}

std::vector<uint32_t> PI_enumerateProcesses() {
  std::vector<uint32_t> ids;
  if (const auto all = system::processIds()) {
    for (const pid_t id : *all) {
      if (id != 0) {
        ids.push_back(static_cast<uint32_t>(id));
      }
    }
  }
  return ids;
}

std::optional<std::string> PI_findAppBundle(const std::string& executablePath) {
  std::string candidate = executablePath;
  while (!candidate.empty() && candidate != "/") {
    // A bundle: a folder whose information list names its executable in Contents/MacOS.
    const std::optional<std::string> list =
        readRegularFile(candidate + "/Contents/Info.plist", kInfoListLimit);
    if (list) {
      CFRef<CFPropertyListRef> info = propertyListFrom(*list, kCFPropertyListImmutable);
      if (isTextKeyedDictionary(info.get())) {
        const std::optional<std::string> executable = stringFrom(
            dictionaryValue(static_cast<CFDictionaryRef>(info.get()), "CFBundleExecutable"));
        if (executable && candidate + "/Contents/MacOS/" + *executable == executablePath) {
          return candidate;
        }
      }
    }
    const size_t slash = candidate.find_last_of('/');
    if (slash == std::string::npos || slash == 0) {
      break;
    }
    candidate.resize(slash);
  }
  return std::nullopt;
}

std::optional<std::string> PI_which(const std::string& name) {
  const char* searchPath = std::getenv("PATH");
  if (searchPath == nullptr || name.empty()) {
    return std::nullopt;
  }
  std::string_view rest(searchPath);
  for (;;) {
    const size_t colon = rest.find(':');
    const std::string_view entry = rest.substr(0, colon);
    std::string candidate(entry);
    if (!candidate.empty() && candidate.back() != '/') {
      candidate.push_back('/');
    }
    candidate.append(name);
    struct stat status {};
    if (::stat(candidate.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

uint64_t getUsedSpace(const FileSystemStatus& volume) {
  if (const std::optional<uint64_t> used = system::volumeSpaceUsed(volume.mountedOn)) {
    return *used;
  }
  const uint64_t usedBlocks =
      volume.totalBlocks > volume.freeBlocks ? volume.totalBlocks - volume.freeBlocks : 0;
  return volume.blockSize * usedBlocks;
}

}  // namespace Pelmora
