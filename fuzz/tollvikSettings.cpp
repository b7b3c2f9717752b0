// The administrator tool's readers and editors of the settings files: the daemon's "config.ini"
// and "vasq.ini" (TOML) and the legacy product's "appsettings.json" (JSON), which other programs
// and people write. The input is the three files' texts, separated by NUL bytes; they are put
// at their built-in paths under a private TLM_ROOT, read, and changed once each.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzzSupport.h"
#include "legacyMacosHandler.h"
#include "macosHandler.h"

namespace {

// A private root for the whole run, made at the first input and removed at exit. Plain
// storage, so that it outlives every destructor that runs at exit.
char g_root[] = "/tmp/tollvik-fuzz-XXXXXX";

void MakeRoot() {
  static const bool made = [] {
    FUZZ_CHECK(::mkdtemp(g_root) != nullptr);
    ::setenv("TLM_ROOT", g_root, 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(g_root, ignored);
    });
    return true;
  }();
  (void)made;
}

void Write(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool IsLevel(TlmLogLevel level) { return level >= 0 && level <= 4; }

// A change either succeeds, or leaves the file byte for byte as it was.
template <typename Change>
tollvik::TollvikStatus ChangeOrKeep(const std::string& path, Change change) {
  const std::string before = Read(path);
  const tollvik::TollvikStatus status = change();
  if (status != tollvik::TollvikStatus::Success) {
    FUZZ_CHECK(Read(path) == before);
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MakeRoot();
  const auto parts = tlm::fuzz::Split(tlm::fuzz::Text(data, size), '\0');
  tollvik::MacosHandler current;
  tollvik::LegacyMacosHandler legacy(false);
  Write(current.GetConfigPath(), parts[0]);
  Write(current.GetVasqConfigPath(), parts.size() > 1 ? parts[1] : "");
  Write(legacy.GetConfigPath(), parts.size() > 2 ? parts[2] : "");

  FUZZ_CHECK(IsLevel(current.GetLogLevel(false)));
  FUZZ_CHECK(IsLevel(current.GetLogLevel(true)));
  FUZZ_CHECK(IsLevel(legacy.GetLogLevel(false)));
  (void)current.GetLocalDisablement();

  if (ChangeOrKeep(current.GetConfigPath(), [&] {
        return current.SetLogLevel(tollvik::kLogLevelTrace, true);
      }) == tollvik::TollvikStatus::Success) {
    FUZZ_CHECK(current.GetLogLevel(true) == tollvik::kLogLevelTrace);
  }
  if (ChangeOrKeep(current.GetVasqConfigPath(), [&] {
        return current.SetEventDisabled("net_event", "lan_gw_latency", true);
      }) == tollvik::TollvikStatus::Success) {
    const auto document = current.ParseVasqConfigFile();
    FUZZ_CHECK(document.has_value());
    FUZZ_CHECK((*document)["net_event"]["lan_gw_latency"]["Disabled"].value<bool>() == true);
  }
  if (ChangeOrKeep(legacy.GetConfigPath(), [&] {
        return legacy.SetLogLevel(tollvik::kLogLevelDebug, false);
      }) == tollvik::TollvikStatus::Success) {
    FUZZ_CHECK(legacy.GetLogLevel(false) == tollvik::kLogLevelDebug);
  }
  if (ChangeOrKeep(legacy.GetConfigPath(), [&] { return legacy.SetMaxLogSize(7, false); }) ==
      tollvik::TollvikStatus::Success) {
    const auto document = tollvik::LegacyMacosHandlerPrivate::ParseJson(Read(legacy.GetConfigPath()));
    FUZZ_CHECK(document.has_value());
  }
  return 0;
}
