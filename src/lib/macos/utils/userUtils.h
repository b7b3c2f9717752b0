// User-account utilities of the platform layer.
//
// UserUtils has no state: every call asks the system afresh, and any thread
// may call any operation. Components that need it create their own instance
// (shared); monitors and the log manager accept a replacement (a subclass)
// for tests. Nothing here throws for a system failure or logs.
//
// Here the accounts come from quelt's account rule (base/accounts.h): the relocated
// etc/passwd when there is one, the system's database otherwise.
// The local users are the accounts with a user id from 1000 to 60000, the
// range the system gives to people; system and service accounts, root and
// nobody are not among them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::macos {

class UserUtils {
 public:
  UserUtils() = default;
  virtual ~UserUtils() = default;

  // The full names of the local users, in the order of the password
  // database; a user without a full name is left out. An empty list when the
  // database cannot be read.
  virtual std::vector<quelt::PlatformString> ListConsoleUsers();
  // The account names of the local users, in the order of the password database. An empty
  // list when the database cannot be read. These are the names that console sessions, login
  // records and the console owner carry.
  virtual std::vector<quelt::PlatformString> ListLocalUserNames();
  // The account name of the user id; empty text when there is none or the
  // lookup fails.
  virtual quelt::PlatformString GetUserName(std::uint32_t uid);
  // The account name of the user who owns the console; empty text when nobody does, at the
  // login window ("loginwindow"), or when the dynamic store cannot be asked.
  virtual quelt::PlatformString ConsoleUserName();
  // The user id of the account name; TlmStatus::Unexpected when there is none.
  virtual quelt::expected<std::uint32_t, TlmStatus> GetUserID(
      const quelt::PlatformString& name) const;
};

namespace detail {

// Whether the account with this user id is a person's local account.
bool IsLocalUserId(std::uint32_t uid) noexcept;
// The full name of a password-database comment field: the text before its
// first ','.
std::string_view FullNameFromGecos(const char* gecos) noexcept;

}  // namespace detail

}  // namespace telemetry::macos
