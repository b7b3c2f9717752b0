// The one account-lookup rule of every program and of the native module.
//
// Contract:
//  1. When TLM_ROOT names a folder and $TLM_ROOT/etc/passwd is there, that file is the whole
//     account database: it is read through ReadRegularFile (no link, a regular file, at most
//     kAccountFileLimit bytes) and parsed strictly. A line is an account only when it has
//     exactly seven ':'-separated fields, a name that is not empty and does not start with '+'
//     or '-', and a user and a group id that are plain decimal numbers below 2^32 - 1; any other
//     line is left out. A file that is there but cannot be read is an error, never a silent
//     fall back to the system.
//  2. Otherwise the system's account database answers (getpwuid_r, getpwnam_r, getpwent_r), so
//     accounts of a directory service count as well as local ones.
//  3. A look-up gives the account, none when there is no such account, or the error (the errno
//     value of the database or of the file read). An account listing gives every account in the
//     order of the database.
//  4. Any thread. The system's walk cursor is process-wide: walks are serialised. Nothing is
//     logged; no exception but std::bad_alloc.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/expected.h"

namespace quelt {

inline constexpr size_t kAccountFileLimit = size_t{16} << 20;

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string gecos;
  std::string home;
  std::string shell;
};

// The account file that serves this process ($TLM_ROOT/etc/passwd), or empty text when the
// system's database does.
std::string AccountFile();

// A short name of the database that answers, for messages: the file's path, or
// "of the system".
std::string AccountDatabaseName();

quelt::expected<std::optional<Account>, std::error_code> AccountOfUid(uid_t uid);
quelt::expected<std::optional<Account>, std::error_code> AccountNamed(std::string_view name);
quelt::expected<std::vector<Account>, std::error_code> AllAccounts();

// One line of an account file, parsed as rule 1 says.
std::optional<Account> ParseAccountLine(std::string_view line);

}  // namespace quelt
