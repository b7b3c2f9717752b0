// The standard descriptors of a program that may be started with some of them closed.
//
// A program started with descriptor 0, 1 or 2 closed (by a service manager, a shell's "<&-", a
// parent that closed them before exec) gets that number for the next descriptor it opens: an
// eventfd that the code then watches as its standard input, a socket that log lines written to
// standard error go into.
//
// Contract:
//  1. OpenStandardDescriptors opens /dev/null on each of 0, 1 and 2 that is closed (0 for
//     reading, 1 and 2 for writing; not close-on-exec, as standard descriptors are inherited)
//     and leaves the open ones as they are. It answers false when one of them could not be
//     opened; the program should not go on then.
//  2. Call it first in main, before anything opens a descriptor, while the process has one
//     thread. Nothing is logged; no exception.
#pragma once

namespace quelt {

bool OpenStandardDescriptors() noexcept;

}  // namespace quelt
