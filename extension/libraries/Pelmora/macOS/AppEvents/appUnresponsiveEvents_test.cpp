// The unresponsive-application source: whom it loads the agent for and when, which
// notifications and entries it accepts, and what reaches the callback.
#include "AppEvents/appUnresponsiveEvents.h"

#include <CoreFoundation/CoreFoundation.h>
#include <corefoundation/Control.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oslog/Control.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmpx.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "AppEvents/appEventsTestSupport.h"
#include "Common/cfUtils.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::AppUnresponsiveEvents;
using Pelmora::CFRef;
using Pelmora::makeCFString;
using telemetry::testing::TestRoot;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace cfcontrol = platform::corefoundation::control;
namespace oslog = platform::oslog::control;

// ---- A command runner that records every command and answers from a list of statuses ----

struct RunLog {
  // Guards both containers, because commands may be recorded on another thread than the one on
  // which the test waits and reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<std::string>> commands;  // the path, then the arguments
  std::deque<int> statuses;                         // -1: cannot be started; none left: 0

  // Waits for a total since the log was made, not for new commands; false after ten seconds. A
  // test that expects two more commands therefore adds them to the number it has already seen.
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10),
                            [&] { return commands.size() >= count; });
  }
  // Returns a copy, so that a test can compare the commands without holding the mutex.
  std::vector<std::vector<std::string>> Commands() {
    std::lock_guard lock(mutex);
    return commands;
  }
};

// Starts no process: a run takes the next status, records the command line and sets the outputs
// that go with that status. The source owns the runner, so the test keeps its hold on the shared
// log instead and can still read it when the runner is gone.
class FakeRunner : public Pelmora::ICommandRunner {
 public:
  explicit FakeRunner(std::shared_ptr<RunLog> log) : m_log(std::move(log)) {}

  std::string name() const override { return "launchctl"; }
  const std::optional<std::string>& stdOut() const override { return m_out; }
  const std::optional<std::string>& stdErr() const override { return m_err; }
  bool exited() const override { return false; }
  std::optional<int32_t> exitCode() const override { return m_status; }
  const std::optional<Pelmora::CommandError>& error() const override { return m_error; }
  // The source has to run its tool through the overload that takes a command and its arguments;
  // these two record nothing and report failure.
  bool run() override { return false; }
  bool runIn(dispatch_queue_t) override { return false; }
  void stop() override {}

  bool run(const std::string& command,
           const std::optional<std::vector<std::string>>& arguments) override {
    // Held for the whole run, so that taking a status and recording its command are one step: the
    // n-th command after the list was set gets the n-th status. The arguments are read without a
    // check, so a caller has to pass them.
    std::lock_guard lock(m_log->mutex);
    int status = 0;
    if (!m_log->statuses.empty()) {
      status = m_log->statuses.front();
      m_log->statuses.pop_front();
    }
    std::vector<std::string> line{command};
    line.insert(line.end(), arguments->begin(), arguments->end());
    m_log->commands.push_back(line);
    // The mutex is still held here, so a waiter goes on only after this run has set its status and
    // outputs.
    m_log->changed.notify_all();
    // A negative status means that the tool did not start: there is an error and the run fails.
    // Any other status means that it ran, so the run succeeds even with status 1, and the source
    // has to look at the exit code itself.
    if (status < 0) {
      m_error = Pelmora::CommandError{ENOENT, "No such file or directory"};
      return false;
    }
    m_status = status;
    m_out = "out";
    m_err = status == 0 ? "" : "Load failed: 5: Input/output error\n";
    return true;
  }

 private:
  std::shared_ptr<RunLog> m_log;
  std::optional<std::string> m_out, m_err;
  std::optional<int32_t> m_status;
  std::optional<Pelmora::CommandError> m_error;
};

// ---- Records ----

std::mutex g_mutex;
// Global, because the callback is a plain function without a context argument. It lives across
// tests, so SetUp empties it.
std::vector<std::string> g_records;

// Copies the record into one line of text, so nothing of it is needed after the callback returns.
// Process 812 of Valid("Editor") gives "812|Editor|/Applications/Editor|alice|2.0|(c) Maker|1500",
// the form that Delivered builds.
void Record(app_unresponsive_event_t* e) {
  std::lock_guard lock(g_mutex);
  g_records.push_back(std::to_string(e->pid) + "|" + e->application + "|" + e->appPath + "|" +
                      e->user + "|" + e->version + "|" + e->publisher + "|" +
                      std::to_string(e->duration));
}

// A copy under the lock, so that a test can compare it while the callback may still add records.
std::vector<std::string> Records() {
  std::lock_guard lock(g_mutex);
  return g_records;
}

// Runs the main run loop (this test's main thread) until `done` holds or the time is up.
bool RunMainUntil(const std::function<bool()>& done) {
  // The steady clock keeps a change of the wall clock from shortening or lengthening the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    // Returns after one handled source or after 20 ms, whichever comes first, so the condition is
    // checked again soon. Running the main run loop is also what runs the blocks of the main
    // queue.
    CFRunLoopRunInMode(kCFRunLoopDefaultMode, 0.02, true);
  }
  return true;
}

// Runs the main queue until the blocks queued before have run.
void DrainMain() {
  // The main queue runs its blocks in order, so when this one has run, those queued earlier have
  // run too. A block that one of them queues in turn comes after this one and need not have run
  // yet.
  bool reached = false;
  dispatch_async(dispatch_get_main_queue(), [&] { reached = true; });
  RunMainUntil([&] { return reached; });
}

struct utmpx Login(short type, const char* user, const char* line, int32_t seconds) {
  struct utmpx record;
  // Zeroed first, so that the fields not set below have a known value in the file. The names are
  // fixed-size fields: strncpy pads a short one with zeros and needs no terminator for one that
  // fills the field.
  std::memset(&record, 0, sizeof(record));
  record.ut_type = type;
  std::strncpy(record.ut_user, user, sizeof(record.ut_user));
  std::strncpy(record.ut_line, line, sizeof(record.ut_line));
  record.ut_tv.tv_sec = seconds;
  return record;
}

using Entry = std::map<std::string, std::string>;

// Builds {"events": [{key: text, ...}, ...]}. Every value is text, the process id and the duration
// included, as the source expects them.
CFRef<CFDictionaryRef> UserInfo(const std::vector<Entry>& entries) {
  CFRef<CFMutableArrayRef> array(CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks));
  for (const Entry& entry : entries) {
    CFRef<CFMutableDictionaryRef> d(CFDictionaryCreateMutable(
        nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
    for (const auto& [k, v] : entry) {
      // The collections retain what is put into them, so the temporary strings and each entry's
      // own reference may go at the end of their scope.
      CFDictionarySetValue(d.get(), makeCFString(k).get(), makeCFString(v).get());
    }
    CFArrayAppendValue(array.get(), d.get());
  }
  CFRef<CFMutableDictionaryRef> info(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  CFDictionarySetValue(info.get(), CFSTR("events"), array.get());
  // Hands the one reference over to the returned owner; the mutable type is not needed any more.
  return CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(info.release()));
}

// A process of another user, as long as it lives (root only).
class OtherUsersProcess {
 public:
  OtherUsersProcess() {
    // Only root can give a child another user. Otherwise nothing is forked and the pid stays -1,
    // which tells the test to leave this case out.
    if (::geteuid() != 0) {
      return;
    }
    m_pid = ::fork();
    if (m_pid == 0) {
      // The child waits until it is killed. It leaves through _exit, so that it does not run the
      // exit handlers it inherited from the test process.
      if (::setuid(65534) == 0) {
        ::pause();
      }
      ::_exit(1);
    }
  }
  // Waiting after the kill reaps the child, so that no dead process is left for the tests that
  // follow.
  ~OtherUsersProcess() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
};

// The child has exited and been reaped, so its number belongs to no process unless the system
// gives it out again.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(0);
  }
  ::waitpid(child, nullptr, 0);
  return child;
}

// Each test gets its own root directory with accounts and login records, an empty command log and
// a captured system log. A test calls Make and then Start, because both count commands and rely on
// that order.
class AppUnresponsiveEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_records.clear();
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    oslog::StartCapture();
    // alice and erin are at the console; alice runs as this process's user, so that this
    // process is one of her processes. carol logged in before the last boot, bob on a terminal,
    // dave is unknown to the account database.
    m_alice = ::geteuid();
    Pelmora::testing::WriteAccounts(m_root, {{"alice", m_alice, "/home/alice"},
                                             {"bob", 4712, "/home/bob"},
                                             {"carol", 4713, "/home/carol"},
                                             {"erin", 4714, "/home/erin"},
                                             {"frank", 4715, "/home/frank"}});
    // Oldest first, since the newest record of a user decides. The boot at 200 ends carol's
    // session of 110, the record at 206 ends frank's of 205, and bob's line is a terminal. That
    // leaves erin, dave and alice.
    const std::vector<struct utmpx> records = {
        Login(BOOT_TIME, "reboot", "~", 100),
        Login(USER_PROCESS, "carol", "console", 110),
        Login(BOOT_TIME, "reboot", "~", 200),
        Login(USER_PROCESS, "frank", "console", 205),
        Login(DEAD_PROCESS, "frank", "console", 206),
        Login(USER_PROCESS, "erin", "console", 210),
        Login(USER_PROCESS, "dave", "console", 220),
        Login(USER_PROCESS, "bob", "ttys000", 230),
        Login(USER_PROCESS, "alice", "console", 240),
    };
    // The file is the plain sequence of fixed-size records, so the vector's bytes are written as
    // they are.
    telemetry::testing::WriteFile(
        m_root.Under("/var/log/wtmp"),
        std::string(reinterpret_cast<const char*>(records.data()),
                    records.size() * sizeof(struct utmpx)));
  }
  void TearDown() override {
    // The source stays null in a test that does not call Make. Draining after the stop runs the
    // blocks this test left on the main queue now, so that they cannot add records to the next
    // test.
    if (m_source) {
      m_source->stopListening();
      m_source.reset();
    }
    DrainMain();
    oslog::Reset();
  }

  // Makes the source and waits for the creation's unloads (alice and erin): until they ran,
  // the commands counted by Start could be theirs, not the start's.
  void Make() {
    m_source = AppUnresponsiveEvents::create(std::make_unique<FakeRunner>(m_runs));
    // Counts from an empty log, so Make has to come before anything else that runs commands.
    ASSERT_TRUE(m_runs->WaitFor(2));
  }
  // Starts listening and waits until the start's loads ran (alice and erin): the source
  // observes the notifications by then, since it registers before it asks for the loads.
  void Start() {
    // Taken before the start, since its loads may run at once on another thread. After Make it is
    // 2, so the wait is for 4.
    const size_t before = m_runs->Commands().size();
    m_source->startListening(Record);
    ASSERT_TRUE(m_runs->WaitFor(before + 2));
  }
  // The command line expected for one user. The tool stands in it twice: the first launchctl runs
  // the second as the given user, which then loads or unloads the agent's list.
  std::vector<std::string> Command(const char* verb, uid_t uid) {
    const std::string tool = m_root.Under("/bin/launchctl");
    return {tool, "asuser", std::to_string(uid), tool, verb, "-w",
            m_root.Under("/Library/LaunchAgents/com.kv7.vasq.Skimbel.plist")};
  }
  // Posts with a chosen sender, whose user id is what the source judges; 999 is the process id
  // that its refusals name. Without an object it uses the one the source listens for.
  bool Post(const CFRef<CFDictionaryRef>& userInfo, uid_t uid, const char* object = nullptr) {
    CFRef<CFStringRef> name = makeCFString("AppUnresponsiveNotification");
    CFRef<CFStringRef> obj = makeCFString(object != nullptr ? object : "com.vasqd.Skimbel");
    return cfcontrol::PostDistributedNotification(name.get(), obj.get(), userInfo.get(),
                                                  {uid, 20, 999});
  }
  // Only the lines of type error since SetUp, in their order, so debug lines do not disturb the
  // exact comparisons.
  std::vector<std::string> Errors() {
    std::vector<std::string> lines;
    for (const auto& entry : oslog::Captured()) {
      if (entry.type == OS_LOG_TYPE_ERROR) {
        lines.push_back(entry.message);
      }
    }
    return lines;
  }
  // An entry the source accepts: the process is this one, which runs under the user id that the
  // account database gives to alice.
  Entry Valid(const std::string& application) {
    return {{"pid", std::to_string(::getpid())}, {"duration", "1500"},
            {"application", application},        {"appPath", "/Applications/" + application},
            {"user", "alice"},                   {"version", "2.0"},
            {"publisher", "(c) Maker"}};
  }
  // The record expected for Valid(application). The defaults repeat the values of Valid, so the
  // two have to change together; an entry without version or publisher is expected with empty
  // text.
  std::string Delivered(const std::string& application, const std::string& version = "2.0",
                        const std::string& publisher = "(c) Maker") {
    return std::to_string(::getpid()) + "|" + application + "|/Applications/" + application +
           "|alice|" + version + "|" + publisher + "|1500";
  }

  TestRoot m_root;
  uid_t m_alice = 0;
  std::shared_ptr<RunLog> m_runs = std::make_shared<RunLog>();
  std::shared_ptr<AppUnresponsiveEvents> m_source;
};

// Needs no source. dave is in the set though he has no account: the names come from the login
// records alone, and the account is looked up only when a command is to be run for him.
TEST_F(AppUnresponsiveEventsTest, TheConsoleUsersAreThoseWhoseNewestConsoleRecordIsALogIn) {
  EXPECT_EQ(AppUnresponsiveEvents::getAllLoginUsers(),
            (std::set<std::string>{"alice", "dave", "erin"}));
}

// The commands are compared in full and in order, so a switch that should do nothing would show as
// an extra line. For bob, who has no console record, the switch itself is the reason to load.
TEST_F(AppUnresponsiveEventsTest, LoadsForConsoleUsersAndSwitchesOnceEachAndUnloadsAtStop) {
  Make();
  Start();
  m_source->onUserSwitched("bob");
  m_source->onUserSwitched("alice");  // loaded already
  m_source->onUserSwitched("dave");   // unknown
  m_source->onUserSwitched("");
  m_source->stopListening();
  // Eight so far: two unloads at the creation, two loads at the start, one load for bob and three
  // unloads at the stop.
  ASSERT_TRUE(m_runs->WaitFor(8));
  m_source->onUserSwitched("carol");  // stopped, and never loaded for carol: nothing
  m_source->startListening(Record);
  // The second start adds two loads, for alice and erin. bob is not among them: what an earlier
  // switch loaded is forgotten at the stop.
  ASSERT_TRUE(m_runs->WaitFor(10));
  const uid_t erin = 4714;
  EXPECT_THAT(m_runs->Commands(),
              ElementsAre(Command("unload", m_alice), Command("unload", erin),
                          Command("load", m_alice), Command("load", erin),
                          Command("load", 4712), Command("unload", m_alice),
                          Command("unload", 4712), Command("unload", erin),
                          Command("load", m_alice), Command("load", erin)));
}

TEST_F(AppUnresponsiveEventsTest, ALoadThatFailsIsLoggedAndTriedAgainAtTheNextSwitch) {
  Make();
  {
    // Set after Make, whose two unloads would otherwise take the first statuses. Once the list is
    // used up, each command gets 0, as the unloads at the stop do.
    std::lock_guard lock(m_runs->mutex);
    m_runs->statuses = {0, 0, 1, -1, 0};  // alice, erin, then bob three times
  }
  Start();
  m_source->onUserSwitched("bob");
  m_source->onUserSwitched("bob");
  m_source->onUserSwitched("bob");
  m_source->onUserSwitched("bob");  // loaded by now
  m_source->stopListening();
  // Ten: two unloads, two loads, three loads for bob and three unloads. The fourth switch to bob
  // adds none.
  ASSERT_TRUE(m_runs->WaitFor(10));
  const auto commands = m_runs->Commands();
  // A user counts as loaded only after a load that exits with 0, so the attempts with 1 and -1 are
  // repeated and the one with 0 is the last. One unload then answers the three attempts.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), Command("load", 4712)), 3);
  EXPECT_EQ(std::count(commands.begin(), commands.end(), Command("unload", 4712)), 1);
  // A tool that ran and failed is logged with its status and both outputs, the error output first;
  // one that could not be started has only the runner's error.
  EXPECT_THAT(Errors(), ElementsAre("launchctl load for user 4712 exited with status 1: "
                                    "Load failed: 5: Input/output error\nout",
                                    "Error running launchctl: No such file or directory"));
}

TEST_F(AppUnresponsiveEventsTest, ValidEntriesArriveOnTheMainThreadAndInvalidOnesAreLogged) {
  OtherUsersProcess other;
  Make();
  Start();
  Entry bare = Valid("Bare");
  bare.erase("version");
  bare.erase("publisher");
  Entry emptyName = Valid("");
  // Changes one key of a valid entry, or removes it when there is no value, so that this key is
  // the sole cause of the refusal. An entry accepted by mistake would show as "Bad" among the
  // records.
  auto with = [&](const std::string& key, const std::optional<std::string>& value) {
    Entry e = Valid("Bad");
    if (value) {
      e[key] = *value;
    } else {
      e.erase(key);
    }
    return e;
  };
  // The valid entries stand between invalid ones, so a refusal must not end the array. 4294967296
  // is 2^32, one more than 32 bits hold. An empty application name is accepted, while a missing
  // one is refused.
  std::vector<Entry> entries = {
      Valid("Editor"),
      with("pid", std::nullopt),
      with("pid", "abc"),
      with("pid", "-5"),
      with("pid", "4294967296"),
      bare,
      with("duration", ""),
      with("application", std::nullopt),
      with("pid", std::to_string(DeadPid())),
      with("appPath", std::string(1025, 'p')),
      emptyName,
  };
  if (other.pid() > 0) {
    entries.push_back(with("pid", std::to_string(other.pid())));
  }
  ASSERT_TRUE(Post(UserInfo(entries), m_alice));
  ASSERT_TRUE(RunMainUntil([] { return Records().size() >= 3; }));
  // Three records are expected; draining gives a fourth, wrong one the time to arrive before the
  // comparison.
  DrainMain();
  EXPECT_THAT(Records(),
              ElementsAre(Delivered("Editor"), Delivered("Bare", "", ""), Delivered("")));
  const auto errors = Errors();
  // Eight entries are refused, nine when run as root, yet five lines are logged. The first one
  // belongs to the first refused entry, the one without a pid.
  ASSERT_EQ(errors.size(), 5u) << "the error lines are not limited";
  EXPECT_THAT(errors[0], HasSubstr("Received invalid notification userInfo { appPath = "
                                   "/Applications/Bad; application = Bad; duration = 1500;"));
  EXPECT_THAT(errors[0], HasSubstr("\"pid\" is missing"));
}

TEST_F(AppUnresponsiveEventsTest, NotificationsOfOthersOrOfAnotherShapeAreRefused) {
  Make();
  Start();
  // bob is no console user; frank logged out again.
  ASSERT_TRUE(Post(UserInfo({Valid("FromBob")}), 4712));
  ASSERT_TRUE(Post(UserInfo({Valid("FromFrank")}), 4715));
  // Another object never reaches the source.
  ASSERT_TRUE(Post(UserInfo({Valid("OtherObject")}), m_alice, "com.example.other"));
  // No "events", and events that are not text.
  CFRef<CFMutableDictionaryRef> noEvents(CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks));
  ASSERT_TRUE(Post(CFRef<CFDictionaryRef>(static_cast<CFDictionaryRef>(noEvents.release())),
                   m_alice));
  ASSERT_TRUE(Post(UserInfo({}), m_alice));  // empty: silently nothing
  // Sent last, so that its arrival shows that the notifications before it have been dealt with;
  // the test can then tell a refusal from a delay.
  ASSERT_TRUE(Post(UserInfo({Valid("Last")}), m_alice));
  ASSERT_TRUE(RunMainUntil([] { return !Records().empty(); }));
  DrainMain();
  EXPECT_THAT(Records(), ElementsAre(Delivered("Last")));
  // Three lines for five notifications without a record: the one with another object and the one
  // with an empty array leave no trace in the log.
  EXPECT_THAT(Errors(),
              ElementsAre("Refused AppUnresponsiveNotification from uid 4712 (pid 999), who is "
                          "not a console user",
                          "Refused AppUnresponsiveNotification from uid 4715 (pid 999), who is "
                          "not a console user",
                          "Received invalid notification userInfo {}"));
}

// Of 200 entries the first 64 are taken, App0 to App63, and the other 200 - 64 = 136 are reported
// in a single line.
TEST_F(AppUnresponsiveEventsTest, OnlyTheFirstEntriesOfALongArrayAreTaken) {
  Make();
  Start();
  std::vector<Entry> entries;
  for (int i = 0; i < 200; ++i) {
    entries.push_back(Valid("App" + std::to_string(i)));
  }
  ASSERT_TRUE(Post(UserInfo(entries), m_alice));
  ASSERT_TRUE(RunMainUntil([] { return Records().size() >= AppUnresponsiveEvents::kMaxEntries; }));
  // Lets a 65th record arrive if there were one, so that the count below is final.
  DrainMain();
  const auto records = Records();
  ASSERT_EQ(records.size(), AppUnresponsiveEvents::kMaxEntries);
  EXPECT_EQ(records.back(), Delivered("App63"));
  EXPECT_THAT(Errors(), ElementsAre(HasSubstr("only the first 64 entries are taken, 136 more")));
}

TEST_F(AppUnresponsiveEventsTest, ANotificationStillQueuedAtTheStopDeliversNothing) {
  Make();
  Start();
  ASSERT_TRUE(Post(UserInfo({Valid("Late")}), m_alice));
  // The main queue runs the center's delivery first, whose handler accepts the notification and
  // queues its records' task; then this block, which stops the source before that task runs.
  bool stopped = false;
  dispatch_async(dispatch_get_main_queue(), [&] {
    m_source->stopListening();
    // Six: two unloads at the creation, two loads at the start and two unloads at the stop. The
    // wait blocks the main thread, so the unloads have to run on another one.
    stopped = m_runs->WaitFor(6);  // the stop's unloads: its callback is gone by then
  });
  ASSERT_TRUE(RunMainUntil([&] { return stopped; }));
  // The records' task gets its turn here, so an empty list means that it delivered nothing, not
  // that it is still waiting.
  DrainMain();
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(Errors().empty());
}

// The agent's notification as Skimbel/testdata holds it for the tests of both sides, each
// entry's process made this one (which runs as alice): one record per entry.
TEST_F(AppUnresponsiveEventsTest, TheAgentsNotificationGivesOneRecordPerEntry) {
  const std::string bytes = telemetry::testing::ReadFile(SKIMBEL_NOTIFICATION_FIXTURE);
  CFRef<CFPropertyListRef> fixture = Pelmora::propertyListFrom(bytes, kCFPropertyListImmutable);
  ASSERT_TRUE(fixture);
  // Borrowed from the fixture, as are the events below, so the fixture has to stay alive to the
  // end of the test.
  const auto notification = static_cast<CFDictionaryRef>(fixture.get());
  const auto events = static_cast<CFArrayRef>(Pelmora::dictionaryValue(
      Pelmora::dictionaryFrom(Pelmora::dictionaryValue(notification, "userInfo")), "events"));
  ASSERT_NE(events, nullptr);
  std::vector<Entry> entries;
  for (CFIndex i = 0; i < CFArrayGetCount(events); ++i) {
    // Gives the entry as a map of texts, the form that UserInfo takes, so that the process id can
    // be replaced before the entry is posted.
    auto entry = Pelmora::textDictionary(CFArrayGetValueAtIndex(events, i));
    ASSERT_TRUE(entry);
    (*entry)["pid"] = std::to_string(::getpid());
    entries.push_back(*entry);
  }
  Make();
  Start();
  // Name and object come from the fixture and not from Post, so the test also fails if the agent's
  // notification and the source stop agreeing on them.
  ASSERT_TRUE(cfcontrol::PostDistributedNotification(
      static_cast<CFStringRef>(Pelmora::dictionaryValue(notification, "name")),
      static_cast<CFStringRef>(Pelmora::dictionaryValue(notification, "object")),
      UserInfo(entries).get(), {m_alice, 20, 999}));
  ASSERT_TRUE(RunMainUntil([] { return Records().size() >= 2; }));
  DrainMain();
  const std::string pid = std::to_string(::getpid());
  // The second entry has neither version nor publisher, which gives the two empty fields before
  // 5000.
  EXPECT_THAT(Records(),
              ElementsAre(pid + "|Editor|/Applications/Editor.app/Contents/MacOS/Editor|alice|2.1|"
                                "© 2024 Maker Inc.|15000",
                          pid + "|viewer|/usr/local/bin/viewer|alice|||5000"));
  EXPECT_TRUE(Errors().empty());
}

}  // namespace
