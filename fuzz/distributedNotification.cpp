// One datagram of the distributed notification center as an observing process receives it from
// any local process: a message that decodes encodes back to the same bytes, keeps the bounds,
// and its userInfo, when it reads, is a dictionary.
#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

#include "fuzzSupport.h"
#include "notificationTransport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cf::notify::Message message;
  std::string why;
  if (!cf::notify::Decode(data, size, &message, &why)) {
    FUZZ_CHECK(!why.empty());
    return 0;
  }
  FUZZ_CHECK(!message.name.empty() && message.name.size() <= kCFNotificationMaxNameLength);
  FUZZ_CHECK(!message.object || message.object->size() <= kCFNotificationMaxNameLength);
  FUZZ_CHECK(message.userInfo.size() <= kCFNotificationMaxUserInfoLength);
  FUZZ_CHECK(cf::notify::Encode(message) == std::vector<uint8_t>(data, data + size));
  CFDictionaryRef userInfo = nullptr;
  if (cf::notify::ReadUserInfo(message.userInfo, &userInfo, &why) && userInfo != nullptr) {
    FUZZ_CHECK(CFGetTypeID(userInfo) == CFDictionaryGetTypeID());
    CFRelease(userInfo);
  }
  return 0;
}
