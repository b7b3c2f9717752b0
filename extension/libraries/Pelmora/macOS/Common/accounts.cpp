#include "Common/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace Pelmora::accounts {

namespace {

std::vector<char> Buffer() {
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(static_cast<size_t>(size > 0 ? size : 16384));
}

}  // namespace

std::optional<std::string> nameOf(uid_t uid) {
  std::vector<char> buffer = Buffer();
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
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
