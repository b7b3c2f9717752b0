// Lookups in the user database by id and by name, for the sources that name the users of what
// they report. The platform's reentrant lookups, alike on macOS and Linux.
//
// Contract:
//  1. Every call asks afresh (callers that ask often keep answers themselves); nothing is logged.
//  2. None when the database has no such entry or cannot be asked.
//  3. Any thread at once.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace Pelmora::accounts {

struct Account {
  uid_t uid = 0;
  std::string name;
};

std::optional<std::string> nameOf(uid_t uid);
std::optional<Account> named(const std::string& name);

}  // namespace Pelmora::accounts
