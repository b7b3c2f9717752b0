/*
 * Drives the monitor from both ends: subscriptions go in on one side, and records go in on the
 * other through the callbacks that the recording module stored. Checks then compare the calls that
 * reached the module, the pointers that reached the handlers and the lines that reached the log
 * sink. Callbacks find their monitor through the installed instance, so a monitor has to be
 * installed before a record can be published. Taking the recorded calls also empties the list, so
 * each such check sees just the calls made since the last one, and an added or dropped take shifts
 * what the next check compares.
 */
#include "macos/nativeLibMonitor/nativeLibMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "macos/nativeLibMonitor/recordingNativeLib.h"
#include "testSupport/captureSink.h"

namespace telemetry::macos {
namespace {

using testing::InstalledMonitor;
using testing::RecordingLib;


// What a handler of one kind saw.
template <typename Record>
struct Received {
  // Holds bare pointers and owns nothing; the tests compare addresses, so the records must still
  // exist when the comparison is made.
  std::vector<Record*> records;
  // The returned handler captures this object's address, so the object must stay where it is for
  // as long as a record can still be delivered.
  std::function<void(Record*)> Handler() {
    return [this](Record* record) { records.push_back(record); };
  }
};

// Gives each test a monitor that is already installed and whose module and log can be inspected.
// The members are initialised in declaration order: the sink has to exist before the logger group,
// and the group and the module before the monitor that takes both.
class NativeLibMonitorTest : public ::testing::Test {
 protected:
  NativeLibMonitorTest()
      : m_sink(std::make_shared<testing::CaptureSink>()),
        m_group(quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {m_sink})),
        m_lib(std::make_shared<RecordingLib>()),
        m_monitor(std::make_shared<InstalledMonitor>(m_group, m_lib)) {
    // Installing also registers the log collector, and the recording module answers at once with a
    // line of its own, so the sink already holds one Debug line when a test body starts.
    InstalledMonitor::Install(m_monitor);
  }
  // The destructor body runs before the members are destroyed, so the callbacks lose their monitor
  // while the sink, the module and the monitor still exist.
  ~NativeLibMonitorTest() override { InstalledMonitor::Install(nullptr); }

  std::shared_ptr<testing::CaptureSink> m_sink;
  std::shared_ptr<quelt::log::LoggerGroup> m_group;
  std::shared_ptr<RecordingLib> m_lib;
  // The fixture keeps its own reference, so a test can uninstall the monitor and still call it or
  // inspect its effects.
  std::shared_ptr<NativeLibMonitor> m_monitor;
};

// One flagged kind, driven the same way for each: its subscribe and unsubscribe, its lines, its
// register call and the callback it hands over.
using AnyHandler = std::function<void(void*)>;
// Erases the record type to void*, so that one loop can run the same steps over kinds whose
// records and method signatures differ. The texts are spelled out in full for each case because
// the kinds do not share one wording; system crash, for example, logs differently from the rest.
struct FlaggedCase {
  const char* name;
  std::function<quelt::SignalConnection(NativeLibMonitor&, AnyHandler, const char*, uint32_t)>
      subscribe;
  std::function<void(NativeLibMonitor&)> unsubscribe;
  // Casts the pointer back to the record type of its kind before calling the stored callback, so a
  // case must pair its subscribe and deliver functions for the same type.
  std::function<void(RecordingLib&, void*)> deliver;  // through the callback it was given
  const char* registerCall;                            // for "/var/cache/kind" and 7
  const char* unregisterCall;
  const char* registeredLine;
  const char* subscribedLine;
  const char* publishedLine;
  const char* noSubscriberLine;
  const char* unregisteredLine;
};

// A subscribe of the kind of `Record` through `subscribe(monitor, handler, folder, interval)`.
template <typename Record, typename Subscribe>
auto Subscriber(Subscribe subscribe) {
  // Both lambdas capture by value: the outer one is stored in the case table, and the inner one
  // has to keep its handler after this call returns. The typed record pointer converts to void*
  // without a change of address for these checks.
  return [subscribe](NativeLibMonitor& monitor, AnyHandler handler, const char* folder,
                     uint32_t interval) {
    return subscribe(monitor, [handler](Record* record) { handler(record); },
                     quelt::PlatformString(folder), interval);
  };
}

// Walks each kind through its whole life in one pass: first and second subscription, delivery,
// double unsubscription, a late record, a new subscription, a refused start and a recovery. Every
// step starts from the state the previous one left, so the steps cannot be reordered on their own.
TEST_F(NativeLibMonitorTest, EachFlaggedKindRegistersOnItsFirstSubscriptionAndPublishesItsRecords) {
  const FlaggedCase cases[] = {
      {"app change",
       Subscriber<app_change_event_t>([](NativeLibMonitor& m, auto h, auto f, uint32_t i) {
         return m.SubscribeAppChangeEvent(h, f, i);
       }),
       [](NativeLibMonitor& m) { m.UnsubscribeAppChangeEvent(); },
       [](RecordingLib& lib, void* r) { lib.appChange(static_cast<app_change_event_t*>(r)); },
       "register app change /var/cache/kind 7", "unregister app change",
       "Register app change event callback from Native Lib. Cache dir /var/cache/kind, sample "
       "interval 7",
       "Subscirbe app change event", "Publish app change event callback.",
       "No subscirbers for app change event.",
       "Unregister app change event callback from Native Lib."},
      {"app crash",
       Subscriber<app_crash_event_t>([](NativeLibMonitor& m, auto h, auto f, uint32_t i) {
         return m.SubscribeAppCrashEvent(h, f, i);
       }),
       [](NativeLibMonitor& m) { m.UnsubscribeAppCrashEvent(); },
       [](RecordingLib& lib, void* r) { lib.appCrash(static_cast<app_crash_event_t*>(r)); },
       "register app crash /var/cache/kind 7", "unregister app crash",
       "Register app crash event callback from Native Lib. Cache dir /var/cache/kind, sample "
       "interval 7",
       "Subscirbe app crash event", "Publish app crash event callback.",
       "No subscirbers for app crash event.",
       "Unregister app crash event callback from Native Lib."},
      {"app hang",
       Subscriber<app_hang_event_t>([](NativeLibMonitor& m, auto h, auto f, uint32_t i) {
         return m.SubscribeAppHangEvent(h, f, i);
       }),
       [](NativeLibMonitor& m) { m.UnsubscribeAppHangEvent(); },
       [](RecordingLib& lib, void* r) { lib.appHang(static_cast<app_hang_event_t*>(r)); },
       "register app hang /var/cache/kind 7", "unregister app hang",
       "Register app hang event callback from Native Lib. Cache dir /var/cache/kind, sample "
       "interval 7",
       "Subscirbe app hang event", "Publish app hang event callback.",
       "No subscirbers for app hang event.",
       "Unregister app hang event callback from Native Lib."},
      {"app unresponsive",
       Subscriber<app_unresponsive_event_t>([](NativeLibMonitor& m, auto h, auto, uint32_t i) {
         // This kind scans no folder, so the folder argument is left unnamed and dropped. Its
         // register call therefore reads "register app unresponsive 7", which matters below where
         // the kind is cut out of that text.
         return m.SubscribeAppUnresponsiveEvent(h, i);
       }),
       [](NativeLibMonitor& m) { m.UnsubscribeAppUnresponsiveEvent(); },
       [](RecordingLib& lib, void* r) {
         lib.appUnresponsive(static_cast<app_unresponsive_event_t*>(r));
       },
       "register app unresponsive 7", "unregister app unresponsive",
       "Register app unresponsive event callback from Native Lib, sample interval 7",
       "Subscirbe app unresponsive event", "Publish app unresponsive event callback.",
       "No subscirbers for app unresponsive event.",
       "Unregister app unresponsive event callback from Native Lib."},
      {"os update",
       Subscriber<system_update_event_t>([](NativeLibMonitor& m, auto h, auto f, uint32_t i) {
         return m.SubscribeOSUpdateEvent(h, f, i);
       }),
       [](NativeLibMonitor& m) { m.UnsubscribeOSUpdateEvent(); },
       [](RecordingLib& lib, void* r) { lib.osUpdate(static_cast<system_update_event_t*>(r)); },
       "register os update /var/cache/kind 7", "unregister os update",
       "Register os update event callback from Native Lib. Cache dir /var/cache/kind, sample "
       "interval 7",
       "Subscirbe os update event", "Publish os update event callback.",
       "No subscirbers for os update event.",
       "Unregister os update event callback from Native Lib."},
      {"system crash",
       Subscriber<system_crash_event_t>([](NativeLibMonitor& m, auto h, auto f, uint32_t i) {
         return m.SubscribeSystemCrashEvent(h, f, i);
       }),
       [](NativeLibMonitor& m) { m.UnsubscribeSystemCrashEvent(); },
       [](RecordingLib& lib, void* r) {
         lib.systemCrash(static_cast<system_crash_event_t*>(r));
       },
       "register system crash /var/cache/kind 7", "unregister system crash",
       "Register system crash event. CacheDir: /var/cache/kind, SamplingInterval: 7.",
       "New system crash event subscription.", "Publish system crash event callback.",
       "Ignoring system crash event. No subscribers.", "Unregistered system crash event."},
      {"service",
       Subscriber<service_event_t>([](NativeLibMonitor& m, auto h, auto f, uint32_t i) {
         return m.SubscribeServiceEvent(h, f, i);
       }),
       [](NativeLibMonitor& m) { m.UnsubscribeServiceEvent(); },
       [](RecordingLib& lib, void* r) { lib.service(static_cast<service_event_t*>(r)); },
       "register service /var/cache/kind 7", "unregister service",
       "Register service event callback from Native Lib. Cache dir /var/cache/kind, sample "
       "interval 7",
       "Subscirbe service event", "Publish service event callback.",
       "No subscirbers for service event.",
       "Unregister service event callback from Native Lib."},
  };
  for (const FlaggedCase& c : cases) {
    // Adds the kind's name to a failure message, since all cases fail on the same source lines.
    SCOPED_TRACE(c.name);
    // Each case gets its own sink, module and monitor, so the exact counts below start from zero
    // and no line or call of an earlier kind is included.
    auto sink = std::make_shared<testing::CaptureSink>();
    auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Trace, {}, {}, {}, {sink});
    auto lib = std::make_shared<RecordingLib>();
    auto monitor = std::make_shared<InstalledMonitor>(group, lib);
    // Takes the place of the fixture's monitor, or of none after the first round, so that the
    // callbacks reach the monitor of this case.
    InstalledMonitor::Install(monitor);

    std::vector<void*> first;
    std::vector<void*> second;
    quelt::SignalConnection a =
        c.subscribe(*monitor, [&](void* r) { first.push_back(r); }, "/var/cache/kind", 7);
    // A second subscriber with other arguments only connects: the source keeps the first ones.
    quelt::SignalConnection b =
        c.subscribe(*monitor, [&](void* r) { second.push_back(r); }, "/elsewhere", 9);
    // Comparing the whole list proves two things: there was one register call, and "/elsewhere"
    // with 9 never reached the module.
    EXPECT_EQ(lib->TakeCalls(), std::vector<std::string>{c.registerCall});
    EXPECT_EQ(sink->Count(c.registeredLine), 1u);
    // Written per subscription, unlike the register line above, which is written per start of the
    // source.
    EXPECT_EQ(sink->Count(c.subscribedLine), 2u);

    // Records are handed on as they are, the module's own pointer, to both handlers.
    int records[2] = {};
    // The two ints only supply two distinct addresses. They are cast to the record type but must
    // not be read as one, so a handler or callback that looked inside the record would break this
    // test.
    c.deliver(*lib, &records[0]);
    c.deliver(*lib, &records[1]);
    EXPECT_EQ(first, (std::vector<void*>{&records[0], &records[1]}));
    EXPECT_EQ(second, first);
    // Counts records, not deliveries: two records to two handlers give 2 lines, not 4.
    EXPECT_EQ(sink->Count(c.publishedLine), 2u);

    // The first unsubscription stops the source, a second one does nothing; the handlers stay
    // connected and get nothing more.
    c.unsubscribe(*monitor);
    c.unsubscribe(*monitor);
    EXPECT_EQ(lib->TakeCalls(), std::vector<std::string>{c.unregisterCall});
    EXPECT_EQ(sink->Count(c.unregisteredLine), 1u);
    // The recording module keeps the callback after an unregister call, which lets the test
    // deliver a record that arrives late.
    c.deliver(*lib, &records[0]);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(second.size(), 2u);
    // Compares every Error line so far, so it also shows that nothing before the late record was
    // logged as an error.
    EXPECT_EQ(sink->Lines(quelt::log::Level::Error), std::vector<std::string>{c.noSubscriberLine});

    // Subscribed again, the source is registered again with the new arguments.
    quelt::SignalConnection again = c.subscribe(*monitor, [](void*) {}, "/var/cache/kind", 7);
    EXPECT_EQ(lib->TakeCalls(), std::vector<std::string>{c.registerCall});

    // A source that does not start: one error line and nothing connected, and the flag stays
    // clear, so that there is nothing to unregister and the next subscription tries again.
    c.unsubscribe(*monitor);
    // Throws away the register and unregister calls made so far, so that the next comparison holds
    // the refused attempt alone.
    lib->TakeCalls();
    // Derives the name that the module's refusal list uses. "register app crash /var/cache/kind 7"
    // first loses its leading word and becomes "app crash /var/cache/kind 7".
    std::string kind = std::string(c.registerCall).substr(std::string("register ").size());
    // The cut is at " /" when there is a folder, which leaves "app crash". Without one, "app
    // unresponsive 7" is cut at its last space, because the name itself contains a space.
    kind = kind.substr(0, kind.find(" /") != std::string::npos ? kind.find(" /")
                                                                : kind.rfind(' '));
    lib->Refuse(kind);
    quelt::SignalConnection refused = c.subscribe(*monitor, [](void*) {}, "/var/cache/kind", 7);
    EXPECT_FALSE(refused.IsConnected());
    // A refused start still shows up here, since the module records the call before it answers
    // false.
    EXPECT_EQ(lib->TakeCalls(), std::vector<std::string>{c.registerCall});
    EXPECT_EQ(sink->Count("The native " + kind +
                          " source did not start; the next subscription tries again."),
              1u);
    c.unsubscribe(*monitor);
    EXPECT_TRUE(lib->TakeCalls().empty());
    lib->Accept(kind);
    quelt::SignalConnection taken = c.subscribe(*monitor, [](void*) {}, "/var/cache/kind", 7);
    EXPECT_TRUE(taken.IsConnected());
    EXPECT_EQ(lib->TakeCalls(), std::vector<std::string>{c.registerCall});
    // Uninstalls while the local reference still holds the monitor, so this call does not destroy
    // it.
    InstalledMonitor::Install(nullptr);
  }
}

// Unlike the flagged kinds, this one keeps a count, and its sources stop only when the count
// returns to 0. The test takes the count through 1, 2, 1 and 0, then tries to go below it.
TEST_F(NativeLibMonitorTest, TheProcessKindCountsItsSubscribersAndBringsTheUserSourceAlong) {
  Received<process_event_t> first;
  Received<process_event_t> second;
  quelt::SignalConnection a = m_monitor->SubscribeProcessEvent(first.Handler());
  // The order is part of the check: the user source is registered before the process source, and
  // they stop in the opposite order.
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"register user", "register process"}));
  quelt::SignalConnection b = m_monitor->SubscribeProcessEvent(second.Handler());
  EXPECT_TRUE(m_lib->TakeCalls().empty());
  EXPECT_EQ(m_sink->Count("Register user event callback from Native Lib."), 1u);
  EXPECT_EQ(m_sink->Count("Register process event callback from Native Lib."), 1u);
  EXPECT_EQ(m_sink->Count("Subscribe process event."), 2u);

  process_event_t record{};
  m_lib->process(&record);
  EXPECT_EQ(first.records, std::vector<process_event_t*>{&record});
  EXPECT_EQ(second.records, first.records);
  // One record to two handlers is logged once.
  EXPECT_EQ(m_sink->Count("Publish process event callback."), 1u);

  // The user source's records only say that they came.
  user_event_t user{};
  m_lib->user(&user);
  EXPECT_EQ(m_sink->Count("User event callback"), 1u);
  // The user record must not be passed to the process handlers, so the number of process records
  // is unchanged.
  EXPECT_EQ(first.records.size(), 1u);

  // One of two subscribers leaves: both sources keep running.
  m_monitor->UnsubscribeProcessEvent();
  EXPECT_TRUE(m_lib->TakeCalls().empty());
  m_lib->process(&record);
  EXPECT_EQ(second.records.size(), 2u);

  // The last one leaves: the count is 0 before the sources stop, so a record that comes while
  // they stop is dropped; the process source stops first.
  m_lib->duringProcessUnregister = [&] { m_lib->process(&record); };
  // The hook delivers its record on this same thread, inside the unregister call. Publishing
  // therefore must not wait for the unsubscription to finish, or the test would hang here.
  m_monitor->UnsubscribeProcessEvent();
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"unregister process", "unregister user"}));
  EXPECT_EQ(second.records.size(), 2u);
  // The single error line comes from the record that the hook delivered; its arrival at count 0 is
  // what the line reports.
  EXPECT_EQ(m_sink->Lines(quelt::log::Level::Error),
            std::vector<std::string>{"No subscirbers for process event."});
  EXPECT_EQ(m_sink->Count("Unregister process event callback from Native Lib."), 1u);
  EXPECT_EQ(m_sink->Count("Unregister user event callback from Native Lib."), 1u);
  // Both unsubscriptions are logged, although only the second one stopped the sources.
  EXPECT_EQ(m_sink->Count("Unsubscribe process event."), 2u);

  // An unsubscription without a subscription lowers nothing: the next subscriber registers.
  m_monitor->UnsubscribeProcessEvent();
  EXPECT_TRUE(m_lib->TakeCalls().empty());
  quelt::SignalConnection c = m_monitor->SubscribeProcessEvent([](process_event_t*) {});
  // If the extra unsubscription had moved the count below 0, this subscription would not be seen
  // as the first and neither register call would appear.
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"register user", "register process"}));
}

// The two sources fail differently: without the process source a subscription is refused, while
// without the user source it is accepted and the user source is retried later.
TEST_F(NativeLibMonitorTest, AProcessOrUserSourceThatDoesNotStartIsTriedAgain) {
  const std::string processFailed =
      "The native process source did not start; the next subscription tries again.";
  const std::string userFailed =
      "The native user source did not start; the next process subscription tries again.";
  // No process source: nothing connected, the user source taken back, the count still 0.
  m_lib->Refuse("process");
  quelt::SignalConnection refused = m_monitor->SubscribeProcessEvent([](process_event_t*) {});
  EXPECT_FALSE(refused.IsConnected());
  EXPECT_EQ(m_lib->TakeCalls(),
            (std::vector<std::string>{"register user", "register process", "unregister user"}));
  EXPECT_EQ(m_sink->Count(processFailed), 1u);
  // The refused subscription was not counted, so there is nothing to lower and no module call
  // follows.
  m_monitor->UnsubscribeProcessEvent();
  EXPECT_TRUE(m_lib->TakeCalls().empty());
  m_lib->Accept("process");

  // No user source: the process source runs, and every process subscription tries the user
  // source again until it starts.
  m_lib->Refuse("user");
  quelt::SignalConnection a = m_monitor->SubscribeProcessEvent([](process_event_t*) {});
  EXPECT_TRUE(a.IsConnected());
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"register user", "register process"}));
  EXPECT_EQ(m_sink->Count(userFailed), 1u);
  m_lib->Accept("user");
  quelt::SignalConnection b = m_monitor->SubscribeProcessEvent([](process_event_t*) {});
  // The process source is already running, so only the missing user source is registered.
  EXPECT_EQ(m_lib->TakeCalls(), std::vector<std::string>{"register user"});
  quelt::SignalConnection c = m_monitor->SubscribeProcessEvent([](process_event_t*) {});
  // Now that both sources run, a further subscription makes no module call.
  EXPECT_TRUE(m_lib->TakeCalls().empty());
  // Three accepted subscriptions are matched by three unsubscriptions. Had the refused one been
  // counted as well, the count would end at 1 and the sources would keep running.
  for (int i = 0; i < 3; ++i) {
    m_monitor->UnsubscribeProcessEvent();
  }
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"unregister process", "unregister user"}));
}

TEST_F(NativeLibMonitorTest, StopUnregistersEveryKindAndLetsALaterSubscriptionRegisterAgain) {
  const quelt::PlatformString folder("/c");
  std::vector<quelt::SignalConnection> connections;
  connections.push_back(m_monitor->SubscribeProcessEvent([](process_event_t*) {}));
  connections.push_back(m_monitor->SubscribeAppChangeEvent([](app_change_event_t*) {}, folder, 1));
  connections.push_back(m_monitor->SubscribeAppCrashEvent([](app_crash_event_t*) {}, folder, 1));
  connections.push_back(m_monitor->SubscribeAppHangEvent([](app_hang_event_t*) {}, folder, 1));
  connections.push_back(
      m_monitor->SubscribeAppUnresponsiveEvent([](app_unresponsive_event_t*) {}, 1));
  connections.push_back(m_monitor->SubscribeOSUpdateEvent([](system_update_event_t*) {}, folder, 1));
  connections.push_back(
      m_monitor->SubscribeSystemCrashEvent([](system_crash_event_t*) {}, folder, 1));
  std::vector<service_event_t*> services;
  connections.push_back(m_monitor->SubscribeServiceEvent(
      [&](service_event_t* record) { services.push_back(record); }, folder, 1));
  // Discards the register calls, so that the list compared after the stop holds unregister calls
  // only.
  m_lib->TakeCalls();

  m_monitor->Stop();
  const std::vector<std::string> unregistered = {
      "unregister process",    "unregister app change", "unregister app crash",
      "unregister app hang",   "unregister app unresponsive", "unregister user",
      "unregister os update",  "unregister system crash", "unregister service"};
  // An exact comparison, so the order in which Stop goes through the kinds is fixed here too; a
  // new kind or a changed order needs this list changed.
  EXPECT_EQ(m_lib->TakeCalls(), unregistered);
  // Nothing is reported any more, the service source included.
  service_event_t service{};
  m_lib->service(&service);
  EXPECT_TRUE(services.empty());

  // Every kind starts over: a subscription registers its source again, and the process
  // subscriber that still unsubscribes after the stop lowers nothing.
  m_monitor->UnsubscribeProcessEvent();
  EXPECT_TRUE(m_lib->TakeCalls().empty());
  connections.push_back(m_monitor->SubscribeServiceEvent(
      [&](service_event_t* record) { services.push_back(record); }, folder, 2));
  connections.push_back(m_monitor->SubscribeProcessEvent([](process_event_t*) {}));
  // The interval of 2 differs from the earlier 1, which shows that the new arguments are used
  // after a stop.
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"register service /c 2", "register user",
                                                          "register process"}));
  m_lib->service(&service);
  // One record yields 2 entries because the handler connected before the stop receives it along
  // with the new one.
  EXPECT_EQ(services.size(), 2u);  // both service handlers are connected

  // A second Stop unregisters again; the module ignores what is not registered.
  m_monitor->Stop();
  // Only the service, process and user sources were registered again, yet all nine unregister
  // calls are made.
  EXPECT_EQ(m_lib->TakeCalls(), unregistered);
}

TEST_F(NativeLibMonitorTest, TheModulesLinesReachTheDaemonsLogAtTheirLevelsWhileInstalled) {
  const logs_collector_t collector = m_lib->logsCollector.load();
  // Stops the test on null, since the pointer is called directly further down.
  ASSERT_NE(collector, nullptr) << "installing registers the collector";
  // The module reports its registration with level 1, which arrives as Debug.
  EXPECT_EQ(m_sink->Lines(quelt::log::Level::Debug),
            std::vector<std::string>{"Successfully registered logs collector."});
  using quelt::log::Level;
  // Pairs the module's level numbers with the logger's levels; 9 lies outside 0 to 5 and falls
  // back to Info.
  const struct {
    uint32_t level;
    Level logged;
  } levels[] = {{0, Level::Trace}, {1, Level::Debug}, {2, Level::Info}, {3, Level::Warn},
                {4, Level::Error}, {5, Level::Panic}, {9, Level::Info}};
  for (const auto& level : levels) {
    // Each level gets a text of its own, so a line that landed at a wrong level cannot be mistaken
    // for another, and no text repeats often enough to be held back.
    const std::string text = "module line " + std::to_string(level.level);
    collector(level.level, "com.kv7.libPelmora.dylib", text.c_str());
    const auto lines = m_sink->Lines(level.logged);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), text), 1) << text;
  }
  // A line that keeps repeating is held back after its first few.
  for (int i = 0; i < 10; ++i) {
    // Ten equal messages within one window give 3 written lines and 7 held back.
    collector(4, "com.kv7.libPelmora.dylib", "Could not initialize AppConsumerInfo for pid: 1");
  }
  EXPECT_EQ(m_sink->Count("Could not initialize AppConsumerInfo for pid: 1"),
            RepeatedLines::kRepeats);

  // With no monitor installed the module logs on its own again.
  InstalledMonitor::Install(nullptr);
  EXPECT_EQ(m_lib->logsCollector.load(), nullptr);
  // Calls the pointer saved earlier, as a module thread might that had fetched it before the
  // collector was removed.
  collector(4, "com.kv7.libPelmora.dylib", "after");
  EXPECT_EQ(m_sink->Count("after"), 0u);
}

TEST_F(NativeLibMonitorTest, ARecordWithoutAnInstalledMonitorIsDroppedSilently) {
  // The handler itself fails the test, so a delivery is caught even if no line is logged for it.
  quelt::SignalConnection a = m_monitor->SubscribeProcessEvent(
      [](process_event_t*) { ADD_FAILURE() << "no monitor is installed"; });
  // Only the installed reference goes: the monitor stays alive in the fixture with its subscriber
  // connected, so what stops the record is the lack of an installed monitor.
  InstalledMonitor::Install(nullptr);
  process_event_t record{};
  m_lib->process(&record);
  user_event_t user{};
  m_lib->user(&user);
  EXPECT_FALSE(m_sink->Contains("Publish process event callback."));
  EXPECT_FALSE(m_sink->Contains("User event callback"));
}

// A subscription that meets an unsubscription of the same kind waits for its C calls: the
// sources end up registered, in call order, never unregistered behind a new subscriber.
TEST_F(NativeLibMonitorTest, ASubscriptionWaitsForAnUnsubscriptionOfItsKindInProgress) {
  // A single subscriber makes the coming unsubscription the last one, which is the case that calls
  // into the module.
  quelt::SignalConnection a = m_monitor->SubscribeProcessEvent([](process_event_t*) {});
  m_lib->TakeCalls();
  // One promise tells the test that the unsubscription is inside the module, the other lets it
  // continue. Each can be set only once, which suffices because the module clears the hook before
  // running it.
  std::promise<void> inside;
  std::promise<void> release;
  m_lib->duringProcessUnregister = [&] {
    inside.set_value();
    release.get_future().wait();
  };
  std::thread leaving([&] { m_monitor->UnsubscribeProcessEvent(); });
  // The subscription may start only after this point; otherwise it could run before the
  // unsubscription and the expected order would not hold.
  inside.get_future().wait();
  // Set just before the subscribe call, so that the timeout below is not spent on waiting for the
  // new thread to start.
  std::promise<void> entering;
  auto joined = std::async(std::launch::async, [&] {
    entering.set_value();
    return m_monitor->SubscribeProcessEvent([](process_event_t*) {});
  });
  entering.get_future().wait();
  // The newcomer cannot get past the unsubscription still inside the module.
  EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Has to come before the join, because the leaving thread is blocked in the hook until then.
  release.set_value();
  leaving.join();
  quelt::SignalConnection b = joined.get();
  // The module records "unregister process" only after the hook returns, so this order shows that
  // the newcomer registered after both sources had stopped.
  EXPECT_EQ(m_lib->TakeCalls(), (std::vector<std::string>{"unregister process", "unregister user",
                                                          "register user", "register process"}));
}

}  // namespace
}  // namespace telemetry::macos
