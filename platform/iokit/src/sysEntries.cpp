#include "sysEntries.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

namespace platform::iokit {

namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxAttributeBytes = 4096;

// A sysfs attribute without its trailing white space; nothing when it cannot be read.
std::optional<std::string> ReadAttribute(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string text(kMaxAttributeBytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) {
    return std::nullopt;
  }
  text.resize(static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\0')) {
    text.pop_back();
  }
  return text;
}

std::optional<int64_t> ReadNumber(const fs::path& path) {
  const auto text = ReadAttribute(path);
  if (!text) {
    return std::nullopt;
  }
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) {
    return std::nullopt;
  }
  return value;
}

CFStringRef MakeString(const std::string& text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

class Properties {
 public:
  Properties()
      : m_dictionary(CFDictionaryCreateMutable(kCFAllocatorDefault, 0,
                                               &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks)) {}
  ~Properties() {
    if (m_dictionary != nullptr) {
      CFRelease(m_dictionary);
    }
  }
  Properties(const Properties&) = delete;
  Properties& operator=(const Properties&) = delete;

  void SetString(const char* key, const std::string& text) {
    if (CFStringRef value = MakeString(text)) {
      CFDictionarySetValue(m_dictionary, Key(key), value);
      CFRelease(value);
    }
  }
  // Text stored as zero-terminated bytes, as the device tree keeps it.
  void SetCStringData(const char* key, const std::string& text) {
    CFDataRef value = CFDataCreate(kCFAllocatorDefault,
                                   reinterpret_cast<const UInt8*>(text.c_str()),
                                   static_cast<CFIndex>(text.size() + 1));
    CFDictionarySetValue(m_dictionary, Key(key), value);
    CFRelease(value);
  }
  void SetBool(const char* key, bool value) {
    CFDictionarySetValue(m_dictionary, Key(key), value ? kCFBooleanTrue : kCFBooleanFalse);
  }
  void SetInt64(const char* key, int64_t number) {
    CFNumberRef value = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number);
    CFDictionarySetValue(m_dictionary, Key(key), value);
    CFRelease(value);
  }
  // Hands the dictionary over.
  CFDictionaryRef Release() {
    CFDictionaryRef result = m_dictionary;
    m_dictionary = nullptr;
    return result;
  }

 private:
  static CFStringRef Key(const char* key) { return __CFStringMakeConstantString(key); }

  CFMutableDictionaryRef m_dictionary;
};

bool StartsWith(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

const std::vector<std::string>& MediaClasses() {
  static const std::vector<std::string> classes = {"IOMedia", "IOStorage", "IOService",
                                                   "IORegistryEntry"};
  return classes;
}

}  // namespace

bool IsMediaClass(const std::string& className) {
  const auto& classes = MediaClasses();
  return std::find(classes.begin(), classes.end(), className) != classes.end();
}

std::vector<SysEntry> DescribeMedia(const std::string& root) {
  std::vector<SysEntry> entries;
  const fs::path blockFolder = fs::path(root) / "block";
  std::error_code error;
  std::vector<std::string> devices;
  for (fs::directory_iterator it(blockFolder, error), end; !error && it != end;
       it.increment(error)) {
    devices.push_back(it->path().filename().string());
  }
  std::sort(devices.begin(), devices.end());

  for (const std::string& device : devices) {
    const fs::path folder = blockFolder / device;
    const auto sectors = ReadNumber(folder / "size");
    if (!sectors || *sectors <= 0) {
      continue;
    }
    std::vector<std::pair<std::string, int64_t>> partitions;
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      std::error_code ignored;
      if (it->is_directory(ignored) && fs::exists(it->path() / "partition", ignored)) {
        names.push_back(it->path().filename().string());
      }
    }
    error.clear();
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (const auto size = ReadNumber(folder / name / "size"); size && *size > 0) {
        partitions.emplace_back(name, *size * 512);
      }
    }

    const bool removable = ReadAttribute(folder / "removable").value_or("0") == "1";
    std::error_code ignored;
    const std::string devicePath = fs::canonical(folder, ignored).string();
    const bool ejectable = removable || devicePath.find("/usb") != std::string::npos ||
                           StartsWith(device, "loop") || StartsWith(device, "ram") ||
                           StartsWith(device, "zram");

    Properties whole;
    whole.SetString("BSD Name", device);
    whole.SetBool("Whole", true);
    whole.SetBool("Leaf", partitions.empty());
    whole.SetBool("Removable", removable);
    whole.SetBool("Ejectable", ejectable);
    whole.SetInt64("Size", *sectors * 512);
    const int parentIndex = static_cast<int>(entries.size());
    entries.push_back({MediaClasses(),
                       whole.Release(),
                       -1,
                       {}});
    for (const auto& [name, bytes] : partitions) {
      Properties part;
      part.SetString("BSD Name", name);
      part.SetBool("Whole", false);
      part.SetBool("Leaf", true);
      part.SetBool("Removable", removable);
      part.SetBool("Ejectable", ejectable);
      part.SetInt64("Size", bytes);
      entries.push_back({MediaClasses(),
                         part.Release(),
                         parentIndex,
                         {}});
    }
  }
  return entries;
}

std::vector<SysEntry> DescribePath(const std::string& root, const std::string& path) {
  if (path != "IODeviceTree:/") {
    return {};
  }
  const fs::path dmi = fs::path(root) / "class" / "dmi" / "id";
  Properties properties;
  if (const auto vendor = ReadAttribute(dmi / "sys_vendor")) {
    properties.SetCStringData("manufacturer", *vendor);
  }
  if (const auto model = ReadAttribute(dmi / "product_name")) {
    properties.SetCStringData("model", *model);
  }
  if (const auto serial = ReadAttribute(dmi / "product_serial")) {
    properties.SetString("IOPlatformSerialNumber", *serial);
  }
  std::vector<SysEntry> entries;
  entries.push_back({{"IOPlatformExpertDevice", "IOService", "IORegistryEntry"},
                     properties.Release(),
                     -1,
                     path});
  return entries;
}

}  // namespace platform::iokit
