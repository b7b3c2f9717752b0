#include "utils/cryptUtil.h"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include <utility>

#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry::cryptUtil {
namespace {

// Owns one CoreFoundation reference.
template <typename T>
class CfRef {
 public:
  CfRef() = default;
  explicit CfRef(T ref) : m_ref(ref) {}
  ~CfRef() {
    if (m_ref != nullptr) {
      CFRelease(m_ref);
    }
  }
  CfRef(const CfRef&) = delete;
  CfRef& operator=(const CfRef&) = delete;
  CfRef(CfRef&& other) noexcept : m_ref(std::exchange(other.m_ref, nullptr)) {}
  CfRef& operator=(CfRef&& other) noexcept {
    std::swap(m_ref, other.m_ref);
    return *this;
  }

  T get() const { return m_ref; }
  explicit operator bool() const { return m_ref != nullptr; }

 private:
  T m_ref = nullptr;
};

// What a key-store status means to our callers. `protectedData` tells a stored key that does not
// read back (the key is broken) from protected data that do not parse.
TlmStatus StatusOf(OSStatus status, bool protectedData = false) {
  switch (status) {
    case errSecSuccess:
      return TlmStatus::Success;
    case errSecItemNotFound:
      return TlmStatus::NotFound;
    case errSecParam:
      return TlmStatus::InvalidParam;
    case errSecDuplicateItem:
      return TlmStatus::AlreadyExists;
    case errSecAuthFailed:
      return TlmStatus::AuthenticateFail;
    case errSecDecode:
      return protectedData ? TlmStatus::InvalidFormat : TlmStatus::BrokenKey;
    case errSecInvalidKeychain:
    case errSecIO:
      return TlmStatus::FileSystemError;
    default:
      return TlmStatus::Unexpected;
  }
}

// Takes over the error and gives its status.
OSStatus TakeStatus(CFErrorRef error) {
  if (error == nullptr) {
    return errSecInternalComponent;
  }
  const auto status = static_cast<OSStatus>(CFErrorGetCode(error));
  CFRelease(error);
  return status;
}

CfRef<CFDataRef> MakeData(std::string_view bytes) {
  return CfRef<CFDataRef>(CFDataCreate(kCFAllocatorDefault,
                                       reinterpret_cast<const UInt8*>(bytes.data()),
                                       static_cast<CFIndex>(bytes.size())));
}

void CopyBytes(CFDataRef data, std::string& output) {
  output.assign(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                static_cast<size_t>(CFDataGetLength(data)));
}

quelt::expected<CfRef<CFStringRef>, TlmStatus> MakeLabel(const quelt::PlatformString& keyName) {
  if (keyName.empty()) {
    return quelt::unexpected(TlmStatus::InvalidParam);
  }
  auto utf8 = keyName.ToUtf8String(quelt::ConvertStringMode::Exact);
  if (!utf8) {
    return quelt::unexpected(TlmStatus::InvalidParam);
  }
  CFStringRef label =
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8->data()),
                              static_cast<CFIndex>(utf8->size()), kCFStringEncodingUTF8, false);
  if (label == nullptr) {
    return quelt::unexpected(TlmStatus::InvalidParam);
  }
  return CfRef<CFStringRef>(label);
}

std::string LabelText(CFStringRef label) {
  if (const char* text = CFStringGetCStringPtr(label, kCFStringEncodingUTF8)) {
    return text;
  }
  const CFIndex size =
      CFStringGetMaximumSizeForEncoding(CFStringGetLength(label), kCFStringEncodingUTF8) + 1;
  std::string buffer(static_cast<size_t>(size), '\0');
  if (!CFStringGetCString(label, buffer.data(), size, kCFStringEncodingUTF8)) {
    return {};
  }
  buffer.resize(buffer.find('\0'));
  return buffer;
}

// The stored key of that label, or the store's status.
OSStatus FindKey(CFStringRef label, CfRef<SecKeyRef>& key) {
  const void* keys[] = {kSecClass, kSecAttrLabel, kSecReturnRef};
  const void* values[] = {kSecClassKey, label, kCFBooleanTrue};
  CfRef<CFDictionaryRef> query(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3,
                                                  &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks));
  CFTypeRef found = nullptr;
  const OSStatus status = SecItemCopyMatching(query.get(), &found);
  if (status != errSecSuccess) {
    return status;
  }
  if (found == nullptr || CFGetTypeID(found) != SecKeyGetTypeID()) {
    if (found != nullptr) {
      CFRelease(found);
    }
    return errSecInternalComponent;
  }
  key = CfRef<SecKeyRef>(static_cast<SecKeyRef>(const_cast<void*>(found)));
  return errSecSuccess;
}

// Finds the key of that label, creating it when it does not exist yet.
OSStatus FindOrCreateKey(CFStringRef label, CfRef<SecKeyRef>& key) {
  OSStatus status = FindKey(label, key);
  if (status != errSecItemNotFound) {
    return status;
  }
  int bits = 256;
  CfRef<CFNumberRef> size(CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &bits));
  const void* keys[] = {kSecAttrKeyType, kSecAttrKeySizeInBits, kSecAttrIsPermanent, kSecAttrLabel};
  const void* values[] = {kSecAttrKeyTypeECSECPrimeRandom, size.get(), kCFBooleanTrue, label};
  CfRef<CFDictionaryRef> parameters(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 4,
                                                       &kCFTypeDictionaryKeyCallBacks,
                                                       &kCFTypeDictionaryValueCallBacks));
  CFErrorRef error = nullptr;
  SecKeyRef created = SecKeyCreateRandomKey(parameters.get(), &error);
  if (created != nullptr) {
    key = CfRef<SecKeyRef>(created);
    return errSecSuccess;
  }
  status = TakeStatus(error);
  if (status == errSecDuplicateItem) {
    // Another caller stored the key first: use that one.
    return FindKey(label, key);
  }
  return status;
}

TlmStatus Fail(const LoggerPtr& logger, std::string_view what, const quelt::PlatformString& name,
               TlmStatus status, OSStatus osStatus) {
  QUELT_LOG_ERROR(logger, "{} with key {} failed, status: {}, key store status: {}", what, name,
                  status, osStatus);
  return status;
}

// The shape of the key store's data operations (protect, recover, sign).
using KeyOperation = CFDataRef (*)(SecKeyRef, SecKeyAlgorithm, CFDataRef, CFErrorRef*);

// Runs `operation` over `data` with the named key (made first when `createKey` and missing) and
// puts its result into `output`, which stays empty on failure.
TlmStatus RunWithKey(const quelt::PlatformString& keyName, bool createKey, KeyOperation operation,
                     SecKeyAlgorithm algorithm, std::string_view data, std::string& output,
                     const LoggerPtr& logger, std::string_view what) {
  output.clear();
  auto label = MakeLabel(keyName);
  if (!label) {
    return Fail(logger, what, keyName, label.error(), errSecParam);
  }
  CfRef<SecKeyRef> key;
  const OSStatus found =
      createKey ? FindOrCreateKey(label->get(), key) : FindKey(label->get(), key);
  if (found != errSecSuccess) {
    return Fail(logger, what, keyName, StatusOf(found), found);
  }
  CfRef<CFDataRef> input = MakeData(data);
  CFErrorRef error = nullptr;
  CfRef<CFDataRef> result(operation(key.get(), algorithm, input.get(), &error));
  if (!result) {
    const OSStatus status = TakeStatus(error);
    return Fail(logger, what, keyName, StatusOf(status, true), status);
  }
  CopyBytes(result.get(), output);
  return TlmStatus::Success;
}

}  // namespace

TlmStatus EncryptData(const quelt::PlatformString& keyName, std::string_view data,
                      std::string& output, const LoggerPtr& logger) {
  return RunWithKey(keyName, true, &SecKeyCreateEncryptedData,
                    kSecKeyAlgorithmECIESEncryptionCofactorVariableIVX963SHA256AESGCM, data, output,
                    logger, "Protecting data");
}

TlmStatus DecryptData(const quelt::PlatformString& keyName, std::string_view data,
                      std::string& output, const LoggerPtr& logger) {
  return RunWithKey(keyName, false, &SecKeyCreateDecryptedData,
                    kSecKeyAlgorithmECIESEncryptionCofactorVariableIVX963SHA256AESGCM, data, output,
                    logger, "Recovering data");
}

TlmStatus SignData(const quelt::PlatformString& keyName, std::string_view data,
                   std::string& output) {
  return RunWithKey(keyName, true, &SecKeyCreateSignature,
                    kSecKeyAlgorithmECDSASignatureMessageRFC4754SHA256, data, output, nullptr,
                    "Signing data");
}

quelt::expected<bool, TlmStatus> VerifySignature(const quelt::PlatformString& keyName,
                                                 std::string_view data,
                                                 std::string_view signature) {
  auto label = MakeLabel(keyName);
  if (!label) {
    return quelt::unexpected(label.error());
  }
  CfRef<SecKeyRef> key;
  if (OSStatus status = FindKey(label->get(), key); status != errSecSuccess) {
    return quelt::unexpected(StatusOf(status));
  }
  CfRef<CFDataRef> message = MakeData(data);
  CfRef<CFDataRef> signed_ = MakeData(signature);
  CFErrorRef error = nullptr;
  if (SecKeyVerifySignature(key.get(), kSecKeyAlgorithmECDSASignatureMessageRFC4754SHA256,
                            message.get(), signed_.get(), &error)) {
    return true;
  }
  const OSStatus status = TakeStatus(error);
  if (status == errSecVerifyFailed) {
    return false;
  }
  return quelt::unexpected(StatusOf(status));
}

TlmStatus EnumerateKeys(const std::regex& pattern, std::vector<quelt::PlatformString>& names) {
  const void* keys[] = {kSecClass, kSecMatchLimit, kSecReturnAttributes};
  const void* values[] = {kSecClassKey, kSecMatchLimitAll, kCFBooleanTrue};
  CfRef<CFDictionaryRef> query(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 3,
                                                  &kCFTypeDictionaryKeyCallBacks,
                                                  &kCFTypeDictionaryValueCallBacks));
  CFTypeRef found = nullptr;
  const OSStatus status = SecItemCopyMatching(query.get(), &found);
  if (status == errSecItemNotFound) {
    return TlmStatus::Success;
  }
  if (status != errSecSuccess) {
    return StatusOf(status);
  }
  CfRef<CFTypeRef> result(found);
  if (found == nullptr || CFGetTypeID(found) != CFArrayGetTypeID()) {
    return TlmStatus::Unexpected;
  }
  const auto items = static_cast<CFArrayRef>(found);
  std::vector<quelt::PlatformString> matched;
  try {
    for (CFIndex i = 0; i < CFArrayGetCount(items); ++i) {
      const auto item = static_cast<CFDictionaryRef>(CFArrayGetValueAtIndex(items, i));
      if (item == nullptr || CFGetTypeID(item) != CFDictionaryGetTypeID()) {
        continue;
      }
      const auto label = static_cast<CFStringRef>(CFDictionaryGetValue(item, kSecAttrLabel));
      if (label == nullptr || CFGetTypeID(label) != CFStringGetTypeID()) {
        continue;
      }
      auto name =
          quelt::PlatformString::FromUtf8(LabelText(label), quelt::ConvertStringMode::Exact);
      if (name && std::regex_search(*name, pattern)) {
        matched.push_back(std::move(*name));
      }
    }
  } catch (const std::exception&) {
    // The expression gave up (too complex for a label) or memory ran out.
    return TlmStatus::Unexpected;
  }
  names.insert(names.end(), std::make_move_iterator(matched.begin()),
               std::make_move_iterator(matched.end()));
  return TlmStatus::Success;
}

TlmStatus RemoveKeys(const std::vector<quelt::PlatformString>& names,
                     const quelt::PlatformString& prefix, RemoveKeyType type) {
  if (type != RemoveKeyType::ListedWithPrefix) {
    return TlmStatus::InvalidParam;
  }
  TlmStatus result = TlmStatus::Success;
  for (const quelt::PlatformString& name : names) {
    if (name.compare(0, prefix.size(), prefix) != 0) {
      continue;  // not a key of this kind
    }
    auto label = MakeLabel(name);
    if (!label) {
      result = result == TlmStatus::Success ? label.error() : result;
      continue;
    }
    const void* keys[] = {kSecClass, kSecAttrLabel};
    const void* values[] = {kSecClassKey, label->get()};
    CfRef<CFDictionaryRef> query(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2,
                                                    &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks));
    const OSStatus status = SecItemDelete(query.get());
    if (status != errSecSuccess && status != errSecItemNotFound && result == TlmStatus::Success) {
      result = StatusOf(status);
    }
  }
  return result;
}

}  // namespace telemetry::cryptUtil
