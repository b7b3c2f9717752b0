// The window server's private calls, bound weakly from CoreGraphics: on a system that lacks
// one, its address is null.
#include "Skimbel/windowServer.h"

extern "C" int32_t CGSMainConnectionID(void) __attribute__((weak_import));
extern "C" bool CGSEventIsAppUnresponsive(int32_t connection, const ProcessSerialNumber* psn)
    __attribute__((weak_import));

namespace skimbel {

WindowServerCalls windowServerCalls() {
  WindowServerCalls calls;
  calls.mainConnectionID = &CGSMainConnectionID;
  calls.isAppUnresponsive = &CGSEventIsAppUnresponsive;
  return calls;
}

}  // namespace skimbel
