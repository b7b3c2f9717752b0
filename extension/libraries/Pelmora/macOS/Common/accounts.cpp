#include "Common/accounts.h"

#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "base/accounts.h"

namespace Pelmora::accounts {

namespace {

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
  const auto account = quelt::AccountOfUid(uid);
  if (!account) {
    errno = account.error().value();
    return std::nullopt;
  }
  if (!*account) {
    errno = 0;
    return std::nullopt;
  }
  return std::move((*account)->name);
}

std::optional<Account> named(const std::string& name) {
  const auto account = quelt::AccountNamed(name);
  if (!account || !*account) {
    return std::nullopt;
  }
  return Account{(*account)->uid, (*account)->name};
}

}  // namespace Pelmora::accounts
