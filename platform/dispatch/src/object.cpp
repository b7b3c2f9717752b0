// Reference counts and contexts of every dispatch object.
#include <stdio.h>
#include <stdlib.h>

#include "internal.h"

// Backs the public calls on dispatch objects: retain and release change a count that deletes the
// object at zero, suspend and resume go only to sources, and misuse these calls detect ends the
// process through Crash.
dispatch_object_s::~dispatch_object_s() = default;

namespace dispatch_impl {

void Crash(const char* message) {
  fprintf(stderr, "dispatch: %s\n", message);
  fflush(stderr);
  abort();
}

void ObjectAccess::Release(dispatch_object_s* object) {
  if (object->m_immortal) {
    return;
  }
  // fetch_sub returns the count before the subtraction: 1 means this was the last reference, 0
  // means one release too many. acq_rel lets the deleting thread see what others wrote before
  // their releases.
  long before = object->m_refs.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 1) {
    delete object;
  } else if (before <= 0) {
    Crash("dispatch_release of an object without references");
  }
}

}  // namespace dispatch_impl

using namespace dispatch_impl;

void dispatch_retain(dispatch_object_t object) {
  if (!object) {
    Crash("dispatch_retain of a null object");
  }
  Retain(object);
}

void dispatch_release(dispatch_object_t object) {
  if (!object) {
    Crash("dispatch_release of a null object");
  }
  Release(object);
}

void* dispatch_get_context(dispatch_object_t object) {
  return ObjectAccess::Context(object).load(std::memory_order_acquire);
}

void dispatch_set_context(dispatch_object_t object, void* context) {
  // Pairs with the acquire load in dispatch_get_context: a thread that reads this pointer also
  // sees what was written behind it beforehand.
  ObjectAccess::Context(object).store(context, std::memory_order_release);
}

void dispatch_suspend(dispatch_object_t object) {
  // A null object also casts to null, so it ends in the same Crash.
  auto* source = dynamic_cast<Source*>(object);
  if (!source) {
    Crash("dispatch_suspend is supported on sources only");
  }
  source->Suspend();
}

void dispatch_resume(dispatch_object_t object) {
  auto* source = dynamic_cast<Source*>(object);
  if (!source) {
    Crash("dispatch_resume is supported on sources only");
  }
  source->Resume();
}
