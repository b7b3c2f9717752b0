// The analytics agent's configuration file ("vasq-tlm.conf", JSON with "Enabled" and
// "DatabasePath"), another program's file, read as the loopback forwarder reads it: loaded into
// a storage, its two options read through the option storage, the database path checked before
// the daemon would open it. An accepted path is absolute, without a ".." part or a zero byte.
#include <string>

#include "config/jsonLoad.h"
#include "config/memoryStorage.h"
#include "config/optionStorage.h"
#include "fuzzSupport.h"
#include "store/vasqConfigCheck.h"

namespace {

const quelt::config::options::DeclareOption<bool> kEnabled{"Enabled", false};
const quelt::config::options::DeclareOption<const char*> kDatabasePath{"DatabasePath", ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto loaded = quelt::config::LoadJsonData(std::string(tlm::fuzz::Text(data, size)));
  if (!loaded) {
    return 0;
  }
  auto storage = quelt::config::CreateMemoryStorage(std::move(loaded->values));
  auto options = quelt::config::CreateOptionStorage(storage, "VasqConfigOptions");
  options->Define(kEnabled);
  options->Define(kDatabasePath);
  (void)options->ReadValue(kEnabled);
  const quelt::PlatformString path = options->ReadValue(kDatabasePath);
  if (telemetry::store::CheckVasqDatabasePath(path, nullptr) == TlmStatus::Success) {
    const std::string& text = path;
    FUZZ_CHECK(!text.empty() && text[0] == '/');
    FUZZ_CHECK(text.find('\0') == std::string::npos);
    FUZZ_CHECK(text.find("/../") == std::string::npos && !text.ends_with("/.."));
  }
  return 0;
}
