// The service source: the job-file cache, the enumeration over fake launchctl and dscl programs,
// and the change source's passes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "Common/fileAccess.h"
#include "ServiceEvents/serviceTestSupport.h"
#include "ServiceEvents/serviceChangeEvents.h"
#include "ServiceEvents/serviceInfoCache.h"
#include "ServiceEvents/serviceUtils.h"
#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::ServiceInfo;
using Pelmora::ServiceListing;
using Pelmora::testing::Listing;
using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>" + body +
         "</dict></plist>";
}
std::string Key(const std::string& key, const std::string& value) {
  return "<key>" + key + "</key><string>" + value + "</string>";
}
std::string Arguments(const std::vector<std::string>& arguments) {
  std::string text = "<key>ProgramArguments</key><array>";
  for (const std::string& a : arguments) {
    text += "<string>" + a + "</string>";
  }
  return text + "</array>";
}

std::string Describe(const ServiceInfo& s) { return s.service + " " + s.program + " " + s.user; }

std::vector<std::string> Describe(const std::vector<ServiceInfo>& list) {
  std::vector<std::string> texts;
  for (const ServiceInfo& s : list) {
    texts.push_back(Describe(s));
  }
  return texts;
}

class Logging : public Pelmora::testing::LoggedTest {
 protected:
  TestRoot m_root;
};

// ---- The job-file cache ----

using ServiceJobFiles = Logging;

TEST_F(ServiceJobFiles, ProgramsOfTheJobFilesByFolder) {
  const std::string daemons = m_root.Under("/Library/LaunchDaemons");
  const std::string agents = m_root.Under("/Library/LaunchAgents");
  const std::string target = m_root.Path() + "/opt/real-tool";
  WriteFile(target, "");
  Pelmora::makeFolders(daemons);
  ASSERT_EQ(::symlink(target.c_str(), (m_root.Path() + "/opt/link").c_str()), 0);
  WriteFile(daemons + "/args.plist", Plist(Key("Label", "com.args") + Arguments({"/usr/a", "-x"})));
  WriteFile(daemons + "/both.plist",
            Plist(Key("Label", "com.both") + Key("Program", "/usr/p") + Arguments({"/usr/first"})));
  WriteFile(daemons + "/empty.plist",
            Plist(Key("Label", "com.empty") + "<key>ProgramArguments</key><array/>" +
                  Key("Program", "/usr/empty")));
  WriteFile(daemons + "/nolabel.plist", Plist(Key("Program", "/usr/nolabel")));
  WriteFile(daemons + "/link.plist",
            Plist(Key("Label", "com.link") + Key("Program", m_root.Path() + "/opt/link")));
  WriteFile(daemons + "/other.txt", Plist(Key("Label", "com.txt") + Key("Program", "/usr/t")));
  WriteFile(agents + "/twice.plist", Plist(Key("Label", "com.args") + Key("Program", "/usr/b")));
  // A person's own agents, in the home folder that the account database names.
  const std::string home = m_root.Path() + "/home/alice";
  WriteFile(m_root.Under("/etc/passwd"), "alice:x:1001:1001::" + home + ":/bin/sh\n");
  WriteFile(home + "/Library/LaunchAgents/mine.plist",
            Plist(Key("Label", "com.alice") + Key("Program", "/usr/alice")));

  Pelmora::ServiceInfoCache cache;
  cache.updateServiceCache();
  struct Case {
    const char* label;
    std::optional<std::string> program;
  };
  const Case cases[] = {
      {"com.both", "/usr/first"},      {"com.empty", "/usr/empty"}, {"com.nolabel", std::nullopt},
      {"com.link", target},            {"com.txt", std::nullopt},   {"com.alice", "/usr/alice"},
      {"com.unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cache.getServiceProgram(c.label), c.program);
  }
  // Declared twice: one of the two answers.
  EXPECT_THAT(cache.getServiceProgram("com.args"),
              ::testing::AnyOf(std::optional<std::string>("/usr/a"),
                               std::optional<std::string>("/usr/b")));

  // A file dropped into a folder changes the folder: it is read at the next update; a file
  // removed goes with the next update.
  WriteFile(daemons + "/new.plist", Plist(Key("Label", "com.new") + Key("Program", "/usr/new")));
  ::unlink((daemons + "/both.plist").c_str());
  cache.updateServiceCache();
  EXPECT_EQ(cache.getServiceProgram("com.new"), "/usr/new");
  EXPECT_EQ(cache.getServiceProgram("com.both"), std::nullopt);
  EXPECT_EQ(cache.getServiceProgram("com.alice"), "/usr/alice");
}

TEST_F(ServiceJobFiles, AUsersAgentsAreReadBelowTheHomeWithoutFollowingLinks) {
  // Root's own jobs, in a folder that only root reads, which users name through links.
  const std::string secret = m_root.Path() + "/private/agents";
  WriteFile(secret + "/secret.plist",
            Plist(Key("Label", "com.secret") + Key("Program", "/opt/secret")), 0600);
  // The machine's folders are trusted as named, also when one is a link.
  telemetry::testing::MakeFolders(m_root.Under("/Library"));
  ASSERT_EQ(::symlink(secret.c_str(), m_root.Under("/Library/LaunchAgents").c_str()), 0);

  const std::string alice = m_root.Path() + "/home/alice";  // her LaunchAgents is a link
  const std::string bob = m_root.Path() + "/home/bob";      // his Library is a link
  const std::string carol = m_root.Path() + "/home/carol";  // hostile entries in a real folder
  telemetry::testing::MakeFolders(alice + "/Library");
  ASSERT_EQ(::symlink(secret.c_str(), (alice + "/Library/LaunchAgents").c_str()), 0);
  telemetry::testing::MakeFolders(m_root.Path() + "/elsewhere/LaunchAgents");
  WriteFile(m_root.Path() + "/elsewhere/LaunchAgents/bob.plist",
            Plist(Key("Label", "com.bob") + Key("Program", "/opt/bob")));
  telemetry::testing::MakeFolders(bob);
  ASSERT_EQ(::symlink((m_root.Path() + "/elsewhere").c_str(), (bob + "/Library").c_str()), 0);
  const std::string agents = carol + "/Library/LaunchAgents";
  WriteFile(agents + "/mine.plist", Plist(Key("Label", "com.carol") + Key("Program", "/opt/c")));
  ASSERT_EQ(::mkfifo((agents + "/fifo.plist").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/dev/zero", (agents + "/zero.plist").c_str()), 0);
  ASSERT_EQ(::symlink((secret + "/secret.plist").c_str(), (agents + "/borrowed.plist").c_str()),
            0);
  WriteFile(m_root.Under("/etc/passwd"), "alice:x:1001:1001::" + alice + ":/bin/sh\n" +
                                             "bob:x:1002:1002::" + bob + ":/bin/sh\n" +
                                             "carol:x:1003:1003::" + carol + ":/bin/sh\n");

  Pelmora::ServiceInfoCache cache;
  cache.updateServiceCache();
  // com.secret comes from the machine's folder alone: drop that and it is gone.
  EXPECT_EQ(cache.getServiceProgram("com.secret"), "/opt/secret");
  EXPECT_EQ(cache.getServiceProgram("com.bob"), std::nullopt);
  EXPECT_EQ(cache.getServiceProgram("com.carol"), "/opt/c");
  ::unlink(m_root.Under("/Library/LaunchAgents").c_str());
  cache.updateServiceCache();
  EXPECT_EQ(cache.getServiceProgram("com.secret"), std::nullopt);

  // A link put right is read at the next update, although the folder it named did not change.
  ::unlink((alice + "/Library/LaunchAgents").c_str());
  WriteFile(alice + "/Library/LaunchAgents/alice.plist",
            Plist(Key("Label", "com.alice") + Key("Program", "/opt/alice")));
  cache.updateServiceCache();
  EXPECT_EQ(cache.getServiceProgram("com.alice"), "/opt/alice");
  EXPECT_EQ(cache.getServiceProgram("com.secret"), std::nullopt);
  EXPECT_EQ(cache.getServiceProgram("com.carol"), "/opt/c");
}

// ---- The enumeration over fake programs ----

class ServiceEnumeration : public Logging {
 protected:
  void SetUp() override {
    Logging::SetUp();
    Pelmora::testing::WriteFakeServiceTools(m_root);
    m_state = m_root.Path() + "/state";
    WriteFile(m_state + "/users", "root 0\n_nobody -2\n");
    WriteFile(m_state + "/0.list", Listing({}));
    WriteFile(m_state + "/system.list", Listing({}));
  }
  std::optional<ServiceListing> Enumerate() {
    Pelmora::ServiceUtils utils(std::make_shared<Pelmora::ServiceInfoCache>(),
                                std::make_shared<Pelmora::ServiceCommandUtils>(
                                    std::chrono::milliseconds(1500)),
                                std::chrono::milliseconds(4000));
    return utils.getServices();
  }
  std::string Calls() { return telemetry::testing::ReadFile(m_state + "/calls"); }

  std::string m_state;
};

TEST_F(ServiceEnumeration, EachServiceWithItsProgramAndItsUser) {
  // A running service: its process names its program, whatever launchctl says.
  telemetry::testing::ChildProcess running("/bin/sleep", {"30"});
  char exe[4096] = {};
  const std::string link = "/proc/" + std::to_string(running.Pid()) + "/exe";
  ASSERT_GT(::readlink(link.c_str(), exe, sizeof(exe) - 1), 0);
  const std::string daemon = std::to_string(getpwnam("daemon") ? getpwnam("daemon")->pw_uid : 1);

  WriteFile(m_state + "/users", "root 0\ndaemon " + daemon + "\n_nobody -2\n");
  WriteFile(m_state + "/0.list",
            Listing({"-\t0\tcom.queried", "-\t0\t-h", "-\t0\tcom.example.agent.1234-ABCD-1234-"
                     "ABCDEF012345"}));
  WriteFile(m_state + "/" + daemon + ".list", Listing({"-\t0\tcom.queried", "-\t0\tcom.both"}));
  WriteFile(m_state + "/system.list",
            Listing({std::to_string(running.Pid()) + "\t0\tcom.running", "-\t0\tcom.jobfile",
                     "-\t0\tcom.noprog", "-\t0\tcom.both", "-\t0\tcom.x-0x1234abcde",
                     "-\t0\tcom.y.1234-abcd-1234-abcdef012345"}));
  WriteFile(m_state + "/system.com.running", "\"Program\" = \"/wrong\";\n");
  WriteFile(m_state + "/0.com.queried", "\t\"Program\" = \"/usr/libexec/queried\";\n");
  WriteFile(m_state + "/" + daemon + ".com.queried", "\t\"Program\" = \"/usr/libexec/queried\";\n");
  WriteFile(m_state + "/0.com.example.agent", "\t\"Program\" = \"/usr/libexec/agent\";\n");
  WriteFile(m_state + "/system.com.both", "\t\"Program\" = \"/usr/libexec/both\";\n");
  WriteFile(m_state + "/system.com.x", "\t\"Program\" = \"/usr/libexec/x\";\n");
  WriteFile(m_state + "/system.com.y.1234-abcd-1234-abcdef012345", "\"Program\" = \"/y\";\n");
  WriteFile(m_state + "/system.com.noprog", "\t\"ProgramArguments\" = (\n\t\t\"/p\";\n\t);\n");
  WriteFile(m_root.Under("/Library/LaunchDaemons/job.plist"),
            Plist(Key("Label", "com.jobfile") + Key("Program", "/usr/libexec/jobfile")));

  const std::optional<ServiceListing> listing = Enumerate();
  ASSERT_TRUE(listing.has_value());
  const std::string self = getpwuid(geteuid())->pw_name;
  EXPECT_THAT(Describe(listing->services),
              UnorderedElementsAre("com.queried /usr/libexec/queried root",
                                   "com.example.agent /usr/libexec/agent root",
                                   "com.queried /usr/libexec/queried daemon",
                                   "com.both /usr/libexec/both daemon",
                                   "com.running " + std::string(exe) + " " + self,
                                   "com.jobfile /usr/libexec/jobfile root",
                                   "com.both /usr/libexec/both root", "com.x /usr/libexec/x root",
                                   "com.y.1234-abcd-1234-abcdef012345 /y root"));
  EXPECT_THAT(Describe(listing->unresolved), UnorderedElementsAre("-h  root", "com.noprog  root"));
  // The running service and the job file cost no query, and "-h" never reached launchctl.
  const std::string calls = Calls();
  EXPECT_THAT(calls, Not(HasSubstr("com.running")));
  EXPECT_THAT(calls, Not(HasSubstr("com.jobfile")));
  // As an argument: the calls' paths hold the test root's random name, which may hold "-h".
  std::istringstream words(calls);
  const std::vector<std::string> arguments{std::istream_iterator<std::string>(words),
                                           std::istream_iterator<std::string>()};
  EXPECT_THAT(arguments, Not(Contains("-h"))) << calls;
  for (const std::string& line : Logged()) {
    EXPECT_THAT(line, Not(HasSubstr("\"/p\"")));  // a job's arguments never reach the log
  }
}

TEST_F(ServiceEnumeration, AListingThatFailsOrIsMissingAPartFailsTheWhole) {
  struct Case {
    const char* name;
    const char* file;
    std::string content;
  };
  const Case cases[] = {
      {"launchctl exits 1", "fail", ""},
      {"launchctl hangs", "hang", ""},
      {"dscl prints nothing", "users", ""},
      {"a user's listing prints nothing", "0.list", ""},
      {"the system listing prints nothing", "system.list", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = m_state + "/" + c.file;
    const std::string before = telemetry::testing::ReadFile(path);
    WriteFile(path, c.content);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Enumerate(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    if (before.empty()) {
      ::unlink(path.c_str());
    } else {
      WriteFile(path, before);
    }
  }
  const std::optional<ServiceListing> healthy = Enumerate();
  ASSERT_TRUE(healthy.has_value());
  EXPECT_TRUE(healthy->services.empty());
}

// ---- The change source ----

// Answers each pass with the next listing of its script (none: a failed enumeration).
class ScriptedServices : public Pelmora::IServiceUtils {
 public:
  explicit ScriptedServices(std::vector<std::optional<ServiceListing>> passes)
      : m_passes(std::move(passes)) {}
  // A pass asks, then waits until the test lets it go on, so that the test can look at what
  // the pass before it left without racing it (bounded: a pass not let go only runs late).
  std::optional<ServiceListing> getServices() override {
    std::unique_lock lock(m_mutex);
    const size_t pass = ++m_next;
    m_changed.notify_all();
    m_changed.wait_for(lock, std::chrono::seconds(15), [&] { return m_released >= pass; });
    return pass <= m_passes.size() ? m_passes[pass - 1] : std::nullopt;
  }
  // Waits until `count` passes have asked.
  bool WaitForPasses(size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(15), [&] { return m_next >= count; });
  }
  // Lets the passes up to `count` go on.
  void Release(size_t count) {
    std::lock_guard lock(m_mutex);
    m_released = std::max(m_released, count);
    m_changed.notify_all();
  }
  void ReleaseAll() { Release(std::numeric_limits<size_t>::max()); }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::optional<ServiceListing>> m_passes;
  size_t m_next = 0;
  size_t m_released = 1;
};

std::mutex g_mutex;
std::vector<std::string> g_records;

void Collect(service_event_t* e) {
  std::lock_guard lock(g_mutex);
  g_records.push_back(std::string(e->eventType == SERVICE_EVENT_INSTALLED ? "+" : "-") +
                      e->service + " " + e->program + " " + e->user +
                      (e->pid == 0 && e->timestamp > 1600000000000ull ? "" : " (bad pid or time)"));
}

std::vector<std::string> TakeRecords() {
  std::lock_guard lock(g_mutex);
  return std::exchange(g_records, {});
}

class ServiceChanges : public Logging {
 protected:
  void SetUp() override {
    Logging::SetUp();
    TakeRecords();
    m_folder = m_root.Path() + "/var/cache/deep/folder";
  }
  // A pass's records and cache file are all there once the next pass asks (the queue is
  // serial), and stay so while that pass is held.
  std::vector<std::string> AfterPass(ScriptedServices& services, size_t pass) {
    services.Release(pass);
    EXPECT_TRUE(services.WaitForPasses(pass + 1));
    return TakeRecords();
  }
  std::vector<std::string> Cached() {
    auto decoded = Pelmora::decodeServices(
        telemetry::testing::ReadFile(m_folder + "/services.plist"));
    return decoded ? Describe(*decoded) : std::vector<std::string>{"(unreadable)"};
  }

  std::string m_folder;
};

TEST_F(ServiceChanges, PassesReportWhatAppearedAndWhatWent) {
  const ServiceInfo a{"com.a", "/a", "root"};
  const ServiceInfo aMoved{"com.a", "/a2", "root"};
  const ServiceInfo b{"com.b", "/b", "root"};
  const ServiceInfo c{"com.c", "/c", "alice"};
  const ServiceInfo cRoot{"com.c", "/c", "root"};
  const ServiceInfo bUnresolved{"com.b", "", "root"};
  auto services = std::make_shared<ScriptedServices>(std::vector<std::optional<ServiceListing>>{
      ServiceListing{{a, b, c, a}, {}},
      // a's program changed, b's could not be found, c came for root as well
      ServiceListing{{aMoved, c, cRoot}, {bUnresolved}},
      std::nullopt,
      ServiceListing{{c}, {}},
      ServiceListing{{c}, {}},
  });
  auto source = std::make_shared<Pelmora::ServiceChangeEvents>(m_folder, 1, services);
  source->startListening(Collect);

  // The first pass without a cache file reports everything, each service once; the folder is
  // made with its parents.
  EXPECT_EQ(AfterPass(*services, 1),
            (std::vector<std::string>{"+com.a /a root", "+com.b /b root", "+com.c /c alice"}));
  EXPECT_THAT(Cached(), UnorderedElementsAre("com.a /a root", "com.b /b root", "com.c /c alice"));
  EXPECT_EQ(AfterPass(*services, 2), (std::vector<std::string>{"+com.c /c root"}));
  EXPECT_THAT(Cached(), UnorderedElementsAre("com.a /a2 root", "com.b /b root",
                                             "com.c /c alice", "com.c /c root"));
  const std::string before = telemetry::testing::ReadFile(m_folder + "/services.plist");
  EXPECT_TRUE(AfterPass(*services, 3).empty());  // a failed enumeration
  EXPECT_EQ(telemetry::testing::ReadFile(m_folder + "/services.plist"), before);
  EXPECT_THAT(AfterPass(*services, 4),
              UnorderedElementsAre("-com.a /a2 root", "-com.b /b root", "-com.c /c root"));
  services->ReleaseAll();
  source->stopListening();
  EXPECT_THAT(Logged(), Contains(HasSubstr("Duration to get service change: ")));
}

TEST_F(ServiceChanges, AnUnreadableCacheReportsEverythingAgainAndAZeroIntervalNothing) {
  WriteFile(m_folder + "/services.plist", "not a list");
  auto services = std::make_shared<ScriptedServices>(std::vector<std::optional<ServiceListing>>{
      ServiceListing{{{"com.a", "/a", "root"}}, {}}});
  auto source = std::make_shared<Pelmora::ServiceChangeEvents>(m_folder, 1, services);
  source->startListening(Collect);
  EXPECT_EQ(AfterPass(*services, 1), (std::vector<std::string>{"+com.a /a root"}));
  EXPECT_THAT(Logged(), Contains(HasSubstr("Fail to decode cache data with error: ")));
  services->ReleaseAll();
  source->stopListening();

  // A new source reads the list the first one left: nothing is new.
  auto again = std::make_shared<ScriptedServices>(std::vector<std::optional<ServiceListing>>{
      ServiceListing{{{"com.a", "/a", "root"}}, {}}});
  auto second = std::make_shared<Pelmora::ServiceChangeEvents>(m_folder, 1, again);
  second->startListening(Collect);
  EXPECT_TRUE(AfterPass(*again, 1).empty());
  again->ReleaseAll();
  second->stopListening();

  // An interval of 0 would run passes back to back: refused at once, with the reason.
  auto never = std::make_shared<ScriptedServices>(std::vector<std::optional<ServiceListing>>{});
  auto zero = std::make_shared<Pelmora::ServiceChangeEvents>(m_folder, 0, never);
  EXPECT_FALSE(zero->startListening(Collect));
  EXPECT_THAT(Logged(), Contains(HasSubstr("ServiceChangeEvents: the interval 0 is not a positive number")));
  zero->stopListening();
}

TEST(ServiceNames, AnInstancesUuidOrAddressTailIsTrimmed) {
  const std::string many = [] {
    std::string label = "com.flood";
    while (label.size() < 200000) {
      label += ".A-0";
    }
    return label;
  }();
  const std::pair<std::string, std::string> cases[] = {
      {"com.example.agent.1234-ABCD-1234-ABCDEF012345", "com.example.agent"},
      // Upper case only for the UUID's groups, either case for an address.
      {"com.y.1234-abcd-1234-abcdef012345", "com.y.1234-abcd-1234-abcdef012345"},
      {"com.x-0x1234abcde", "com.x"},
      {"com.x-0x1234ABCDE", "com.x"},
      {"com.x-0x1234abcd", "com.x-0x1234abcd"},
      {"com.x-0x1234abcdef", "com.x-0x1234abcdef"},
      {"0x1234abcde", "0x1234abcde"},  // no separator to cut at
      {"com.a-b0x1234abcde", "com.a"},
      {"1234-ABCD-1234-ABCDEF012345", "1234-ABCD-1234-ABCDEF012345"},
      {"com.z.234-ABCD-1234-ABCDEF012345", "com.z.234-ABCD-1234-ABCDEF012345"},
      {"", ""},
      // A label of any length (any user may load a service of any name).
      {many, many},
      {many + ".1234-ABCD-1234-ABCDEF012345", many},
  };
  for (const auto& [label, trimmed] : cases) {
    EXPECT_EQ(Pelmora::ServiceUtils::trimServiceName(label), trimmed) << label.substr(0, 60);
  }
}

}  // namespace
