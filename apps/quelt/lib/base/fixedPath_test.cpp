#include "base/fixedPath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Sets TLM_ROOT for the scope of one case and restores what was there.
class ScopedRoot {
 public:
  explicit ScopedRoot(const char* value) {
    if (const char* old = std::getenv(quelt::kFixedPathRootVariable)) {
      m_old = old;
    }
    if (value) {
      setenv(quelt::kFixedPathRootVariable, value, 1);
    } else {
      unsetenv(quelt::kFixedPathRootVariable);
    }
  }
  ~ScopedRoot() {
    if (m_old) {
      setenv(quelt::kFixedPathRootVariable, m_old->c_str(), 1);
    } else {
      unsetenv(quelt::kFixedPathRootVariable);
    }
  }

 private:
  std::optional<std::string> m_old;
};

struct Case {
  const char* root;  // nullptr: unset
  const char* path;
  const char* expected;
};

TEST(FixedPath, PrefixesOnlyBuiltInAbsolutePathsWhenRootIsSet) {
  const Case cases[] = {
      {nullptr, "/etc/quillane/kv7orsk", "/etc/quillane/kv7orsk"},
      {"", "/var/tmp/x/socket", "/var/tmp/x/socket"},
      {"/", "/var/tmp/x/socket", "/var/tmp/x/socket"},
      {"/tmp/r", "/var/quillane/kv7orsk/logs", "/tmp/r/var/quillane/kv7orsk/logs"},
      {"/tmp/r/", "/Library/Managed Preferences", "/tmp/r/Library/Managed Preferences"},
      {"/tmp/r//", "/", "/tmp/r/"},
      {"/tmp/r", "relative/file.txt", "relative/file.txt"},
      {"/tmp/r", "", ""},
  };
  for (const Case& c : cases) {
    ScopedRoot scoped(c.root);
    EXPECT_EQ(quelt::FixedPath(c.path), c.expected)
        << "root=" << (c.root ? c.root : "<unset>") << " path=" << c.path;
  }
}

}  // namespace
