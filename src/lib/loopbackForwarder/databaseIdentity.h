// The identity of a database file: what tells the file under a path from one made anew there.
//
// The identity is the path, the device and the inode number and, where the file system keeps it,
// the file's birth time: inode numbers are handed out again once a file is deleted, so a file
// the agent recreates may get the number of the one it replaced. Any thread; a few system calls.
#pragma once

#include "base/platformString.h"

namespace telemetry {

// Text for the mirror's target; "<path>\n?" when the file cannot be examined.
quelt::PlatformString DatabaseFileIdentity(const quelt::PlatformString& path);

}  // namespace telemetry
