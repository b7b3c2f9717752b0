// One datagram of the kernel's device events as the IOKit stand-in's listener reads it: a
// reading never leaves its bounds, and what it gives is what the datagram said.
#include "uevent.h"

#include <string_view>
#include <vector>

#include "fuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly `size` bytes, so that any read past them is caught.
  std::vector<uint8_t> bytes(data, data + size);
  const auto event = platform::iokit::ReadUevent(bytes.empty() ? nullptr : bytes.data(), size);
  if (!event) {
    return 0;
  }
  const std::string_view all(reinterpret_cast<const char*>(bytes.data()), size);
  // The first field is "<action>@<path>".
  FUZZ_CHECK(!event->action.empty() && !event->devicePath.empty());
  FUZZ_CHECK(all.substr(0, event->action.size() + 1 + event->devicePath.size()) ==
             event->action + "@" + event->devicePath);
  for (const char c : event->action + event->devicePath) {
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  FUZZ_CHECK(event->subsystem.size() < size && event->deviceType.size() < size);
  if (!event->subsystem.empty()) {
    FUZZ_CHECK(all.find("SUBSYSTEM=" + event->subsystem) != std::string_view::npos);
  }
  return 0;
}
