/*
 * Turns each log call into one finished line of text and routes it by process-wide settings.
 * _os_log_write formats the message first, then takes the state's mutex to append to the capture
 * and copy the destination, and writes only after the mutex is released. os_log_create finds or
 * makes handles in the same state under the same mutex. The control functions change or read that
 * state, so a new setting applies from the next entry that takes the lock.
 */
#include <os/log.h>
#include <oslog/Control.h>
#include <stdarg.h>
#include <stdio.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct os_log_s {
  std::string subsystem;
  std::string category;
};

struct os_log_s _os_log_default{};

namespace {

using platform::oslog::control::Destination;
using platform::oslog::control::Entry;

// Process-wide state, never destroyed: entries may be written while static objects of other
// libraries are being destroyed at exit.
struct State {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, os_log_s*> handles;
  Destination destination = Destination::StandardError;
  bool capturing = false;
  std::vector<Entry> captured;
};

// The local static is initialised once even when several threads arrive first together; the object
// behind the pointer is deliberately left allocated.
State& TheState() {
  static State* state = new State();
  return *state;
}

// The format without the privacy decorations: "%{public}s" becomes "%s".
std::string PlainFormat(const char* format) {
  std::string plain;
  for (const char* p = format; *p != '\0'; ++p) {
    plain.push_back(*p);
    if (*p != '%') {
      continue;
    }
    // A "%%" is copied as a pair, so its second sign cannot begin a decoration: "100%%{x}" keeps
    // its "{x}".
    if (p[1] == '%') {
      plain.push_back('%');
      ++p;
      continue;
    }
    if (p[1] == '{') {
      const char* close = p + 2;
      while (*close != '\0' && *close != '}') {
        ++close;
      }
      // With p on the "}", the loop's increment moves to the conversion letter. Without a "}"
      // before the end, p stays on the "%" and the brace is copied as ordinary text.
      if (*close == '}') {
        p = close;
      }
    }
  }
  return plain;
}

// Formats twice, first to measure and then to fill. The measuring pass works on a copy because
// vsnprintf uses up its va_list. For "box has 3 items, 100%" the length is 21, the buffer holds 22
// bytes for the ending NUL, and the resize drops that byte again. An empty result or a formatting
// error gives an empty message, and the entry is still written.
std::string Format(const char* format, va_list args) {
  const std::string plain = PlainFormat(format == nullptr ? "" : format);
  va_list sizing;
  va_copy(sizing, args);
  const int length = vsnprintf(nullptr, 0, plain.c_str(), sizing);
  va_end(sizing);
  if (length <= 0) {
    return {};
  }
  std::string text(static_cast<size_t>(length) + 1, '\0');
  vsnprintf(text.data(), text.size(), plain.c_str(), args);
  text.resize(static_cast<size_t>(length));
  return text;
}

int SyslogPriority(os_log_type_t type) {
  switch (type) {
    case OS_LOG_TYPE_DEBUG:
      return LOG_DEBUG;
    case OS_LOG_TYPE_INFO:
      return LOG_INFO;
    case OS_LOG_TYPE_ERROR:
      return LOG_ERR;
    case OS_LOG_TYPE_FAULT:
      return LOG_CRIT;
    default:
      return LOG_NOTICE;
  }
}

// Continues after a short write and retries one interrupted by a signal; on another failure the
// rest of the text is dropped silently.
void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      return;
    }
    done += static_cast<size_t>(wrote);
  }
}

}  // namespace

extern "C" {

void* os_retain(void* object) { return object; }
void os_release(void*) {}

os_log_t os_log_create(const char* subsystem, const char* category) {
  std::pair<std::string, std::string> key(subsystem == nullptr ? "" : subsystem,
                                          category == nullptr ? "" : category);
  State& state = TheState();
  // Held from lookup to insertion, so two threads asking for the same new pair cannot both make a
  // handle.
  std::lock_guard lock(state.mutex);
  auto found = state.handles.find(key);
  if (found != state.handles.end()) {
    return found->second;
  }
  // The handle copies the texts here because the next line moves them out of key.
  auto* handle = new os_log_s{key.first, key.second};
  state.handles.emplace(std::move(key), handle);
  return handle;
}

bool os_log_type_enabled(os_log_t, os_log_type_t) { return true; }

void _os_log_write(os_log_t log, os_log_type_t type, const char* format, ...) {
  if (log == nullptr) {
    log = OS_LOG_DEFAULT;
  }
  va_list args;
  va_start(args, format);
  std::string message = Format(format, args);
  va_end(args);

  State& state = TheState();
  Destination destination;
  {
    // Only the capture and the copy of the destination need the lock; a slow write then does not
    // hold up other threads. Lines of different threads may therefore come out in another order
    // than they were captured.
    std::lock_guard lock(state.mutex);
    destination = state.destination;
    if (state.capturing) {
      state.captured.push_back(Entry{log->subsystem, log->category, type, message});
    }
  }
  const char* typeName = platform::oslog::control::TypeName(type);
  switch (destination) {
    case Destination::StandardError: {
      std::string line = "os_log(" + log->subsystem + ", " + log->category + ") " + typeName +
                         ": " + message + "\n";
      WriteAll(STDERR_FILENO, line);
      break;
    }
    case Destination::Syslog:
      // The message goes in as an argument, so percent signs in it are not read as conversions.
      syslog(SyslogPriority(type), "(%s, %s) %s", log->subsystem.c_str(), log->category.c_str(),
             message.c_str());
      break;
    case Destination::Nowhere:
      break;
  }
}

}  // extern "C"

namespace platform::oslog::control {

void SetDestination(Destination destination) {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.destination = destination;
}

// Entries already kept stay, so a second capture appends to the first; Reset is what empties the
// list.
void StartCapture() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.capturing = true;
}

void StopCapture() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.capturing = false;
}

std::vector<Entry> Captured() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  return state.captured;
}

// Handles stay in the map, so those obtained before a reset remain valid.
void Reset() {
  State& state = TheState();
  std::lock_guard lock(state.mutex);
  state.destination = Destination::StandardError;
  state.capturing = false;
  state.captured.clear();
}

// Unknown values give "default", matching SyslogPriority, which gives them the notice priority;
// the result is never null.
const char* TypeName(os_log_type_t type) {
  switch (type) {
    case OS_LOG_TYPE_INFO:
      return "info";
    case OS_LOG_TYPE_DEBUG:
      return "debug";
    case OS_LOG_TYPE_ERROR:
      return "error";
    case OS_LOG_TYPE_FAULT:
      return "fault";
    default:
      return "default";
  }
}

}  // namespace platform::oslog::control
