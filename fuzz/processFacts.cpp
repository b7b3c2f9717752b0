// A process's /proc "stat", "status" and "cmdline" texts as the machine's process feed reads them
// (a process names itself, so the name in "stat" and "status" is anything it chose): the input is
// the three texts joined by a byte 0x01. The name never shifts the fields after it, the ids are
// numbers the text holds, and the arguments stay within their bounds.
#include <string>

#include "fuzzSupport.h"
#include "procevents/ProcessFacts.h"

namespace pe = platform::procevents;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto parts = tlm::fuzz::Split(tlm::fuzz::Text(data, size), '\x01');
  const std::string stat(parts[0]);
  const std::string status(parts.size() > 1 ? parts[1] : std::string_view());
  const std::string cmdline(parts.size() > 2 ? parts[2] : std::string_view());
  if (const auto fields = pe::ParseStat(stat)) {
    const size_t close = stat.rfind(')');
    FUZZ_CHECK(close != std::string::npos && stat.find('(') < close);
    const std::string after = stat.substr(close);
    FUZZ_CHECK(after.find(std::to_string(fields->startTicks)) != std::string::npos);
    FUZZ_CHECK(after.find(std::to_string(fields->ppid)) != std::string::npos);
  }
  if (const auto ids = pe::ParseStatusIds(status)) {
    FUZZ_CHECK(status.find(std::to_string(ids->euid)) != std::string::npos);
    FUZZ_CHECK(status.find(std::to_string(ids->rgid)) != std::string::npos);
  }
  bool cut = false;
  const auto arguments = pe::ParseArguments(cmdline, cut);
  FUZZ_CHECK(arguments.size() <= pe::kMaxArguments);
  size_t bytes = 0;
  for (const auto& argument : arguments) {
    bytes += argument.size() + 1;
  }
  FUZZ_CHECK(bytes <= pe::kMaxArgumentBytes + 1);
  FUZZ_CHECK(cut || cmdline.size() <= pe::kMaxArgumentBytes);
  return 0;
}
