// Test helpers of the telemetry core's tests: a private TLM_ROOT folder and a sink that keeps
// what it is given.
#pragma once

#include <ftw.h>
#include <stdlib.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/fixedPath.h"
#include "testSupport/captureSink.h"

namespace telemetry::testing {

// A fresh folder under /tmp, named by TLM_ROOT while it lives (each test case runs in its own
// process, so changing the variable touches no other case).
class TempRoot {
 public:
  TempRoot() {
    char pattern[] = "/tmp/tlm_test.XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
    if (const char* previous = getenv(quelt::kFixedPathRootVariable)) {
      m_previous = previous;
      m_hadPrevious = true;
    }
    setenv(quelt::kFixedPathRootVariable, m_path.c_str(), 1);
  }
  ~TempRoot() {
    if (m_hadPrevious) {
      setenv(quelt::kFixedPathRootVariable, m_previous.c_str(), 1);
    } else {
      unsetenv(quelt::kFixedPathRootVariable);
    }
    nftw(
        m_path.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  std::string m_previous;
  bool m_hadPrevious = false;
};

}  // namespace telemetry::testing
