#include "task/fileWriters.h"

namespace quelt::task::detail {

// The vnode events tell nothing of closes: a write is taken as complete.
std::unique_ptr<FileWriters> FileWriters::Follow(int) {
  return nullptr;
}

}  // namespace quelt::task::detail
