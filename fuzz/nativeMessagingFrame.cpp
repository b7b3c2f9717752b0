// What a browser writes to the extension host's standard input: native-messaging frames, cut
// into pieces of the size the first byte chooses, each frame's text then handled as an extension
// message (never connected, so nothing leaves the process). Whatever the bytes, the reader
// keeps every text within the cap and equal to the bytes after its length, asks for at most one
// chunk at a time, and handling answers only with its documented results.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "extensionHelperHost/extensionHelperHost.h"
#include "extensionHelperHost/nativeMessaging.h"
#include "fuzzSupport.h"

using namespace telemetry;
using namespace telemetry::extensionHelper;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  static const auto host = std::make_shared<ExtensionHelperHost>(false, -1, sink);
  if (size == 0) {
    return 0;
  }
  const size_t piece = 1 + data[0] % 7;
  const std::string_view input = tlm::fuzz::Text(data + 1, size - 1);
  size_t at = 0;
  ByteSource source = [&](char* buffer, size_t wanted) -> size_t {
    FUZZ_CHECK(wanted <= std::max<size_t>(kSkipChunk, kMaxFrameLength));
    const size_t count = std::min({wanted, piece, input.size() - at});
    std::memcpy(buffer, input.data() + at, count);
    at += count;
    return count;
  };
  while (true) {
    const size_t start = at;
    std::string text;
    const FrameRead read = ReadFrame(source, text);
    if (read == FrameRead::End) {
      FUZZ_CHECK(text.empty());
      return 0;
    }
    if (read != FrameRead::Frame) {
      FUZZ_CHECK(text.empty());
      continue;
    }
    FUZZ_CHECK(!text.empty() && text.size() <= kMaxFrameLength);
    FUZZ_CHECK(at - start == 4 + text.size());
    FUZZ_CHECK(input.substr(start + 4, text.size()) == text);
    const TlmStatus status = host->HandleMessageFromBrowserExtension(text);
    FUZZ_CHECK(status == TlmStatus::InvalidParam || status == TlmStatus::InvalidFormat ||
               status == TlmStatus::InvalidConn || status == TlmStatus::InvalidState);
  }
}
