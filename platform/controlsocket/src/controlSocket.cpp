/*
 * Turns request lines into JSON reply lines, both from a file at start-up and from a Unix-domain
 * socket while the program runs. Both ways meet in Registry::Handle, which parses a line, finds
 * the handler by its kind and turns whatever happens into one reply; handlers read their members
 * through Fields. Listen prepares the folder, the socket and a wake pipe, and the constructor
 * starts the thread that runs Serve. Serve collects bytes per connection, cuts them into lines and
 * sends the replies until the destructor writes to the pipe. The registry is read on that thread
 * without a lock, so it has to be filled beforehand.
 */
#include "controlsocket/ControlSocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <limits>
#include <utility>

namespace platform::controlsocket {

namespace {

// Serves both as the listen backlog and as the cap on open connections; a 17th client is accepted
// and closed at once without a reply.
constexpr size_t kMaxConnections = 16;
constexpr size_t kMaxStartFileBytes = 1 << 20;
constexpr int kSendTimeoutMs = 1000;

// Reads errno, so call it before any clean-up such as close, which may overwrite the value.
std::string SystemError(std::string_view what) {
  return std::string(what) + ": " + strerror(errno);
}

// The result is a single line: dump gets no indentation, and line breaks inside texts come out
// escaped. A member "ok" among the handler's fields is dropped, so it cannot contradict reply.ok.
// Fields {"count":2} give {"count":2,"ok":true}.
std::string ReplyText(const Reply& reply) {
  Json object = Json::object();
  object["ok"] = reply.ok;
  if (reply.ok) {
    if (reply.fields.is_object()) {
      for (const auto& [name, value] : reply.fields.items()) {
        if (name != "ok") {
          object[name] = value;
        }
      }
    }
  } else {
    object["error"] = reply.error;
  }
  // Text from a request may hold bytes that are not UTF-8; they are replaced, not refused.
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Counting "\r" as blank lets an empty line that ends in "\r\n" pass as blank.
bool IsBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Whether the folder belongs to us alone.
bool OwnFolder(const std::string& folder, std::string* error) {
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a folder fails the S_ISDIR test below. The
  // mask 022 holds the write bits of group and others: mode 0755 passes, 0775 does not.
  if (lstat(folder.c_str(), &st) != 0) {
    *error = SystemError("cannot inspect " + folder);
    return false;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    *error = folder + " is not a folder of this user that nobody else can write";
    return false;
  }
  return true;
}

bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  // One deadline covers the whole text, however many pieces it takes, so a peer that reads a few
  // bytes at a time cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSendTimeoutMs);
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a closed peer an ordinary error here instead of a SIGPIPE.
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return false;
      }
      pollfd out{fd, POLLOUT, 0};
      // The result does not matter: after room, an error or a timeout, the loop tries send again
      // and that decides.
      poll(&out, 1, static_cast<int>(left.count()));
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

// ---- Fields -----------------------------------------------------------------

const Json* Fields::Find(std::string_view name) const {
  if (!m_object.is_object()) {
    return nullptr;
  }
  auto found = m_object.find(name);
  return found == m_object.end() ? nullptr : &*found;
}

bool Fields::Has(std::string_view name) const {
  return Find(name) != nullptr;
}

bool Fields::IsNull(std::string_view name) const {
  const Json* value = Find(name);
  return value != nullptr && value->is_null();
}

// Counts every failure although only the first message is kept; GetOptional needs the count to
// tell whether its own read failed.
void Fields::Fail(std::string message) {
  ++m_failures;
  if (m_error.empty()) {
    m_error = std::move(message);
  }
}

// A member that is present but null counts as there, and a plain Get then leaves its target
// unchanged. So {"pid":null} passes both, and a caller such as Activate has to catch the 0 that is
// left in its variable.
Fields& Fields::Require(std::string_view name) {
  if (!Has(name)) {
    Fail("\"" + std::string(name) + "\" is missing");
  }
  return *this;
}

Fields& Fields::Get(std::string_view name, bool& out) {
  const Json* value = Find(name);
  if (value == nullptr || value->is_null()) {
    return *this;
  }
  if (!value->is_boolean()) {
    Fail("\"" + std::string(name) + "\" must be true or false");
    return *this;
  }
  out = value->get<bool>();
  return *this;
}

// The parser stores numbers without a minus sign as unsigned and those with one as signed, and
// is_number_integer is true for both, so the unsigned case has to come first. For uint32_t,
// 4294967295 is taken and 4294967296 is refused.
template <typename T>
Fields& Fields::GetInteger(std::string_view name, T& out) {
  const Json* value = Find(name);
  if (value == nullptr || value->is_null()) {
    return *this;
  }
  const std::string range = "\"" + std::string(name) + "\" must be an integer from " +
                            std::to_string(std::numeric_limits<T>::min()) + " to " +
                            std::to_string(std::numeric_limits<T>::max());
  if (value->is_number_unsigned()) {
    const uint64_t number = value->get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      Fail(range);
      return *this;
    }
    out = static_cast<T>(number);
    return *this;
  }
  if (value->is_number_integer()) {
    const int64_t number = value->get<int64_t>();
    // From a parsed line, only numbers written with a minus sign get here: -1 is fine for int32_t
    // and out of range for uint32_t.
    if constexpr (std::numeric_limits<T>::is_signed) {
      if (number < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          number > static_cast<int64_t>(std::numeric_limits<T>::max())) {
        Fail(range);
        return *this;
      }
    } else if (number < 0) {
      Fail(range);
      return *this;
    }
    out = static_cast<T>(number);
    return *this;
  }
  // Also reached by 1.0 and by integers too large for 64 bits, which the parser stores as floating
  // point.
  Fail(range);
  return *this;
}

Fields& Fields::Get(std::string_view name, int64_t& out) {
  return GetInteger(name, out);
}
Fields& Fields::Get(std::string_view name, int32_t& out) {
  return GetInteger(name, out);
}
Fields& Fields::Get(std::string_view name, uint32_t& out) {
  return GetInteger(name, out);
}

Fields& Fields::Get(std::string_view name, double& out) {
  const Json* value = Find(name);
  if (value == nullptr || value->is_null()) {
    return *this;
  }
  if (!value->is_number()) {
    Fail("\"" + std::string(name) + "\" must be a number");
    return *this;
  }
  out = value->get<double>();
  return *this;
}

Fields& Fields::Get(std::string_view name, std::string& out) {
  const Json* value = Find(name);
  if (value == nullptr || value->is_null()) {
    return *this;
  }
  if (!value->is_string()) {
    Fail("\"" + std::string(name) + "\" must be text");
    return *this;
  }
  out = value->get<std::string>();
  return *this;
}

Fields& Fields::GetObjectValue(std::string_view name, Json& out) {
  const Json* value = Find(name);
  if (value == nullptr || value->is_null()) {
    return *this;
  }
  if (!value->is_object()) {
    Fail("\"" + std::string(name) + "\" must be an object");
    return *this;
  }
  out = *value;
  return *this;
}

// Absent leaves `out` alone, null empties it, and a value is read into a temporary first so that a
// failed read keeps the old content. Success is judged by the failure count, not by Ok(): if an
// earlier member has already failed, Ok() is false, yet this one may still be read correctly.
template <typename T, typename Read>
Fields& Fields::GetOptional(std::string_view name, std::optional<T>& out, Read read) {
  const Json* value = Find(name);
  if (value == nullptr) {
    return *this;
  }
  if (value->is_null()) {
    out.reset();
    return *this;
  }
  T got{};
  const size_t failures = m_failures;
  read(got);
  if (m_failures == failures) {
    out = std::move(got);
  }
  return *this;
}

Fields& Fields::Get(std::string_view name, std::optional<std::string>& out) {
  // `got` is a plain std::string, so this picks the non-optional overload and does not call
  // itself.
  return GetOptional(name, out, [&](std::string& got) { Get(name, got); });
}

Fields& Fields::Get(std::string_view name, std::optional<uint32_t>& out) {
  return GetOptional(name, out, [&](uint32_t& got) { Get(name, got); });
}

Fields& Fields::GetObject(std::string_view name, std::optional<Json>& out) {
  return GetOptional(name, out, [&](Json& got) { GetObjectValue(name, got); });
}

// ---- Registry ---------------------------------------------------------------

bool Registry::Register(std::string kind, Handler handler) {
  if (kind.empty() || !handler) {
    return false;
  }
  return m_handlers.emplace(std::move(kind), std::move(handler)).second;
}

// The names come in the map's sorted order, not in the order of registration.
std::vector<std::string> Registry::Kinds() const {
  std::vector<std::string> kinds;
  for (const auto& [kind, handler] : m_handlers) {
    kinds.push_back(kind);
  }
  return kinds;
}

std::string Registry::Handle(std::string_view line) const {
  // Handlers may throw, and so may the JSON calls they make. On the socket's thread an exception
  // that got past this function would leave Serve and end the whole program through
  // std::terminate.
  try {
    // The last argument turns parse exceptions off; bad input gives a discarded value instead.
    Json request = Json::parse(line, nullptr, false);
    if (request.is_discarded()) {
      return ReplyText(Reply::Error("the line is not JSON"));
    }
    if (!request.is_object()) {
      return ReplyText(Reply::Error("the line is not a JSON object"));
    }
    auto kind = request.find("kind");
    if (kind == request.end() || !kind->is_string()) {
      return ReplyText(Reply::Error("the object has no \"kind\" text"));
    }
    auto handler = m_handlers.find(kind->get_ref<const std::string&>());
    if (handler == m_handlers.end()) {
      return ReplyText(Reply::Error("unknown kind \"" + kind->get<std::string>() + "\""));
    }
    return ReplyText(handler->second(request));
  } catch (const std::exception& e) {
    return ReplyText(Reply::Error(std::string("the request failed: ") + e.what()));
  } catch (...) {
    return ReplyText(Reply::Error("the request failed"));
  }
}

// ---- Start lines --------------------------------------------------------------

std::vector<std::string> ApplyLines(const Registry& registry, const std::string& path) {
  // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
  // from blocking start-up before the file type is checked.
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      return {};
    }
    return {SystemError(path + ": cannot open")};
  }
  std::string content;
  struct stat st {};
  std::string problem;
  // Inspects the open descriptor, not the path, so the checks apply to the very file that is read.
  if (fstat(fd, &st) != 0) {
    problem = SystemError(path + ": cannot inspect");
  } else if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 022) != 0) {
    problem = path + ": not a file of this user that nobody else can write";
  } else if (static_cast<uint64_t>(st.st_size) > kMaxStartFileBytes) {
    problem = path + ": longer than " + std::to_string(kMaxStartFileBytes) + " bytes";
  } else {
    content.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < content.size()) {
      const ssize_t n = read(fd, content.data() + got, content.size() - got);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      got += static_cast<size_t>(n);
    }
    // If the file shrank after fstat, this cuts off the zero bytes that were never filled.
    content.resize(got);
  }
  close(fd);
  if (!problem.empty()) {
    return {problem};
  }
  std::vector<std::string> problems;
  size_t start = 0;
  for (size_t number = 1; start < content.size(); ++number) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) {
      end = content.size();
    }
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    // IsBlank has to be asked first, because front() on an empty line is undefined. The "#" counts
    // only in the first column.
    if (IsBlank(line) || line.front() == '#') {
      continue;
    }
    Json reply = Json::parse(registry.Handle(line), nullptr, false);
    if (!reply.is_object() || !reply.value("ok", false)) {
      const std::string error = reply.is_object() ? reply.value("error", "") : "";
      problems.push_back(path + ":" + std::to_string(number) + ": " + error);
    }
  }
  return problems;
}

// ---- Socket -------------------------------------------------------------------

std::unique_ptr<ControlSocket> ControlSocket::Listen(const std::string& path,
                                                     std::shared_ptr<const Registry> registry,
                                                     std::string* error) {
  std::string ignored;
  if (error == nullptr) {
    error = &ignored;
  }
  if (!registry) {
    *error = "no registry";
    return nullptr;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its NUL: with Linux's 108-byte sun_path, 107 bytes are the most that
  // fit.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    *error = "the socket path \"" + path + "\" is empty or longer than " +
             std::to_string(sizeof(address.sun_path) - 1) + " bytes";
    return nullptr;
  }
  memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // A path without a slash lies in "."; for "/x.sock" the folder text is empty, so mkdir is
  // skipped and "/" is checked. Only the last folder is created, so its parents must exist.
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (!folder.empty() && mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = SystemError("cannot make " + folder);
    return nullptr;
  }
  // Comes before anything at the path is touched, as the probe and the unlink below count on no
  // other user being able to swap the file.
  if (!OwnFolder(folder.empty() ? "/" : folder, error)) {
    return nullptr;
  }

  struct stat st {};
  // bind fails while a file exists at the path, so a leftover socket must go first. A successful
  // connect shows that someone still listens there; a file of any other type is left in place.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path + " exists and is not a socket";
      return nullptr;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answered =
        probe >= 0 &&
        connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    if (probe >= 0) {
      close(probe);
    }
    if (answered) {
      *error = "another program listens at " + path;
      return nullptr;
    }
    unlink(path.c_str());
  }

  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0) {
    *error = SystemError("cannot make a socket");
    return nullptr;
  }
  // chmod comes before listen because no client can connect until listen has run, so none gets in
  // under the wider mode that bind may have given the file.
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(listener, static_cast<int>(kMaxConnections)) != 0) {
    *error = SystemError("cannot listen at " + path);
    close(listener);
    unlink(path.c_str());
    return nullptr;
  }
  int wake[2];
  // Serve polls the read end and the destructor writes to the other, which wakes a poll that has
  // no timeout.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = SystemError("cannot make a pipe");
    close(listener);
    unlink(path.c_str());
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot call it. From here on the object owns
  // the listener and both pipe ends.
  return std::unique_ptr<ControlSocket>(
      new ControlSocket(path, std::move(registry), listener, wake[0], wake[1]));
}

ControlSocket::ControlSocket(std::string path, std::shared_ptr<const Registry> registry,
                             int listener, int wakeRead, int wakeWrite)
    : m_path(std::move(path)),
      m_registry(std::move(registry)),
      m_listener(listener),
      m_wakeRead(wakeRead),
      m_wakeWrite(wakeWrite) {
  // The thread takes no signals: they belong to the program's own handling.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  // A new thread inherits the mask of its creator, so everything is blocked just around the
  // creation; blocking inside Serve would leave a moment in which the thread could receive a
  // signal.
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  m_thread = std::thread([this] { Serve(); });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

ControlSocket::~ControlSocket() {
  const char byte = 1;
  while (write(m_wakeWrite, &byte, 1) < 0 && errno == EINTR) {
  }
  // Has to come before the closes, since Serve still polls these descriptors. For the same reason
  // a handler must never destroy the socket: the thread would be joining itself.
  m_thread.join();
  close(m_listener);
  close(m_wakeRead);
  close(m_wakeWrite);
  unlink(m_path.c_str());
}

void ControlSocket::Serve() {
  struct Connection {
    int fd;
    std::string buffer;
  };
  std::vector<Connection> connections;
  auto closeAt = [&connections](size_t index) {
    close(connections[index].fd);
    connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
  };

  while (true) {
    // Rebuilt every round: entry 0 is the pipe, entry 1 the listener, and connection i sits at i +
    // 2.
    std::vector<pollfd> fds;
    fds.push_back({m_wakeRead, POLLIN, 0});
    fds.push_back({m_listener, POLLIN, 0});
    for (const Connection& connection : connections) {
      fds.push_back({connection.fd, POLLIN, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[0].revents != 0) {
      break;
    }
    // Connections first, newest last, so that indexes stay valid while some close.
    for (size_t i = connections.size(); i-- > 0;) {
      if (fds[i + 2].revents == 0) {
        continue;
      }
      Connection& connection = connections[i];
      char chunk[4096];
      // Takes at most 4096 bytes per connection and round, so one busy client does not keep the
      // others waiting; poll reports what is left the next time.
      const ssize_t n = recv(connection.fd, chunk, sizeof(chunk), 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        continue;
      }
      // Lines already buffered are still answered after the peer has finished sending, so a client
      // that shuts down only its writing side gets its last reply.
      bool open = n > 0;
      if (open) {
        connection.buffer.append(chunk, static_cast<size_t>(n));
      } else if (!connection.buffer.empty()) {
        // The peer closed after a last line without its "\n".
        connection.buffer.push_back('\n');
      }
      size_t start = 0;
      size_t end;
      while ((end = connection.buffer.find('\n', start)) != std::string::npos) {
        std::string_view line(connection.buffer.data() + start, end - start);
        start = end + 1;
        // Needed besides the check after the loop: with 65000 bytes kept and a chunk bringing 1000
        // more and a "\n", the line is complete at 66000 bytes and over the limit of 65536.
        if (line.size() > kMaxLineBytes) {
          SendAll(connection.fd, ReplyText(Reply::Error("the line is longer than " +
                                                        std::to_string(kMaxLineBytes) +
                                                        " bytes")) +
                                     "\n");
          open = false;
          break;
        }
        if (IsBlank(line)) {
          continue;
        }
        if (!SendAll(connection.fd, m_registry->Handle(line) + "\n")) {
          open = false;
          break;
        }
      }
      if (open) {
        // Drops the answered lines in one go and keeps the unfinished rest: of {"a":1}\n{"b the
        // first 8 bytes go and {"b stays. Erasing inside the loop would invalidate `line` and
        // `start`.
        connection.buffer.erase(0, start);
        // Refuses an overlong line before its "\n" arrives, which also keeps the buffer from
        // growing without end.
        if (connection.buffer.size() > kMaxLineBytes) {
          SendAll(connection.fd,
                  ReplyText(Reply::Error("the line is longer than " +
                                         std::to_string(kMaxLineBytes) + " bytes")) +
                      "\n");
          open = false;
        }
      }
      if (!open) {
        closeAt(i);
      }
    }
    // New clients are added only after the loop above, while `fds` still matches `connections`.
    if (fds[1].revents != 0) {
      const int fd = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        ucred peer{};
        socklen_t length = sizeof(peer);
        const bool own = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 &&
                         length == sizeof(peer) && peer.uid == geteuid();
        if (!own || connections.size() >= kMaxConnections) {
          close(fd);
        } else {
          connections.push_back({fd, {}});
        }
      }
    }
  }
  for (const Connection& connection : connections) {
    close(connection.fd);
  }
}

}  // namespace platform::controlsocket
