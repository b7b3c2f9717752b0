// Whether the writers of a watched file are done with it.
//
// A file written in place is complete only once its writer has closed it: a writer may stop for
// seconds in the middle of the file, and what it has written so far is no file of its own.
// `FileWriters` follows one open file and answers whether every write to it since it was
// followed has been followed by a writer closing it.
//
// Where the platform tells of closes (Linux: inotify's close-after-write) that is what it
// answers; where it tells nothing (macOS), `Follow` gives null and a write counts as done at
// once. Any thread; `Done` costs a read of the pending notifications.
#pragma once

#include <memory>

namespace quelt::task::detail {

class FileWriters {
 public:
  // Follows the file open as `fd` from now on; null where closes cannot be followed.
  static std::unique_ptr<FileWriters> Follow(int fd);

  virtual ~FileWriters() = default;
  // True unless the file was written since a writer last closed it. True also when
  // notifications were lost, so that nothing waits for a close that was missed.
  virtual bool Done() = 0;
};

}  // namespace quelt::task::detail
