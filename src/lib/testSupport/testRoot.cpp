#include "testSupport/testRoot.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "base/fixedPath.h"

namespace telemetry::testing {

TestRoot::TestRoot() {
  char pattern[] = "/tmp/tlm-test-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp");
  }
  m_path = pattern;
  if (const char* previous = ::getenv(quelt::kFixedPathRootVariable)) {
    m_previous = previous;
    m_hadPrevious = true;
  }
  ::setenv(quelt::kFixedPathRootVariable, m_path.c_str(), 1);
}

TestRoot::~TestRoot() {
  if (m_hadPrevious) {
    ::setenv(quelt::kFixedPathRootVariable, m_previous.c_str(), 1);
  } else {
    ::unsetenv(quelt::kFixedPathRootVariable);
  }
  std::error_code ignored;
  std::filesystem::remove_all(m_path, ignored);
}

std::string TestRoot::Under(std::string_view fixedPath) const {
  return m_path + std::string(fixedPath);
}

void MakeFolders(const std::string& path, mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) {
    throw std::system_error(error, "create_directories " + path);
  }
  ::chmod(path.c_str(), mode);
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  const auto folder = std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    MakeFolders(folder.string());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + path);
  }
  ::chmod(path.c_str(), mode);
}

void WriteScript(const std::string& path, std::string_view body) {
  std::string text = "#!/bin/sh\n";
  text.append(body);
  if (text.back() != '\n') {
    text.push_back('\n');
  }
  WriteFile(path, text, 0755);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace telemetry::testing
