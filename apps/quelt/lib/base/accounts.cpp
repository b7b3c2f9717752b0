/*
 * Answers account look-ups by uid or by name, and full listings, from one of two sources.
 * AccountFile picks the source: a path means that file is read whole and parsed line by line
 * through ParseAccountLine, and empty text means the C library's passwd functions are asked. Both
 * routes end in the same Account values and the same three outcomes: an account, an empty optional
 * or an error. Nothing is cached between calls, and the only shared state is the mutex around the
 * system's walk.
 */
#include "base/accounts.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>

#include "base/fixedPath.h"
#include "base/userFiles.h"

namespace quelt {

namespace {

// The buffers below grow only while they are smaller than this: 16384 bytes become 65536, 262144
// and 1048576, after which ERANGE is reported as an error.
constexpr size_t kLargestEntryBuffer = size_t{1} << 20;

std::error_code ErrorOf(int value) { return std::error_code(value, std::generic_category()); }

// The end check refuses "12a", and from_chars itself reports 4294967296 as out of range.
// 4294967295 does parse, so it is refused by value: as a uid_t it is -1, which system calls read
// as "no id". Leading zeros pass, so "007" gives 7.
std::optional<uint32_t> ParseId(std::string_view text) {
  uint32_t value = 0;
  if (text.empty() || text.front() < '0' || text.front() > '9') {
    return std::nullopt;
  }
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value == UINT32_MAX) {
    return std::nullopt;
  }
  return value;
}

// Copies every text, because the entry's pointers lead into the look-up's buffer, which is reused
// or freed afterwards. A null pointer becomes empty text.
Account FromEntry(const passwd& entry) {
  Account account;
  account.name = entry.pw_name != nullptr ? entry.pw_name : "";
  account.uid = entry.pw_uid;
  account.gid = entry.pw_gid;
  account.gecos = entry.pw_gecos != nullptr ? entry.pw_gecos : "";
  account.home = entry.pw_dir != nullptr ? entry.pw_dir : "";
  account.shell = entry.pw_shell != nullptr ? entry.pw_shell : "";
  return account;
}

std::vector<char> EntryBuffer() {
  // This is only a first size: sysconf answers -1 when the system names none, and SystemLookUp
  // enlarges the buffer on ERANGE.
  const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  return std::vector<char>(size > 0 ? static_cast<size_t>(size) : 16384);
}

// One reentrant look-up of the system's database (getpwuid_r or getpwnam_r), with room made
// for a large entry.
template <typename Key, typename Lookup>
quelt::expected<std::optional<Account>, std::error_code> SystemLookUp(Key key, Lookup lookup) {
  std::vector<char> buffer = EntryBuffer();
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int error = lookup(key, &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < kLargestEntryBuffer) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    if (found != nullptr && found->pw_name != nullptr) {
      return std::optional<Account>(FromEntry(*found));
    }
    // Not found is 0 or one of the codes the functions give for an unknown key.
    if (error == 0 || error == ENOENT || error == ESRCH || error == EBADF || error == EPERM) {
      return std::optional<Account>();
    }
    return quelt::unexpected(ErrorOf(error));
  }
}

// The process-wide cursor of setpwent/getpwent_r/endpwent: one complete walk at a time.
std::mutex g_walkMutex;

// Holds the lock from setpwent to endpwent, since a second walk in between would move the shared
// cursor and make both listings lose entries.
quelt::expected<std::vector<Account>, std::error_code> SystemAccounts() {
  std::vector<Account> accounts;
  std::vector<char> buffer(16384);
  std::lock_guard lock(g_walkMutex);
  ::setpwent();
  for (;;) {
    passwd entry{};
    passwd* result = nullptr;
    const int error = ::getpwent_r(&entry, buffer.data(), buffer.size(), &result);
    if (error == ERANGE && buffer.size() < kLargestEntryBuffer) {
      // An entry larger than the buffer: walk again with room for it.
      buffer.resize(buffer.size() * 4);
      // The walk restarts at the first entry, so the accounts gathered so far would otherwise be
      // listed twice.
      accounts.clear();
      ::setpwent();
      continue;
    }
    if (error != 0 || result == nullptr) {
      ::endpwent();
      // The end of the walk arrives as ENOENT with no result, so that code means a complete list.
      if (error != 0 && error != ENOENT) {
        return quelt::unexpected(ErrorOf(error));
      }
      return accounts;
    }
    if (result->pw_name != nullptr && result->pw_name[0] != '\0') {
      accounts.push_back(FromEntry(*result));
    }
  }
}

quelt::expected<std::vector<Account>, std::error_code> FileAccounts(const std::string& path) {
  std::error_code error;
  const std::optional<std::string> text = ReadRegularFile(path, kAccountFileLimit, &error);
  if (!text) {
    return quelt::unexpected(error);
  }
  std::vector<Account> accounts;
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a line end gives npos: it is taken whole and the rest becomes empty,
    // which ends the loop.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (std::optional<Account> account = ParseAccountLine(line)) {
      accounts.push_back(std::move(*account));
    }
  }
  return accounts;
}

template <typename Match>
quelt::expected<std::optional<Account>, std::error_code> FileLookUp(const std::string& path,
                                                                    Match match) {
  auto accounts = FileAccounts(path);
  if (!accounts) {
    return quelt::unexpected(accounts.error());
  }
  // The first match in file order wins, so a name that occurs twice answers with its earlier line.
  for (Account& account : *accounts) {
    if (match(account)) {
      return std::optional<Account>(std::move(account));
    }
  }
  return std::optional<Account>();
}

}  // namespace

std::optional<Account> ParseAccountLine(std::string_view line) {
  if (line.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view fields[7];
  size_t count = 0;
  for (;;) {
    const size_t colon = line.find(':');
    // Checked before the store below, so an eighth field never reaches the array of seven. With
    // six colons the seventh field finds no further colon and leaves the loop with a count of 7.
    if (count == 7) {
      return std::nullopt;  // more than seven fields
    }
    fields[count++] = line.substr(0, colon);
    if (colon == std::string_view::npos) {
      break;
    }
    line.remove_prefix(colon + 1);
  }
  if (count != 7 || fields[0].empty() || fields[0].front() == '+' || fields[0].front() == '-') {
    return std::nullopt;
  }
  const std::optional<uint32_t> uid = ParseId(fields[2]);
  const std::optional<uint32_t> gid = ParseId(fields[3]);
  if (!uid || !gid) {
    return std::nullopt;
  }
  return Account{std::string(fields[0]), static_cast<uid_t>(*uid), static_cast<gid_t>(*gid),
                 std::string(fields[4]), std::string(fields[5]), std::string(fields[6])};
}

std::string AccountFile() {
  if (FixedPathRoot().empty()) {
    return {};
  }
  std::string path = FixedPath("/etc/passwd");
  struct stat status {};
  // Anything at the path (a link, a folder) is the file that serves; reading it says what is
  // wrong with it.
  if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
    return {};
  }
  return path;
}

std::string AccountDatabaseName() {
  std::string file = AccountFile();
  return file.empty() ? std::string("of the system") : file;
}

quelt::expected<std::optional<Account>, std::error_code> AccountOfUid(uid_t uid) {
  const std::string file = AccountFile();
  if (file.empty()) {
    return SystemLookUp(uid, ::getpwuid_r);
  }
  return FileLookUp(file, [uid](const Account& account) { return account.uid == uid; });
}

quelt::expected<std::optional<Account>, std::error_code> AccountNamed(std::string_view name) {
  // The system's function takes a C string, which would cut the name at a NUL and could find a
  // different, shorter name.
  if (name.empty() || name.find('\0') != std::string_view::npos) {
    return std::optional<Account>();
  }
  const std::string file = AccountFile();
  if (file.empty()) {
    // The temporary string lives until the end of this statement, so the pointer stays valid
    // through every retry inside SystemLookUp.
    return SystemLookUp(std::string(name).c_str(), ::getpwnam_r);
  }
  return FileLookUp(file, [name](const Account& account) { return account.name == name; });
}

quelt::expected<std::vector<Account>, std::error_code> AllAccounts() {
  const std::string file = AccountFile();
  return file.empty() ? SystemAccounts() : FileAccounts(file);
}

}  // namespace quelt
