// The audit pipe of the BSM stand-in.
//
// On the platform the audit pipe is a device that every opener opens for a queue of its own and
// tunes with ioctl requests. Linux has no such device, so the pipe's queues are handed out here
// and tuned through AuditPipeRequest, with the platform's request names
// (<security/audit/audit_ioctl.h>). What feeds them is a FIFO of BSM records in the platform's
// binary form, written by whoever stands for the kernel (tests, recorded streams).
//
// Contract:
//  1. OpenAuditPipe(path) opens a new queue fed by the FIFO at `path`. The FIFO must be owned by
//     root or by the process's effective user and must not be writable by group or others, as
//     only the kernel writes the platform's pipe; otherwise -1 with errno EACCES (ENODEV when the
//     path is not a FIFO, or the error of opening it).
//  2. A queue is a descriptor (blocking, close-on-exec) from which every whole record written to
//     the feed after the open is read, in the order written: each open has its own queue and
//     every queue gets every record. Bytes that cannot begin a record are skipped until a header
//     begins one. Closing the descriptor ends the queue.
//  3. From the first open on, the stand-in holds the FIFO open, for reading and writing, until
//     the process ends, so that writers never meet a pipe without a reader; records that reach
//     the feed while no queue is open are dropped.
//  4. A queue that is full holds the feed back (the writer waits) instead of dropping records, so
//     a stream written by a test arrives whole; one reader that stops reading stops them all.
//     Queue limits are checked and reported, not enforced.
//  5. Preselection settings are kept per queue and reported by the control interface
//     (bsm/Control.h); records are not filtered by them.
//  6. AuditPipeRequest(descriptor, request, argument) does what the platform's ioctl request does
//     on a queue: 0, or -1 with errno ENOTTY for a descriptor that is no queue, EINVAL for an
//     unknown request or a value out of range.
//  7. Any thread.
#pragma once

namespace platform::bsm {

int OpenAuditPipe(const char* path);
int AuditPipeRequest(int descriptor, unsigned long request, void* argument);

}  // namespace platform::bsm
