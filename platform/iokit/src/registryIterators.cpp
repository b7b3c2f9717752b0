// The registry's iterators: over what a search found, over an entry's children or its parent,
// and the reading of a notification's iterator.
#include "registryState.h"

#include <cstring>

namespace platform::iokit {

// An iterator over `items` (each gains a reference of it), handed to the caller.
io_object_t NewIteratorLocked(Registry& r, const std::vector<io_object_t>& items) {
  const io_object_t iterator = NewId(r);
  Object& it = r.objects[iterator];
  it.isIterator = true;
  it.external = 1;
  for (io_object_t item : items) {
    ++r.objects[item].internal;
  }
  r.objects[iterator].items = items;
  return iterator;
}

}  // namespace platform::iokit

using platform::iokit::Object;
using platform::iokit::Registry;
using platform::iokit::TheRegistry;

namespace {

kern_return_t FamilyIterator(io_registry_entry_t entry, const char* plane, io_iterator_t* iterator,
                             bool children) {
  if (iterator == nullptr) {
    return kIOReturnBadArgument;
  }
  *iterator = IO_OBJECT_NULL;
  if (plane == nullptr || std::strcmp(plane, kIOServicePlane) != 0) {
    return kIOReturnBadArgument;
  }
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  const Object* object = platform::iokit::EntryLocked(r, entry);
  if (object == nullptr) {
    return kIOReturnBadArgument;
  }
  std::vector<io_object_t> items;
  if (children) {
    // Those still in the registry; what was taken out is no longer anybody's child.
    for (io_object_t child : object->children) {
      if (!r.objects[child].terminated) {
        items.push_back(child);
      }
    }
  } else if (object->parent != IO_OBJECT_NULL) {
    items.push_back(object->parent);
  }
  *iterator = platform::iokit::NewIteratorLocked(r, items);
  return kIOReturnSuccess;
}

}  // namespace

io_object_t IOIteratorNext(io_iterator_t iterator) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  auto found = r.objects.find(iterator);
  if (found == r.objects.end() || !found->second.isIterator) {
    return IO_OBJECT_NULL;
  }
  Object& it = found->second;
  if (it.isNotification) {
    // What was read is let go at once: a notification lives as long as its owner wants.
    if (it.items.empty()) {
      return IO_OBJECT_NULL;
    }
    const io_object_t item = it.items.front();
    it.items.erase(it.items.begin());
    Object& entry = r.objects[item];
    ++entry.external;
    --entry.internal;
    return item;
  }
  if (it.next >= it.items.size()) {
    return IO_OBJECT_NULL;
  }
  const io_object_t item = it.items[it.next++];
  ++r.objects[item].external;
  return item;
}

kern_return_t IORegistryEntryGetChildIterator(io_registry_entry_t entry, const char* plane,
                                              io_iterator_t* iterator) {
  return FamilyIterator(entry, plane, iterator, true);
}

kern_return_t IORegistryEntryGetParentIterator(io_registry_entry_t entry, const char* plane,
                                               io_iterator_t* iterator) {
  return FamilyIterator(entry, plane, iterator, false);
}
