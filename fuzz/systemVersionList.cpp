// The system version list "/System/Library/CoreServices/SystemVersion.plist" as getOSInfo reads
// it: on success the record's texts end in NUL within their arrays and its numbers are those of
// the version text it holds.
#include <stdlib.h>

#include <oslog/Control.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Common/osInfo.h"
#include "base/fixedPath.h"
#include "fuzzSupport.h"

namespace {

std::string s_root;

void RemoveRoot() {
  std::error_code ignored;
  std::filesystem::remove_all(s_root, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (s_root.empty()) {
    char root[] = "/tmp/fuzz-osinfo-XXXXXX";
    FUZZ_CHECK(mkdtemp(root) != nullptr);
    s_root = root;
    atexit(RemoveRoot);
    setenv("TLM_ROOT", root, 1);
    platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
    std::filesystem::create_directories(s_root + "/System/Library/CoreServices");
  }
  {
    std::ofstream out(quelt::FixedPath(Pelmora::OSInfoGenerator::osInfoPath),
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  os_info_t info;
  std::memset(&info, 0x55, sizeof(info));
  if (Pelmora::OSInfoGenerator().getOSInfo(&info)) {
    FUZZ_CHECK(std::memchr(info.name, '\0', sizeof(info.name)) != nullptr);
    FUZZ_CHECK(std::memchr(info.version, '\0', sizeof(info.version)) != nullptr);
    const auto numbers = Pelmora::OSInfoGenerator::versionNumbers(info.version);
    // A version cut at 255 bytes may read differently; within the array it is whole.
    if (std::strlen(info.version) < sizeof(info.version) - 1) {
      FUZZ_CHECK(numbers.first == info.major && numbers.second == info.minor);
    }
  } else {
    FUZZ_CHECK(info.major == 0x55555555u);
  }
  return 0;
}
