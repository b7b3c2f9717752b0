// Arrays and dictionaries.

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>

#include <atomic>
#include <unordered_map>
#include <utility>
#include <vector>

#include "object.h"

namespace {

// Implements arrays and dictionaries that hold plain pointers and leave retaining, releasing,
// comparing and hashing to callback tables given at creation; the standard tables forward to
// CFRetain, CFRelease, CFEqual and CFHash. A dictionary keeps its pairs in a vector in insertion
// order, with a hash index of positions beside it, and the two must change together. The C
// functions that change an existing container first go through MutableArray or MutableDictionary,
// which reject an immutable object and, for dictionaries, one that is being walked. Neither type
// takes a lock.
const void* RetainType(CFAllocatorRef, const void* value) {
  return CFRetain(value);
}
void ReleaseType(CFAllocatorRef, const void* value) {
  CFRelease(value);
}
Boolean EqualType(const void* a, const void* b) {
  return CFEqual(a, b);
}
CFHashCode HashType(const void* value) {
  return CFHash(value);
}

}  // namespace

extern "C" {
// The nullptr slot in these tables is the copy-description callback, which nothing here calls.
const CFArrayCallBacks kCFTypeArrayCallBacks = {0, RetainType, ReleaseType, nullptr, EqualType};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0,       RetainType, ReleaseType,
                                                                nullptr, EqualType,  HashType};
// Strings are immutable here, so copying a key is retaining it.
const CFDictionaryKeyCallBacks kCFCopyStringDictionaryKeyCallBacks = {
    0, RetainType, ReleaseType, nullptr, EqualType, HashType};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, RetainType, ReleaseType,
                                                                    nullptr, EqualType};
}

struct __CFArray final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kArrayTypeID;
  // The table is copied, so the caller's need not outlive the array. A null table leaves the
  // callbacks null: values are then stored unretained and compared by address.
  __CFArray(const CFArrayCallBacks* callBacks, bool isMutable)
      : Object(kTypeID),
        m_callBacks(callBacks ? *callBacks : CFArrayCallBacks{}),
        m_mutable(isMutable) {}
  ~__CFArray() override {
    if (m_callBacks.release != nullptr) {
      for (const void* value : m_values) {
        m_callBacks.release(nullptr, value);
      }
    }
  }

  // Stores what the retain callback returns, not the pointer passed in, because a callback may
  // hand back a different object.
  void Append(const void* value) {
    m_values.push_back(m_callBacks.retain ? m_callBacks.retain(nullptr, value) : value);
  }

  bool Equals(const Object& other) const noexcept override {
    const auto& o = static_cast<const __CFArray&>(other);
    if (m_values.size() != o.m_values.size()) {
      return false;
    }
    for (size_t i = 0; i < m_values.size(); ++i) {
      const void* a = m_values[i];
      const void* b = o.m_values[i];
      // Identical pointers count as equal without asking the callback. Without an equal callback,
      // two different pointers make the arrays unequal. The callbacks of the left-hand array
      // decide.
      if (a != b && (m_callBacks.equal == nullptr || !m_callBacks.equal(a, b))) {
        return false;
      }
    }
    return true;
  }
  // The count is enough for a valid hash, since equal arrays have equal counts. Arrays of 1, 2 and
  // of 3, 4 both hash to 2, and Equals tells them apart.
  CFHashCode Hash() const noexcept override { return m_values.size(); }

  const CFArrayCallBacks m_callBacks;
  const bool m_mutable;
  std::vector<const void*> m_values;
};

struct __CFDictionary final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kDictionaryTypeID;
  __CFDictionary(const CFDictionaryKeyCallBacks* keys, const CFDictionaryValueCallBacks* values,
                 bool isMutable)
      : Object(kTypeID),
        m_keyCallBacks(keys ? *keys : CFDictionaryKeyCallBacks{}),
        m_valueCallBacks(values ? *values : CFDictionaryValueCallBacks{}),
        m_mutable(isMutable) {}
  ~__CFDictionary() override {
    for (const auto& [key, value] : m_entries) {
      ReleaseKey(key);
      ReleaseValue(value);
    }
  }

  // Must agree with SameKey: keys that compare equal have to hash alike, or Find looks among the
  // wrong candidates. With no callbacks, both work on the address.
  CFHashCode HashKey(const void* key) const {
    return m_keyCallBacks.hash ? m_keyCallBacks.hash(key)
                               : static_cast<CFHashCode>(reinterpret_cast<uintptr_t>(key));
  }
  bool SameKey(const void* a, const void* b) const {
    return a == b || (m_keyCallBacks.equal != nullptr && m_keyCallBacks.equal(a, b));
  }
  void ReleaseKey(const void* key) const {
    if (m_keyCallBacks.release) {
      m_keyCallBacks.release(nullptr, key);
    }
  }
  void ReleaseValue(const void* value) const {
    if (m_valueCallBacks.release) {
      m_valueCallBacks.release(nullptr, value);
    }
  }

  // Index of the key's entry, or -1.
  ptrdiff_t Find(const void* key) const {
    // The index yields the positions whose keys share the hash; SameKey then picks the real match,
    // since different keys can collide.
    auto [begin, end] = m_index.equal_range(HashKey(key));
    for (auto it = begin; it != end; ++it) {
      if (SameKey(m_entries[it->second].first, key)) {
        return static_cast<ptrdiff_t>(it->second);
      }
    }
    return -1;
  }

  // Adds the pair, or (when replace) replaces the value of a present key.
  void Put(const void* key, const void* value, bool replace) {
    ptrdiff_t at = Find(key);
    if (at >= 0) {
      if (replace) {
        // The new value is retained before the old one is released, so setting the same object
        // again cannot drop its last reference in between. The stored key object stays the one
        // first added.
        const void* old = m_entries[static_cast<size_t>(at)].second;
        m_entries[static_cast<size_t>(at)].second =
            m_valueCallBacks.retain ? m_valueCallBacks.retain(nullptr, value) : value;
        ReleaseValue(old);
      }
      return;
    }
    const void* k = m_keyCallBacks.retain ? m_keyCallBacks.retain(nullptr, key) : key;
    const void* v = m_valueCallBacks.retain ? m_valueCallBacks.retain(nullptr, value) : value;
    m_entries.emplace_back(k, v);
    // Hashes the stored key, which the retain callback may have changed, and records the position
    // just appended: after the third pair this is 2.
    m_index.emplace(HashKey(k), m_entries.size() - 1);
  }

  void Remove(const void* key) {
    ptrdiff_t at = Find(key);
    if (at < 0) {
      return;
    }
    // Copies the pair out, because erase destroys the slot while both pointers are still needed
    // for the release at the end.
    auto [k, v] = m_entries[static_cast<size_t>(at)];
    m_entries.erase(m_entries.begin() + at);
    // Removal is rare; rebuilding the index keeps it simple and the order intact.
    m_index.clear();
    // Erasing shifts later pairs down by one: removing position 1 of 4 turns positions 2 and 3
    // into 1 and 2, so their old index entries would point at the wrong pairs.
    for (size_t i = 0; i < m_entries.size(); ++i) {
      m_index.emplace(HashKey(m_entries[i].first), i);
    }
    // Released last, when vector and index agree again, because a release callback may run other
    // code. The key passed in may also be this very object, so it must stay alive until the lookup
    // is over.
    ReleaseKey(k);
    ReleaseValue(v);
  }

  // Insertion order does not matter. Keys are unique within a dictionary, so equal counts plus
  // finding each key of this one in the other is enough to show that the key sets match.
  bool Equals(const Object& other) const noexcept override {
    const auto& o = static_cast<const __CFDictionary&>(other);
    if (m_entries.size() != o.m_entries.size()) {
      return false;
    }
    for (const auto& [key, value] : m_entries) {
      ptrdiff_t at = o.Find(key);
      if (at < 0) {
        return false;
      }
      const void* theirs = o.m_entries[static_cast<size_t>(at)].second;
      if (value != theirs &&
          (m_valueCallBacks.equal == nullptr || !m_valueCallBacks.equal(value, theirs))) {
        return false;
      }
    }
    return true;
  }
  CFHashCode Hash() const noexcept override { return m_entries.size(); }

  const CFDictionaryKeyCallBacks m_keyCallBacks;
  const CFDictionaryValueCallBacks m_valueCallBacks;
  const bool m_mutable;
  // Retained pairs in insertion order, which is also the order of walks and of
  // CFDictionaryGetKeysAndValues.
  std::vector<std::pair<const void*, const void*>> m_entries;
  // Maps a key's hash to its position in m_entries, with one entry per pair. It is a multimap
  // because different keys may share a hash.
  std::unordered_multimap<CFHashCode, size_t> m_index;
  // Walks in progress (CFDictionaryApplyFunction), during which changes are refused.
  std::atomic<int> m_applying{0};
};

namespace {

// Gate for changing an array; `function` names the public call in the error report.
__CFArray* MutableArray(CFMutableArrayRef array, const char* function) {
  __CFArray* a = cf::MutableCast<__CFArray>(array, function);
  if (!a->m_mutable) {
    cf::Fatal(function, "array is immutable");
  }
  return a;
}

__CFDictionary* MutableDictionary(CFMutableDictionaryRef dictionary, const char* function) {
  __CFDictionary* d = cf::MutableCast<__CFDictionary>(dictionary, function);
  if (!d->m_mutable) {
    cf::Fatal(function, "dictionary is immutable");
  }
  // Adding or erasing could move the vector's storage under the loop in CFDictionaryApplyFunction,
  // so set, add and remove are all stopped here, even when the applier itself calls them.
  if (d->m_applying > 0) {
    cf::Fatal(function, "dictionary changed while it is being walked");
  }
  return d;
}

}  // namespace

extern "C" {

// Arrays.

CFTypeID CFArrayGetTypeID(void) {
  return cf::kArrayTypeID;
}

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count,
                         const CFArrayCallBacks* callBacks) {
  if (count < 0 || (values == nullptr && count > 0)) {
    cf::Fatal(__func__, "bad value list");
  }
  auto* array = new __CFArray(callBacks, false);
  array->m_values.reserve(static_cast<size_t>(count));
  for (CFIndex i = 0; i < count; ++i) {
    array->Append(values[i]);
  }
  return array;
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks) {
  auto* array = new __CFArray(callBacks, true);
  // Capacity is a hint and not a limit: from 1048576 upwards, or at zero and below, nothing is
  // reserved and the array grows as needed.
  if (capacity > 0 && capacity < (1 << 20)) {
    array->m_values.reserve(static_cast<size_t>(capacity));
  }
  return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) {
  return static_cast<CFIndex>(cf::Cast<__CFArray>(array, __func__)->m_values.size());
}

// The pointer is returned without a retain, so it is borrowed from the array.
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  const __CFArray* a = cf::Cast<__CFArray>(array, __func__);
  if (index < 0 || static_cast<size_t>(index) >= a->m_values.size()) {
    cf::Fatal(__func__, "index out of range");
  }
  return a->m_values[static_cast<size_t>(index)];
}

void CFArrayApplyFunction(CFArrayRef array, CFRange range, CFArrayApplierFunction applier,
                          void* context) {
  const __CFArray* a = cf::Cast<__CFArray>(array, __func__);
  const size_t size = a->m_values.size();
  // Comparing the length with what remains after the location avoids a sum that could overflow.
  // With 5 values, location 3 and length 3 fail because 3 > 2, while location 5 and length 0 pass
  // as an empty range.
  if (range.location < 0 || range.length < 0 || static_cast<size_t>(range.location) > size ||
      static_cast<size_t>(range.length) > size - static_cast<size_t>(range.location)) {
    cf::Fatal(__func__, "range out of bounds");
  }
  for (CFIndex i = range.location; i < range.location + range.length; ++i) {
    applier(a->m_values[static_cast<size_t>(i)], context);
  }
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) {
  MutableArray(array, __func__)->Append(value);
}

// Dictionaries.

CFTypeID CFDictionaryGetTypeID(void) {
  return cf::kDictionaryTypeID;
}

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef, const void** keys, const void** values,
                                   CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) {
  if (count < 0 || ((keys == nullptr || values == nullptr) && count > 0)) {
    cf::Fatal(__func__, "bad key or value list");
  }
  auto* dictionary = new __CFDictionary(keyCallBacks, valueCallBacks, false);
  dictionary->m_entries.reserve(static_cast<size_t>(count));
  for (CFIndex i = 0; i < count; ++i) {
    // Replacing means that for a key listed twice the last value wins, and the count ends up below
    // `count`.
    dictionary->Put(keys[i], values[i], true);
  }
  return dictionary;
}

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex capacity,
                                                 const CFDictionaryKeyCallBacks* keyCallBacks,
                                                 const CFDictionaryValueCallBacks* valueCallBacks) {
  auto* dictionary = new __CFDictionary(keyCallBacks, valueCallBacks, true);
  if (capacity > 0 && capacity < (1 << 20)) {
    dictionary->m_entries.reserve(static_cast<size_t>(capacity));
  }
  return dictionary;
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) {
  return static_cast<CFIndex>(cf::Cast<__CFDictionary>(dictionary, __func__)->m_entries.size());
}

Boolean CFDictionaryGetValueIfPresent(CFDictionaryRef dictionary, const void* key,
                                      const void** value) {
  const __CFDictionary* d = cf::Cast<__CFDictionary>(dictionary, __func__);
  ptrdiff_t at = d->Find(key);
  if (at < 0) {
    return false;
  }
  // When the key is absent the caller's slot is left untouched. A null `value` turns the call into
  // a plain presence test.
  if (value != nullptr) {
    *value = d->m_entries[static_cast<size_t>(at)].second;
  }
  return true;
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  // Stays null for a missing key, so a stored null value looks the same;
  // CFDictionaryGetValueIfPresent tells the two apart.
  const void* value = nullptr;
  CFDictionaryGetValueIfPresent(dictionary, key, &value);
  return value;
}

Boolean CFDictionaryContainsKey(CFDictionaryRef dictionary, const void* key) {
  return cf::Cast<__CFDictionary>(dictionary, __func__)->Find(key) >= 0;
}

// Each list given must have room for CFDictionaryGetCount pointers. Position i in both belongs to
// the same pair, and nothing is retained for the caller.
void CFDictionaryGetKeysAndValues(CFDictionaryRef dictionary, const void** keys,
                                  const void** values) {
  const __CFDictionary* d = cf::Cast<__CFDictionary>(dictionary, __func__);
  for (size_t i = 0; i < d->m_entries.size(); ++i) {
    if (keys != nullptr) {
      keys[i] = d->m_entries[i].first;
    }
    if (values != nullptr) {
      values[i] = d->m_entries[i].second;
    }
  }
}

void CFDictionaryApplyFunction(CFDictionaryRef dictionary, CFDictionaryApplierFunction applier,
                               void* context) {
  // The mutable cast is needed just for the walk counter, so immutable dictionaries can be walked
  // too.
  auto* d = cf::MutableCast<__CFDictionary>(dictionary, __func__);
  // A counter rather than a flag lets walks nest: when an inner walk ends the count goes from 2 to
  // 1, and changes stay refused until the outer one ends.
  ++d->m_applying;
  for (const auto& [key, value] : d->m_entries) {
    applier(key, value, context);
  }
  --d->m_applying;
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  MutableDictionary(dictionary, __func__)->Put(key, value, true);
}

// Unlike CFDictionarySetValue, leaves the value of a key that is already present as it is.
void CFDictionaryAddValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  MutableDictionary(dictionary, __func__)->Put(key, value, false);
}

// A key that is not present is ignored.
void CFDictionaryRemoveValue(CFMutableDictionaryRef dictionary, const void* key) {
  MutableDictionary(dictionary, __func__)->Remove(key);
}

}  // extern "C"
