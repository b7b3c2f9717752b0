// The system management controller's user client, as the IOKit stand-in answers it: the
// controller's key table and its one structure method.
#pragma once

#include <IOKit/IOKitLib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace platform::iokit {

struct SMCValue {
  uint32_t type = 0;  // four characters, the first in the most significant byte
  std::vector<uint8_t> bytes;
};
using SMCKeys = std::map<uint32_t, SMCValue>;

// The controller's 80-byte call record (key at 0, key info at 28 with its data size, type and
// attributes, result at 40, command at 42, data bytes at 48), read from `input` and answered in
// `output`: command 9 gives a key's info, command 5 its bytes (at most the data size the input
// asks for); a key the table lacks gives the result 132, another command the result 137. The
// status is kIOReturnBadArgument for records of another size, else kIOReturnSuccess.
kern_return_t CallSMCStructMethod(const SMCKeys& keys, const void* input, size_t inputSize,
                                  void* output, size_t* outputSize);

}  // namespace platform::iokit
