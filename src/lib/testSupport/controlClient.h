// A client of a program's control socket (platform/controlsocket/ControlSocket.h): one
// connection on which a test sends request lines and reads their replies. Every wait is bounded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace telemetry::testing {

class ControlClient {
 public:
  // Connects to the socket at `path`, trying again until the program listens or `limit` has
  // passed; null then.
  static std::unique_ptr<ControlClient> Connect(
      const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(20));
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends `line` (a "\n" is added) and returns the reply line without its "\n"; empty text
  // when the connection failed or closed, or no reply came within `limit`.
  std::string Request(const std::string& line,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Sends raw bytes as they are; false when that fails.
  bool SendRaw(const std::string& bytes);
  // The next reply line, as Request reads it.
  std::string ReadLine(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Whether the program closed the connection within `limit`.
  bool WaitForClose(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  explicit ControlClient(int fd) : m_fd(fd) {}

  int m_fd;
  std::string m_buffer;
};

}  // namespace telemetry::testing
