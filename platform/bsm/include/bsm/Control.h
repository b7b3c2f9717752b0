// Control interface of the BSM stand-in, for tests, benchmarks and whole-program scenarios
// only; never part of the platform API.
//
// RecordWriter builds records in the platform's binary form, token by token, as the kernel
// writes them; Feed writes them into the FIFO that feeds the audit pipe (bsm/auditPipe.h).
//
// Machine feeds (bsm/Feed.h; switched by feeds/MachineFeeds.h: on when TLM_ROOT is unset, or
// named in TLM_MACHINE_FEEDS) also write into every queue:
//   "proc": the machine's own process execs and exits from the kernel's process-events
//           connector (root only): an AUE_EXECVE record (exec arguments, the executable's path,
//           a subject, a return) and an AUE_EXIT record (exit, subject, return), stamped with
//           the event's time. The subject carries the process's ids, pid and session as /proc
//           gave them when the event was handled; an id that could not be read (the process was
//           gone) is (uint32_t)-1, and so is the audit user id.
//   "btmp": the machine's failed log-ons, each record appended to /var/log/btmp while a queue is
//           open: an AUE_auth_user record (subject of root with the writer's pid and session, a
//           text, a failed return), stamped with the record's time. The text names the account
//           ("Users 'name' ") only when the name typed is an account of this machine.
// With a machine feed on, a queue opens even where no FIFO exists (the machine has no pipe).
//
// Thread safety: any thread; the queue state is process-wide. A RecordWriter belongs to one
// thread.
#pragma once

#include <bsm/audit.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::bsm::control {

// The settings of one open queue.
struct QueueState {
  int mode = 0;
  unsigned int qlimit = 0;
  au_mask_t flags{};
  au_mask_t naflags{};
};

// The queues whose descriptor is still open, in the order they were opened.
std::vector<QueueState> OpenQueues();
// Ends every open queue: its reader sees the end of the stream.
void EndQueues();
// From now on, requests of this kind fail with EIO (0: none fails).
void SetFailingRequest(unsigned long request);
// Back to the defaults (no failing request).
void Reset();

// Creates the FIFO at `path` (mode 0600) with its missing folders. False when that fails.
bool MakeFeed(const std::string& path);
// Writes `records` into the FIFO at `path`. False when nothing reads it (no queue was ever
// opened on it) or the write fails.
bool Feed(const std::string& path, std::string_view records);

// The ids of a subject or process token.
struct Subject {
  uint32_t auid = 0;
  uint32_t euid = 0;
  uint32_t egid = 0;
  uint32_t ruid = 0;
  uint32_t rgid = 0;
  uint32_t pid = 0;
  uint32_t sid = 0;
};

class RecordWriter {
 public:
  // A record of `event`, with a header token of the kind `headerId` (AUT_HEADER32,
  // AUT_HEADER32_EX, AUT_HEADER64 or AUT_HEADER64_EX).
  explicit RecordWriter(au_event_t event, uint8_t headerId = 0x14, au_emod_t modifier = 0);
  // The same, stamped with `time` (the other one is stamped 2023-11-14 22:13:20.250).
  RecordWriter(au_event_t event, uint8_t headerId, au_emod_t modifier, struct timespec time);

  // `tokenId`: AUT_SUBJECT32, AUT_SUBJECT64, AUT_SUBJECT32_EX or AUT_SUBJECT64_EX (or one of
  // the process forms).
  RecordWriter& WithSubject(const Subject& ids, uint8_t tokenId = 0x24);
  RecordWriter& WithArg32(uint8_t number, uint32_t value, std::string_view text = {});
  RecordWriter& WithArg64(uint8_t number, uint64_t value, std::string_view text = {});
  RecordWriter& WithPath(std::string_view path);
  RecordWriter& WithExecArgs(const std::vector<std::string>& arguments);
  RecordWriter& WithExecEnv(const std::vector<std::string>& variables);
  RecordWriter& WithAttr32(uint32_t mode, uint32_t uid, uint32_t gid);
  RecordWriter& WithText(std::string_view text);
  RecordWriter& WithReturn32(uint8_t status, uint32_t value);
  RecordWriter& WithReturn64(uint8_t status, uint64_t value);
  RecordWriter& WithExit(uint32_t status, uint32_t value);
  // Bytes put in as they are (a token of another kind, or a broken one).
  RecordWriter& WithRaw(std::string_view bytes);

  // The record with its trailer, the header's size field counting it all.
  std::string Finish() const;
  // The record as it stands, without a trailer (the size field counts what there is).
  std::string FinishWithoutTrailer() const;

 private:
  std::string Complete(bool trailer) const;

  std::string m_bytes;
};

}  // namespace platform::bsm::control
