// Callbacks that hold their object weakly.
//
// A handler given to a source, a timer or a monitor may be called after its object is gone (the
// source lives on, or a call was already on its way). These helpers make that call do nothing:
//
//   m_connection = monitor->Subscribe(quelt::WeakMethod(this, &MyTracker::OnEvent));
//   auto self = quelt::WeakSelf(this);  // for a body that is more than one call
//
// Rules:
//  1. `self` is owned by a std::shared_ptr when the helper is called, through
//     enable_shared_from_this of its own class or of a base class; the callable holds a weak
//     reference only, so it keeps nothing alive between calls and makes no cycle.
//  2. WeakMethod's callable takes the method's arguments. When the object still lives, it holds
//     a strong reference for the length of the call and calls the method; otherwise it does
//     nothing. It returns nothing: what the method returns is dropped.
//  3. WeakSelf's callable returns a std::shared_ptr to `self`'s class, empty once the object is
//     gone.
//  4. Both callables may be copied and called from any thread at once; what the method does on
//     that thread is the method's own contract.
//  5. Header only and without state: no storage, thread-local or otherwise, and no dependency.
#pragma once

#include <memory>
#include <utility>

namespace quelt {

template <class Self>
auto WeakSelf(Self* self) {
  return [weak = self->weak_from_this()] {
    // The weak reference is of the class that derives from enable_shared_from_this, possibly a
    // base of Self: the object is a Self all the same.
    return std::static_pointer_cast<Self>(weak.lock());
  };
}

template <class Self, class Result, class Owner, class... Params>
auto WeakMethod(Self* self, Result (Owner::*method)(Params...)) {
  return [weak = self->weak_from_this(), method](auto&&... args) {
    if (auto strong = std::static_pointer_cast<Self>(weak.lock())) {
      static_cast<void>(((*strong).*method)(std::forward<decltype(args)>(args)...));
    }
  };
}

}  // namespace quelt
