// The userInfo of "AppUnresponsiveNotification", which any console user's process can post, as
// the native module's unresponsive-application source reads it: at most 64 entries are taken,
// and an entry either fills a record whose texts are bounded, or is refused with a reason and
// leaves the record zeroed.
#include <CoreFoundation/CoreFoundation.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "AppEvents/appUnresponsiveEvents.h"
#include "Common/cfUtils.h"
#include "fuzzSupport.h"

using Pelmora::AppUnresponsiveEvents;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Pelmora::CFRef<CFPropertyListRef> list =
      Pelmora::propertyListFrom(tlm::fuzz::Text(data, size), kCFPropertyListImmutable);
  if (!list || CFGetTypeID(list.get()) != CFDictionaryGetTypeID()) {
    return 0;
  }
  size_t more = 0;
  const auto entries =
      AppUnresponsiveEvents::entriesOf(static_cast<CFDictionaryRef>(list.get()), &more);
  if (!entries) {
    return 0;
  }
  FUZZ_CHECK(entries->size() <= AppUnresponsiveEvents::kMaxEntries);
  FUZZ_CHECK(more == 0 || entries->size() == AppUnresponsiveEvents::kMaxEntries);
  for (const auto& entry : *entries) {
    FUZZ_CHECK(AppUnresponsiveEvents::render(entry).size() <=
               AppUnresponsiveEvents::kMaxRenderedBytes + 3);
    app_unresponsive_event_t record;
    std::string why;
    if (!AppUnresponsiveEvents::makeAppUnresponsiveEvent(&record, entry, ::getuid(), &why)) {
      FUZZ_CHECK(!why.empty() && record.application == nullptr && record.pid == 0);
      continue;
    }
    for (char* text : {record.application, record.appPath, record.user, record.version,
                       record.publisher}) {
      FUZZ_CHECK(text != nullptr && std::strlen(text) <= AppUnresponsiveEvents::kMaxTextBytes);
      std::free(text);
    }
  }
  return 0;
}
