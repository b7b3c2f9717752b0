// The control socket: how a whole-program test drives the simulated stand-ins of a running
// program from outside. Never part of a platform API, and never present in a normal run.
//
// Line format
// -----------
// A client connects to the program's Unix-domain stream socket and writes requests, one JSON
// object per line (UTF-8, ended by "\n", at most kMaxLineBytes bytes without the "\n"):
//
//   {"kind":"es.exec","process":{"pid":4242,"path":"/bin/ls"}}
//
// The member "kind" (text) names the handler; every other member is the handler's argument.
// Each request gets exactly one reply line, in request order:
//
//   {"ok":true}                         the request was carried out; a handler may add members
//   {"ok":false,"error":"<why>"}        nothing was carried out
//
// A line that is not a JSON object, has no "kind" text, names a kind nobody registered, or
// that its handler refuses gets an error reply, and the connection stays open. A line longer
// than the limit gets an error reply and the connection is closed. Blank lines are skipped
// without a reply. The same lines, in a file, make the start lines of a program (see
// ApplyLines and controlsocket/StandIns.h).
//
// Kinds are named "<stand-in>.<what>" ("es.exec", "es.client", ...); each stand-in documents
// its own beside its registration (controlsocket/StandIns.h lists them all).
//
// Rules:
//  1. Only the program's own user may talk to it: the socket lies in a folder of that user
//     that nobody else can write (made 0700), the socket file is 0600, and a connection whose
//     peer credentials (SO_PEERCRED) name another user is closed unread.
//  2. One thread serves every connection; requests are handled one at a time, in the order
//     they arrive on each connection. A handler runs on that thread and should return
//     promptly; a reply that cannot be sent within a second closes the connection.
//  3. The registry is complete before the socket listens and never changes afterwards.
//  4. Handlers return a Reply; nothing they throw leaves the registry (an exception becomes
//     an error reply).
//  5. Destroying the socket closes every connection, waits for a running handler, ends the
//     thread and removes the socket file.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::controlsocket {

using Json = nlohmann::json;

inline constexpr size_t kMaxLineBytes = 64 * 1024;

// A handler's answer to one request.
struct Reply {
  static Reply Ok(Json fields = Json::object()) { return Reply{true, {}, std::move(fields)}; }
  static Reply Error(std::string message) { return Reply{false, std::move(message), {}}; }

  bool ok = true;
  std::string error;
  Json fields = Json::object();  // members added to {"ok":true}
};

using Handler = std::function<Reply(const Json& request)>;

// Typed reading of a request's members without exceptions. Each Get leaves `out` unchanged
// when the member is absent (and, but for the optional forms, when it is null) and records an
// error when it holds another type or a number out of range; the first error is kept.
class Fields {
 public:
  explicit Fields(const Json& object) : m_object(object) {}

  Fields& Get(std::string_view name, bool& out);
  Fields& Get(std::string_view name, int64_t& out);
  Fields& Get(std::string_view name, int32_t& out);
  Fields& Get(std::string_view name, uint32_t& out);
  // Any number.
  Fields& Get(std::string_view name, double& out);
  Fields& Get(std::string_view name, std::string& out);
  // Null gives nullopt.
  Fields& Get(std::string_view name, std::optional<std::string>& out);
  Fields& Get(std::string_view name, std::optional<uint32_t>& out);
  // An object member; null gives an empty optional.
  Fields& GetObject(std::string_view name, std::optional<Json>& out);
  // Records an error when the member is absent.
  Fields& Require(std::string_view name);

  bool Has(std::string_view name) const;
  bool IsNull(std::string_view name) const;
  bool Ok() const { return m_error.empty(); }
  const std::string& Error() const { return m_error; }
  // Records `message` unless an error is already kept.
  void Fail(std::string message);

 private:
  const Json* Find(std::string_view name) const;
  template <typename T>
  Fields& GetInteger(std::string_view name, T& out);
  template <typename T, typename Read>
  Fields& GetOptional(std::string_view name, std::optional<T>& out, Read read);
  Fields& GetObjectValue(std::string_view name, Json& out);

  const Json& m_object;
  std::string m_error;
  size_t m_failures = 0;
};

class Registry {
 public:
  // Adds the handler of `kind`; false, and nothing changes, when the kind is taken, empty or
  // the handler is empty.
  bool Register(std::string kind, Handler handler);
  // The reply line (without its "\n") to one request line.
  std::string Handle(std::string_view line) const;
  std::vector<std::string> Kinds() const;

 private:
  std::map<std::string, Handler, std::less<>> m_handlers;
};

// Applies the request lines of the file at `path` in order (blank lines and lines starting
// with "#" are skipped) and returns one text "<path>:<line>: <error>" for each line that got
// an error reply. The file must be a regular file of the program's own user that nobody else
// can write, at most 1 MiB; otherwise nothing is applied and the one text says why. A missing
// file applies nothing and returns nothing.
std::vector<std::string> ApplyLines(const Registry& registry, const std::string& path);

class ControlSocket {
 public:
  // Listens at `path` (its folder is made 0700 when missing). Returns null and sets `error`
  // when the folder is not the program's own user's alone, the path is too long for a socket,
  // another program listens there already, or a system call fails. A stale socket file is
  // replaced.
  static std::unique_ptr<ControlSocket> Listen(const std::string& path,
                                               std::shared_ptr<const Registry> registry,
                                               std::string* error);
  ~ControlSocket();
  ControlSocket(const ControlSocket&) = delete;
  ControlSocket& operator=(const ControlSocket&) = delete;

  const std::string& Path() const { return m_path; }

 private:
  ControlSocket(std::string path, std::shared_ptr<const Registry> registry, int listener,
                int wakeRead, int wakeWrite);
  void Serve();

  const std::string m_path;
  const std::shared_ptr<const Registry> m_registry;
  const int m_listener;
  const int m_wakeRead;
  const int m_wakeWrite;
  std::thread m_thread;
};

}  // namespace platform::controlsocket
