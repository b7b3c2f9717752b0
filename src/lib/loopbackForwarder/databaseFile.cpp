#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "loopbackForwarder/databaseIdentity.h"

namespace telemetry {

std::optional<quelt::PlatformString> WalFileIdentity(const quelt::PlatformString& path) {
  struct stat status {};
  if (::stat((path + "-wal").c_str(), &status) != 0) {
    return std::nullopt;
  }
  return fmt::format("{}:{}", status.st_dev, status.st_ino);
}

DatabaseWitness::DatabaseWitness(const quelt::PlatformString& path)
    : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY)) {}

DatabaseWitness::DatabaseWitness(DatabaseWitness&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)) {}

DatabaseWitness& DatabaseWitness::operator=(DatabaseWitness&& other) noexcept {
  if (this != &other) {
    Reset();
    m_fd = std::exchange(other.m_fd, -1);
  }
  return *this;
}

DatabaseWitness::~DatabaseWitness() {
  Reset();
}

void DatabaseWitness::Reset() {
  if (m_fd >= 0) {
    ::close(m_fd);
    m_fd = -1;
  }
}

bool DatabaseWitness::NamedBy(const quelt::PlatformString& path) const {
  struct stat held {};
  struct stat named {};
  return m_fd >= 0 && ::fstat(m_fd, &held) == 0 && held.st_nlink > 0 &&
         ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

bool DatabaseWitness::LooksLikeDatabase() const {
  static constexpr char kHeader[] = "SQLite format 3";  // with its zero byte: 16 bytes
  if (m_fd < 0) {
    return true;
  }
  char header[sizeof(kHeader)] = {};
  ssize_t got = ::pread(m_fd, header, sizeof(header), 0);
  if (got <= 0) {
    return true;  // empty, or unreadable: the database's own open tells
  }
  return static_cast<size_t>(got) == sizeof(header) &&
         std::memcmp(header, kHeader, sizeof(header)) == 0;
}

}  // namespace telemetry
