// One process as the process and user sources describe it, and the process utilities beside it.
//
// Contract:
//  1. Process::fromPid reads the kernel's facts of a running process: its parent, its
//     executable path (the kernel's path query, else the path at the start of its argument
//     area, read within the bytes the kernel returned), its arguments, its owner and its chain
//     of ancestors. Without an executable path there is no Process.
//  2. Texts from the kernel are UTF-8; ill-formed bytes become U+FFFD, so an argument that is not
//     valid UTF-8 is still one argument and the environment after the arguments is never read
//     as arguments. An empty argument is kept as empty text.
//  3. The ancestor chain stops at the first process whose parent is 0, unknown or itself, and
//     after kMaxAncestors steps.
//  4. PI_which looks a name up along PATH for display only: its answer must never choose a
//     program to run (the module runs tools by their fixed paths).
//  5. Nothing is logged or raised; a failed query leaves its property at its default. Any
//     thread; a Process is a plain value.
#pragma once

#include <sys/types.h>

#include <CoreFoundation/CoreFoundation.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common/cfUtils.h"

namespace Pelmora {

class Process {
 public:
  static constexpr size_t kMaxAncestors = 4096;

  Process();
  static std::optional<Process> fromPid(pid_t pid);

  // The executable path and the arguments that an argument area (systemQueries.h) holds, read
  // within its bytes; none or an empty list for an area shorter than 5 bytes.
  static std::optional<std::string> executableInArea(std::string_view area);
  static std::vector<std::string> argumentsInArea(std::string_view area);

  // The parent of a process; -1 when its record cannot be read.
  static pid_t getParentID(pid_t pid);

  void getUser();
  void pathFromPid();
  void getArgs();
  void enumerateAncestors();
  // False only when no process has the id (and for ids that name no single process).
  bool isProcessAlive() const;
  // "pid: %d p_type: %d uid: %d ruid: %d sid: %d path: %@ exit: %d"
  std::string description() const;

  uint16_t type = 0;
  int32_t pid = -1;
  uint32_t exit = 0xFFFFFFFF;
  int32_t ppid = -1;
  uint32_t uid = 0xFFFFFFFF;
  uint32_t ruid = 0xFFFFFFFF;
  uint32_t sid = 0xFFFFFFFF;
  std::optional<std::string> path;
  std::vector<int32_t> ancestors;
  std::vector<std::string> arguments;
  std::chrono::system_clock::time_point timestamp;
  CFShared<CFDictionaryRef> signingInfo;
};

// "majorVersion", "minorVersion" and "bugfixVersion"; none when the version cannot be read.
std::optional<std::map<std::string, uint32_t>> PI_getOSVersion();
// Every process id but 0.
std::vector<uint32_t> PI_enumerateProcesses();
// The application bundle (its path) whose executable is exactly `executablePath`.
std::optional<std::string> PI_findAppBundle(const std::string& executablePath);
std::optional<std::string> PI_which(const std::string& name);

// The fields of a mounted volume's file-system statistics that getUsedSpace reads.
struct FileSystemStatus {
  uint64_t blockSize = 0;
  uint64_t totalBlocks = 0;
  uint64_t freeBlocks = 0;
  std::string mountedOn;
};
// The volume's used-space attribute, else block size × (total − free) blocks.
uint64_t getUsedSpace(const FileSystemStatus& volume);

}  // namespace Pelmora
