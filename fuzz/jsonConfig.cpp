// The JSON loader, which reads the configuration files other programs write for the daemon
// (the analytics agent's "vasq-tlm.conf", "synth-test.conf"), and the conversions through which
// options read what it loaded.
#include "config/jsonLoad.h"
#include "configLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tlm::fuzz::LoadAndRead(quelt::config::LoadJsonData, data, size);
  return 0;
}
