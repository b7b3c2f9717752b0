// The network sources of libPelmora.so in a C host that has a network namespace of its own: a
// veth link brought up and down and addresses added and removed, as the host's two callbacks
// see them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "testSupport/childProcess.h"
#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::ChildProcess;
using telemetry::testing::TestRoot;
using ::testing::Contains;
using ::testing::HasSubstr;

const std::string kMac = "02:00:00:00:70:01";

// The host's output, or a skip when it could not make its namespace.
struct HostRun {
  std::vector<std::string> lines;
  std::string skipped;
};

HostRun RunHost(std::vector<std::string> commands) {
  std::vector<std::string> arguments{PELMORA_LIBRARY, "netns"};
  arguments.insert(arguments.end(), commands.begin(), commands.end());
  ChildProcess host(PELMORA_NET_HOST, arguments);
  const std::optional<int> status = host.Wait(std::chrono::seconds(90));
  HostRun run;
  run.lines = host.OutputLines();
  for (const std::string& line : run.lines) {
    if (line.rfind("netns unavailable", 0) == 0) {
      run.skipped = line;
    }
  }
  EXPECT_EQ(status, 0) << host.Output();
  return run;
}

// The record lines of the veth end under test, "<kind> <rest>", in order, each with its index in
// the whole output.
std::vector<std::pair<size_t, std::string>> RecordsOf(const std::vector<std::string>& lines) {
  std::vector<std::pair<size_t, std::string>> records;
  const std::regex record("^(adapter|connected|disconnected|reconfigured|statistics) " + kMac +
                          " (.*)$");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch match;
    if (std::regex_match(lines[i], match, record)) {
      records.emplace_back(i, match[1].str() + " " + match[2].str());
    }
  }
  return records;
}

std::string Field(const std::string& record, const std::string& name) {
  const std::regex field("(^| )" + name + "=([^ ]*)");
  std::smatch match;
  return std::regex_search(record, match, field) ? match[2].str() : "<none>";
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) {
      return i;
    }
  }
  return lines.size();
}

TEST(PelmoraNetHost, AVethLinksLifeAsAdapterAndConnectionRecords) {
  TestRoot root;
  const std::vector<std::string> up = {"ip", "link", "set", "v0", "up", ";"};
  const std::vector<std::string> down = {"ip", "link", "set", "v0", "down", ";"};
  std::vector<std::string> commands = {"ip", "link", "add", "v0", "address", kMac, "type", "veth",
                                       "peer", "name", "v1", "address", "02:00:00:00:70:02", ";",
                                       "ip", "link", "set", "v1", "up", ";", "collect",
                                       // Refused: a period of 0 would spin the timers.
                                       "register", "0", "3600", "0.3", "5", "register", "3600",
                                       "3600", "0.3", "5", "await", "1", "adapter " + kMac};
  commands.insert(commands.end(), up.begin(), up.end());
  for (const char* part : {"ip",  "addr", "add",   "10.9.7.2/24", "dev",
                           "v0",  ";",    "await", "1",           "connected 02:00:00:00:70:01",
                           "ip",  "addr", "add",   "10.9.7.3/24", "dev",
                           "v0",  ";",    "await", "1",           "reconfigured 02:00:00:00:70:01",
                           "mark"}) {
    commands.push_back(part);
  }
  // Three flaps, ending down: one report, one record.
  for (int flap = 0; flap < 3; ++flap) {
    commands.insert(commands.end(), down.begin(), down.end());
    if (flap < 2) {
      commands.insert(commands.end(), up.begin(), up.end());
    }
  }
  for (const char* part :
       {"await", "1", "disconnected 02:00:00:00:70:01", "pause", "1000", "mark"}) {
    commands.push_back(part);
  }
  // A change, and the unregistration while its report waits.
  commands.insert(commands.end(), up.begin(), up.end());
  for (const char* part :
       {"unregister", "pause", "1000", "mark",
        // A new registration reports the adapter afresh.
        "register", "3600", "3600", "0.3", "5", "await", "2", "adapter 02:00:00:00:70:01", "await",
        "2", "connected 02:00:00:00:70:01", "unregister", "mark"}) {
    commands.push_back(part);
  }
  const HostRun run = RunHost(commands);
  if (!run.skipped.empty()) {
    GTEST_SKIP() << run.skipped;
  }
  const std::vector<std::string>& lines = run.lines;
  EXPECT_THAT(lines, Contains("log 4 registerNetEventsCallback refresh period: the interval 0 is "
                              "not a positive number of seconds; no scans are started."));
  EXPECT_THAT(lines, ::testing::Not(Contains(HasSubstr("ip failed"))));
  const auto records = RecordsOf(lines);
  std::vector<std::string> kinds;
  for (const auto& [index, record] : records) {
    kinds.push_back(record.substr(0, record.find(' ')));
  }
  EXPECT_THAT(kinds, ::testing::ElementsAre("adapter", "connected", "reconfigured", "disconnected",
                                            "adapter", "connected"));
  ASSERT_EQ(records.size(), 6u);
  const std::string& adapter = records[0].second;
  EXPECT_EQ(Field(adapter, "type"), "Ethernet");
  EXPECT_EQ(Field(adapter, "desc"), "Ethernet");
  EXPECT_EQ(Field(adapter, "driver"), "") << "never filled, never NULL";

  const std::string& connected = records[1].second;
  const std::string crumb = Field(connected, "crumb");
  EXPECT_THAT(crumb, ::testing::MatchesRegex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}"));
  EXPECT_EQ(Field(connected, "ipv4"), "10.9.7.2");
  EXPECT_EQ(Field(connected, "v4on"), "1");
  EXPECT_EQ(Field(connected, "rx"), "0") << "no statistics in a connected record";
  const std::string& reconfigured = records[2].second;
  EXPECT_EQ(Field(reconfigured, "ipv4"), "10.9.7.2,10.9.7.3");
  EXPECT_EQ(Field(reconfigured, "crumb"), crumb) << "the same connection";
  const std::string& disconnected = records[3].second;
  EXPECT_EQ(Field(disconnected, "crumb"), crumb) << "it names the connection that ended";
  EXPECT_EQ(Field(disconnected, "ipv4"), "(null)");

  // The flaps gave one record, and nothing came in the second after it.
  const size_t flapsStart = IndexOf(lines, "mark ");
  const size_t afterFlaps = IndexOf(lines, "mark ", flapsStart + 1);
  EXPECT_GT(records[3].first, flapsStart);
  EXPECT_LT(records[3].first, afterFlaps);
  // Unregistered with a report pending: within the watcher's wait, and nothing after it.
  const size_t unregistered = IndexOf(lines, "unregistered after ");
  ASSERT_LT(unregistered, lines.size());
  const int ms = std::stoi(lines[unregistered].substr(std::string("unregistered after ").size()));
  EXPECT_LT(ms, 5000);
  const size_t afterUnregister = IndexOf(lines, "mark ", unregistered);
  EXPECT_GT(records[4].first, afterUnregister) << "no record between the unregistration and "
                                                  "the new registration";
  EXPECT_NE(Field(records[5].second, "crumb"), crumb) << "a new front, a new connection";
}

}  // namespace
