// A processed-item cache file ("panic.plist", "crash.plist", "hang.plist") as the native module
// reads it back: what it accepts is a list of paths that, written again, reads back the same.
// And the bytes taken apart at NUL bytes as the report paths a listing found (a file name is any
// bytes but "/" and NUL, so UTF-8 or not): every list of them is written and reads back whole.
#include <stdlib.h>
#include <unistd.h>

#include <oslog/Control.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Common/commonUtils.h"
#include "fuzzSupport.h"

namespace {

std::string s_folder;

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(s_folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (s_folder.empty()) {
    char folder[] = "/tmp/fuzz-cache-XXXXXX";
    FUZZ_CHECK(mkdtemp(folder) != nullptr);
    s_folder = folder;
    atexit(RemoveFolder);
    platform::oslog::control::SetDestination(platform::oslog::control::Destination::Nowhere);
  }
  const std::string input = s_folder + "/input.plist";
  {
    std::ofstream out(input, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const auto list = Pelmora::CommonUtils::loadCachedStringArray(input);
  if (list && !list->empty()) {
    const std::string again = s_folder + "/again.plist";
    Pelmora::CommonUtils::cacheStringArray(*list, again);
    FUZZ_CHECK(Pelmora::CommonUtils::loadCachedStringArray(again) == list);
    ::unlink(again.c_str());
  }
  std::vector<std::string> paths;
  for (const std::string_view part : tlm::fuzz::Split(tlm::fuzz::Text(data, size), '\0')) {
    paths.emplace_back(part);
  }
  const std::string written = s_folder + "/written.plist";
  Pelmora::CommonUtils::cacheStringArray(paths, written);
  FUZZ_CHECK(Pelmora::CommonUtils::loadCachedStringArray(written) == paths);
  ::unlink(written.c_str());
  return 0;
}
