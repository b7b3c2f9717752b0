// Property lists through libplist: the library parses and writes the two formats; this file
// turns its trees into CF objects and back, and keeps input that would exhaust the library's
// recursion (deep nesting, binary lists whose shared objects expand without bound) away from it.

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFPropertyList.h>
#include <CoreFoundation/CFString.h>
#include <plist/plist.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "object.h"
#include "values.h"

namespace {

// The outermost container counts as level 1: 256 nested containers pass and the 257th is refused.
// XmlDepth, CheckBinary, FromNode and ToNode are all held to this limit, so a list that can be
// written is not too deep to be read back.
constexpr int kMaxDepth = 256;
// Sharing makes small files grow fast. With 19 arrays that each name the one below twice, over a
// single leaf, 20 stored objects expand to 2^20 - 1 = 1048575, which is over this limit.
constexpr uint64_t kMaxBinaryObjects = 1000000;

// plist_free takes the whole tree with it, so this may hold a root or a node not yet attached, but
// not a child that already belongs to a parent.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

// For the texts, keys and buffers that libplist allocates and leaves to the caller, and for its
// dictionary iterator.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using MallocPtr = std::unique_ptr<char, FreeDeleter>;

// Owns one reference to a CF object.
struct Owned {
  CFTypeRef ref = nullptr;
  Owned() = default;
  explicit Owned(CFTypeRef r) : ref(r) {}
  // Empties the source, so a vector that moves its elements while growing does not release a
  // reference twice. Declaring it also rules out copying.
  Owned(Owned&& other) noexcept : ref(std::exchange(other.ref, nullptr)) {}
  Owned& operator=(Owned&&) = delete;
  ~Owned() {
    if (ref != nullptr) {
      CFRelease(ref);
    }
  }
  CFTypeRef Take() { return std::exchange(ref, nullptr); }
};

// A caller that wants no details passes a null error; the description is then dropped and the NULL
// result is the sole sign of failure.
void SetError(CFErrorRef* error, CFIndex code, std::string description) {
  if (error != nullptr) {
    *error = cf::MakeError(code, std::move(description));
  }
}

// Deepest nesting of <array> and <dict> elements in an XML property list. Comments, processing
// instructions, the document type and CDATA sections are skipped, so that text inside them does
// not count.
int XmlDepth(std::string_view xml) {
  int depth = 0;
  int deepest = 0;
  // Moves i behind the next end marker. When the marker is missing, i goes to the end of the
  // input, which ends the scan.
  auto skipPast = [&](size_t& i, std::string_view end) {
    size_t at = xml.find(end, i);
    i = at == std::string_view::npos ? xml.size() : at + end.size();
  };
  // Matches a whole element name: "array" must be followed by a bracket, a slash or white space,
  // so "<arrays>" does not count. A position equal to the input's size is allowed, since compare
  // then sees an empty text.
  auto isName = [&](size_t at, std::string_view name) {
    if (xml.compare(at, name.size(), name) != 0) {
      return false;
    }
    size_t after = at + name.size();
    return after < xml.size() && (xml[after] == '>' || xml[after] == '/' || xml[after] == ' ' ||
                                  xml[after] == '\t' || xml[after] == '\r' || xml[after] == '\n');
  };
  size_t i = 0;
  while (i < xml.size()) {
    size_t lt = xml.find('<', i);
    if (lt == std::string_view::npos) {
      break;
    }
    i = lt + 1;
    // The longer openings are tested before the plain "<!", which they also begin with. Otherwise
    // "<!-- > <array> -->" would be left at its first '>' and the array inside the comment would
    // be counted.
    if (xml.compare(lt, 4, "<!--") == 0) {
      skipPast(i, "-->");
    } else if (xml.compare(lt, 9, "<![CDATA[") == 0) {
      skipPast(i, "]]>");
    } else if (xml.compare(lt, 2, "<?") == 0) {
      skipPast(i, "?>");
    } else if (xml.compare(lt, 2, "<!") == 0) {
      skipPast(i, ">");
    } else if (i < xml.size() && xml[i] == '/') {
      if (isName(i + 1, "array") || isName(i + 1, "dict")) {
        --depth;
      }
    } else if (isName(i, "array") || isName(i, "dict")) {
      size_t gt = xml.find('>', i);
      if (gt == std::string_view::npos) {
        break;
      }
      // A self-closing element opens no level and has no closing tag to undo one:
      // "<array><dict/></array>" gives 1.
      if (xml[gt - 1] != '/') {
        deepest = std::max(deepest, ++depth);
      }
      i = gt + 1;
    }
  }
  return deepest;
}

// Reads the first byte as the most significant, so 01 02 gives 258. The size must be at most 8, or
// the leading bytes would be shifted out; the callers check their sizes first.
uint64_t BigEndian(const uint8_t* p, size_t size) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    value = (value << 8) | p[i];
  }
  return value;
}

// Checks the object graph of a binary property list: false (with the reason) when it is
// malformed, cyclic, nested too deep, or expands to too many objects once shared objects are
// copied out, which is what the parser does.
bool CheckBinary(const uint8_t* data, size_t size, std::string* why) {
  constexpr size_t kTrailer = 32;
  // The smallest input worth reading has the 8-byte header and the trailer. Checking this first
  // keeps the subtraction and the trailer reads below in range.
  if (size < 8 + kTrailer) {
    *why = "binary property list is truncated";
    return false;
  }
  // The trailer holds the width of a table entry at byte 6, the width of a reference at byte 7,
  // and then three 8-byte numbers: the object count, the top object and the start of the offset
  // table.
  const uint8_t* trailer = data + size - kTrailer;
  const size_t offsetSize = trailer[6];
  const size_t refSize = trailer[7];
  const uint64_t count = BigEndian(trailer + 8, 8);
  const uint64_t top = BigEndian(trailer + 16, 8);
  const uint64_t table = BigEndian(trailer + 24, 8);
  const size_t tableLimit = size - kTrailer;
  // The order matters: the width is known to be non-zero before it divides, and the table start is
  // known to be within the limit before it is subtracted. Dividing avoids the overflow that count
  // * offsetSize could have. The last test also ties the count to the size of the input, which
  // bounds the vectors allocated below.
  if (offsetSize < 1 || offsetSize > 8 || refSize < 1 || refSize > 8 || count == 0 ||
      top >= count || table < 8 || table > tableLimit ||
      count > (tableLimit - table) / offsetSize) {
    *why = "binary property list has a malformed trailer";
    return false;
  }
  // Valid for object < count, which the trailer check grants for the top object and the walk tests
  // for each child. The entry then lies inside the table.
  auto offsetOf = [&](uint64_t object) {
    return BigEndian(data + table + object * offsetSize, offsetSize);
  };
  // Whether an object is a container, and where its child references start and how many.
  auto refsOf = [&](uint64_t object, bool* container, size_t* first, uint64_t* refs) -> bool {
    uint64_t at = offsetOf(object);
    *container = false;
    *refs = 0;
    // Objects live between the 8-byte header and the offset table; an offset elsewhere would read
    // foreign bytes as an object.
    if (at < 8 || at >= table) {
      return false;
    }
    const uint8_t marker = data[at];
    // The upper four bits give the kind and the lower four a short count. Kinds 0xA, 0xC and 0xD
    // are arrays, sets and dictionaries, the ones that refer to other objects.
    const uint8_t kind = marker >> 4;
    const bool utf16 = kind == 0x6;
    if (kind != 0xA && kind != 0xC && kind != 0xD && !utf16) {
      // Other kinds count as leaves without references; their contents are not examined here.
      return true;
    }
    uint64_t n = marker & 0x0F;
    uint64_t pos = at + 1;
    // A low half of 15 means that the real count follows as an integer object. For AF 10 14, the
    // byte 10 announces 2^0 = 1 byte, the count is 0x14 = 20, and pos moves on by 2 to the first
    // reference.
    if (n == 0x0F) {
      if (pos >= table || (data[pos] >> 4) != 0x1 || (data[pos] & 0x0F) > 3) {
        return false;
      }
      const size_t intSize = size_t{1} << (data[pos] & 0x0F);
      if (pos + 1 + intSize > table) {
        return false;
      }
      n = BigEndian(data + pos + 1, intSize);
      pos += 1 + intSize;
    }
    if (utf16) {
      // A UTF-16 text holding U+0000: the library's getters of texts and keys fail an
      // assertion on the zero byte it becomes, which ends the process. Refused as malformed.
      // (The library ends an ASCII text at its first zero byte.)
      if (n > (table - pos) / 2) {
        return false;
      }
      // Units are looked at as pairs, so a zero byte that is half of an ordinary unit, as in 00 41
      // for "A", is accepted.
      for (uint64_t i = 0; i < n; ++i) {
        if (data[pos + 2 * i] == 0 && data[pos + 2 * i + 1] == 0) {
          return false;
        }
      }
      return true;
    }
    *container = true;
    if (kind == 0xD) {
      // A dictionary stores n key references and then n value references. Without this check a
      // count of 2^63 would double to 0 and pass as an empty dictionary.
      if (n > std::numeric_limits<uint64_t>::max() / 2) {
        return false;
      }
      n *= 2;
    }
    // Written as a division so that a huge n cannot overflow. Once it holds, each reference read
    // in the walk below lies before the offset table.
    if (n > (table - pos) / refSize) {
      return false;
    }
    *first = static_cast<size_t>(pos);
    *refs = n;
    return true;
  };

  // kOpen marks the objects on the path from the top to the current one. Meeting such an object
  // again as a child means that it contains itself, while meeting a kDone one is ordinary sharing.
  enum : uint8_t { kNew, kOpen, kDone };
  std::vector<uint8_t> state(count, kNew);
  std::vector<uint32_t> depth(count, 0);     // container nesting at and below the object
  std::vector<uint64_t> expanded(count, 0);  // objects once shared ones are copied out
  // One level of the walk, with next as the number of references already followed. The explicit
  // stack keeps deep input off the call stack, which matters because the depth limit is tested
  // when an object is finished, not when it is entered.
  struct Frame {
    uint64_t object;
    bool container;
    size_t first;
    uint64_t refs;
    uint64_t next;
  };
  std::vector<Frame> stack;
  // Enters an object that has not been visited and counts it as one. Pushing may move the stack's
  // storage, so references to frames do not survive this call.
  auto open = [&](uint64_t object) -> bool {
    Frame frame{object, false, 0, 0, 0};
    if (!refsOf(object, &frame.container, &frame.first, &frame.refs)) {
      return false;
    }
    state[object] = kOpen;
    expanded[object] = 1;
    stack.push_back(frame);
    return true;
  };
  if (!open(top)) {
    *why = "binary property list has a malformed object";
    return false;
  }
  while (!stack.empty()) {
    Frame& frame = stack.back();
    // True at once for leaves and empty containers, which have no references to follow.
    if (frame.next == frame.refs) {
      // Copied out because pop_back below destroys the frame.
      const uint64_t done = frame.object;
      if (frame.container) {
        // At this point depth holds the deepest child, and a container adds its own level. An
        // array holding an empty dictionary gets 2, the dictionary 1, and a leaf stays at 0.
        depth[done] += 1;
      }
      state[done] = kDone;
      stack.pop_back();
      if (depth[done] > static_cast<uint32_t>(kMaxDepth)) {
        *why = "property list nests too deep";
        return false;
      }
      if (!stack.empty()) {
        const uint64_t parent = stack.back().object;
        depth[parent] = std::max(depth[parent], depth[done]);
        // Held at one above the limit. Sums therefore stay small and cannot wrap around, while a
        // total that is too large remains recognisable.
        expanded[parent] = std::min(expanded[parent] + expanded[done], kMaxBinaryObjects + 1);
      }
      continue;
    }
    const uint64_t child = BigEndian(data + frame.first + frame.next * refSize, refSize);
    // Advanced before open is called, since the frame reference may be dangling afterwards.
    ++frame.next;
    if (child >= count) {
      *why = "binary property list refers to a missing object";
      return false;
    }
    if (state[child] == kOpen) {
      *why = "binary property list contains itself";
      return false;
    }
    // A shared child is not walked again; its finished totals are added once more for this
    // reference. The work thus grows with the number of references, while the total counts the
    // copies.
    if (state[child] == kDone) {
      const uint64_t parent = frame.object;
      depth[parent] = std::max(depth[parent], depth[child]);
      expanded[parent] = std::min(expanded[parent] + expanded[child], kMaxBinaryObjects + 1);
    } else if (!open(child)) {
      *why = "binary property list has a malformed object";
      return false;
    }
    // The bottom of the stack is the top object. Stopping here spares the rest of the walk, and
    // the test after the loop supplies the reason.
    if (expanded[stack.front().object] > kMaxBinaryObjects) {
      break;
    }
  }
  if (expanded[top] > kMaxBinaryObjects) {
    *why = "binary property list expands to too many objects";
    return false;
  }
  return true;
}

// A missing text becomes an empty string. The text ends at its first zero byte, and bytes that are
// not UTF-8 give NULL with the reason.
CFStringRef StringFromUtf8(const char* text, std::string* why) {
  CFStringRef s = cf::MakeString(text == nullptr ? std::string() : std::string(text));
  if (s == nullptr) {
    *why = "property list text is not valid UTF-8";
  }
  return s;
}

// A CF object for a libplist node, or NULL with the reason.
CFTypeRef FromNode(plist_t node, int depth, bool mutableContainers, std::string* why) {
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? kCFBooleanTrue : kCFBooleanFalse;
    }
    case PLIST_UINT: {
      uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // The library keeps every integer in 64 bits; negative ones in two's complement.
      return new __CFNumber(kCFNumberSInt64Type, static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return new __CFNumber(kCFNumberFloat64Type, value);
    }
    case PLIST_STRING: {
      char* raw = nullptr;
      plist_get_string_val(node, &raw);
      MallocPtr text(raw);
      return StringFromUtf8(text.get(), why);
    }
    case PLIST_DATE: {
      int32_t sec = 0;
      int32_t usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Before the reference date the library gives the fraction as a magnitude (-1.25 s reads
      // as -1 and 250000): it lies further from the reference date, not nearer.
      double at = sec < 0 ? sec - usec / 1e6 : sec + usec / 1e6;
      return new __CFDate(at);
    }
    case PLIST_DATA: {
      char* raw = nullptr;
      uint64_t length = 0;
      plist_get_data_val(node, &raw, &length);
      MallocPtr bytes(raw);
      const auto* p = reinterpret_cast<const UInt8*>(bytes.get());
      // An empty node gives an empty vector without using the pointer, so it does not matter what
      // the library left there.
      return new __CFData(length == 0 ? std::vector<UInt8>{} : std::vector<UInt8>(p, p + length));
    }
    case PLIST_ARRAY: {
      if (depth >= kMaxDepth) {
        *why = "property list nests too deep";
        return nullptr;
      }
      const uint32_t size = plist_array_get_size(node);
      // Holds the converted items until the array has its own references. When a later item fails,
      // the early return releases those already made.
      std::vector<Owned> items;
      items.reserve(size);
      for (uint32_t i = 0; i < size; ++i) {
        // The item node still belongs to the tree that Parse owns, so it is not freed here.
        Owned item(FromNode(plist_array_get_item(node, i), depth + 1, mutableContainers, why));
        if (item.ref == nullptr) {
          return nullptr;
        }
        items.push_back(std::move(item));
      }
      std::vector<const void*> values;
      values.reserve(items.size());
      for (const Owned& item : items) {
        values.push_back(item.ref);
      }
      // The callbacks make the new array retain each value. When items goes out of scope its
      // references are given back, and the array is left as the owner.
      if (!mutableContainers) {
        return CFArrayCreate(nullptr, values.data(), static_cast<CFIndex>(values.size()),
                             &kCFTypeArrayCallBacks);
      }
      CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
      for (const void* value : values) {
        CFArrayAppendValue(array, value);
      }
      return array;
    }
    case PLIST_DICT: {
      if (depth >= kMaxDepth) {
        *why = "property list nests too deep";
        return nullptr;
      }
      std::vector<Owned> keys;
      std::vector<Owned> values;
      plist_dict_iter iter = nullptr;
      plist_dict_new_iter(node, &iter);
      // Frees the iterator on each way out, including the early returns for a bad key or value.
      std::unique_ptr<void, FreeDeleter> iterOwner(iter);
      for (;;) {
        char* rawKey = nullptr;
        plist_t child = nullptr;
        plist_dict_next_item(node, iter, &rawKey, &child);
        MallocPtr key(rawKey);
        // The library reports the end of the dictionary by leaving the key and the child null. It
        // allocates a new key text in each round, which MallocPtr frees.
        if (key == nullptr || child == nullptr) {
          break;
        }
        Owned k(StringFromUtf8(key.get(), why));
        if (k.ref == nullptr) {
          return nullptr;
        }
        Owned v(FromNode(child, depth + 1, mutableContainers, why));
        if (v.ref == nullptr) {
          return nullptr;
        }
        // Both vectors grow together, so keys[i] belongs to values[i] in the loops below.
        keys.push_back(std::move(k));
        values.push_back(std::move(v));
      }
      std::vector<const void*> keyRefs;
      std::vector<const void*> valueRefs;
      for (size_t i = 0; i < keys.size(); ++i) {
        keyRefs.push_back(keys[i].ref);
        valueRefs.push_back(values[i].ref);
      }
      if (!mutableContainers) {
        return CFDictionaryCreate(nullptr, keyRefs.data(), valueRefs.data(),
                                  static_cast<CFIndex>(keyRefs.size()),
                                  &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      }
      CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
          nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
      for (size_t i = 0; i < keyRefs.size(); ++i) {
        CFDictionarySetValue(dictionary, keyRefs[i], valueRefs[i]);
      }
      return dictionary;
    }
    // Takes node types without a case above, such as PLIST_UID. One such value makes the whole
    // list fail; it is not dropped silently.
    default:
      *why = "property list holds a value of a type that is not supported";
      return nullptr;
  }
}

// A libplist node for a CF object, or NULL with the reason.
plist_t ToNode(CFTypeRef object, int depth, std::string* why) {
  // NULL can arrive as the argument of CFPropertyListCreateData or from inside a container, since
  // one made without callbacks may store null pointers.
  if (object == nullptr) {
    *why = "property list holds a null value";
    return nullptr;
  }
  const CFTypeID type = CFGetTypeID(object);
  if (type == CFStringGetTypeID()) {
    const std::string& text = cf::Cast<__CFString>(object, __func__)->m_utf8;
    // plist_new_string takes a zero-terminated text, so "a\0b" would be written as "a". Such a
    // text is refused rather than cut short.
    if (text.find('\0') != std::string::npos) {
      *why = "property list text holds a zero character";
      return nullptr;
    }
    return plist_new_string(text.c_str());
  }
  if (type == CFNumberGetTypeID()) {
    const auto* number = cf::Cast<__CFNumber>(object, __func__);
    // Integers are passed on as their 64-bit pattern: -1 goes in as 2^64 - 1, and the cast in
    // FromNode turns it back into -1.
    return number->m_float ? plist_new_real(number->m_double)
                           : plist_new_uint(static_cast<uint64_t>(number->m_int));
  }
  if (type == CFBooleanGetTypeID()) {
    return plist_new_bool(CFBooleanGetValue(static_cast<CFBooleanRef>(object)) ? 1 : 0);
  }
  if (type == CFDateGetTypeID()) {
    const double at = CFDateGetAbsoluteTime(static_cast<CFDateRef>(object));
    // Rounding down keeps the fraction from being negative: -1.25 becomes -2 seconds and 750000
    // microseconds.
    double whole = std::floor(at);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused along with values that do not fit 32 bits.
    if (!(whole >= std::numeric_limits<int32_t>::min() &&
          whole <= std::numeric_limits<int32_t>::max())) {
      *why = "property list date is out of range";
      return nullptr;
    }
    auto usec = static_cast<int32_t>(std::lround((at - whole) * 1e6));
    // Rounding can reach a full second: 0.9999999 gives 1000000 microseconds, which is carried
    // over to 1 second and 0. The carry can push the seconds past the 32-bit limit, so that is
    // tested again.
    if (usec >= 1000000) {
      whole += 1;
      usec -= 1000000;
      if (whole > std::numeric_limits<int32_t>::max()) {
        *why = "property list date is out of range";
        return nullptr;
      }
    }
    return plist_new_date(static_cast<int32_t>(whole), usec);
  }
  if (type == CFDataGetTypeID()) {
    auto data = static_cast<CFDataRef>(object);
    return plist_new_data(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                          static_cast<uint64_t>(CFDataGetLength(data)));
  }
  if (type == CFArrayGetTypeID() || type == CFDictionaryGetTypeID()) {
    // Mutable containers can be made to hold themselves. Such a cycle has no end of its own, and
    // this limit is what stops the recursion.
    if (depth >= kMaxDepth) {
      *why = "property list nests too deep";
      return nullptr;
    }
  }
  if (type == CFArrayGetTypeID()) {
    auto array = static_cast<CFArrayRef>(object);
    // Owns the unfinished array, so a failing item frees it together with the items already
    // appended.
    PlistPtr node(plist_new_array());
    for (CFIndex i = 0, n = CFArrayGetCount(array); i < n; ++i) {
      plist_t item = ToNode(CFArrayGetValueAtIndex(array, i), depth + 1, why);
      if (item == nullptr) {
        return nullptr;
      }
      // From here on the item belongs to the array node and must not be freed by itself.
      plist_array_append_item(node.get(), item);
    }
    return node.release();
  }
  if (type == CFDictionaryGetTypeID()) {
    auto dictionary = static_cast<CFDictionaryRef>(object);
    const CFIndex n = CFDictionaryGetCount(dictionary);
    std::vector<const void*> keys(static_cast<size_t>(n));
    std::vector<const void*> values(static_cast<size_t>(n));
    CFDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
    PlistPtr node(plist_new_dict());
    for (CFIndex i = 0; i < n; ++i) {
      // A CFDictionary accepts keys of other types, numbers for example, but a property list does
      // not. The type is tested before the cast so that a wrong key gives an error message.
      if (!cf::Is<__CFString>(keys[static_cast<size_t>(i)])) {
        *why = "property list dictionary has a key that is not a string";
        return nullptr;
      }
      const std::string& key = cf::Cast<__CFString>(keys[static_cast<size_t>(i)], __func__)->m_utf8;
      // Keys are handed over as zero-terminated texts too. Cut at the zero, "a\0x" and "a\0y"
      // would both become "a" and one entry would replace the other.
      if (key.find('\0') != std::string::npos) {
        *why = "property list text holds a zero character";
        return nullptr;
      }
      plist_t item = ToNode(values[static_cast<size_t>(i)], depth + 1, why);
      if (item == nullptr) {
        return nullptr;
      }
      plist_dict_set_item(node.get(), key.c_str(), item);
    }
    return node.release();
  }
  *why = "property list holds an object that is not a property-list type";
  return nullptr;
}

// Runs its checks from cheap to costly, and the library sees the bytes only after they pass. Each
// failure sets the error and returns NULL; the caller owns the result on success.
CFPropertyListRef Parse(const uint8_t* bytes, size_t size, CFOptionFlags options,
                        CFPropertyListFormat* format, CFErrorRef* error) {
  // The library takes 32-bit lengths, so a larger size would be cut by the casts below. An empty
  // input is turned away before its pointer, which may be null, is used.
  if (size == 0 || size > std::numeric_limits<uint32_t>::max()) {
    SetError(error, kCFPropertyListReadCorruptError,
             size == 0 ? "property list is empty" : "property list is too large");
    return nullptr;
  }
  const char* text = reinterpret_cast<const char*>(bytes);
  // The size is tested first, so memcmp does not read past a short input. Input without this
  // header is treated as XML.
  const bool binary = size >= 8 && std::memcmp(bytes, "bplist00", 8) == 0;
  std::string why;
  // XML has no place for a zero byte; the library would keep one inside a text or a key, and
  // its getters of texts and keys fail an assertion on it, which ends the process.
  if (!binary && std::memchr(bytes, 0, size) != nullptr) {
    SetError(error, kCFPropertyListReadCorruptError, "XML property list holds a zero byte");
    return nullptr;
  }
  if (binary ? !CheckBinary(bytes, size, &why)
             : XmlDepth(std::string_view(text, size)) > kMaxDepth) {
    // CheckBinary explains its refusals in why, while XmlDepth just returns a number. An empty
    // reason therefore means XML that nests too deep.
    SetError(error, kCFPropertyListReadCorruptError,
             why.empty() ? "property list nests too deep" : why);
    return nullptr;
  }
  // Stays null when the library rejects the input, which is how failure is noticed below.
  plist_t raw = nullptr;
  if (binary) {
    plist_from_bin(text, static_cast<uint32_t>(size), &raw);
  } else {
    plist_from_xml(text, static_cast<uint32_t>(size), &raw);
  }
  PlistPtr root(raw);
  if (root == nullptr) {
    SetError(error, kCFPropertyListReadCorruptError,
             binary ? "binary property list cannot be read" : "XML property list cannot be read");
    return nullptr;
  }
  // Any option other than immutable makes the containers mutable at every level. Texts, data and
  // numbers are built the same way in either case.
  CFTypeRef result = FromNode(root.get(), 0, options != kCFPropertyListImmutable, &why);
  if (result == nullptr) {
    SetError(error, kCFPropertyListReadCorruptError, why);
    return nullptr;
  }
  // Written on success only; after a failure the caller's variable keeps its old value.
  if (format != nullptr) {
    *format = binary ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
  }
  return result;
}

}  // namespace

extern "C" {

CFPropertyListRef CFPropertyListCreateWithData(CFAllocatorRef, CFDataRef data,
                                               CFOptionFlags options, CFPropertyListFormat* format,
                                               CFErrorRef* error) {
  const auto* d = cf::Cast<__CFData>(data, __func__);
  return Parse(d->m_bytes.data(), d->m_bytes.size(), options, format, error);
}

CFPropertyListRef CFPropertyListCreateWithStream(CFAllocatorRef, CFReadStreamRef stream,
                                                 CFIndex streamLength, CFOptionFlags options,
                                                 CFPropertyListFormat* format, CFErrorRef* error) {
  // A stream already at its end is let through. If it then yields no bytes, Parse reports an empty
  // property list and not a stream error.
  if (CFReadStreamGetStatus(stream) != kCFStreamStatusOpen &&
      CFReadStreamGetStatus(stream) != kCFStreamStatusAtEnd) {
    SetError(error, kCFPropertyListReadStreamError, "stream is not open");
    return nullptr;
  }
  std::vector<uint8_t> bytes;
  uint8_t buffer[65536];
  for (;;) {
    CFIndex want = static_cast<CFIndex>(sizeof buffer);
    // A length of zero or less means reading to the end of the stream. A positive one is an upper
    // bound: with 70000 and full reads, want is 65536, then 4464, then 0, and bytes beyond the
    // bound stay in the stream.
    if (streamLength > 0) {
      want = std::min<CFIndex>(want, streamLength - static_cast<CFIndex>(bytes.size()));
      if (want == 0) {
        break;
      }
    }
    CFIndex got = CFReadStreamRead(stream, buffer, want);
    if (got < 0) {
      SetError(error, kCFPropertyListReadStreamError, "stream cannot be read");
      return nullptr;
    }
    // The stream may end before streamLength is reached. That is no error here; what was read is
    // parsed.
    if (got == 0) {
      break;
    }
    bytes.insert(bytes.end(), buffer, buffer + got);
    // Tested after each block, so an endless stream is given up soon after it passes 4 GiB. Parse
    // would refuse that size as well, but only once everything had been collected.
    if (bytes.size() > std::numeric_limits<uint32_t>::max()) {
      SetError(error, kCFPropertyListReadCorruptError, "property list is too large");
      return nullptr;
    }
  }
  return Parse(bytes.data(), bytes.size(), options, format, error);
}

CFDataRef CFPropertyListCreateData(CFAllocatorRef, CFPropertyListRef propertyList,
                                   CFPropertyListFormat format, CFOptionFlags options,
                                   CFErrorRef* error) {
  // The two formats that Parse recognises are also the two that can be written. Others are refused
  // before any node is built.
  if (format != kCFPropertyListXMLFormat_v1_0 && format != kCFPropertyListBinaryFormat_v1_0) {
    SetError(error, kCFPropertyListWriteStreamError, "property list format is not supported");
    return nullptr;
  }
  if (options != 0) {
    SetError(error, kCFPropertyListWriteStreamError, "property list options are not supported");
    return nullptr;
  }
  std::string why;
  // Builds the complete tree first, so an unsupported object deep inside gives an error and no
  // partial output.
  PlistPtr root(ToNode(propertyList, 0, &why));
  if (root == nullptr) {
    SetError(error, kCFPropertyListWriteStreamError, why);
    return nullptr;
  }
  char* out = nullptr;
  uint32_t length = 0;
  if (format == kCFPropertyListXMLFormat_v1_0) {
    plist_to_xml(root.get(), &out, &length);
  } else {
    plist_to_bin(root.get(), &out, &length);
  }
  // A null buffer is the sign of failure; nothing was handed over, so there is nothing to free.
  if (out == nullptr) {
    SetError(error, kCFPropertyListWriteStreamError, "property list cannot be written");
    return nullptr;
  }
  // CFDataCreate copies the bytes, so the library's buffer can be freed right after it, with the
  // function that matches the format.
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(out), length);
  if (format == kCFPropertyListXMLFormat_v1_0) {
    plist_to_xml_free(out);
  } else {
    plist_to_bin_free(out);
  }
  return data;
}

}  // extern "C"
