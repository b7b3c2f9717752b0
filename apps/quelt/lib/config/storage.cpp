#include "config/storage.h"

namespace quelt::config {
namespace {

unexpected<std::error_code> Unsupported() {
  return unexpected<std::error_code>(Error::UnsupportedStorageOperation);
}

}  // namespace

expected<StorageIterator, std::error_code> Storage::Iterate(const Key&) {
  return Unsupported();
}

expected<Value, std::error_code> Storage::ReadValue(const Key&) {
  return Unsupported();
}

expected<void, std::error_code> Storage::WriteValue(const Key&, const Value&) {
  return Unsupported();
}

expected<SignalConnection, std::error_code> Storage::ConnectStorageEvent(StorageEventHandler) {
  return Unsupported();
}

PlatformString Storage::NameOr(PlatformString name, const char* defaultName) {
  if (name.empty()) {
    return PlatformString(defaultName);
  }
  return name;
}

}  // namespace quelt::config
