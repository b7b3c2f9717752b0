#include "Audit/auditReader.h"

#include <dispatch/dispatch.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <security/audit/audit_ioctl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Common/Logger.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

constexpr const char* kAuditPipePath = "/dev/auditpipe";

// The four subject layouts begin alike.
template <typename Subject>
audit::SubjectIds IdsOf(const Subject& subject) {
  return {static_cast<int32_t>(subject.pid), subject.euid, subject.ruid, subject.sid};
}

}  // namespace

namespace audit {

std::optional<uint16_t> headerEvent(const tokenstr_t& token) {
  switch (token.id) {
    case AUT_HEADER32:
      return token.tt.hdr32.e_type;
    case AUT_HEADER32_EX:
      return token.tt.hdr32_ex.e_type;
    case AUT_HEADER64:
      return token.tt.hdr64.e_type;
    case AUT_HEADER64_EX:
      return token.tt.hdr64_ex.e_type;
    default:
      return std::nullopt;
  }
}

std::optional<SubjectIds> subjectOf(const tokenstr_t& token) {
  switch (token.id) {
    case AUT_SUBJECT32:
      return IdsOf(token.tt.subj32);
    case AUT_SUBJECT64:
      return IdsOf(token.tt.subj64);
    case AUT_SUBJECT32_EX:
      return IdsOf(token.tt.subj32_ex);
    case AUT_SUBJECT64_EX:
      return IdsOf(token.tt.subj64_ex);
    default:
      return std::nullopt;
  }
}

}  // namespace audit

struct AuditReader::State {
  int fd = -1;
  int wakeRead = -1;
  int wakeWrite = -1;
  Handler handler;
  std::atomic<bool> stopping{false};  // no record is handed over once it is set

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool ended = false;
  std::thread::id reader;

  ~State() {
    for (int descriptor : {fd, wakeRead, wakeWrite}) {
      if (descriptor >= 0) {
        ::close(descriptor);
      }
    }
  }

  // Waits for bytes or the wake-up; false when the reader is to end.
  bool WaitForBytes() {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) >= 0) {
        return (p[1].revents & POLLIN) == 0;
      }
      if (errno != EINTR) {
        Logger::shared().log(LogLevel::error,
                             std::string("Audit pipe: cannot wait for records: ") + strerror(errno));
        return false;
      }
    }
  }

  // Hands every whole record of buffer[0, filled) to the handler; gives how many bytes it used.
  size_t HandOver(std::vector<u_char>& buffer, size_t filled) {
    size_t at = 0;
    while (at < filled && !stopping) {
      const long length = recordLength(buffer.data() + at, filled - at);
      if (length < 0) {
        ++at;  // a byte that begins no record
        continue;
      }
      if (length == 0 || filled - at < static_cast<size_t>(length)) {
        break;
      }
      handler(buffer.data() + at, static_cast<int>(length));
      at += static_cast<size_t>(length);
    }
    return at;
  }

  void Read() {
    constexpr size_t kBlock = 256 * 1024;
    std::vector<u_char> buffer(kBlock);
    size_t filled = 0;
    for (;;) {
      if (!WaitForBytes()) {
        return;
      }
      if (buffer.size() - filled < kBlock / 2) {
        // Room for the rest of a long record.
        buffer.resize(std::min(buffer.size() * 2, kMaxRecordSize + kBlock));
      }
      const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        Logger::shared().log(LogLevel::error,
                             std::string("Audit pipe: read failed, reading stops: ") +
                                 strerror(errno));
        return;
      }
      if (n == 0) {
        Logger::shared().log(LogLevel::error, "Audit pipe: the stream ended; reading stops.");
        return;
      }
      filled += static_cast<size_t>(n);
      const size_t used = HandOver(buffer, filled);
      std::memmove(buffer.data(), buffer.data() + used, filled - used);
      filled -= used;
    }
  }
};

long AuditReader::recordLength(const u_char* bytes, size_t available) {
  if (available == 0) {
    return 0;
  }
  // The smallest header of each kind (the extended ones with an IPv4 address).
  size_t smallest = 0;
  switch (bytes[0]) {
    case AUT_HEADER32:
      smallest = 18;
      break;
    case AUT_HEADER32_EX:
    case AUT_HEADER64:
      smallest = 26;
      break;
    case AUT_HEADER64_EX:
      smallest = 34;
      break;
    default:
      return -1;
  }
  if (available < 5) {
    return 0;
  }
  const uint32_t size = (uint32_t{bytes[1]} << 24) | (uint32_t{bytes[2]} << 16) |
                        (uint32_t{bytes[3]} << 8) | uint32_t{bytes[4]};
  if (size < smallest || size > kMaxRecordSize) {
    return -1;
  }
  return static_cast<long>(size);
}

std::unique_ptr<AuditReader> AuditReader::open(const au_mask_t& classes) {
  const std::string path = quelt::FixedPath(kAuditPipePath);
  const int fd = audit::openPipe(path.c_str());
  if (fd < 0) {
    Logger::logError("failed to open audit pipe %s", kAuditPipePath);
    return nullptr;
  }
  int mode = AUDITPIPE_PRESELECT_MODE_LOCAL;
  unsigned int limit = 0;
  au_mask_t mask = classes;
  if (audit::pipeRequest(fd, AUDITPIPE_SET_PRESELECT_MODE, &mode) != 0 ||
      audit::pipeRequest(fd, AUDITPIPE_GET_QLIMIT_MAX, &limit) != 0 ||
      audit::pipeRequest(fd, AUDITPIPE_SET_QLIMIT, &limit) != 0 ||
      audit::pipeRequest(fd, AUDITPIPE_SET_PRESELECT_FLAGS, &mask) != 0 ||
      audit::pipeRequest(fd, AUDITPIPE_SET_PRESELECT_NAFLAGS, &mask) != 0) {
    ::close(fd);
    return nullptr;
  }
  auto state = std::make_shared<State>();
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(fd);
    return nullptr;
  }
  state->fd = fd;
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];
  return std::unique_ptr<AuditReader>(new AuditReader(std::move(state)));
}

AuditReader::AuditReader(std::shared_ptr<State> state) : m_state(std::move(state)) {}

AuditReader::~AuditReader() { stop(); }

void AuditReader::start(Handler handler) {
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->started) {
      return;
    }
    m_state->started = true;
  }
  m_state->handler = std::move(handler);
  std::shared_ptr<State> state = m_state;
  dispatch_async(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), [state] {
    {
      std::lock_guard lock(state->mutex);
      state->reader = std::this_thread::get_id();
    }
    state->Read();
    state->handler = nullptr;  // what it holds goes before the reader is seen to end
    ::close(state->fd);
    state->fd = -1;
    std::lock_guard lock(state->mutex);
    state->ended = true;
    state->changed.notify_all();
  });
}

void AuditReader::stop() {
  State& state = *m_state;
  state.stopping = true;
  const char byte = 1;
  (void)!::write(state.wakeWrite, &byte, 1);
  std::unique_lock lock(state.mutex);
  if (!state.started || state.reader == std::this_thread::get_id()) {
    return;
  }
  state.changed.wait(lock, [&] { return state.ended; });
}

bool AuditReaderSlot::begin(const au_mask_t& classes, AuditReader::Handler handler) {
  std::unique_ptr<AuditReader> reader = AuditReader::open(classes);
  if (!reader) {
    return false;
  }
  reader->start(std::move(handler));
  std::unique_ptr<AuditReader> old;
  std::lock_guard lock(m_lock);
  old = std::exchange(m_reader, std::move(reader));
  return true;
}

void AuditReaderSlot::end() {
  std::unique_ptr<AuditReader> reader;
  {
    std::lock_guard lock(m_lock);
    reader = std::move(m_reader);
  }
  if (reader) {
    reader->stop();
  }
}

}  // namespace Pelmora
