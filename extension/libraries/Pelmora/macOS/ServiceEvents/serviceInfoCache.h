// The directory cache of launchd job property lists: for every job file in the launchd folders of
// the machine and of each local user, the job's label and its program. The service enumeration
// asks it for the program of a service that does not run before it asks launchctl, so a service
// that a job file declares costs no launchctl child.
//
// Contract:
//  1. updateServiceCache re-reads a folder only when its modification time differs from the one
//     seen when it was last read; a folder that does not exist or cannot be opened counts as
//     changed every time and contributes nothing. A job file changed in place without its
//     folder changing keeps its old program until the folder changes.
//  2. The machine's folders are opened as named. A user's "Library/LaunchAgents" belongs to the
//     user: it is reached from the home folder that the account database names without
//     following any link below it (GuardedFolder, fileAccess.h), and its job files are read
//     from the folder so opened, each through readRegularFileAt (no link, FIFO or device, and
//     bounded). Only regular files ending in ".plist" are read.
//  3. A job's program is the first element of "ProgramArguments" when that is a non-empty list of
//     texts, else "Program" when it is a text; links are resolved. Files without a text "Label"
//     or without a program are left out. Only those three keys are read.
//  4. getServiceProgram gives the program of one of the files that declare the label (which
//     one is not defined when several do), or none.
//  5. Not locked: both are called from the service source's queue only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Common/fileAccess.h"

namespace Pelmora {

class IServiceInfoCache {
 public:
  virtual ~IServiceInfoCache() = default;
  virtual std::optional<std::string> getServiceProgram(const std::string& service) = 0;
  virtual void updateServiceCache() = 0;
};

class ServiceInfoCache : public IServiceInfoCache {
 public:
  ServiceInfoCache() = default;

  std::optional<std::string> getServiceProgram(const std::string& service) override;
  void updateServiceCache() override;

 private:
  struct Job {
    std::string label;
    std::string program;
    std::string path;
  };

  std::vector<GuardedFolder> getServiceDirs() const;
  std::vector<GuardedFolder> getUpdatedDirs(const std::vector<GuardedFolder>& folders);
  void removeItems(const std::string& folder);
  // The job of the file `name` inside the open folder `folder`, known by `path`.
  static std::optional<Job> parseService(int folder, const std::string& name,
                                         const std::string& path);

  std::unordered_map<std::string, std::string> m_fileProgramDict;     // job file -> program
  std::unordered_map<std::string, std::set<std::string>> m_serviceFilesDict;  // label -> files
  std::unordered_map<std::string, double> m_serviceDirTimestamp;      // folder -> time read
};

}  // namespace Pelmora
