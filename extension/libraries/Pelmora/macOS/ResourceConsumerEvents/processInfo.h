// Who and what a running process is: its executable, its parent and its user, read afresh from
// the kernel and the user database each time one is made. Used by the resource-consumer source
// and by any part of the module that names the process behind a process id.
//
// Contract:
//  1. ProcessInfo::make(pid) reads, in this order, the process's parent and user id, the login
//     name of that user id and the executable's path. The first that fails ends with none and
//     logs one error line:
//       "Unable to get shortbsdinfo for pid %d. status: %d"  (the process record)
//       "Unable to get pwinfo for %d. errno: %d"              (a user id without an account)
//       "Unable to get path for %d."                          (no executable path)
//     A process that ends meanwhile is the usual cause.
//  2. Process id 0 is the kernel's own process: parent 0, root's, path and name "kernel_task",
//     without a query of the process (its user's name still comes from the user database).
//  3. name is the path's last component (the whole path when it holds no "/").
//  4. Nothing of a process is cached: a reused process id is read afresh. User names come from
//     the common layer's recent answers (accounts.h), so a renamed account is seen within
//     seconds. Any thread; plain values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace Pelmora {

class IProcessInfo {
 public:
  virtual ~IProcessInfo() = default;

  virtual const std::string& name() const = 0;
  virtual const std::string& path() const = 0;
  virtual int32_t pid() const = 0;
  virtual int32_t ppid() const = 0;
  virtual uint32_t uid() const = 0;
  virtual const std::string& userName() const = 0;
};

class ProcessInfo final : public IProcessInfo {
 public:
  static std::optional<ProcessInfo> make(int32_t pid);

  ProcessInfo(int32_t pid, int32_t ppid, uint32_t uid, std::string userName, std::string path);

  const std::string& name() const override { return m_name; }
  const std::string& path() const override { return m_path; }
  int32_t pid() const override { return m_pid; }
  int32_t ppid() const override { return m_ppid; }
  uint32_t uid() const override { return m_uid; }
  const std::string& userName() const override { return m_userName; }

  // The executable path of a process: "kernel_task" for process id 0; none without one.
  static std::optional<std::string> filePath(int32_t pid);

 private:
  std::string m_name;
  std::string m_path;
  int32_t m_pid;
  int32_t m_ppid;
  uint32_t m_uid;
  std::string m_userName;
};

}  // namespace Pelmora
