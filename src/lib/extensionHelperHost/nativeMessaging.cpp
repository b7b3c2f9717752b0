#include "extensionHelperHost/nativeMessaging.h"

#include <errno.h>
#include <unistd.h>

#include <array>
#include <cstring>

namespace telemetry::extensionHelper {
namespace {

// Reads exactly `size` bytes; false at end of input or on an error.
bool ReadExactly(const ByteSource& source, char* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const size_t got = source(buffer + done, size - done);
    if (got == 0) {
      return false;
    }
    done += got;
  }
  return true;
}

}  // namespace

FrameRead ReadFrame(const ByteSource& source, std::string& text) {
  text.clear();
  char header[sizeof(uint32_t)];
  if (!ReadExactly(source, header, sizeof(header))) {
    return FrameRead::End;
  }
  uint32_t length = 0;
  std::memcpy(&length, header, sizeof(length));
  if (length == 0) {
    return FrameRead::Empty;
  }
  if (length > kMaxFrameLength) {
    std::array<char, kSkipChunk> chunk;
    size_t left = length;
    while (left > 0) {
      const size_t part = left < chunk.size() ? left : chunk.size();
      if (!ReadExactly(source, chunk.data(), part)) {
        return FrameRead::End;
      }
      left -= part;
    }
    return FrameRead::TooLong;
  }
  std::string body(length, '\0');
  if (!ReadExactly(source, body.data(), body.size())) {
    return FrameRead::End;
  }
  text = std::move(body);
  return FrameRead::Frame;
}

ByteSource DescriptorSource(int fd) {
  return [fd](char* buffer, size_t size) -> size_t {
    while (true) {
      const ssize_t got = ::read(fd, buffer, size);
      if (got >= 0) {
        return static_cast<size_t>(got);
      }
      if (errno != EINTR) {
        return 0;
      }
    }
  };
}

std::string EncodeFrame(std::string_view text) {
  const auto length = static_cast<uint32_t>(text.size());
  std::string frame(sizeof(length) + text.size(), '\0');
  std::memcpy(frame.data(), &length, sizeof(length));
  std::memcpy(frame.data() + sizeof(length), text.data(), text.size());
  return frame;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace telemetry::extensionHelper
