// The interface of the module's timer-driven sources that hand one record type to a host's
// callback every period (the device-performance and the resource-consumer sources).
//
// Contract:
//  1. The callback slot may be read and written from any thread; a report reads it once, so a
//     report made while it changes goes to the old callback or the new one. A null slot makes
//     no call.
//  2. startListeningAt(seconds) and stopListening() return at once; their work runs on the
//     source's own serial queue, in the order of the calls. A start while running never leaves
//     a timer behind: it replaces the running timer, which is cancelled (device performance),
//     or it is refused with one error line (resource consumers, whose start also sets the
//     provider's period). A period that is not a positive number of seconds is refused with one
//     error line (such a timer would fire without pause). startListeningAt answers false for a
//     start it refused, true for one it took.
//  3. After stopListening's work has run no report is made, and the callback slot is empty.
#pragma once

#include <cstdint>

namespace Pelmora {

template <typename Record>
class IEventsSource {
 public:
  using Callback = void (*)(Record* record);

  virtual ~IEventsSource() = default;

  virtual Callback eventCallback() const = 0;
  virtual void setEventCallback(Callback callback) = 0;
  virtual bool startListeningAt(int64_t intervalSeconds) = 0;
  virtual void stopListening() = 0;
};

}  // namespace Pelmora
