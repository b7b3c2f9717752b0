#include "ServiceEvents/serviceInfoCache.h"

#include <sys/stat.h>
#include <unistd.h>

#include "Common/commonUtils.h"
#include "Common/folderListing.h"
#include "Common/systemQueries.h"
#include "ServiceEvents/serviceContentParser.h"

namespace Pelmora {

namespace {

// Whether `path` lies inside `folder`.
bool Inside(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

}  // namespace

std::vector<GuardedFolder> ServiceInfoCache::getServiceDirs() const {
  std::vector<GuardedFolder> folders;
  for (LaunchdPaths::Member member : LaunchdPaths::all()) {
    folders.push_back(GuardedFolder{LaunchdPaths::path(member), ""});
  }
  for (const std::string& user : CommonUtils::listUsers()) {
    if (std::optional<std::string> home = system::homeFolder(user); home && !home->empty()) {
      folders.push_back(GuardedFolder{*home, "Library/LaunchAgents"});
    }
  }
  return folders;
}

std::vector<GuardedFolder> ServiceInfoCache::getUpdatedDirs(
    const std::vector<GuardedFolder>& folders) {
  std::vector<GuardedFolder> updated;
  for (const GuardedFolder& folder : folders) {
    const std::string path = folder.path();
    std::optional<double> time;
    if (const int fd = folder.open(); fd >= 0) {
      struct stat status {};
      if (::fstat(fd, &status) == 0) {
        time = system::modificationSeconds(status);
      }
      ::close(fd);
    }
    if (!time) {
      m_serviceDirTimestamp.erase(path);
      updated.push_back(folder);
      continue;
    }
    const auto known = m_serviceDirTimestamp.find(path);
    if (known != m_serviceDirTimestamp.end() && known->second == *time) {
      continue;
    }
    updated.push_back(folder);
    m_serviceDirTimestamp[path] = *time;
  }
  return updated;
}

void ServiceInfoCache::removeItems(const std::string& folder) {
  for (auto it = m_serviceFilesDict.begin(); it != m_serviceFilesDict.end();) {
    std::erase_if(it->second, [&](const std::string& path) { return Inside(path, folder); });
    it = it->second.empty() ? m_serviceFilesDict.erase(it) : std::next(it);
  }
  std::erase_if(m_fileProgramDict, [&](const auto& entry) { return Inside(entry.first, folder); });
}

std::optional<ServiceInfoCache::Job> ServiceInfoCache::parseService(int folder,
                                                                   const std::string& name,
                                                                   const std::string& path) {
  CFRef<CFDictionaryRef> attributes = CommonUtils::getPlistAttributesAt(
      {"Label", "ProgramArguments", "Program"}, folder, name, path);
  if (!attributes || CFDictionaryGetCount(attributes.get()) == 0) {
    return std::nullopt;
  }
  std::optional<std::string> label = stringFrom(dictionaryValue(attributes.get(), "Label"));
  if (!label) {
    return std::nullopt;
  }
  std::optional<std::string> program;
  CFTypeRef arguments = dictionaryValue(attributes.get(), "ProgramArguments");
  if (arguments != nullptr && CFGetTypeID(arguments) == CFArrayGetTypeID() &&
      CFArrayGetCount(static_cast<CFArrayRef>(arguments)) > 0) {
    program = stringFrom(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(arguments), 0));
  }
  if (!program) {
    program = stringFrom(dictionaryValue(attributes.get(), "Program"));
  }
  if (!program) {
    return std::nullopt;
  }
  return Job{std::move(*label), resolveSymlinks(*program), path};
}

void ServiceInfoCache::updateServiceCache() {
  const std::vector<GuardedFolder> updated = getUpdatedDirs(getServiceDirs());
  for (const GuardedFolder& folder : updated) {
    removeItems(folder.path());
  }
  const FileListing listing = listFiles({"plist"}, updated);
  // Each file is read from its folder as the listing reached it, opened afresh once per folder:
  // a link planted below a home folder since the listing is refused, not followed.
  size_t openIndex = listing.folders.size();
  int open = -1;
  for (const ListedFile& file : listing.files) {
    if (file.folder != openIndex) {
      if (open >= 0) {
        ::close(open);
      }
      openIndex = file.folder;
      open = listing.folders[file.folder].folder.open();
    }
    if (open < 0) {
      continue;
    }
    if (std::optional<Job> job = parseService(open, file.name, file.path)) {
      m_serviceFilesDict[job->label].insert(job->path);
      m_fileProgramDict[job->path] = std::move(job->program);
    }
  }
  if (open >= 0) {
    ::close(open);
  }
}

std::optional<std::string> ServiceInfoCache::getServiceProgram(const std::string& service) {
  const auto files = m_serviceFilesDict.find(service);
  if (files == m_serviceFilesDict.end() || files->second.empty()) {
    return std::nullopt;
  }
  const auto program = m_fileProgramDict.find(*files->second.begin());
  if (program == m_fileProgramDict.end()) {
    return std::nullopt;
  }
  return program->second;
}

}  // namespace Pelmora
