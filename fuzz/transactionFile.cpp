// The transaction file ("transaction.json") as the daemon reads it back at start: the
// controller loads what it can, and what it then writes it loads again and writes out the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "config/memoryStorage.h"
#include "fuzzSupport.h"
#include "tlmTransaction/transactionController.h"

using namespace telemetry;

namespace {

std::string s_folder;

void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(s_folder, ignored);
}

std::string FilePath() {
  return s_folder + "/" + TransactionController::kFileName;
}

std::string ReadBack() {
  std::ifstream in(FilePath(), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Starts a controller over the file and stops it, which writes the file.
void StartAndStop(const std::shared_ptr<quelt::config::Storage>& settings) {
  TransactionController controller(settings, nullptr);
  controller.SetClockForTesting([] { return 133'000'000'000'000'000ull; });
  FUZZ_CHECK(controller.Start() == TlmStatus::Success);
  FUZZ_CHECK(controller.Stop() == TlmStatus::Success);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where the machine has it: every run writes and renames the file twice.
  char shm[] = "/dev/shm/fuzz-transaction.XXXXXX";
  char tmp[] = "/tmp/fuzz-transaction.XXXXXX";
  char* pattern = mkdtemp(shm);
  if (pattern == nullptr) {
    pattern = mkdtemp(tmp);
  }
  if (pattern == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  s_folder = pattern;
  std::atexit(RemoveFolder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(FilePath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto settings = quelt::config::CreateMemoryStorage(
      {{quelt::config::Key("Transaction/TransPath"), quelt::config::Value(s_folder.c_str())}});
  StartAndStop(settings);
  const std::string written = ReadBack();
  StartAndStop(settings);
  FUZZ_CHECK(ReadBack() == written);
  return 0;
}
