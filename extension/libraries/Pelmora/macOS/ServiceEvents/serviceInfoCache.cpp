#include "ServiceEvents/serviceInfoCache.h"

#include "Common/commonUtils.h"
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

std::vector<std::string> ServiceInfoCache::getServiceDirs() const {
  std::vector<std::string> folders;
  for (LaunchdPaths::Member member : LaunchdPaths::all()) {
    folders.push_back(LaunchdPaths::path(member));
  }
  for (const std::string& user : CommonUtils::listUsers()) {
    if (std::optional<std::string> home = system::homeFolder(user)) {
      folders.push_back(*home + "/Library/LaunchAgents");
    }
  }
  return folders;
}

std::vector<std::string> ServiceInfoCache::getUpdatedDirs(
    const std::vector<std::string>& folders) {
  std::vector<std::string> updated;
  for (const std::string& folder : folders) {
    const std::optional<double> time = CommonUtils::getFileModificationTimestamp(folder);
    if (!time) {
      updated.push_back(folder);
      continue;
    }
    const auto known = m_serviceDirTimestamp.find(folder);
    if (known != m_serviceDirTimestamp.end() && known->second == *time) {
      continue;
    }
    updated.push_back(folder);
    m_serviceDirTimestamp[folder] = *time;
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

std::optional<ServiceInfoCache::Job> ServiceInfoCache::parseService(const std::string& path) {
  CFRef<CFDictionaryRef> attributes =
      CommonUtils::getPlistAttributes({"Label", "ProgramArguments", "Program"}, path);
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
  const std::vector<std::string> updated = getUpdatedDirs(getServiceDirs());
  for (const std::string& folder : updated) {
    removeItems(folder);
  }
  for (const std::string& file : CommonUtils::getFiles({"plist"}, updated)) {
    if (std::optional<Job> job = parseService(file)) {
      m_serviceFilesDict[job->label].insert(job->path);
      m_fileProgramDict[job->path] = std::move(job->program);
    }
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
