/*
 * Drives change notifications from end to end: a test sets the keys a store watches, puts the
 * store's run-loop source on a LoopThread, makes a change and checks what the callout was given.
 * Changes come through the control interface or through a seat record written under the test root.
 * The callout runs on the loop's thread and queues its keys in the fixture's Heard, from which the
 * test thread takes them one call at a time with Next. Waiting on that queue is what keeps the two
 * threads in step.
 */
#include <SystemConfiguration/SystemConfiguration.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "systemconfiguration/Control.h"
#include "testSupport/testRoot.h"

namespace {

namespace control = platform::systemconfiguration::control;
using Keys = std::vector<std::string>;

// An upper limit, not a pause: a wait ends as soon as a call is queued, so only a call that fails
// to come costs the full time.
constexpr auto kWait = std::chrono::seconds(10);
const std::string kConsoleKey = "State:/Users/ConsoleUser";

std::string Text(CFStringRef s) { return CFStringGetCStringPtr(s, kCFStringEncodingUTF8); }

// What the store's callout heard, call by call, and on which thread.
struct Heard {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Keys> calls;
  // The thread of the latest call, set under the mutex together with it. A test reads it after
  // Next has returned that call and before making another change.
  std::thread::id thread;
  // Retains less releases of the context's info: up when the store is built, down when it is
  // destroyed.
  int retained = 0;

  // The keys are copied into strings because Perform releases the array once the callout returns.
  static void Callout(SCDynamicStoreRef, CFArrayRef keys, void* info) {
    auto* self = static_cast<Heard*>(info);
    Keys call;
    for (CFIndex i = 0; i < CFArrayGetCount(keys); ++i) {
      call.push_back(Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(keys, i))));
    }
    std::lock_guard lock(self->mutex);
    self->calls.push_back(std::move(call));
    self->thread = std::this_thread::get_id();
    self->changed.notify_all();
  }
  static const void* Retain(const void* info) {
    ++static_cast<Heard*>(const_cast<void*>(info))->retained;
    return info;
  }
  static void Release(const void* info) { --static_cast<Heard*>(const_cast<void*>(info))->retained; }

  // The next call, waiting a bounded time; empty when none came.
  Keys Next() {
    std::unique_lock lock(mutex);
    // The predicate also catches a call queued before the wait began. An empty result can only
    // mean a timeout, since Perform makes no callout without keys.
    if (!changed.wait_for(lock, kWait, [&] { return !calls.empty(); })) {
      return {};
    }
    Keys call = std::move(calls.front());
    calls.pop_front();
    return call;
  }
};

// A thread that runs a run loop with one source in it.
class LoopThread {
 public:
  explicit LoopThread(CFRunLoopSourceRef source) : m_source(source) {
    std::promise<CFRunLoopRef> started;
    m_thread = std::thread([&] {
      CFRunLoopRef loop = CFRunLoopGetCurrent();
      // Keeps the loop object alive for the destructor, which still uses it from another thread.
      CFRetain(loop);
      CFRunLoopAddSource(loop, m_source, kCFRunLoopDefaultMode);
      m_id = std::this_thread::get_id();
      // Comes after the source is added and the id is stored, so once the constructor returns the
      // source is scheduled and Id can be read.
      started.set_value(loop);
      CFRunLoopRun();
    });
    m_loop = started.get_future().get();
  }
  ~LoopThread() {
    CFRunLoopRemoveSource(m_loop, m_source, kCFRunLoopDefaultMode);
    CFRunLoopStop(m_loop);
    m_thread.join();
    CFRelease(m_loop);
  }
  std::thread::id Id() const { return m_id; }

 private:
  // Not retained here: the run loop holds the source from the add to the remove, so a test may
  // drop its own reference while this object lives.
  CFRunLoopSourceRef m_source;
  CFRunLoopRef m_loop = nullptr;
  std::thread::id m_id;
  std::thread m_thread;
};

// The caller releases the array. The array retains each string, so the local reference is dropped
// at once.
CFArrayRef Strings(const Keys& texts) {
  CFMutableArrayRef array = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const std::string& text : texts) {
    CFStringRef s = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    CFArrayAppendValue(array, s);
    CFRelease(s);
  }
  return array;
}

class Notifications : public ::testing::Test {
 protected:
  void SetUp() override {
    control::Reset();
    // The store copies this struct and retains its info, so a local is enough, but m_heard has to
    // outlive the store.
    SCDynamicStoreContext context{0, &m_heard, Heard::Retain, Heard::Release, nullptr};
    m_store = SCDynamicStoreCreate(nullptr, CFSTR("test"), Heard::Callout, &context);
    ASSERT_NE(m_store, nullptr);
  }
  void TearDown() override {
    // Null when the test has already released the store itself.
    if (m_store != nullptr) {
      CFRelease(m_store);
    }
    control::Reset();
  }
  bool Watch(const Keys& keys, const Keys& patterns) {
    CFArrayRef k = Strings(keys);
    CFArrayRef p = Strings(patterns);
    const bool ok = SCDynamicStoreSetNotificationKeys(m_store, k, p);
    // The store keeps its own key strings and compiled patterns, so the arrays are not needed
    // after the call.
    CFRelease(k);
    CFRelease(p);
    return ok;
  }

  telemetry::testing::TestRoot m_root;
  Heard m_heard;
  SCDynamicStoreRef m_store = nullptr;
};

TEST_F(Notifications, ChangedKeysReachTheCalloutOnItsRunLoop) {
  CFStringRef consoleKey = SCDynamicStoreKeyCreateConsoleUser(nullptr);
  EXPECT_EQ(Text(consoleKey), kConsoleKey);
  CFRelease(consoleKey);
  ASSERT_TRUE(Watch({kConsoleKey}, {"State:/Network/Interface/[^/]+/Link"}));
  CFRunLoopSourceRef source = SCDynamicStoreCreateRunLoopSource(nullptr, m_store, 0);
  ASSERT_NE(source, nullptr);
  // Gives the same source with one more reference, so each of the two creates needs its own
  // release.
  CFRunLoopSourceRef again = SCDynamicStoreCreateRunLoopSource(nullptr, m_store, 0);
  EXPECT_EQ(again, source);
  CFRelease(again);

  // Changes before the source runs wait for it, each key once, in the order they came.
  control::SetConsoleUser("root");
  // Only en0/Link is new here: the pattern has to end in Link, the Setup key is not watched, and
  // the console key is already pending.
  control::NotifyKeysChanged({"State:/Network/Interface/en0/Link",
                              "State:/Network/Interface/en0/IPv4", "Setup:/en0/Link", kConsoleKey});
  control::SetConsoleUser("root");
  {
    // Adding the source runs Schedule, which signals it for the changes already pending; they
    // arrive together in one call.
    LoopThread loop(source);
    EXPECT_EQ(m_heard.Next(), (Keys{kConsoleKey, "State:/Network/Interface/en0/Link"}));
    EXPECT_EQ(m_heard.thread, loop.Id());
    // The pattern has to match the whole key, so the one with /extra after Link is left out.
    control::NotifyKeysChanged({"State:/Network/Interface/en0/Link/extra",
                                "State:/Network/Interface/bridge0/Link"});
    EXPECT_EQ(m_heard.Next(), (Keys{"State:/Network/Interface/bridge0/Link"}));
    // New keys replace the old ones.
    ASSERT_TRUE(Watch({}, {"Setup:/.*"}));
    // The console key is no longer watched, so the next call holds the Setup key alone.
    control::SetConsoleUser("");
    control::NotifyKeysChanged({"Setup:/en1"});
    EXPECT_EQ(m_heard.Next(), (Keys{"Setup:/en1"}));
  }
  // The source holds a reference to the store. Both have to go before the store is destroyed and
  // the count falls to 0.
  CFRelease(source);
  CFRelease(m_store);
  m_store = nullptr;
  EXPECT_EQ(m_heard.retained, 0);  // the context went with the store
}

TEST_F(Notifications, BadKeysAndPatternsChangeNothing) {
  ASSERT_TRUE(Watch({kConsoleKey}, {}));
  // The pattern does not compile, and the call fails before anything is stored, so "a" is not
  // taken either.
  EXPECT_FALSE(Watch({"a"}, {"("}));
  CFMutableArrayRef mixed = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  CFArrayAppendValue(mixed, kCFBooleanTrue);
  EXPECT_FALSE(SCDynamicStoreSetNotificationKeys(m_store, mixed, nullptr));
  CFRelease(mixed);

  CFRunLoopSourceRef source = SCDynamicStoreCreateRunLoopSource(nullptr, m_store, 0);
  LoopThread loop(source);
  // Sent before the watched key: had "a" been taken, it would show up in the first call heard.
  // This proves its absence without waiting for a timeout.
  control::NotifyKeysChanged({"a"});
  control::SetConsoleUser("root");
  EXPECT_EQ(m_heard.Next(), (Keys{kConsoleKey}));
  CFRelease(source);
}

// The watcher tells only of a user that differs from the last one it read, so each step changes
// it: nobody, uid 0, the second account, nobody.
TEST_F(Notifications, AChangeOfTheSeatRecordThatChangesTheConsoleUserIsTold) {
  // A second account, for a change from one user to another.
  const passwd* other = getpwnam("daemon");
  if (other == nullptr || other->pw_uid == 0) {
    GTEST_SKIP() << "no account 'daemon'";
  }
  // Copied because getpwnam returns static storage that a later account lookup may overwrite.
  const uid_t otherUid = other->pw_uid;
  ASSERT_TRUE(Watch({kConsoleKey}, {}));
  CFRunLoopSourceRef source = SCDynamicStoreCreateRunLoopSource(nullptr, m_store, 0);
  LoopThread loop(source);

  // The record's folder does not exist yet: its making is seen from above.
  const std::string seat = m_root.Under("/run/systemd/seats/seat0");
  telemetry::testing::WriteFile(seat, "IS_SEAT0=1\nACTIVE_UID=0\n");
  EXPECT_EQ(m_heard.Next(), (Keys{kConsoleKey}));
  CFStringRef user = SCDynamicStoreCopyConsoleUser(m_store, nullptr, nullptr);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(Text(user), "root");
  CFRelease(user);

  // Written again in the login manager's way (a new file renamed over it), with another user.
  const std::string next = seat + ".tmp";
  // This write stirs the watched folder too, but the record still names uid 0, so nothing is told
  // until the rename.
  telemetry::testing::WriteFile(next, "ACTIVE_UID=" + std::to_string(otherUid) + "\n");
  ASSERT_EQ(::rename(next.c_str(), seat.c_str()), 0);
  EXPECT_EQ(m_heard.Next(), (Keys{kConsoleKey}));
  // Nobody: the record goes.
  ::unlink(seat.c_str());
  EXPECT_EQ(m_heard.Next(), (Keys{kConsoleKey}));
  EXPECT_EQ(SCDynamicStoreCopyConsoleUser(m_store, nullptr, nullptr), nullptr);
  CFRelease(source);
}

}  // namespace
