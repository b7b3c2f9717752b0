// The TOML loader, which reads the daemon's configuration files ("config.ini", "loggers.ini",
// "vasq.ini"), and the conversions through which options read what it loaded.
#include "config/tomlLoad.h"
#include "configLoad.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tlm::fuzz::LoadAndRead(quelt::config::LoadTomlData, data, size);
  return 0;
}
