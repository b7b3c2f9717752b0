// Whether a file may be run as root: nobody but root can have put it there or changed it.
//
// A file passes when all of these hold:
//  1. Its path is absolute, names a regular file and holds no "." or ".." component; no
//     component of it is a symbolic link.
//  2. Every folder from "/" down to the file belongs to root and nobody else can write it; a
//     folder with the sticky bit (such as /tmp) may be writable by all, since others can add
//     names to it but can neither remove nor replace root's entry below it, which is checked in
//     turn.
//  3. The file belongs to root and neither its group nor others can write it.
// The path is walked one component at a time through folder descriptors, so what is checked is
// what is there.
//
// Stateless; reads the file system on every call.
#pragma once

#include <string>

namespace tollvik {

enum class RootOnlyFault {
  None,
  BadPath,           // not absolute, or "." / ".." / an empty name in it
  Missing,           // a component does not exist
  Link,              // a component is a symbolic link
  NotRegular,        // a folder on the way is not one, or the file is not a regular file
  FolderNotTrusted,  // a folder is not root's, or others may write it
  FileNotTrusted,    // the file is not root's, or its group or others may write it
  Unreadable,        // the file system refused to show a component
};

RootOnlyFault CheckRootOnlyFile(const std::string& path);

// A few words on the fault, for a message to the administrator.
const char* DescribeRootOnlyFault(RootOnlyFault fault);

}  // namespace tollvik
