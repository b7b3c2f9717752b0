// Record framing shared by the record reader and the audit pipe's feed.
#pragma once

#include <stddef.h>

namespace platform::bsm::detail {

// The largest record accepted; larger size fields are taken for damage.
inline constexpr size_t kMaxRecordSize = size_t{1} << 20;
// Bytes that tell a record's kind and size: the header's id and size field.
inline constexpr size_t kRecordPrefix = 5;

// The byte count of the record that begins at `bytes`, from its header: above 0 when known, 0
// when more bytes (at least kRecordPrefix) are needed to tell, -1 when the bytes cannot begin a
// record (no header id, or a size below the header's own or above kMaxRecordSize).
long RecordSize(const unsigned char* bytes, size_t available);

}  // namespace platform::bsm::detail
