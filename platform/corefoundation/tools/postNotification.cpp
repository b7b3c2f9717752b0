// post-distributed-notification: posts distributed notifications from a process of its own, for
// tests and whole-program scenarios.
//
//   post-distributed-notification [--uid U --gid G] [--sequence N] NAME OBJECT|- [USERINFO|-]
//
// USERINFO is a property-list file (XML or binary) whose root is a dictionary; "-" or nothing
// posts none, as OBJECT "-" posts no object. With --sequence N it posts N notifications whose
// userInfo is {"sequence" = "0"}, {"sequence" = "1"}, ... in that order. Run as root, --uid and
// --gid make it post as that user. It prints "posted to N observers" per post, and exits 0 when
// every post was sent, 1 when one broke a bound, 2 on a usage error.
#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/CFNotificationCenter.h>
#include <corefoundation/Control.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: post-distributed-notification [--uid U --gid G] [--sequence N] NAME "
               "OBJECT|- [USERINFO|-]\n");
  return 2;
}

CFStringRef NewString(const std::string& text) {
  return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
}

CFDictionaryRef ReadDictionary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()),
                                static_cast<CFIndex>(bytes.size()));
  CFPropertyListRef list =
      CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
  CFRelease(data);
  if (list != nullptr && CFGetTypeID(list) != CFDictionaryGetTypeID()) {
    CFRelease(list);
    list = nullptr;
  }
  return static_cast<CFDictionaryRef>(list);
}

bool Post(CFStringRef name, CFStringRef object, CFDictionaryRef userInfo) {
  bool refused = false;
  const size_t reached = platform::corefoundation::control::PostDistributedNotificationToAll(
      name, object, userInfo, &refused);
  if (refused) {
    std::printf("refused\n");
  } else {
    std::printf("posted to %zu observers\n", reached);
  }
  std::fflush(stdout);
  return !refused;
}

}  // namespace

int main(int argc, char** argv) {
  long uid = -1;
  long gid = -1;
  long sequence = -1;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--uid" || arg == "--gid" || arg == "--sequence") && i + 1 < argc) {
      const long value = std::strtol(argv[++i], nullptr, 10);
      (arg == "--uid" ? uid : arg == "--gid" ? gid : sequence) = value;
    } else {
      rest.push_back(arg);
    }
  }
  if (rest.size() < 2 || rest.size() > 3 || (uid >= 0) != (gid >= 0)) {
    return Usage();
  }
  if (uid >= 0 && (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(gid)) != 0 ||
                   ::setuid(static_cast<uid_t>(uid)) != 0)) {
    std::perror("post-distributed-notification: cannot become that user");
    return 2;
  }
  CFStringRef name = NewString(rest[0]);
  CFStringRef object = rest[1] == "-" ? nullptr : NewString(rest[1]);
  CFDictionaryRef userInfo = nullptr;
  if (rest.size() == 3 && rest[2] != "-") {
    userInfo = ReadDictionary(rest[2]);
    if (userInfo == nullptr) {
      std::fprintf(stderr, "post-distributed-notification: %s is not a dictionary\n",
                   rest[2].c_str());
      return 2;
    }
  }
  if (name == nullptr) {
    return Usage();
  }
  bool sent = true;
  if (sequence < 0) {
    sent = Post(name, object, userInfo);
  } else {
    for (long i = 0; i < sequence; ++i) {
      CFStringRef key = CFSTR("sequence");
      CFStringRef value = NewString(std::to_string(i));
      const void* keys[] = {key};
      const void* values[] = {value};
      CFDictionaryRef numbered = CFDictionaryCreate(nullptr, keys, values, 1,
                                                    &kCFTypeDictionaryKeyCallBacks,
                                                    &kCFTypeDictionaryValueCallBacks);
      sent = Post(name, object, numbered) && sent;
      CFRelease(numbered);
      CFRelease(value);
    }
  }
  if (userInfo != nullptr) {
    CFRelease(userInfo);
  }
  if (object != nullptr) {
    CFRelease(object);
  }
  CFRelease(name);
  return sent ? 0 : 1;
}
