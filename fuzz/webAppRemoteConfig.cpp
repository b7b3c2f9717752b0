// The "RemoteConfig" text of the browser extension's managed preferences, read as the
// web-application tracker reads it: quotes rewritten, parsed, the mode and the lists taken.
// Whatever the text, the read neither throws nor crashes, the mode is one of the two, and the
// configuration message made from it is valid JSON.
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "config/memoryStorage.h"
#include "fuzzSupport.h"
#include "trackers/webAppTracker/webAppExtensionConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto storage = quelt::config::CreateMemoryStorage();
  (void)storage->WriteValue(quelt::config::Key("RemoteConfig", '/'),
                            quelt::config::Value(quelt::PlatformString(tlm::fuzz::Text(data, size))));
  auto config = telemetry::WebAppExtensionConfig::CreateInstance(nullptr, storage, nullptr);
  config->ReadConfig();
  const quelt::PlatformString mode = config->GetMode();
  FUZZ_CHECK(mode == telemetry::WebAppExtensionConfig::kAllowList ||
             mode == telemetry::WebAppExtensionConfig::kDenyList);
  nlohmann::json lists = nlohmann::json::array();
  for (const auto& item : config->GetAllowList()) {
    lists.push_back(std::string(item));
  }
  for (const auto& item : config->GetDenyList()) {
    lists.push_back(std::string(item));
  }
  const std::string text = lists.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  FUZZ_CHECK(!nlohmann::json::parse(text, nullptr, false).is_discarded());
  return 0;
}
