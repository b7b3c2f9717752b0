// The property-list loader (XML and binary lists), which reads managed preferences such as the
// browser extension's, and the conversions through which options read what it loaded.
#include "config/plistLoad.h"
#include "configLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tlm::fuzz::LoadAndRead(quelt::config::LoadPlistData, data, size);
  return 0;
}
