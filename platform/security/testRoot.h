// Test helpers: a private TLM_ROOT folder for one test case and small file
// tools. Each test case runs in its own process, so setting the variable
// here touches no other case.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace platform::security::testing {

// Creates a fresh folder under /tmp and points TLM_ROOT at it; on destruction
// removes the folder and gives TLM_ROOT back its earlier value.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& path() const { return m_path; }
  // `fixedPath` as the fixed-path helper relocates it.
  std::string Under(std::string_view fixedPath) const { return m_path + std::string(fixedPath); }

 private:
  std::string m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

// Creates every missing folder of `path` with `mode` (the umask applies).
void MakeFolders(const std::string& path, mode_t mode = 0755);
// Writes `content` to `path` (creating its folders) and sets `mode` exactly.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Number of entries in a folder, "." and ".." not counted.
int CountEntries(const std::string& folder);
// True when the process can give files away (the tests of ownership need it).
bool RunningAsRoot();

}  // namespace platform::security::testing
