// Lookups in the user database by id and by name, for the sources that name the users of what
// they report, through the one account rule of the process (base/accounts.h).
//
// Contract:
//  1. Every call asks afresh (callers that ask often keep answers themselves); nothing is logged.
//  2. None when the database has no such entry or cannot be asked; after nameOf's none, errno
//     holds the lookup's error (0 when there is no such entry).
//  3. recentNameOf is nameOf with each answer (a missing name too) kept for kNameLifetime: a
//     burst of records names the same few users over and over, and one lookup in the account
//     database can cost more than everything else a record needs (an id the local files lack
//     goes on to the system's other sources). A renamed or new account is seen within the
//     lifetime. At most kMaxNames answers are kept.
//  4. Any thread at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace Pelmora::accounts {

struct Account {
  uid_t uid = 0;
  std::string name;
};

inline constexpr std::chrono::seconds kNameLifetime{10};
inline constexpr size_t kMaxNames = 1024;

std::optional<std::string> nameOf(uid_t uid);
std::optional<std::string> recentNameOf(uid_t uid);
std::optional<Account> named(const std::string& name);

}  // namespace Pelmora::accounts
