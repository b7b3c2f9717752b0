// The user source over the dynamic store, the audit pipe and the workspace of the stand-ins.
#include "UserEvents/userEvents.h"

#include <appkit/Control.h>
#include <bsm/Control.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oslog/Control.h>
#include <pwd.h>
#include <systemconfiguration/Control.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "testSupport/testRoot.h"
#include "testSupport/pseudoRandom.h"

namespace {

namespace bsm = platform::bsm::control;
namespace appkit = platform::appkit::control;
namespace oslog = platform::oslog::control;
namespace sc = platform::systemconfiguration::control;
using bsm::RecordWriter;
using bsm::Subject;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr auto kWait = std::chrono::seconds(10);
constexpr uint32_t kGone = 4194400;

// What the callbacks heard, in order: "switch <name>" or "<kind> uid=.. sid=.. lw=.. known=..
// user=..".
std::mutex g_mutex;
std::condition_variable g_changed;
std::deque<std::string> g_heard;

void Hear(std::string line) {
  std::lock_guard lock(g_mutex);
  g_heard.push_back(std::move(line));
  g_changed.notify_all();
}

void Switched(const char* name) { Hear(std::string("switch ") + (name ? name : "(none)")); }

void Collect(user_event_t* e) {
  const char* kind = "?";
  switch (e->eventType) {
    case UE_LOGON: kind = "logon"; break;
    case UE_LOGOUT: kind = "logout"; break;
    case UE_LOGON_FAILED: kind = "failed"; break;
    case UE_LOCK: kind = "lock"; break;
    case UE_UNLOCK: kind = "unlock"; break;
    case UE_SLEEP: kind = "sleep"; break;
    case UE_WAKE: kind = "wake"; break;
  }
  Hear(std::string(kind) + " uid=" + std::to_string(e->uid) + " sid=" + std::to_string(e->sid) +
       " lw=" + std::to_string(e->loginWindow) + " known=" + std::to_string(e->userKnown) +
       " user=" + (e->user ? e->user : "(null)"));
}

std::string Next() {
  std::unique_lock lock(g_mutex);
  if (!g_changed.wait_for(lock, kWait, [] { return !g_heard.empty(); })) {
    return "(nothing)";
  }
  std::string line = std::move(g_heard.front());
  g_heard.pop_front();
  return line;
}

std::vector<std::string> NextLines(size_t count) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < count; ++i) {
    lines.push_back(Next());
  }
  return lines;
}

size_t Pending() {
  std::lock_guard lock(g_mutex);
  return g_heard.size();
}

uint32_t UidOf(const char* name) {
  const passwd* entry = getpwnam(name);
  return entry != nullptr ? entry->pw_uid : 0xFFFFFFFF;
}

std::string Auth(uint32_t ruid, uint32_t result, std::string_view text = "", uint32_t euid = 0) {
  return RecordWriter(AUE_auth_user)
      .WithSubject({.euid = euid, .ruid = ruid, .pid = kGone, .sid = 100004})
      .WithText(text.empty() ? "Authentication for user <x>" : text)
      .WithReturn32(result == 0 ? 0 : 1, result)
      .Finish();
}

class UserEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (getpwnam("daemon") == nullptr || getpwnam("bin") == nullptr) {
      GTEST_SKIP() << "needs the accounts daemon and bin";
    }
    bsm::Reset();
    appkit::Reset();
    sc::Reset();
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    oslog::StartCapture();
    m_pipe = m_root.Under("/dev/auditpipe");
    ASSERT_TRUE(bsm::MakeFeed(m_pipe));
    // The accounts the console users are (at their ids of this machine) and one local account
    // of a person, for the failed log-on's name: the root's file is the whole database.
    telemetry::testing::WriteFile(
        m_root.Under("/etc/passwd"),
        "daemon:x:" + std::to_string(UidOf("daemon")) + ":1::/usr/sbin:/bin/sh\n" +
            "bin:x:" + std::to_string(UidOf("bin")) + ":2::/bin:/bin/sh\n" +
            "alice:x:1001:1001:Alice:/home/alice:/bin/sh\n");
    g_heard.clear();
  }
  void TearDown() override {
    if (m_source) {
      m_source->stopListening();
    }
    sc::Reset();
    appkit::Reset();
    bsm::Reset();
    oslog::Reset();
  }
  // Starts with `user` at the console; the first user is told, not reported.
  void Start(std::optional<std::string> user) {
    sc::SetConsoleUser(user ? *user : "");
    m_source = std::make_shared<Pelmora::UserEvents>();
    m_source->setSwitchUserCallback(Switched);
    m_source->startListening(Collect);
    ASSERT_EQ(Next(), "switch " + (user ? *user : std::string("(none)")));
  }
  static std::vector<std::string> Logged() {
    std::vector<std::string> lines;
    for (const auto& entry : oslog::Captured()) {
      lines.push_back(entry.message);
    }
    return lines;
  }

  telemetry::testing::TestRoot m_root;
  std::string m_pipe;
  std::shared_ptr<Pelmora::UserEvents> m_source;
};

TEST_F(UserEventsTest, ConsoleUserChangesAreToldThenReported) {
  Start("daemon");
  const std::string daemon = std::to_string(UidOf("daemon"));
  const std::string bin = std::to_string(UidOf("bin"));
  sc::SetConsoleUser("bin");
  EXPECT_EQ(NextLines(3), (std::vector<std::string>{
                              "switch bin",
                              "logout uid=" + daemon + " sid=0 lw=0 known=0 user=daemon",
                              "logon uid=" + bin + " sid=0 lw=0 known=0 user=bin"}));
  sc::SetConsoleUser("bin");  // the same user: told, not reported
  EXPECT_EQ(Next(), "switch bin");
  sc::SetConsoleUser("");
  EXPECT_EQ(NextLines(2), (std::vector<std::string>{
                              "switch (none)", "logout uid=" + bin + " sid=0 lw=0 known=0 user=bin"}));
  sc::SetConsoleUser("loginwindow");  // no one to no one: nothing
  sc::SetConsoleUser("daemon");
  EXPECT_EQ(NextLines(2), (std::vector<std::string>{
                              "switch daemon",
                              "logon uid=" + daemon + " sid=0 lw=0 known=0 user=daemon"}));
}

TEST_F(UserEventsTest, AuthenticationsWithAConsoleUser) {
  Start("daemon");
  const std::string daemon = std::to_string(UidOf("daemon"));
  const auto queues = bsm::OpenQueues();
  ASSERT_EQ(queues.size(), 1u);
  EXPECT_EQ(queues[0].flags.am_success, 0x3000u);
  EXPECT_EQ(queues[0].flags.am_failure, 0x3000u);

  ASSERT_TRUE(bsm::Feed(m_pipe, Auth(0, 0) + Auth(UidOf("daemon"), 1) + Auth(0, 1) +
                                    RecordWriter(AUE_logout).WithSubject({.ruid = 0})
                                        .WithReturn32(0, 0).Finish() +
                                    Auth(0, 0).substr(0, Auth(0, 0).size() - 7)));
  EXPECT_EQ(NextLines(3),
            (std::vector<std::string>{
                // root authenticated: the screen was unlocked
                "unlock uid=" + daemon + " sid=100004 lw=0 known=0 user=daemon",
                // the console user's own authentication, whatever its result: a lock
                "lock uid=" + daemon + " sid=100004 lw=0 known=0 user=daemon",
                // root failed: a failed log-on for the console user, and no unlock
                "failed uid=" + daemon + " sid=100004 lw=0 known=1 user=daemon"}));
  // The log-out record and the record without a trailer give nothing: what comes next is the
  // sleep and the wake.
  appkit::WillSleep();
  appkit::DidWake();
  EXPECT_EQ(NextLines(2), (std::vector<std::string>{
                              "sleep uid=" + daemon + " sid=0 lw=0 known=0 user=daemon",
                              "wake uid=" + daemon + " sid=0 lw=0 known=0 user=daemon"}));
}

TEST_F(UserEventsTest, AFailedLogOnWithoutAConsoleUserNamesOnlyALocalAccount) {
  Start(std::nullopt);
  appkit::WillSleep();  // nobody at the console: nothing
  const std::string secret = "hunter2-typed-as-a-name";
  // Texts far longer than any authentication's (what was typed as a name can be): dropped as
  // they come, whatever they hold.
  const std::string flood(40000, 'a');
  ASSERT_TRUE(bsm::Feed(
      m_pipe, Auth(0, 1, "Authentication for Users 'alice' failed", 2001) +
                  Auth(0, 1, "Authentication for Users '" + secret + "' failed", 2002) +
                  Auth(0, 1, "no name here", 2003) + Auth(0, 0, "Users 'alice' ok", 2004) +
                  Auth(0, 1, "Authentication for Users '" + flood + "' failed", 2005) +
                  Auth(0, 1, "Authentication for Users 'alice' failed " + flood, 2006) +
                  Auth(0, 1, "Authentication for Users 'alice' failed", 2007)));
  EXPECT_EQ(NextLines(6),
            (std::vector<std::string>{"failed uid=2001 sid=100004 lw=0 known=0 user=alice",
                                      "failed uid=2002 sid=100004 lw=0 known=0 user=Unknown",
                                      "failed uid=2003 sid=100004 lw=0 known=0 user=Unknown",
                                      "failed uid=2005 sid=100004 lw=0 known=0 user=Unknown",
                                      "failed uid=2006 sid=100004 lw=0 known=0 user=Unknown",
                                      "failed uid=2007 sid=100004 lw=0 known=0 user=alice"}));
  for (const std::string& line : Logged()) {
    EXPECT_THAT(line, Not(HasSubstr(secret)));
    EXPECT_THAT(line, Not(HasSubstr("no name here")));
  }
}

TEST_F(UserEventsTest, StoppingEndsBothWorkersAndNothingMoreArrives) {
  Start("daemon");
  m_source->stopListening();
  EXPECT_TRUE(bsm::OpenQueues().empty());
  sc::SetConsoleUser("bin");
  appkit::WillSleep();
  EXPECT_EQ(Pending(), 0u);
  EXPECT_THAT(Logged(), ::testing::Contains("Stopped monitoring user change events."));
  m_source.reset();

  // A new source watches again.
  Start("bin");
  sc::SetConsoleUser("daemon");
  EXPECT_EQ(Next(), "switch daemon");
}

TEST(UserEventsText, TheNameOfAFailedLogOn) {
  telemetry::testing::TestRoot root;
  telemetry::testing::WriteFile(root.Under("/etc/passwd"),
                                "alice:x:1001:1001::/home/alice:/bin/sh\n");
  struct Case {
    std::string text;
    std::string name;
  };
  const Case cases[] = {
      {"Authenticating Users 'alice' for the screen saver", "alice"},
      {"users\t'alice'\nfailed", "alice"},
      {"Users 'alice'", "Unknown"},  // no blank after the closing quote
      {"Users 'mallory' failed", "Unknown"},
      {"", "Unknown"},
      // The name runs to the last quote of its line that a blank follows.
      {"Users 'alice' as 'root' now", "Unknown"},
      {"Users 'alice' ok\nthen 'root' now", "alice"},
      // The first "Users" that has a name gives it; the break can be the blank after "Users".
      {"Users 'x\nUsers 'alice' ok", "alice"},
      {"Users 'xUsers\n'alice' ok", "alice"},
      // Long texts: the search is linear and never recurses.
      {"Users 'alice' " + std::string(200000, 'a'), "alice"},
      {"Users '" + std::string(200000, 'a') + "' failed", "Unknown"},
      {std::string(200000, '\'') + " Users 'alice' ok", "alice"},
      {[] {
         std::string text;
         for (int i = 0; i < 30000; ++i) text += "Users '";
         return text + "alice' ok";
       }(),
       "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(Pelmora::UserEvents::getUserFromLogonText(c.text), c.name);
  }
}

// The search gives what the regular expression "Users\s'(.+)'\s" (ignoring case) gives as its
// first group, on every short text of the characters that matter to it.
TEST(UserEventsText, TheNameIsTheFirstGroupOfTheAuthenticationExpression) {
  const std::regex expression("Users\\s'(.+)'\\s", std::regex::icase);
  const std::string alphabet = "UsErs '\n\ta\r";
  telemetry::testing::PseudoRandom random(0x9e3779b97f4a7c15u);
  auto next = [&] { return random.Next(); };
  const std::string words[] = {"Users '", "users\t'", "' ", "'\n", "USERS\n'"};
  int matched = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const size_t pieces = next() % 8;
    for (size_t i = 0; i < pieces; ++i) {
      if (next() % 2 == 0) {
        text += words[next() % std::size(words)];
      } else {
        text += alphabet[next() % alphabet.size()];
      }
    }
    std::smatch match;
    const std::optional<std::string> expected =
        std::regex_search(text, match, expression) ? std::optional(match[1].str()) : std::nullopt;
    const std::optional<std::string_view> found = Pelmora::nameInLogonText(text);
    ASSERT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, expected)
        << "text: \"" << text << "\"";
    matched += expected ? 1 : 0;
  }
  EXPECT_GT(matched, 100);  // the texts reach both answers
}

}  // namespace
