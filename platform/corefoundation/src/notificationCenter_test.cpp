/*
 * Tests the distributed notification center from registration to callback, and the message format
 * and socket folder beneath it. In most tests the fixture registers Recorder objects, a post goes
 * in through the control interface, a child process or the folder's sockets, and the test runs the
 * main run loop until the shared log holds what it expects. Nothing is delivered while the test
 * body does not run that loop, which several tests use to place a removal or a flood of posts
 * before delivery. The center lives as long as the process, so each fixture test has to remove its
 * observers and empty the main queue at its end.
 */
#include <CoreFoundation/CFNotificationCenter.h>
#include <CoreFoundation/CoreFoundation.h>
#include <corefoundation/Control.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "notificationTransport.h"
#include "object.h"
#include "testSupport.h"
#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"

namespace {

using cftest::Owned;
using cftest::Str;
using platform::corefoundation::control::NotificationPoster;
using platform::corefoundation::control::PostDistributedNotification;
using telemetry::testing::ChildProcess;
using telemetry::testing::TestRoot;

CFNotificationCenterRef Center() { return CFNotificationCenterGetDistributedCenter(); }

// Runs the main run loop (this test's main thread) until `done` holds or the time is up.
bool RunMainUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the time, so one that came true in the last slice still counts
  // as success.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // Returns after one handled source or 20 ms, whichever comes first, so the condition is looked
    // at often.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true);
  }
  return true;
}

// Runs the main queue until every block queued before this call has run.
void DrainMain() {
  // The main queue runs its blocks in order, so once this one has run, those queued earlier have
  // too. A datagram that still waits in a socket is not covered.
  bool reached = false;
  dispatch_async(dispatch_get_main_queue(), [&] { reached = true; });
  ASSERT_TRUE(RunMainUntil([&] { return reached; }));
}

// A callback's arguments, copied out so that tests can check them after the callback has returned.
struct Received {
  std::string observer;
  std::string name;
  std::string object;  // "-" for none
  // Holds its own reference, as the center releases the dictionary after the last callback.
  Owned<CFDictionaryRef> userInfo;
  bool hadCredentials = false;
  CFNotificationPosterCredentials poster{};
  bool onMainThread = false;
};

// An observer that records what it receives.
struct Recorder {
  explicit Recorder(std::string label) : label(std::move(label)) {}
  std::string label;
  // Set by Observe before the registration is made; the callback writes to it without a check.
  std::vector<Received>* log = nullptr;
  // Runs inside the callback, after the entry has been logged.
  std::function<void()> during;

  static void Callback(CFNotificationCenterRef center, void* observer, CFNotificationName name,
                       const void* object, CFDictionaryRef userInfo) {
    // The observer pointer is the Recorder itself, so a Recorder has to outlive its registration
    // or at least any delivery to it.
    auto* self = static_cast<Recorder*>(observer);
    Received r;
    r.observer = self->label;
    r.name = cftest::Text(name);
    r.object = object != nullptr ? cftest::Text(static_cast<CFStringRef>(object)) : "-";
    if (userInfo != nullptr) {
      // The reference taken here is the one that Owned gives back.
      CFRetain(userInfo);
      r.userInfo = Owned<CFDictionaryRef>(userInfo);
    }
    // Has to be asked here, because the credentials can be had just while the callback runs.
    r.hadCredentials = CFNotificationCenterGetPosterCredentials(center, &r.poster);
    // The current run loop belongs to the calling thread, so equality with the main one shows that
    // this is the main thread.
    r.onMainThread = CFRunLoopGetCurrent() == CFRunLoopGetMain();
    self->log->push_back(std::move(r));
    if (self->during) {
      self->during();
    }
  }
};

// The poster for posts made within the test; the control interface passes these numbers on as they
// are.
const NotificationPoster kSomeUser{501, 20, 4242};

// Goes through the control interface and so past the sockets. A null object posts without one.
bool Post(const char* name, const char* object, CFDictionaryRef userInfo = nullptr,
          const NotificationPoster& poster = kSomeUser) {
  Owned<CFStringRef> n = Str(name);
  Owned<CFStringRef> o = object != nullptr ? Str(object) : Owned<CFStringRef>();
  return PostDistributedNotification(n.get(), o.get(), userInfo, poster);
}

class NotificationCenterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The Recorders are locals of the test body and are gone by now, so their addresses serve
    // merely as keys. Removal has to come before DrainMain: a delivery still queued would
    // otherwise call back into a destroyed Recorder.
    for (Recorder* r : m_added) {
      CFNotificationCenterRemoveEveryObserver(Center(), r);
    }
    // Leaves no pending delivery behind to count against the bound in the next test.
    DrainMain();
  }

  // A null name or object registers for all of them.
  void Observe(Recorder* recorder, const char* name, const char* object) {
    recorder->log = &m_log;
    Owned<CFStringRef> n = name != nullptr ? Str(name) : Owned<CFStringRef>();
    Owned<CFStringRef> o = object != nullptr ? Str(object) : Owned<CFStringRef>();
    CFNotificationCenterAddObserver(Center(), recorder, Recorder::Callback, n.get(), o.get(),
                                    CFNotificationSuspensionBehaviorDeliverImmediately);
    m_added.push_back(recorder);
  }

  // Every name is followed by a space. A folder that is missing gives the same empty text as one
  // without entries; names with a leading dot are left out.
  std::string FolderListing() {
    std::string names;
    if (DIR* d = opendir(platform::corefoundation::control::DistributedNotificationFolder().c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
          names += std::string(e->d_name) + " ";
        }
      }
      closedir(d);
    }
    return names;
  }

  TestRoot m_root;
  std::vector<Received> m_log;
  std::vector<Recorder*> m_added;
};

TEST_F(NotificationCenterTest, DeliversToTheMatchingRegistrationsInOrderOnTheMainThread) {
  Recorder byName("byName"), byObject("byObject"), both("both"), other("other"), all("all");
  Observe(&byName, "A", nullptr);
  Observe(&byObject, nullptr, "o");
  Observe(&both, "A", "o");
  Observe(&other, "B", nullptr);
  Observe(&all, nullptr, nullptr);

  struct Case {
    const char* name;
    const char* object;
    // Labels in the order in which the Recorders were registered, which is the order the callbacks
    // must follow.
    std::vector<std::string> receivers;
  };
  const std::vector<Case> cases = {
      {"A", "o", {"byName", "byObject", "both", "all"}},
      {"A", nullptr, {"byName", "all"}},
      {"A", "p", {"byName", "all"}},
      {"C", "o", {"byObject", "all"}},
      {"B", nullptr, {"other", "all"}},
  };
  // All posts are made before the main loop runs, so the log also shows whether the notifications
  // keep their order.
  for (const Case& c : cases) {
    ASSERT_TRUE(Post(c.name, c.object));
  }
  // Here 4 + 2 + 2 + 2 + 2 = 12 callbacks.
  size_t expected = 0;
  for (const Case& c : cases) {
    expected += c.receivers.size();
  }
  ASSERT_TRUE(RunMainUntil([&] { return m_log.size() >= expected; }));
  // Gives a surplus callback the chance to show up before the exact count is checked.
  DrainMain();
  ASSERT_EQ(m_log.size(), expected);
  // Walks through the log once across all cases: entries 0 to 3 belong to the first case, 4 and 5
  // to the second.
  size_t at = 0;
  for (const Case& c : cases) {
    for (const std::string& receiver : c.receivers) {
      SCOPED_TRACE(std::string(c.name) + "/" + (c.object ? c.object : "-") + " -> " + receiver);
      EXPECT_EQ(m_log[at].observer, receiver);
      EXPECT_EQ(m_log[at].name, c.name);
      EXPECT_EQ(m_log[at].object, c.object ? c.object : "-");
      EXPECT_TRUE(m_log[at].onMainThread);
      ++at;
    }
  }
}

TEST_F(NotificationCenterTest, CallbackGetsACopyOfTheUserInfoAndThePostersCredentials) {
  Recorder r("r");
  Observe(&r, "N", nullptr);
  Owned<CFMutableDictionaryRef> info = cftest::NewDictionary();
  // A nested container, so that the comparison covers more than the top level.
  Owned<CFMutableArrayRef> events = cftest::NewArray();
  CFArrayAppendValue(events.get(), Str("x").get());
  CFDictionarySetValue(info.get(), Str("events").get(), events.get());
  ASSERT_TRUE(Post("N", nullptr, info.get(), NotificationPoster{501, 20, 4242}));
  ASSERT_TRUE(RunMainUntil([&] { return !m_log.empty(); }));

  const Received& got = m_log[0];
  ASSERT_TRUE(got.userInfo);
  // A different object with equal content: the callback gets a dictionary read back from the
  // message, not the poster's own.
  EXPECT_NE(got.userInfo.get(), info.get());
  EXPECT_TRUE(CFEqual(got.userInfo.get(), info.get()));
  ASSERT_TRUE(got.hadCredentials);
  EXPECT_EQ(got.poster.uid, 501u);
  EXPECT_EQ(got.poster.gid, 20u);
  EXPECT_EQ(got.poster.pid, 4242);

  // Filled with 7 so that the check below can tell that a refused call leaves the struct alone.
  CFNotificationPosterCredentials outside{7, 7, 7};
  EXPECT_FALSE(CFNotificationCenterGetPosterCredentials(Center(), &outside));
  EXPECT_EQ(outside.uid, 7u);
}

TEST_F(NotificationCenterTest, PostsThatBreakABoundAreRefusedWhole) {
  // Exactly at the bound. One more ASCII letter is one more byte and must be refused.
  const std::string longest(kCFNotificationMaxNameLength, 'n');
  Owned<CFMutableDictionaryRef> large = cftest::NewDictionary();
  // The data alone is as long as the whole userInfo may be, so the encoded dictionary around it
  // goes over the bound.
  CFDictionarySetValue(large.get(), Str("blob").get(),
                       cftest::Bytes(std::string(kCFNotificationMaxUserInfoLength, 'b')).get());
  Owned<CFMutableDictionaryRef> notAList = cftest::NewDictionary();
  // A UUID is a CF object but not one of the property list types.
  Owned<CFUUIDRef> uuid(CFUUIDCreate(nullptr));
  CFDictionarySetValue(notAList.get(), Str("id").get(), uuid.get());
  Owned<CFNumberRef> number = cftest::Int(3);

  struct Case {
    const char* what;
    std::string name;
    bool nullName;
    // Typed loosely so that a number can be passed where a string belongs.
    CFTypeRef object;
    CFDictionaryRef userInfo;
    bool accepted;
  };
  Owned<CFStringRef> longObject = Str(longest + "o");
  Owned<CFStringRef> okObject = Str(longest);
  const std::vector<Case> cases = {
      {"longest name and object", longest, false, okObject.get(), nullptr, true},
      {"no name", "", true, nullptr, nullptr, false},
      {"empty name", "", false, nullptr, nullptr, false},
      {"name one byte too long", longest + "n", false, nullptr, nullptr, false},
      {"object one byte too long", "N", false, longObject.get(), nullptr, false},
      {"object not a string", "N", false, number.get(), nullptr, false},
      {"userInfo too large", "N", false, nullptr, large.get(), false},
      {"userInfo not a property list", "N", false, nullptr, notAList.get(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Owned<CFStringRef> name = c.nullName ? Owned<CFStringRef>() : Str(c.name);
    cf::notify::Message message;
    std::string why;
    // Called directly, since this function takes an object of any type and also gives the reason
    // for a refusal.
    EXPECT_EQ(cf::notify::MakeMessage(name.get(), c.object, c.userInfo, &message, &why),
              c.accepted)
        << why;
    // The control interface takes a CFStringRef, so the case with the number stops at the direct
    // call.
    if (cf::Is<__CFString>(c.object) || c.object == nullptr) {
      EXPECT_EQ(PostDistributedNotification(name.get(), static_cast<CFStringRef>(c.object),
                                            c.userInfo, kSomeUser),
                c.accepted);
    }
  }
}

// Works on bytes alone, with no center and no folder, and therefore needs no fixture.
TEST(NotificationMessageTest, DecodingRefusesMalformedMessages) {
  Owned<CFMutableDictionaryRef> info = cftest::NewDictionary();
  CFDictionarySetValue(info.get(), Str("k").get(), Str("v").get());
  cf::notify::Message message;
  std::string why;
  Owned<CFStringRef> name = Str("Name");
  Owned<CFStringRef> object = Str("obj");
  ASSERT_TRUE(cf::notify::MakeMessage(name.get(), object.get(), info.get(), &message, &why));
  // The edits below rely on this layout: the flags in byte 5, the name length from byte 6, the
  // userInfo length in bytes 10 to 13, then from byte 14 the 4 bytes of "Name", the 3 of "obj" and
  // the userInfo.
  const std::vector<uint8_t> good = cf::notify::Encode(message);

  // Each case changes its own copy of the good message, so that one defect at a time is tested.
  // For example, 0xC3 in byte 14 opens a two-byte UTF-8 sequence, but the "a" after it cannot
  // continue one.
  auto edited = [&](const std::function<void(std::vector<uint8_t>&)>& edit) {
    std::vector<uint8_t> bytes = good;
    edit(bytes);
    return bytes;
  };
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    bool decodes;
  };
  const std::vector<Case> cases = {
      {"well formed", good, true},
      {"empty", {}, false},
      {"bad magic", edited([](auto& b) { b[0] = 'X'; }), false},
      {"other version", edited([](auto& b) { b[4] = 2; }), false},
      {"unknown flag", edited([](auto& b) { b[5] |= 4; }), false},
      {"one byte more", edited([](auto& b) { b.push_back(0); }), false},
      {"one byte less", edited([](auto& b) { b.pop_back(); }), false},
      {"empty name", edited([](auto& b) { b[6] = 0; b.erase(b.begin() + 14, b.begin() + 18); }),
       false},
      {"name not UTF-8", edited([](auto& b) { b[14] = 0xC3; }), false},
      {"zero in name", edited([](auto& b) { b[15] = 0; }), false},
      {"object length without the flag", edited([](auto& b) { b[5] &= ~1; }), false},
      {"userInfo flag without bytes",
       edited([](auto& b) {
         // Keeps the 14 bytes of the header, the name and the object, 21 bytes in all, and cuts
         // off the userInfo.
         b.resize(14 + 4 + 3);
         // With the length at zero too, the sizes agree again and the flag is all that is left to
         // refuse.
         b[10] = b[11] = b[12] = b[13] = 0;
       }),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cf::notify::Message out;
    EXPECT_EQ(cf::notify::Decode(c.bytes.data(), c.bytes.size(), &out, &why), c.decodes) << why;
    if (c.decodes) {
      EXPECT_EQ(out.name, "Name");
      EXPECT_EQ(out.object, std::optional<std::string>("obj"));
    }
  }

  // The userInfo must be a dictionary in the binary format.
  auto plist = [](CFPropertyListRef list, CFPropertyListFormat format) {
    Owned<CFDataRef> data(CFPropertyListCreateData(nullptr, list, format, 0, nullptr));
    // Copied, because the data object is released when the lambda returns.
    return std::vector<uint8_t>(CFDataGetBytePtr(data.get()),
                                CFDataGetBytePtr(data.get()) + CFDataGetLength(data.get()));
  };
  Owned<CFMutableArrayRef> array = cftest::NewArray();
  struct InfoCase {
    const char* what;
    std::vector<uint8_t> bytes;
    bool reads;
  };
  // The same dictionary is read in binary and refused as XML. The last case begins like a binary
  // property list, so a look at the first bytes alone would not refuse it.
  const std::vector<InfoCase> infoCases = {
      {"binary dictionary", plist(info.get(), kCFPropertyListBinaryFormat_v1_0), true},
      {"XML dictionary", plist(info.get(), kCFPropertyListXMLFormat_v1_0), false},
      {"binary array", plist(array.get(), kCFPropertyListBinaryFormat_v1_0), false},
      {"garbage", {'b', 'p', 'l', 'i', 's', 't', '0', '0', 1, 2, 3}, false},
  };
  for (const InfoCase& c : infoCases) {
    SCOPED_TRACE(c.what);
    // Null again for each case, so the check below shows that a failed read hands out nothing.
    CFDictionaryRef read = nullptr;
    EXPECT_EQ(cf::notify::ReadUserInfo(c.bytes, &read, &why), c.reads);
    EXPECT_EQ(read != nullptr, c.reads);
    if (read != nullptr) {
      EXPECT_TRUE(CFEqual(read, info.get()));
      // A successful read gives the caller a reference to release.
      CFRelease(read);
    }
  }
}

TEST_F(NotificationCenterTest, AnotherProcessReachesObserversInOrderWithItsOwnCredentials) {
  Recorder r("r");
  Observe(&r, "com.example.seq", "obj");
  // Without a receiver nothing from another process could arrive, and the wait below would merely
  // run out of time.
  ASSERT_TRUE(platform::corefoundation::control::ReceivesDistributedNotifications());

  ChildProcess poster(POST_NOTIFICATION_PATH, {"--sequence", "20", "com.example.seq", "obj"});
  // The main loop runs while the child is still posting, so arrival and delivery overlap.
  ASSERT_TRUE(RunMainUntil([&] { return m_log.size() >= 20; }));
  EXPECT_EQ(poster.Wait(), std::optional<int>(0)) << poster.Output();
  EXPECT_NE(poster.Output().find("posted to 1 observers"), std::string::npos) << poster.Output();
  for (size_t i = 0; i < m_log.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(m_log[i].userInfo);
    auto value = static_cast<CFStringRef>(
        CFDictionaryGetValue(m_log[i].userInfo.get(), CFSTR("sequence")));
    ASSERT_NE(value, nullptr);
    // The child numbers its posts as text from "0" to "19", so a lost, doubled or swapped one
    // shows at its index.
    EXPECT_EQ(cftest::Text(value), std::to_string(i));
    ASSERT_TRUE(m_log[i].hadCredentials);
    // This is the child's real process id, not a number that the test handed in.
    EXPECT_EQ(m_log[i].poster.pid, poster.Pid());
    EXPECT_EQ(m_log[i].poster.uid, ::getuid());
  }
}

TEST_F(NotificationCenterTest, APostOfAnotherUserCarriesThatUsersId) {
  // Just root may take on another user's id, so other users skip the test.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to post as another user";
  }
  ::chmod(m_root.Path().c_str(), 0755);  // the other user must reach the folder
  Recorder r("r");
  Observe(&r, "com.example.user", nullptr);
  ChildProcess poster(POST_NOTIFICATION_PATH,
                      {"--uid", "65534", "--gid", "65534", "com.example.user", "-"});
  ASSERT_TRUE(RunMainUntil([&] { return !m_log.empty(); })) << poster.Output();
  // The test runs as user 0 here, so 65534 cannot be its own id reported by mistake.
  EXPECT_EQ(m_log[0].poster.uid, 65534u);
  EXPECT_EQ(m_log[0].poster.gid, 65534u);
  EXPECT_EQ(m_log[0].poster.pid, poster.Pid());
}

TEST_F(NotificationCenterTest, TheLastRemovalTakesTheSocketAwayAndStopsDelivery) {
  Recorder r("r");
  Observe(&r, "N", nullptr);
  // A second registration, so that the first removal leaves one and the receiver has to stay.
  Observe(&r, "M", nullptr);
  EXPECT_NE(FolderListing(), "");
  // Queued but not yet delivered, since the main loop does not run before the removal below.
  ASSERT_TRUE(Post("N", nullptr));
  Owned<CFStringRef> n = Str("N");
  CFNotificationCenterRemoveObserver(Center(), &r, n.get(), nullptr);
  EXPECT_TRUE(platform::corefoundation::control::ReceivesDistributedNotifications());
  DrainMain();
  // The delivery did run in DrainMain, but found no registration for "N".
  EXPECT_TRUE(m_log.empty()) << "a removed registration was called";

  // No name and no object take every registration of this observer, here the one for "M" that was
  // left.
  CFNotificationCenterRemoveObserver(Center(), &r, nullptr, nullptr);
  EXPECT_FALSE(platform::corefoundation::control::ReceivesDistributedNotifications());
  EXPECT_EQ(FolderListing(), "");
  // With the socket gone, a post from another process succeeds and reaches nobody.
  ChildProcess poster(POST_NOTIFICATION_PATH, {"M", "-"});
  EXPECT_EQ(poster.Wait(), std::optional<int>(0));
  EXPECT_NE(poster.Output().find("posted to 0 observers"), std::string::npos) << poster.Output();
}

// A datagram socket outside the folder, as something an entry might point at.
struct OutsideSocket {
  // Failure is kept in a member for the test to assert, because ASSERT macros cannot be used in a
  // constructor.
  explicit OutsideSocket(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // The mode set next lets anyone write to the socket, so missing permission cannot be the
    // reason that nothing arrives.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::chmod(path.c_str(), 0666);
  }
  // Closing does not unlink the path. The test for stale sockets depends on the entry staying in
  // the folder.
  ~OutsideSocket() { ::close(fd); }
  bool Received() {
    char byte;
    // Zero counts as received too, as a datagram may be empty.
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) >= 0;
  }
  int fd;
  bool bound;
};

TEST_F(NotificationCenterTest, PostsNeverFollowASymbolicLinkOrWriteToOtherEntries) {
  const std::string folder = platform::corefoundation::control::DistributedNotificationFolder();
  Recorder r("r");
  Observe(&r, "N", nullptr);  // makes the folder
  const std::string outsidePath = m_root.Path() + "/outside.sock";
  OutsideSocket outside(outsidePath);
  ASSERT_TRUE(outside.bound);
  // The link leads to a live socket that accepts datagrams, so a post that followed it would be
  // seen by outside.Received().
  ASSERT_EQ(::symlink(outsidePath.c_str(), (folder + "/n.1.0000000000000001").c_str()), 0);
  // A plain file among the sockets must neither be counted nor stop the post from reaching the
  // real receiver.
  telemetry::testing::WriteFile(folder + "/n.1.0000000000000002", "not a socket");

  Owned<CFStringRef> name = Str("N");
  // Starts as true, so the later check proves that the call wrote false.
  bool refused = true;
  // Of the three entries, just the socket of this process counts.
  EXPECT_EQ(platform::corefoundation::control::PostDistributedNotificationToAll(
                name.get(), nullptr, nullptr, &refused),
            1u);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(outside.Received());
  ASSERT_TRUE(RunMainUntil([&] { return !m_log.empty(); }));
}

TEST_F(NotificationCenterTest, SocketsLeftByEndedProcessesOfThisUserAreRemoved) {
  const std::string folder = platform::corefoundation::control::DistributedNotificationFolder();
  // Made here by hand, because the stale entry has to be in place before the first registration
  // opens the receiver.
  telemetry::testing::MakeFolders(folder, 01777);
  const std::string stale = folder + "/n.99999.00000000000000aa";
  { OutsideSocket left(stale); ASSERT_TRUE(left.bound); }  // closed: nobody serves it now
  Recorder r("r");
  // Opening the receiver is what clears the folder of such sockets.
  Observe(&r, "N", nullptr);
  struct stat st {};
  // lstat looks at the entry itself, so failure means that the name is gone.
  EXPECT_NE(::lstat(stale.c_str(), &st), 0) << "the stale socket is still there";
  EXPECT_TRUE(platform::corefoundation::control::ReceivesDistributedNotifications());
}

TEST_F(NotificationCenterTest, AFolderOthersCouldTamperWithIsNotUsed) {
  const std::string folder = platform::corefoundation::control::DistributedNotificationFolder();
  struct Case {
    const char* what;
    mode_t mode;
    uid_t owner;
  };
  // Without the sticky bit, any user with write access to a folder can rename or delete the
  // entries of others.
  std::vector<Case> cases = {{"writable by all without the sticky bit", 0777, ::geteuid()}};
  // Giving a folder to another user takes root.
  if (::geteuid() == 0) {
    cases.push_back({"owned by another user", 01777, 65534});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    telemetry::testing::MakeFolders(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    // A group of -1 leaves the group as it is.
    ASSERT_EQ(::chown(folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    Recorder r("r");
    Observe(&r, "N", nullptr);
    // The registration is still kept; just the receiver is missing, and no socket was made in the
    // folder.
    EXPECT_FALSE(platform::corefoundation::control::ReceivesDistributedNotifications());
    EXPECT_EQ(FolderListing(), "");
    // Notifications of this process still arrive.
    ASSERT_TRUE(Post("N", nullptr));
    // The post goes straight to the main queue and needs no socket.
    ASSERT_TRUE(RunMainUntil([&] { return !m_log.empty(); }));
    // This Recorder ends with the loop body, so its registration must go now and not in TearDown.
    CFNotificationCenterRemoveEveryObserver(Center(), &r);
    // Its address must not stay in the list either, and the empty log lets the next case wait for
    // its own notification.
    m_added.clear();
    m_log.clear();
    ::rmdir(folder.c_str());
  }
}

TEST_F(NotificationCenterTest, NotificationsBeyondThePendingBoundAreDropped) {
  Recorder r("r");
  Observe(&r, "N", nullptr);
  // The main loop does not run in between, so every post stays pending. The last five are dropped,
  // yet Post returns true for them because their messages keep the bounds.
  for (int i = 0; i < kCFNotificationMaxPending + 5; ++i) {
    ASSERT_TRUE(Post("N", nullptr));
  }
  ASSERT_TRUE(RunMainUntil([&] { return m_log.size() >= kCFNotificationMaxPending; }));
  DrainMain();
  // Equality after DrainMain shows that none of the five came late.
  EXPECT_EQ(m_log.size(), static_cast<size_t>(kCFNotificationMaxPending));
  // Room again once the main queue has taken them.
  ASSERT_TRUE(Post("N", nullptr));
  // The count of pending notifications went down with each delivery, so this post finds room.
  ASSERT_TRUE(RunMainUntil([&] { return m_log.size() == kCFNotificationMaxPending + 1u; }));
}

TEST_F(NotificationCenterTest, RemovalWaitsForARunningCallbackButNotFromInsideIt) {
  Recorder r("r");
  // Steps between the two threads: the callback enters, the remover announces itself, the callback
  // lingers and then marks its end.
  std::atomic<bool> entered{false}, removerStarted{false}, callbackDone{false};
  std::atomic<bool> doneWhenRemoved{false};
  r.during = [&] {
    entered = true;
    while (!removerStarted) {
      std::this_thread::yield();
    }
    // Give a removal that does not wait the chance to return before this callback does.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    callbackDone = true;
  };
  Observe(&r, "N", nullptr);
  std::thread remover([&] {
    while (!entered) {
      std::this_thread::yield();
    }
    // Has to come before the removal: the callback waits for this flag and the removal waits for
    // the callback, so the other order would never end.
    removerStarted = true;
    CFNotificationCenterRemoveEveryObserver(Center(), &r);
    // Read right after the removal returned. Had it not waited, it would most likely return within
    // the 50 ms and find false.
    doneWhenRemoved = callbackDone.load();
  });
  ASSERT_TRUE(Post("N", nullptr));
  // The log is filled before the callback ends, but the condition is tested on the same thread and
  // so not until the callback has returned.
  ASSERT_TRUE(RunMainUntil([&] { return !m_log.empty(); }));
  remover.join();
  EXPECT_TRUE(doneWhenRemoved);

  // A callback that removes its own registration is not blocked, and is not called again.
  Recorder self("self");
  // Runs on the delivering thread, which is the case in which Remove must not wait.
  self.during = [&] { CFNotificationCenterRemoveEveryObserver(Center(), &self); };
  Observe(&self, "S", nullptr);
  m_log.clear();
  // Both posts are queued before the first delivery. The first callback removes the registration,
  // so the second delivery finds none and the log stays at one entry.
  ASSERT_TRUE(Post("S", nullptr));
  ASSERT_TRUE(Post("S", nullptr));
  ASSERT_TRUE(RunMainUntil([&] { return !m_log.empty(); }));
  DrainMain();
  EXPECT_EQ(m_log.size(), 1u);
}

}  // namespace
