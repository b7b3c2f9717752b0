// The window server's private calls as the stand-in gives them: looked up at each use, since a
// weak symbol here is bound once, when the program loads.
#include <windowserver/PrivateCalls.h>

#include "Skimbel/windowServer.h"

namespace skimbel {

WindowServerCalls windowServerCalls() {
  WindowServerCalls calls;
  calls.mainConnectionID = CGSWeakMainConnectionID();
  calls.isAppUnresponsive = CGSWeakEventIsAppUnresponsive();
  return calls;
}

}  // namespace skimbel
