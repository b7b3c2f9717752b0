#include <Security/SecItem.h>

#include <optional>
#include <vector>

#include "keyStore.h"
#include "secObjects.h"

using platform::security::EcKey;
using platform::security::Fault;
using platform::security::IsTrue;
using platform::security::KeyStore;
using platform::security::Result;
using platform::security::StatusOf;
using platform::security::TextOf;

const CFStringRef kSecClass = CFSTR("class");
const CFStringRef kSecClassKey = CFSTR("keys");
const CFStringRef kSecAttrLabel = CFSTR("label");
const CFStringRef kSecAttrKeyClass = CFSTR("keyclass");
const CFStringRef kSecAttrKeyClassPrivate = CFSTR("private-key");
const CFStringRef kSecAttrKeyClassPublic = CFSTR("public-key");
const CFStringRef kSecAttrKeyType = CFSTR("type");
const CFStringRef kSecAttrKeyTypeECSECPrimeRandom = CFSTR("ec-secp-prime-random");
const CFStringRef kSecAttrKeySizeInBits = CFSTR("bits");
const CFStringRef kSecAttrIsPermanent = CFSTR("permanent");
const CFStringRef kSecMatchLimit = CFSTR("match-limit");
const CFStringRef kSecMatchLimitOne = CFSTR("match-limit-one");
const CFStringRef kSecMatchLimitAll = CFSTR("match-limit-all");
const CFStringRef kSecReturnRef = CFSTR("return-ref");
const CFStringRef kSecReturnAttributes = CFSTR("return-attributes");
const CFStringRef kSecValueRef = CFSTR("value-ref");

namespace {

struct Query {
  std::optional<std::string> label;
  bool all = false;
  bool returnRef = false;
  bool returnAttributes = false;
};

bool IsBooleanOrAbsent(CFTypeRef value) {
  return value == nullptr || CFGetTypeID(value) == CFBooleanGetTypeID();
}

// errSecSuccess, errSecParam, or errSecItemNotFound for a query that can
// match nothing in a store of private EC keys.
OSStatus ParseQuery(CFDictionaryRef dictionary, Query* query) {
  if (dictionary == nullptr || CFGetTypeID(dictionary) != CFDictionaryGetTypeID()) {
    return errSecParam;
  }
  CFTypeRef itemClass = CFDictionaryGetValue(dictionary, kSecClass);
  if (itemClass == nullptr || CFGetTypeID(itemClass) != CFStringGetTypeID()) {
    return errSecParam;
  }
  CFTypeRef label = CFDictionaryGetValue(dictionary, kSecAttrLabel);
  if (label != nullptr) {
    std::string text;
    if (!TextOf(label, &text)) {
      return errSecParam;
    }
    query->label = std::move(text);
  }
  CFTypeRef limit = CFDictionaryGetValue(dictionary, kSecMatchLimit);
  if (limit != nullptr) {
    if (CFEqual(limit, kSecMatchLimitAll)) {
      query->all = true;
    } else if (!CFEqual(limit, kSecMatchLimitOne)) {
      return errSecParam;
    }
  }
  CFTypeRef returnRef = CFDictionaryGetValue(dictionary, kSecReturnRef);
  CFTypeRef returnAttributes = CFDictionaryGetValue(dictionary, kSecReturnAttributes);
  if (!IsBooleanOrAbsent(returnRef) || !IsBooleanOrAbsent(returnAttributes)) {
    return errSecParam;
  }
  query->returnRef = IsTrue(returnRef);
  query->returnAttributes = IsTrue(returnAttributes);

  if (!CFEqual(itemClass, kSecClassKey)) {
    return errSecItemNotFound;
  }
  CFTypeRef keyClass = CFDictionaryGetValue(dictionary, kSecAttrKeyClass);
  if (keyClass != nullptr && !CFEqual(keyClass, kSecAttrKeyClassPrivate)) {
    return errSecItemNotFound;
  }
  CFTypeRef keyType = CFDictionaryGetValue(dictionary, kSecAttrKeyType);
  if (keyType != nullptr && !CFEqual(keyType, kSecAttrKeyTypeECSECPrimeRandom)) {
    return errSecItemNotFound;
  }
  return errSecSuccess;
}

// Reads the query and the labels it names: its own, or all in the store.
OSStatus Resolve(CFDictionaryRef dictionary, const KeyStore& store, Query* parsed,
                 std::vector<std::string>* labels) {
  OSStatus status = ParseQuery(dictionary, parsed);
  if (status != errSecSuccess) {
    return status;
  }
  const Query& query = *parsed;
  if (query.label) {
    labels->push_back(*query.label);
    return errSecSuccess;
  }
  Result<std::vector<std::string>> all = store.Labels();
  if (!all.ok()) {
    return StatusOf(all.fault);
  }
  if (all.value.empty()) {
    return errSecItemNotFound;
  }
  *labels = std::move(all.value);
  return errSecSuccess;
}

CFDictionaryRef MakeAttributes(const std::string& label, SecKeyRef key) {
  CFMutableDictionaryRef attributes = CFDictionaryCreateMutable(
      kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef text =
      CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(label.data()),
                              static_cast<CFIndex>(label.size()), kCFStringEncodingUTF8, false);
  int32_t bits = 256;
  CFNumberRef size = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &bits);
  CFDictionarySetValue(attributes, kSecClass, kSecClassKey);
  if (text != nullptr) {
    CFDictionarySetValue(attributes, kSecAttrLabel, text);
    CFRelease(text);
  }
  CFDictionarySetValue(attributes, kSecAttrKeyClass, kSecAttrKeyClassPrivate);
  CFDictionarySetValue(attributes, kSecAttrKeyType, kSecAttrKeyTypeECSECPrimeRandom);
  CFDictionarySetValue(attributes, kSecAttrKeySizeInBits, size);
  CFRelease(size);
  if (key != nullptr) {
    CFDictionarySetValue(attributes, kSecValueRef, key);
  }
  return attributes;
}

// One result of the query for a stored key, or NULL when it asks for none.
CFTypeRef MakeResult(const Query& query, const std::string& label, const EcKey& key) {
  SecKeyRef ref = query.returnRef ? new __SecKey(key) : nullptr;
  if (!query.returnAttributes) {
    return ref;
  }
  CFDictionaryRef attributes = MakeAttributes(label, ref);
  if (ref != nullptr) {
    CFRelease(ref);
  }
  return attributes;
}

}  // namespace

OSStatus SecItemCopyMatching(CFDictionaryRef dictionary, CFTypeRef* result) {
  Query query;
  KeyStore store = KeyStore::System();
  std::vector<std::string> labels;
  OSStatus status = Resolve(dictionary, store, &query, &labels);
  if (status != errSecSuccess) {
    return status;
  }
  std::vector<CFTypeRef> found;
  for (const std::string& label : labels) {
    if (!query.all && !found.empty()) {
      break;
    }
    Result<EcKey> key = store.Find(label);
    if (!key.ok()) {
      // A key removed since the listing is simply not part of the answer.
      if (key.fault == Fault::kNotFound && !query.label) {
        continue;
      }
      for (CFTypeRef object : found) {
        if (object != nullptr) {
          CFRelease(object);
        }
      }
      return StatusOf(key.fault);
    }
    found.push_back(MakeResult(query, label, key.value));
  }
  if (found.empty()) {
    return errSecItemNotFound;
  }
  CFTypeRef answer = nullptr;
  if (query.all) {
    CFMutableArrayRef array = CFArrayCreateMutable(
        kCFAllocatorDefault, static_cast<CFIndex>(found.size()), &kCFTypeArrayCallBacks);
    for (CFTypeRef object : found) {
      if (object != nullptr) {
        CFArrayAppendValue(array, object);
        CFRelease(object);
      }
    }
    answer = array;
  } else {
    answer = found.front();
  }
  if (result != nullptr) {
    *result = answer;
  } else if (answer != nullptr) {
    CFRelease(answer);
  }
  return errSecSuccess;
}

OSStatus SecItemDelete(CFDictionaryRef dictionary) {
  Query query;
  KeyStore store = KeyStore::System();
  std::vector<std::string> labels;
  OSStatus status = Resolve(dictionary, store, &query, &labels);
  if (status != errSecSuccess) {
    return status;
  }
  bool removed = false;
  for (const std::string& label : labels) {
    Fault fault = store.Remove(label);
    if (fault == Fault::kNotFound) {
      continue;
    }
    if (fault != Fault::kNone) {
      return StatusOf(fault);
    }
    removed = true;
  }
  return removed ? errSecSuccess : errSecItemNotFound;
}
