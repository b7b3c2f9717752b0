// The home folders and ids of accounts, on every platform through the process's one account
// rule (base/accounts.h).
#include "Common/systemQueries.h"

#include <string>
#include <utility>

#include "base/accounts.h"

namespace Pelmora::system {

std::optional<std::string> homeFolder(const std::string& accountName) {
  const auto account = quelt::AccountNamed(accountName);
  if (!account || !*account || (*account)->home.empty()) {
    return std::nullopt;
  }
  return std::move((*account)->home);
}

std::optional<uid_t> accountId(const std::string& accountName) {
  const auto account = quelt::AccountNamed(accountName);
  if (!account || !*account) {
    return std::nullopt;
  }
  return (*account)->uid;
}

}  // namespace Pelmora::system
