// Test helpers: a private TLM_ROOT folder for one test case, files and small fake programs in
// it. Test cases run as separate processes, so changing the environment here touches no other
// case; a TestRoot is made and destroyed on the test's main thread, before and after any
// threads the test starts.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace telemetry::testing {

// Creates a fresh folder under /tmp and points TLM_ROOT at it; on destruction removes the
// folder with everything in it and gives TLM_ROOT back its earlier value.
class TestRoot {
 public:
  TestRoot();
  ~TestRoot();
  TestRoot(const TestRoot&) = delete;
  TestRoot& operator=(const TestRoot&) = delete;

  const std::string& Path() const { return m_path; }
  // Where the fixed-path helper puts the built-in path `fixedPath` while this root is set.
  std::string Under(std::string_view fixedPath) const;

 private:
  std::string m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

// Creates every missing folder of `path`.
void MakeFolders(const std::string& path, mode_t mode = 0755);
// Writes `content` to `path`, creating its folders, and sets `mode`.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
// Writes a shell script `body` (without the "#!" line) as an executable at `path`.
void WriteScript(const std::string& path, std::string_view body);
// The whole content of a file, or empty text when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace telemetry::testing
