// The audit pipe, read record by record for the process and user sources.
//
// Each reader opens a queue of the kernel's audit pipe of its own (every queue gets every
// record), selects the audit classes it needs and reads whole BSM records on a worker of the
// global dispatch queue, handing each to its handler there.
//
// Contract:
//  1. open(classes) opens the pipe at its fixed path "/dev/auditpipe" in local preselection mode,
//     raises the queue limit to the pipe's maximum and selects `classes` for attributable and
//     non-attributable events. None when the pipe cannot be opened (logged: "failed to open audit
//     pipe /dev/auditpipe") or a request fails (closed without a message).
//  2. start(handler) reads on a worker of the global queue until stop() or the end of the stream:
//     each whole record goes to the handler on that worker, one at a time, valid only during the
//     call. The pipe is read in large blocks, as many records at a time as have come (a burst
//     costs one read, not one per record), and cut into records by their headers. A read
//     interrupted by a signal is read again; a byte that begins no record is passed over; the end
//     of the stream or a lasting read error ends the reader with one line at error level. start
//     is called once.
//  3. stop() wakes the reader wherever it waits and returns once it has ended and closed the
//     pipe, so no handler runs afterwards; called from the handler itself it only asks the reader
//     to end after that handler returns. The destructor stops. Any thread.
#pragma once

#include <bsm/libbsm.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace Pelmora {

class AuditReader {
 public:
  using Handler = std::function<void(u_char* record, int length)>;

  static std::unique_ptr<AuditReader> open(const au_mask_t& classes);

  ~AuditReader();
  AuditReader(const AuditReader&) = delete;
  AuditReader& operator=(const AuditReader&) = delete;

  void start(Handler handler);
  void stop();

  // The byte count of the record that begins at `bytes`, from its header: above 0 when known, 0
  // when more bytes are needed to tell, -1 when the bytes cannot begin a record (no header, or a
  // size below the header's own or above kMaxRecordSize).
  static long recordLength(const u_char* bytes, size_t available);
  static constexpr size_t kMaxRecordSize = size_t{1} << 20;

  struct State;

 private:
  explicit AuditReader(std::shared_ptr<State> state);

  std::shared_ptr<State> m_state;
};

// A source's one reader, under a lock of its own: begin opens and starts a reader (none when the
// pipe cannot be opened or tuned, as open says), end stops it and returns once it has ended
// (rule 3). The destructor ends.
class AuditReaderSlot {
 public:
  AuditReaderSlot() = default;
  AuditReaderSlot(const AuditReaderSlot&) = delete;
  AuditReaderSlot& operator=(const AuditReaderSlot&) = delete;
  ~AuditReaderSlot() { end(); }

  // False, starting nothing, when the pipe cannot be opened or tuned.
  bool begin(const au_mask_t& classes, AuditReader::Handler handler);
  void end();

 private:
  std::mutex m_lock;
  std::unique_ptr<AuditReader> m_reader;
};

namespace audit {

// The event number of a header token of any of its four kinds; none for another token.
std::optional<uint16_t> headerEvent(const tokenstr_t& token);

// The ids of a subject token of any of its four kinds; none for another token.
struct SubjectIds {
  int32_t pid = -1;
  uint32_t euid = 0;
  uint32_t ruid = 0;
  uint32_t sid = 0;
};
std::optional<SubjectIds> subjectOf(const tokenstr_t& token);

// The platform's two calls on the pipe, one twin per platform (auditPipe.cpp, auditPipeLinux.cpp).
int openPipe(const char* path);
int pipeRequest(int descriptor, unsigned long request, void* argument);

}  // namespace audit

}  // namespace Pelmora
