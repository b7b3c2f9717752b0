/*
 * Answers who is at the console and what the computer is called, preferring values given through
 * the control functions and otherwise asking the host. Both sides meet in one mutex-guarded
 * Settings object, which the setters change and the copy functions read. A given name that is
 * empty text is reported as null, while an absent one leads to the seat record or the host name.
 * Setters that notify do so after letting go of the mutex.
 */
#include <SystemConfiguration/SystemConfiguration.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/accounts.h"
#include "base/fixedPath.h"
#include "networkState.h"
#include "store.h"
#include "systemconfiguration/Control.h"

namespace platform::systemconfiguration {

namespace {

constexpr const char* kDefaultSeatFile = "/run/systemd/seats/seat0";

struct Settings {
  std::mutex mutex;
  std::optional<std::string> consoleUser;
  std::optional<std::string> computerName;
  std::optional<std::string> seatFile;  // none: the built-in one
};

// Allocated once and never deleted, so the settings stay usable by code that runs during static
// destruction.
Settings& TheSettings() {
  static Settings* settings = new Settings();
  return *settings;
}

// The length is passed explicitly and the bytes are taken as UTF-8. The caller owns the result and
// must release it.
CFStringRef MakeString(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Folds a failed lookup and a lookup that found no account into the same empty result, so callers
// can't tell the two apart.
std::optional<Account> FromAccount(
    const quelt::expected<std::optional<quelt::Account>, std::error_code>& found) {
  if (!found || !*found) {
    return std::nullopt;
  }
  return Account{(*found)->name, (*found)->uid, (*found)->gid};
}

std::optional<Account> AccountOfUid(uid_t uid) { return FromAccount(quelt::AccountOfUid(uid)); }

// The name as given, with its ids when the database knows it (0 otherwise).
Account AccountOfName(const std::string& name) {
  Account account = FromAccount(quelt::AccountNamed(name)).value_or(Account{name, 0, 0});
  account.name = name;
  return account;
}

// The active user of the seat, from the login manager's "KEY=value" record.
std::optional<Account> SeatUser(const std::string& seatFile) {
  std::ifstream in(seatFile);
  std::string line;
  while (std::getline(in, line)) {
    constexpr std::string_view kKey = "ACTIVE_UID=";
    // A line shorter than the key simply compares unequal, so "ACTIVE=c1" is passed over without a
    // length check.
    if (line.compare(0, kKey.size(), kKey) != 0) {
      continue;
    }
    uint32_t uid = 0;
    const char* begin = line.data() + kKey.size();
    const char* end = line.data() + line.size();
    const auto [stop, error] = std::from_chars(begin, end, uid);
    // The whole rest of the line must be a number that fits 32 bits: "0" is accepted, while "12x"
    // stops at the x and yields nobody. The first ACTIVE_UID line decides, as later lines aren't
    // tried after a bad one.
    if (error != std::errc() || stop != end || begin == end) {
      return std::nullopt;
    }
    return AccountOfUid(static_cast<uid_t>(uid));
  }
  return std::nullopt;
}

}  // namespace

namespace control {

void SetConsoleUser(std::optional<std::string> name) {
  {
    // The inner scope releases the mutex before the notification, so code that reads the settings
    // in response can lock it.
    Settings& s = TheSettings();
    std::lock_guard lock(s.mutex);
    s.consoleUser = std::move(name);
  }
  NotifyChanged({kConsoleUserKey});
}

void SetSeatFile(std::string_view path) {
  {
    Settings& s = TheSettings();
    std::lock_guard lock(s.mutex);
    s.seatFile = std::string(path);
  }
  SeatFileMoved();
}

void SetComputerName(std::optional<std::string> name) {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mutex);
  s.computerName = std::move(name);
}

void Reset() {
  bool wasGiven = false;
  {
    Settings& s = TheSettings();
    std::lock_guard lock(s.mutex);
    // Noted before the reset clears it, since stores need this notification only when a given user
    // is being withdrawn.
    wasGiven = s.consoleUser.has_value();
    s.consoleUser.reset();
    s.computerName.reset();
    s.seatFile.reset();
  }
  if (wasGiven) {
    NotifyChanged({kConsoleUserKey});  // back to the seat record's user
  }
  SeatFileMoved();
  ResetNetworkSettings();
}

}  // namespace control

std::string SeatFile() {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mutex);
  return s.seatFile ? *s.seatFile : quelt::FixedPath(kDefaultSeatFile);
}

// Reads the seat record even while a console user is given through the control functions;
// ConsoleUserGiven tells whether that is the case.
std::optional<std::string> SeatUserName() {
  std::optional<Account> account = SeatUser(SeatFile());
  return account ? std::optional<std::string>(account->name) : std::nullopt;
}

bool ConsoleUserGiven() {
  Settings& s = TheSettings();
  std::lock_guard lock(s.mutex);
  return s.consoleUser.has_value();
}

}  // namespace platform::systemconfiguration

using platform::systemconfiguration::TheSettings;

CFTypeID SCDynamicStoreGetTypeID(void) { return __SCDynamicStore::kTypeID; }

SCDynamicStoreRef SCDynamicStoreCreate(CFAllocatorRef, CFStringRef name,
                                       SCDynamicStoreCallBack callout,
                                       SCDynamicStoreContext* context) {
  if (name == nullptr) {
    return nullptr;
  }
  const char* text = CFStringGetCStringPtr(name, kCFStringEncodingUTF8);
  return new __SCDynamicStore(text != nullptr ? text : "", callout, context);
}

CFStringRef SCDynamicStoreCopyConsoleUser(SCDynamicStoreRef store, uid_t* uid, gid_t* gid) {
  if (store != nullptr) {
    cf::Cast<__SCDynamicStore>(store, __func__);
  }
  // Copied out in a scope of its own: SeatFile() below locks the same non-recursive mutex and
  // would deadlock if it were still held.
  std::optional<std::string> given;
  {
    auto& s = TheSettings();
    std::lock_guard lock(s.mutex);
    given = s.consoleUser;
  }
  std::optional<platform::systemconfiguration::Account> account;
  if (given) {
    if (given->empty()) {
      return nullptr;
    }
    account = platform::systemconfiguration::AccountOfName(*given);
  } else {
    account = platform::systemconfiguration::SeatUser(platform::systemconfiguration::SeatFile());
  }
  // Returning here leaves the caller's uid and gid untouched; they are written only when a name is
  // returned.
  if (!account) {
    return nullptr;
  }
  if (uid != nullptr) {
    *uid = account->uid;
  }
  if (gid != nullptr) {
    *gid = account->gid;
  }
  return platform::systemconfiguration::MakeString(account->name);
}

CFStringRef SCDynamicStoreCopyComputerName(SCDynamicStoreRef store,
                                           CFStringEncoding* nameEncoding) {
  if (store != nullptr) {
    cf::Cast<__SCDynamicStore>(store, __func__);
  }
  std::optional<std::string> given;
  {
    auto& s = TheSettings();
    std::lock_guard lock(s.mutex);
    given = s.computerName;
  }
  std::string name;
  if (given) {
    name = *given;
  } else {
    char host[256] = {};
    // Leaving out the last byte of the zeroed buffer keeps the name terminated even if it is cut
    // short.
    if (::gethostname(host, sizeof(host) - 1) == 0) {
      name = host;
    }
  }
  // Reached both for a name given as empty text and for a failed host name call.
  if (name.empty()) {
    return nullptr;
  }
  if (nameEncoding != nullptr) {
    *nameEncoding = kCFStringEncodingUTF8;
  }
  return platform::systemconfiguration::MakeString(name);
}
