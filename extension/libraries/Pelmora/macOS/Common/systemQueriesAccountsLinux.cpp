// The people's local accounts of systemQueries.h on Linux: the accounts with ids from 1000 to
// 60000, through the process's one account rule.
#include "Common/systemQueries.h"

#include <string>
#include <vector>

#include "base/accounts.h"

namespace Pelmora::system {

namespace {

constexpr uid_t kFirstPersonUid = 1000;
constexpr uid_t kLastPersonUid = 60000;

}  // namespace

quelt::expected<std::vector<std::string>, std::string> localUserAccounts() {
  const auto accounts = quelt::AllAccounts();
  if (!accounts) {
    return quelt::unexpected("The account database " + quelt::AccountDatabaseName() +
                             " cannot be read: " + accounts.error().message());
  }
  std::vector<std::string> names;
  for (const quelt::Account& account : *accounts) {
    if (account.uid >= kFirstPersonUid && account.uid <= kLastPersonUid) {
      names.push_back(account.name);
    }
  }
  return names;
}

}  // namespace Pelmora::system
