#include "Common/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace Pelmora::accounts {

namespace {

std::vector<char> Buffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(static_cast<size_t>(size > 0 ? size : 16384));
}

class RecentNames {
 public:
  std::optional<std::string> nameOf(uid_t uid) {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(m_mutex);
      const auto found = m_names.find(uid);
      if (found != m_names.end() && now - found->second.looked < kNameLifetime) {
        errno = found->second.error;
        return found->second.name;
      }
    }
    errno = 0;
    std::optional<std::string> name = accounts::nameOf(uid);
    const int error = name ? 0 : errno;
    std::lock_guard lock(m_mutex);
    if (m_names.size() >= kMaxNames) {
      m_names.clear();
    }
    m_names[uid] = {name, error, now};
    errno = error;
    return name;
  }

 private:
  struct Entry {
    std::optional<std::string> name;
    int error = 0;
    std::chrono::steady_clock::time_point looked;
  };
  std::mutex m_mutex;
  std::unordered_map<uid_t, Entry> m_names;
};

}  // namespace

std::optional<std::string> recentNameOf(uid_t uid) {
  // Never destroyed: sources may still ask while the process exits.
  static RecentNames* names = new RecentNames();
  return names->nameOf(uid);
}

std::optional<std::string> nameOf(uid_t uid) {
  std::vector<char> buffer = Buffer();
  struct passwd entry {};
  struct passwd* found = nullptr;
  const int error = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (error != 0 || found == nullptr) {
    errno = error;
    return std::nullopt;
  }
  return std::string(found->pw_name);
}

std::optional<Account> named(const std::string& name) {
  std::vector<char> buffer = Buffer();
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return std::nullopt;
  }
  return Account{found->pw_uid, found->pw_name};
}

}  // namespace Pelmora::accounts
