#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "macos/utils/userUtils.h"

namespace telemetry::macos {

namespace detail {

bool IsLocalUserId(std::uint32_t uid) noexcept { return uid >= 1000 && uid <= 60000; }

std::string_view FullNameFromGecos(const char* gecos) noexcept {
  if (gecos == nullptr) {
    return {};
  }
  const std::string_view text(gecos);
  return text.substr(0, text.find(','));
}

}  // namespace detail

namespace {

// The database cursor of setpwent/getpwent_r/endpwent is process-wide: one
// complete walk at a time.
std::mutex g_walkMutex;

std::size_t LookupBufferSize() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return size > 0 ? static_cast<std::size_t>(size) : 0;
}

// One name of every local user, as `pick` takes it from the entry (an empty name is left out),
// in the order of the database; an empty list when the database cannot be read.
template <typename Pick>
std::vector<quelt::PlatformString> ListLocalUsers(Pick pick) {
  std::vector<quelt::PlatformString> names;
  std::vector<char> buffer(16384);
  std::lock_guard lock(g_walkMutex);
  ::setpwent();
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      // An entry larger than the buffer: walk again with room for it.
      buffer.resize(buffer.size() * 4);
      names.clear();
      ::setpwent();
      continue;
    }
    if (error != 0 || result == nullptr) {
      if (error != 0 && error != ENOENT) {
        names.clear();  // the database could not be read
      }
      break;
    }
    if (!detail::IsLocalUserId(result->pw_uid)) {
      continue;
    }
    const std::string_view name = pick(*result);
    if (!name.empty()) {
      names.emplace_back(name);
    }
  }
  ::endpwent();
  return names;
}

}  // namespace

std::vector<quelt::PlatformString> UserUtils::ListConsoleUsers() {
  return ListLocalUsers(
      [](const passwd& entry) { return detail::FullNameFromGecos(entry.pw_gecos); });
}

std::vector<quelt::PlatformString> UserUtils::ListLocalUserNames() {
  return ListLocalUsers([](const passwd& entry) {
    return entry.pw_name != nullptr ? std::string_view(entry.pw_name) : std::string_view();
  });
}

quelt::PlatformString UserUtils::GetUserName(std::uint32_t uid) {
  const std::size_t size = LookupBufferSize();
  if (size == 0) {
    return {};
  }
  std::vector<char> buffer(size);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr || result->pw_name == nullptr) {
    return {};
  }
  return quelt::PlatformString(result->pw_name);
}

quelt::expected<std::uint32_t, TlmStatus> UserUtils::GetUserID(
    const quelt::PlatformString& name) const {
  const std::size_t size = LookupBufferSize();
  std::vector<char> buffer(size > 0 ? size : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &result) != 0 ||
      result == nullptr) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return static_cast<std::uint32_t>(result->pw_uid);
}

}  // namespace telemetry::macos
