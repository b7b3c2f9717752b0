#include "pciIds.h"

#include <CoreFoundation/CoreFoundation.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <string_view>

namespace platform::iokit {

namespace {

// What names the file from one look-up to the next.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = -1;
  int64_t changed = 0;  // nanoseconds

  bool operator==(const FileIdentity&) const = default;
};

struct Cache {
  std::mutex mutex;
  std::string path;
  FileIdentity identity;
  std::map<PciId, PciNames> names;  // every id looked up, named or not
};

Cache& TheCache() {
  static Cache* cache = new Cache();
  return *cache;
}

std::optional<FileIdentity> IdentityOf(const struct stat& info) {
  if (!S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                      int64_t{info.st_ctim.tv_sec} * 1'000'000'000 + info.st_ctim.tv_nsec};
}

// The file's bytes, up to the bound, and its identity; none when it is no regular file or
// cannot be read.
std::optional<std::pair<std::string, FileIdentity>> ReadDatabase(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::nullopt;
  }
  struct stat info {};
  std::optional<FileIdentity> identity;
  if (::fstat(fd, &info) == 0) {
    identity = IdentityOf(info);
  }
  std::string bytes;
  if (identity) {
    bytes.resize(static_cast<size_t>(std::min<off_t>(info.st_size, kMaxPciIdsBytes)));
    size_t filled = 0;
    while (filled < bytes.size()) {
      const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got <= 0) {
        break;
      }
      filled += static_cast<size_t>(got);
    }
    bytes.resize(filled);
  }
  ::close(fd);
  if (!identity) {
    return std::nullopt;
  }
  return std::make_pair(std::move(bytes), *identity);
}

// Four hexadecimal digits at the start of `text`, followed by two spaces.
std::optional<uint32_t> IdAt(std::string_view text) {
  if (text.size() < 7 || text.substr(4, 2) != "  ") {
    return std::nullopt;
  }
  uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + 4, value, 16);
  if (error != std::errc() || end != text.data() + 4) {
    return std::nullopt;
  }
  return value;
}

// The name after an id, when it is UTF-8, cut to the bound at a character boundary.
std::optional<std::string> NameAt(std::string_view text) {
  std::string_view name = text.substr(6);
  while (!name.empty() && (name.back() == '\r' || name.back() == ' ' || name.back() == '\t')) {
    name.remove_suffix(1);
  }
  if (name.empty()) {
    return std::nullopt;
  }
  if (name.size() > kMaxPciNameBytes) {
    size_t end = kMaxPciNameBytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) {
      --end;
    }
    name = name.substr(0, end);
  }
  // The string stand-in refuses bytes that are not UTF-8.
  CFStringRef checked =
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(name.data()),
                              static_cast<CFIndex>(name.size()), kCFStringEncodingUTF8, false);
  if (checked == nullptr) {
    return std::nullopt;
  }
  CFRelease(checked);
  return std::string(name);
}

// Fills the names of `wanted` from the database's text.
void Parse(std::string_view text, const std::set<PciId>& wanted, std::map<PciId, PciNames>& out) {
  std::set<uint32_t> vendors;
  for (const PciId& id : wanted) {
    vendors.insert(id.first);
    out[id];
  }
  // The vendor whose devices follow, when it is wanted.
  bool inVendor = false;
  uint32_t vendor = 0;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line[0] == '#') {
      continue;
    }
    if (line.rfind("C ", 0) == 0) {
      break;  // the classes follow the vendors
    }
    if (line[0] != '\t') {
      inVendor = false;
      const auto id = IdAt(line);
      if (!id || vendors.count(*id) == 0) {
        continue;
      }
      inVendor = true;
      vendor = *id;
      const std::optional<std::string> name = NameAt(line);
      for (auto it = out.lower_bound({*id, 0}); it != out.end() && it->first.first == *id; ++it) {
        it->second.vendor = name;
      }
      continue;
    }
    if (!inVendor || line.size() < 2 || line[1] == '\t') {
      continue;  // a subsystem, or a device of a vendor not wanted
    }
    const std::string_view device = line.substr(1);
    if (const auto id = IdAt(device); id && wanted.count({vendor, *id}) != 0) {
      out[{vendor, *id}].device = NameAt(device);
    }
  }
}

}  // namespace

std::map<PciId, PciNames> LookUpPciNames(const std::string& path, const std::set<PciId>& ids) {
  std::map<PciId, PciNames> result;
  if (ids.empty()) {
    return result;
  }
  Cache& cache = TheCache();
  struct stat info {};
  const std::optional<FileIdentity> identity =
      ::stat(path.c_str(), &info) == 0 ? IdentityOf(info) : std::nullopt;
  std::set<PciId> missing;
  {
    std::lock_guard lock(cache.mutex);
    if (!identity || cache.path != path || !(cache.identity == *identity)) {
      cache.names.clear();
      cache.path = path;
      cache.identity = identity.value_or(FileIdentity{});
    }
    for (const PciId& id : ids) {
      auto found = cache.names.find(id);
      if (found != cache.names.end()) {
        result[id] = found->second;
      } else {
        missing.insert(id);
      }
    }
  }
  if (!identity) {
    for (const PciId& id : missing) {
      result[id];
    }
    return result;
  }
  if (missing.empty()) {
    return result;
  }
  const auto database = ReadDatabase(path);
  std::map<PciId, PciNames> found;
  Parse(database ? std::string_view(database->first) : std::string_view(), missing, found);
  std::lock_guard lock(cache.mutex);
  // Kept only for the file that was read, and only while the cache still speaks of it.
  const bool keep = database && cache.path == path && cache.identity == database->second;
  for (auto& [id, names] : found) {
    if (keep) {
      cache.names[id] = names;
    }
    result[id] = std::move(names);
  }
  return result;
}

}  // namespace platform::iokit
