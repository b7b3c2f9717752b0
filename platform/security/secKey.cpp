#include <Security/SecKey.h>

#include "keyStore.h"
#include "secObjects.h"

using platform::security::ByteView;
using platform::security::EcKey;
using platform::security::Fault;
using platform::security::IsTrue;
using platform::security::KeyStore;
using platform::security::Result;
using platform::security::SetError;
using platform::security::StatusOf;
using platform::security::TextOf;

const SecKeyAlgorithm kSecKeyAlgorithmECIESEncryptionCofactorVariableIVX963SHA256AESGCM =
    CFSTR("algid:encrypt:ECIES:ECDHC:X963SHA256:AESGCM-KDFIV");
const SecKeyAlgorithm kSecKeyAlgorithmECDSASignatureMessageRFC4754SHA256 =
    CFSTR("algid:sign:ECDSA:RFC4754:message-SHA256");
const CFStringRef kSecPrivateKeyAttrs = CFSTR("private");

namespace {

const __SecKey* KeyOf(SecKeyRef key) {
  if (!cf::Is<__SecKey>(key)) {
    return nullptr;
  }
  return static_cast<const __SecKey*>(cf::ObjectOf(key));
}

ByteView ViewOf(CFDataRef data) {
  return ByteView(CFDataGetBytePtr(data), static_cast<size_t>(CFDataGetLength(data)));
}

bool IsData(CFTypeRef value) {
  return value != nullptr && CFGetTypeID(value) == CFDataGetTypeID();
}

template <typename Bytes>
CFDataRef MakeData(const Bytes& bytes) {
  return CFDataCreate(kCFAllocatorDefault, bytes.data(), static_cast<CFIndex>(bytes.size()));
}

// A value of the top level, or of the private-key attributes when present there.
CFTypeRef Parameter(CFDictionaryRef parameters, CFStringRef name) {
  CFTypeRef inner = CFDictionaryGetValue(parameters, kSecPrivateKeyAttrs);
  if (inner != nullptr && CFGetTypeID(inner) == CFDictionaryGetTypeID()) {
    CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(inner), name);
    if (value != nullptr) {
      return value;
    }
  }
  return CFDictionaryGetValue(parameters, name);
}

}  // namespace

CFTypeID SecKeyGetTypeID(void) {
  return __SecKey::kTypeID;
}

SecKeyRef SecKeyCreateRandomKey(CFDictionaryRef parameters, CFErrorRef* error) {
  if (parameters == nullptr || CFGetTypeID(parameters) != CFDictionaryGetTypeID()) {
    SetError(error, errSecParam);
    return nullptr;
  }
  CFTypeRef type = CFDictionaryGetValue(parameters, kSecAttrKeyType);
  CFTypeRef size = CFDictionaryGetValue(parameters, kSecAttrKeySizeInBits);
  int64_t bits = 0;
  if (type == nullptr || !CFEqual(type, kSecAttrKeyTypeECSECPrimeRandom) || size == nullptr ||
      CFGetTypeID(size) != CFNumberGetTypeID() ||
      !CFNumberGetValue(static_cast<CFNumberRef>(size), kCFNumberSInt64Type, &bits) ||
      bits != 256) {
    SetError(error, errSecParam);
    return nullptr;
  }
  bool permanent = IsTrue(Parameter(parameters, kSecAttrIsPermanent));
  std::string label;
  CFTypeRef labelValue = Parameter(parameters, kSecAttrLabel);
  if ((labelValue != nullptr && !TextOf(labelValue, &label)) || (permanent && label.empty())) {
    SetError(error, errSecParam);
    return nullptr;
  }
  Result<EcKey> key = EcKey::Generate();
  if (!key.ok()) {
    SetError(error, StatusOf(key.fault));
    return nullptr;
  }
  if (permanent) {
    Fault added = KeyStore::System().Add(label, key.value);
    if (added != Fault::kNone) {
      SetError(error, StatusOf(added));
      return nullptr;
    }
  }
  return new __SecKey(std::move(key.value));
}

SecKeyRef SecKeyCopyPublicKey(SecKeyRef key) {
  const __SecKey* object = KeyOf(key);
  if (object == nullptr) {
    return nullptr;
  }
  EcKey publicKey = object->key.PublicKey();
  if (publicKey.empty()) {
    return nullptr;
  }
  return new __SecKey(std::move(publicKey));
}

CFDataRef SecKeyCreateEncryptedData(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef plaintext,
                                    CFErrorRef* error) {
  const __SecKey* object = KeyOf(key);
  if (object == nullptr || algorithm == nullptr ||
      !CFEqual(algorithm, kSecKeyAlgorithmECIESEncryptionCofactorVariableIVX963SHA256AESGCM) ||
      !IsData(plaintext)) {
    SetError(error, errSecParam);
    return nullptr;
  }
  auto sealed = object->key.Encrypt(ViewOf(plaintext));
  if (!sealed.ok()) {
    SetError(error, StatusOf(sealed.fault));
    return nullptr;
  }
  return MakeData(sealed.value);
}

CFDataRef SecKeyCreateDecryptedData(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef ciphertext,
                                    CFErrorRef* error) {
  const __SecKey* object = KeyOf(key);
  if (object == nullptr || algorithm == nullptr ||
      !CFEqual(algorithm, kSecKeyAlgorithmECIESEncryptionCofactorVariableIVX963SHA256AESGCM) ||
      !IsData(ciphertext)) {
    SetError(error, errSecParam);
    return nullptr;
  }
  auto opened = object->key.Decrypt(ViewOf(ciphertext));
  if (!opened.ok()) {
    SetError(error, StatusOf(opened.fault));
    return nullptr;
  }
  return MakeData(opened.value);
}

CFDataRef SecKeyCreateSignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef dataToSign,
                                CFErrorRef* error) {
  const __SecKey* object = KeyOf(key);
  if (object == nullptr || algorithm == nullptr ||
      !CFEqual(algorithm, kSecKeyAlgorithmECDSASignatureMessageRFC4754SHA256) ||
      !IsData(dataToSign)) {
    SetError(error, errSecParam);
    return nullptr;
  }
  auto signature = object->key.Sign(ViewOf(dataToSign));
  if (!signature.ok()) {
    SetError(error, StatusOf(signature.fault));
    return nullptr;
  }
  return MakeData(signature.value);
}

Boolean SecKeyVerifySignature(SecKeyRef key, SecKeyAlgorithm algorithm, CFDataRef signedData,
                              CFDataRef signature, CFErrorRef* error) {
  const __SecKey* object = KeyOf(key);
  if (object == nullptr || algorithm == nullptr ||
      !CFEqual(algorithm, kSecKeyAlgorithmECDSASignatureMessageRFC4754SHA256) ||
      !IsData(signedData) || !IsData(signature)) {
    SetError(error, errSecParam);
    return false;
  }
  Result<bool> valid = object->key.Verify(ViewOf(signedData), ViewOf(signature));
  if (!valid.ok()) {
    SetError(error, StatusOf(valid.fault));
    return false;
  }
  if (!valid.value) {
    SetError(error, errSecVerifyFailed);
  }
  return valid.value;
}
