/*
 * Gives a test its own folder tree and the file tools to fill and inspect it. TestRoot changes an
 * environment variable, which is state of the whole process, so nested instances must end in
 * reverse order for the earlier value to return.
 */
#include "testRoot.h"

#include <dirent.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "base/fixedPath.h"

namespace platform::security::testing {

TestRoot::TestRoot() {
  char pattern[] = "/tmp/security_test.XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  m_path = pattern;
  // The value is copied because a later setenv may invalidate getenv's pointer. The flag tells a
  // variable set to empty text from an unset one.
  if (const char* previous = getenv(quelt::kFixedPathRootVariable)) {
    m_previous = previous;
    m_hadPrevious = true;
  }
  setenv(quelt::kFixedPathRootVariable, m_path.c_str(), 1);
}

TestRoot::~TestRoot() {
  if (m_hadPrevious) {
    setenv(quelt::kFixedPathRootVariable, m_previous.c_str(), 1);
  } else {
    unsetenv(quelt::kFixedPathRootVariable);
  }
  // FTW_DEPTH visits contents before their folder, which must be empty to be removed; FTW_PHYS
  // removes links themselves without entering their targets.
  nftw(
      m_path.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); },
      16, FTW_DEPTH | FTW_PHYS);
}

void MakeFolders(const std::string& path, mode_t mode) {
  // Starting at 1 skips the leading slash: "/a/b" makes "/a", then "/a/b". Existing folders keep
  // their mode.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    std::string part = path.substr(0, pos);
    mkdir(part.c_str(), mode);
    if (pos == std::string::npos) {
      return;
    }
  }
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  MakeFolders(path.substr(0, path.rfind('/')));
  {
    // The inner scope closes the stream, flushing it, before the mode is set.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) {
      throw std::runtime_error("cannot write " + path);
    }
  }
  chmod(path.c_str(), mode);
}

int CountEntries(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) {
    // -1 tells an unopenable folder from an empty one, which gives 0.
    return -1;
  }
  int count = 0;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") {
      ++count;
    }
  }
  closedir(dir);
  return count;
}

bool RunningAsRoot() {
  return geteuid() == 0;
}

}  // namespace platform::security::testing
