// The facts of systemQueries.h from Linux: processes from /proc, the machine from uname, /proc
// and /sys, the accounts from the password file, the OS version from the system version list
// that the stand-in machine carries at its fixed path.
#include <dirent.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <CoreFoundation/CoreFoundation.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "Common/cfUtils.h"
#include "Common/fileAccess.h"
#include "Common/systemQueries.h"
#include "base/fixedPath.h"

namespace Pelmora::system {

namespace {

constexpr size_t kSmallFileLimit = size_t{1} << 16;
constexpr const char* kPasswordFile = "/etc/passwd";
constexpr const char* kSystemVersionFile = "/System/Library/CoreServices/SystemVersion.plist";
constexpr uid_t kFirstPersonUid = 1000;
constexpr uid_t kLastPersonUid = 60000;

std::string ProcPath(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

std::string_view Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// The value of the first "<key>:" line of a /proc text.
std::optional<std::string_view> LineValue(std::string_view text, std::string_view key) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      end = text.size();
    }
    std::string_view line = text.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && Trim(line.substr(0, colon)) == key) {
      return Trim(line.substr(colon + 1));
    }
    start = end + 1;
  }
  return std::nullopt;
}

template <typename Number>
std::optional<Number> ParseNumber(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) {
    return std::nullopt;
  }
  return value;
}

struct Account {
  std::string_view name;
  std::optional<uid_t> uid;
  std::string_view home;
};

// One "name:password:uid:gid:gecos:home:shell" line.
std::optional<Account> ParseAccount(std::string_view line) {
  std::string_view fields[7];
  size_t count = 0;
  while (count < 7) {
    const size_t colon = line.find(':');
    fields[count++] = line.substr(0, colon);
    if (colon == std::string_view::npos) {
      break;
    }
    line.remove_prefix(colon + 1);
  }
  if (count < 6 || fields[0].empty() || fields[0].front() == '+' || fields[0].front() == '-') {
    return std::nullopt;
  }
  return Account{fields[0], ParseNumber<uid_t>(fields[2]), fields[5]};
}

template <typename Visit>
quelt::expected<void, std::string> WalkAccounts(Visit visit) {
  const std::string path = quelt::FixedPath(kPasswordFile);
  std::error_code error;
  const std::optional<std::string> text = readRegularFile(path, kDefaultReadLimit, &error);
  if (!text) {
    return quelt::unexpected("The account database " + path + " cannot be read: " +
                             error.message());
  }
  std::string_view rest(*text);
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (const std::optional<Account> account = ParseAccount(line)) {
      if (!visit(*account)) {
        break;
      }
    }
  }
  return {};
}

}  // namespace

std::optional<std::string> executablePath(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  char path[4096];
  const ssize_t length = ::readlink(ProcPath(pid, "exe").c_str(), path, sizeof(path));
  if (length <= 0 || static_cast<size_t>(length) >= sizeof(path)) {
    return std::nullopt;
  }
  return std::string(path, static_cast<size_t>(length));
}

std::optional<ProcessRecord> processRecord(pid_t pid) {
  if (pid <= 0) {
    return std::nullopt;
  }
  const std::optional<std::string> status = readRegularFile(ProcPath(pid, "status"),
                                                            kSmallFileLimit);
  if (!status) {
    return std::nullopt;
  }
  const std::optional<std::string_view> parent = LineValue(*status, "PPid");
  const std::optional<std::string_view> uids = LineValue(*status, "Uid");
  if (!parent || !uids) {
    return std::nullopt;
  }
  // "Uid:" holds the real, effective, saved and file-system ids.
  std::string_view rest = *uids;
  const size_t gap = rest.find_first_of(" \t");
  if (gap == std::string_view::npos) {
    return std::nullopt;
  }
  rest = Trim(rest.substr(gap));
  const std::optional<pid_t> parentId = ParseNumber<pid_t>(*parent);
  const std::optional<uid_t> effective = ParseNumber<uid_t>(rest.substr(0, rest.find_first_of(" \t")));
  if (!parentId || !effective) {
    return std::nullopt;
  }
  return ProcessRecord{*parentId, *effective};
}

std::optional<size_t> argumentAreaLimit() {
  const long limit = ::sysconf(_SC_ARG_MAX);
  if (limit <= 0) {
    return std::nullopt;
  }
  return static_cast<size_t>(limit);
}

std::optional<std::string> argumentArea(pid_t pid, size_t limit) {
  if (pid <= 0) {
    return std::nullopt;
  }
  std::optional<std::string> arguments = readRegularFile(ProcPath(pid, "cmdline"), limit);
  if (!arguments) {
    return std::nullopt;
  }
  if (!arguments->empty() && arguments->back() != '\0') {
    arguments->push_back('\0');
  }
  uint32_t count = 0;
  for (const char byte : *arguments) {
    count += byte == '\0' ? 1 : 0;
  }
  // The platform's area starts with the path the program was executed from.
  std::string path = executablePath(pid).value_or(std::string(arguments->c_str()));
  std::string area(sizeof(count), '\0');
  std::memcpy(area.data(), &count, sizeof(count));
  area.append(path);
  area.append(4, '\0');
  area.append(*arguments);
  if (area.size() > limit) {
    area.resize(limit);
  }
  return area;
}

std::optional<std::vector<pid_t>> processIds() {
  DIR* folder = ::opendir("/proc");
  if (folder == nullptr) {
    return std::nullopt;
  }
  std::vector<pid_t> ids;
  while (const dirent* entry = ::readdir(folder)) {
    if (const std::optional<pid_t> id = ParseNumber<pid_t>(entry->d_name);
        id && std::to_string(*id) == entry->d_name) {
      ids.push_back(*id);
    }
  }
  ::closedir(folder);
  return ids;
}

// Linux folders have no hidden flag: only the leading "." hides an entry.
bool hasHiddenFlag(const struct stat&) { return false; }

double modificationSeconds(const struct stat& status) {
  return static_cast<double>(status.st_mtim.tv_sec) + static_cast<double>(status.st_mtim.tv_nsec) / 1e9;
}

quelt::expected<int, int> processTranslated() { return quelt::unexpected(ENOENT); }

quelt::expected<std::string, int> machineName() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return quelt::unexpected(errno);
  }
  std::string machine = names.machine;
  if (machine == "aarch64") {
    machine = "arm64";
  }
  return machine;
}

std::optional<std::string> cpuBrand() {
  const std::optional<std::string> info = readRegularFile("/proc/cpuinfo", kDefaultReadLimit);
  if (!info) {
    return std::nullopt;
  }
  const std::optional<std::string_view> brand = LineValue(*info, "model name");
  if (!brand || brand->empty()) {
    return std::nullopt;
  }
  return std::string(*brand);
}

std::optional<std::string> hardwareModel() {
  const std::optional<std::string> model =
      readRegularFile("/sys/class/dmi/id/product_name", kSmallFileLimit);
  if (!model || Trim(*model).empty()) {
    return std::nullopt;
  }
  return std::string(Trim(*model));
}

quelt::expected<HostBasicInfo, int> hostBasicInfo() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return quelt::unexpected(errno != 0 ? errno : EINVAL);
  }
  HostBasicInfo info;
  info.maxMemory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
  if (auto machine = machineName()) {
    info.processorTypeName = *machine;
  }
  return info;
}

std::optional<std::string> localHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof(name) - 1) != 0 || name[0] == '\0') {
    return std::nullopt;
  }
  return std::string(name);
}

std::optional<uint64_t> volumeSpaceUsed(const std::string&) { return std::nullopt; }

std::optional<OSVersion> osVersion() {
  const std::optional<std::string> bytes =
      readRegularFile(quelt::FixedPath(kSystemVersionFile), kSmallFileLimit);
  if (!bytes) {
    return std::nullopt;
  }
  CFRef<CFPropertyListRef> list = propertyListFrom(*bytes, kCFPropertyListImmutable);
  if (!isTextKeyedDictionary(list.get())) {
    return std::nullopt;
  }
  const std::optional<std::string> version =
      stringFrom(dictionaryValue(static_cast<CFDictionaryRef>(list.get()), "ProductVersion"));
  if (!version) {
    return std::nullopt;
  }
  uint32_t parts[3] = {0, 0, 0};
  std::string_view rest(*version);
  for (uint32_t& part : parts) {
    const size_t dot = rest.find('.');
    const std::optional<uint32_t> number = ParseNumber<uint32_t>(Trim(rest.substr(0, dot)));
    if (!number) {
      if (&part == &parts[0]) {
        return std::nullopt;
      }
      break;
    }
    part = *number;
    if (dot == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(dot + 1);
  }
  return OSVersion{parts[0], parts[1], parts[2]};
}

bool loadApplicationFramework() { return true; }

quelt::expected<std::vector<std::string>, std::string> localUserAccounts() {
  std::vector<std::string> names;
  auto walked = WalkAccounts([&](const Account& account) {
    if (account.uid && *account.uid >= kFirstPersonUid && *account.uid <= kLastPersonUid) {
      names.emplace_back(account.name);
    }
    return true;
  });
  if (!walked) {
    return quelt::unexpected(walked.error());
  }
  return names;
}

std::optional<std::string> homeFolder(const std::string& accountName) {
  std::optional<std::string> home;
  WalkAccounts([&](const Account& account) {
    if (account.name != accountName) {
      return true;
    }
    if (!account.home.empty()) {
      home = std::string(account.home);
    }
    return false;
  });
  return home;
}

std::optional<uid_t> accountId(const std::string& accountName) {
  std::optional<uid_t> id;
  WalkAccounts([&](const Account& account) {
    if (account.name != accountName) {
      return true;
    }
    id = account.uid;
    return false;
  });
  return id;
}

}  // namespace Pelmora::system
