// File URLs and read streams on them.

#include <CoreFoundation/CFStream.h>
#include <CoreFoundation/CFString.h>
#include <CoreFoundation/CFURL.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "object.h"

// Provides file URLs and read streams that work straight on a POSIX file descriptor. A URL just
// carries a path, which a stream copies when it is created. The stream's status then steers the
// calls: open works once, read needs an open stream, and close ends its use for good. Streams take
// no lock, so calls on the same one must not overlap.
struct __CFURL final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kURLTypeID;
  __CFURL(std::string path, bool directory)
      : Object(kTypeID), m_path(std::move(path)), m_directory(directory) {}

  bool Equals(const Object& other) const noexcept override {
    const auto& o = static_cast<const __CFURL&>(other);
    return m_path == o.m_path && m_directory == o.m_directory;
  }
  // Leaves out the directory flag, which is allowed because equal URLs still hash alike; Equals
  // separates a file from a directory of the same path.
  CFHashCode Hash() const noexcept override { return cf::HashBytes(m_path.data(), m_path.size()); }

  const std::string m_path;
  const bool m_directory;
};

struct __CFReadStream final : cf::Object {
  static constexpr CFTypeID kTypeID = cf::kReadStreamTypeID;
  explicit __CFReadStream(std::string path) : Object(kTypeID), m_path(std::move(path)) {}
  ~__CFReadStream() override { Close(); }

  // Resetting m_fd makes a second call harmless, as when the destructor follows CFReadStreamClose.
  // Closing the old number again could hit a file opened since.
  void Close() {
    if (m_fd >= 0) {
      ::close(m_fd);
      m_fd = -1;
    }
  }

  const std::string m_path;
  int m_fd = -1;
  CFStreamStatus m_status = kCFStreamStatusNotOpen;
};

extern "C" {

CFTypeID CFURLGetTypeID(void) {
  return cf::kURLTypeID;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory) {
  const std::string& path = cf::Text(filePath, __func__);
  if (pathStyle != kCFURLPOSIXPathStyle || path.empty()) {
    return nullptr;
  }
  return new __CFURL(path, isDirectory != 0);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  const std::string& path = cf::Cast<__CFURL>(url, __func__)->m_path;
  // `>=` keeps a byte for the terminator: "/tmp" needs a buffer of 5. On failure the buffer is not
  // written.
  if (buffer == nullptr || maxBufLen < 0 || path.size() >= static_cast<size_t>(maxBufLen)) {
    return false;
  }
  std::copy(path.begin(), path.end(), buffer);
  buffer[path.size()] = 0;
  return true;
}

CFTypeID CFReadStreamGetTypeID(void) {
  return cf::kReadStreamTypeID;
}

CFReadStreamRef CFReadStreamCreateWithFile(CFAllocatorRef, CFURLRef fileURL) {
  // The file is not touched yet, so a missing one is noticed only by CFReadStreamOpen.
  return new __CFReadStream(cf::Cast<__CFURL>(fileURL, __func__)->m_path);
}

Boolean CFReadStreamOpen(CFReadStreamRef stream) {
  auto* s = cf::MutableCast<__CFReadStream>(stream, __func__);
  // A stream that failed to open, or was closed, cannot be opened again; a new one is needed.
  if (s->m_status != kCFStreamStatusNotOpen) {
    return false;
  }
  s->m_fd = ::open(s->m_path.c_str(), O_RDONLY | O_CLOEXEC);
  s->m_status = s->m_fd >= 0 ? kCFStreamStatusOpen : kCFStreamStatusError;
  return s->m_fd >= 0;
}

CFIndex CFReadStreamRead(CFReadStreamRef stream, UInt8* buffer, CFIndex bufferLength) {
  auto* s = cf::MutableCast<__CFReadStream>(stream, __func__);
  // Reading on after the end keeps returning 0 rather than the error value -1.
  if (s->m_status == kCFStreamStatusAtEnd) {
    return 0;
  }
  if (s->m_status != kCFStreamStatusOpen || buffer == nullptr || bufferLength < 0) {
    return -1;
  }
  for (;;) {
    ssize_t got = ::read(s->m_fd, buffer, static_cast<size_t>(bufferLength));
    if (got >= 0) {
      // A read into a zero-length buffer also returns 0, which says nothing about the end of the
      // file.
      if (got == 0 && bufferLength > 0) {
        s->m_status = kCFStreamStatusAtEnd;
      }
      return static_cast<CFIndex>(got);
    }
    // A read interrupted by a signal is repeated; other errors are final for the stream.
    if (errno != EINTR) {
      s->m_status = kCFStreamStatusError;
      return -1;
    }
  }
}

CFStreamStatus CFReadStreamGetStatus(CFReadStreamRef stream) {
  return cf::Cast<__CFReadStream>(stream, __func__)->m_status;
}

void CFReadStreamClose(CFReadStreamRef stream) {
  auto* s = cf::MutableCast<__CFReadStream>(stream, __func__);
  s->Close();
  // Set even if the stream was never opened, which also rules out opening it later.
  s->m_status = kCFStreamStatusClosed;
}

}  // extern "C"
