/*
 * Implements the reference counting, identity and hashing shared by all objects, plus the UTF-8
 * check for text. The C functions at the end abort on null and otherwise forward to the cf::Object
 * behind the reference. A count starts at one, and the Release that takes it to zero deletes the
 * object; constant objects skip counting altogether.
 */
#include "object.h"

#include <CoreFoundation/CFBase.h>

#include <cstdio>
#include <cstdlib>

namespace cf {

void Fatal(const char* function, const char* what) noexcept {
  std::fprintf(stderr, "CoreFoundation: %s: %s\n", function, what);
  std::abort();
}

void Object::Retain() const noexcept {
  if (m_constant) {
    return;
  }
  // Relaxed order is enough: the caller already holds a reference, so the object cannot vanish
  // meanwhile.
  m_refs.fetch_add(1, std::memory_order_relaxed);
}

void Object::Release() const noexcept {
  if (m_constant) {
    return;
  }
  // The release half publishes this thread's writes, and the acquire half lets the deleting thread
  // see everyone else's before the destructor runs.
  CFIndex before = m_refs.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    delete this;
  } else if (before <= 0) {
    Fatal("CFRelease", "object released more often than retained");
  }
}

bool Object::TryRetain() const noexcept {
  if (m_constant) {
    return true;
  }
  CFIndex count = m_refs.load(std::memory_order_relaxed);
  // A plain increment could raise zero to one on an object being destroyed. A failed exchange
  // reloads `count`, so zero is noticed on the next pass.
  while (count > 0) {
    if (m_refs.compare_exchange_weak(count, count + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

CFIndex Object::RetainCount() const noexcept {
  // Constants report a count that no balance of retains and releases can bring to zero.
  return m_constant ? CFIndex{1} << 60 : m_refs.load(std::memory_order_relaxed);
}

CFHashCode Object::Hash() const noexcept {
  return static_cast<CFHashCode>(reinterpret_cast<uintptr_t>(this) >> 4);
}

CFHashCode HashBytes(const void* bytes, size_t length) noexcept {
  uint64_t hash = 14695981039346656037ull;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    hash ^= p[i];
    hash *= 1099511628211ull;
  }
  return static_cast<CFHashCode>(hash);
}

// On failure `utf16Length` is left unwritten; it may be null when only the verdict matters.
bool ValidUtf8(std::string_view text, CFIndex* utf16Length) noexcept {
  CFIndex units = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      ++units;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Guards the reads below: E2 82 at the end leaves two bytes but needs three, so 2 <= 2 refuses
    // it.
    if (n - i <= extra) {
      return false;
    }
    for (size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      // E2 82 AC builds 0x2, then 0x82, then 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // Code points from U+10000 up need a surrogate pair, so U+1F600 counts as two units.
    units += cp >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  if (utf16Length != nullptr) {
    *utf16Length = units;
  }
  return true;
}

}  // namespace cf

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef object) {
  if (object == nullptr) {
    cf::Fatal(__func__, "null object");
  }
  cf::ObjectOf(object)->Retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  if (object == nullptr) {
    cf::Fatal(__func__, "null object");
  }
  cf::ObjectOf(object)->Release();
}

CFIndex CFGetRetainCount(CFTypeRef object) {
  if (object == nullptr) {
    cf::Fatal(__func__, "null object");
  }
  return cf::ObjectOf(object)->RetainCount();
}

CFTypeID CFGetTypeID(CFTypeRef object) {
  if (object == nullptr) {
    cf::Fatal(__func__, "null object");
  }
  return cf::ObjectOf(object)->TypeID();
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == nullptr || b == nullptr) {
    cf::Fatal(__func__, "null object");
  }
  if (a == b) {
    return true;
  }
  const cf::Object* left = cf::ObjectOf(a);
  const cf::Object* right = cf::ObjectOf(b);
  // Types are compared first because an Equals override, such as the string's, downcasts without
  // checking.
  return left->TypeID() == right->TypeID() && left->Equals(*right);
}

CFHashCode CFHash(CFTypeRef object) {
  if (object == nullptr) {
    cf::Fatal(__func__, "null object");
  }
  return cf::ObjectOf(object)->Hash();
}

}  // extern "C"
