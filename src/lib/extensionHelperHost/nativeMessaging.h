// The browser's native-messaging framing, both directions: a 4-byte unsigned length in the
// processor's byte order, then exactly that many bytes of JSON text, nothing between frames.
//
// Contract:
//  1. `ReadFrame` takes one frame from a byte source that may deliver it in pieces: it reads
//     until the count, so a pipe's short reads are joined (the source retries EINTR itself).
//  2. End of input (or a read error) anywhere, inside the length or inside the text, is `End`;
//     nothing of that frame is handed on.
//  3. A length of 0 is `Empty`. A length above `kMaxFrameLength` (1 MiB) is `TooLong`: its text
//     is read and thrown away in chunks of at most `kSkipChunk` bytes, never stored, so the next
//     frame is found where it starts; end of input while skipping is `End`.
//  4. `EncodeFrame` gives the bytes of one frame; `WriteAll` writes them whole to a descriptor
//     (retrying short writes and EINTR), false when the descriptor fails.
//  5. Pure functions over their arguments: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace telemetry::extensionHelper {

inline constexpr uint32_t kMaxFrameLength = 1024 * 1024;
inline constexpr size_t kSkipChunk = 64 * 1024;

// Reads at most `size` bytes into `buffer`: the count read, 0 at end of input or on an error.
using ByteSource = std::function<size_t(char* buffer, size_t size)>;

enum class FrameRead {
  Frame,
  Empty,
  TooLong,
  End,
};

FrameRead ReadFrame(const ByteSource& source, std::string& text);

// A byte source over a descriptor (read(2), EINTR retried).
ByteSource DescriptorSource(int fd);

std::string EncodeFrame(std::string_view text);

bool WriteAll(int fd, std::string_view bytes);

}  // namespace telemetry::extensionHelper
