// The audit records of process starts and exits, read token by token into Process values.
//
// Contract:
//  1. read(record, length) walks the tokens of one whole BSM record and gives the process it
//     reports with its kind (PE_PROCESS_STARTED or PE_PROCESS_EXITED), or none: for a record of
//     another audit event (abandoned at its first token after the header), one that ends before
//     its trailer or holds a token that cannot be parsed.
//  2. Exit, fork, exec, execve and posix_spawn records are read (shouldProcessRecord). The pid
//     of a fork or posix_spawn comes from its argument token, its parent from the subject; other
//     records take pid from the subject and the parent from the system. A start takes its path
//     from the running process when it can be read, else from the path token; a path that is
//     empty or under "/dev/" gives way to the first exec argument.
//  3. The last fork is remembered: an exec of the same pid without a known parent takes the
//     fork's parent, since the forking process may have gone by then.
//  4. One reader per stream, used from one thread at a time. It is fed outside input: every
//     length and text is checked by the token parser.
#pragma once

#include <bsm/libbsm.h>

#include <cstdint>
#include <optional>

#include "Common/process.h"

namespace Pelmora {

struct ProcessReport {
  uint32_t eventType;  // PE_PROCESS_STARTED or PE_PROCESS_EXITED
  Process process;
  // The system was asked for the parent already (a ppid of -1 is its answer, not to be asked
  // again).
  bool parentLookedUp = false;
};

class ProcessRecordReader {
 public:
  static bool shouldProcessRecord(uint16_t type);

  std::optional<ProcessReport> read(u_char* record, int length);

 private:
  std::optional<Process> m_fork;
};

}  // namespace Pelmora
