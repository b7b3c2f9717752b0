// Change detection between two inventories: installations, updates and removals, across a
// restart and around empty scans.
#include "AppEvents/appChangeEventGenerator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <oslog/Control.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "AppEvents/appEventsTestSupport.h"
#include "testSupport/testRoot.h"

namespace {

using Pelmora::AppChange;
using Pelmora::AppChangeEventGenerator;
using Pelmora::AppChangeMethod;
using Pelmora::AppGenerator;
using Pelmora::testing::MakeBundle;
using telemetry::testing::TestRoot;
using ::testing::ElementsAre;
namespace oslog = platform::oslog::control;

// "<method> <path> <bundle_version> <copyright or -none->" for each change.
std::vector<std::string> Describe(const std::optional<std::vector<AppChange>>& changes) {
  std::vector<std::string> lines;
  if (!changes) {
    lines.push_back("none");
    return lines;
  }
  const char* names[] = {"install", "uninstall", "update"};
  for (const AppChange& change : *changes) {
    const auto& p = change.app.properties;
    const auto copyright = p.find("copyright");
    lines.push_back(std::string(names[static_cast<int>(change.method)]) + " " +
                    p.at("app_path") + " " + p.at("bundle_version") + " " +
                    (copyright == p.end() ? "-none-" : copyright->second));
  }
  return lines;
}

class AppChangeEventGeneratorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oslog::Reset();
    oslog::SetDestination(oslog::Destination::Nowhere);
    oslog::StartCapture();
  }
  void TearDown() override { oslog::Reset(); }

  AppChangeEventGenerator Make() {
    return AppChangeEventGenerator(AppGenerator(m_root.Path() + "/cache"));
  }
  std::string App(const std::string& name) { return m_root.Under("/Applications/" + name); }

  TestRoot m_root;
};

TEST_F(AppChangeEventGeneratorTest, TheFirstScanWithoutAnInventoryFileOnlySetsTheBaseline) {
  MakeBundle(App("A.app"), "1.0", "1", "c");
  AppChangeEventGenerator generator = Make();
  EXPECT_THAT(Describe(generator.genAppChangeEvents()), ElementsAre());
  MakeBundle(App("B.app"), "2.0", "2", "d");
  EXPECT_THAT(Describe(generator.genAppChangeEvents()),
              ElementsAre("install " + App("B.app") + " 2 d"));
  EXPECT_THAT(Describe(generator.genAppChangeEvents()), ElementsAre());
}

TEST_F(AppChangeEventGeneratorTest, ChangesMadeWhileNotRunningComeWithTheFirstScanAfterARestart) {
  MakeBundle(App("A.app"), "1.0", "1", "c");
  Make().genAppChangeEvents();  // the run before writes its inventory
  MakeBundle(App("A.app"), "2.0", "2", "c");
  EXPECT_THAT(Describe(Make().genAppChangeEvents()),
              ElementsAre("update " + App("A.app") + " 2 c"));
}

TEST_F(AppChangeEventGeneratorTest, OneScanReportsUpdatesAndInstallationsInOrderThenRemovals) {
  MakeBundle(App("A.app"), "1.0", "1", "c");
  MakeBundle(App("B.app"), "1.0", "1", "c");
  MakeBundle(App("C.app"), "1.0", "1", "c");
  MakeBundle(App("D.app"), "1.0", "4", "old");
  MakeBundle(App("G.app"), "1.0", "1", "c");
  AppChangeEventGenerator generator = Make();
  generator.genAppChangeEvents();

  MakeBundle(App("A.app"), "1.0", "2", "c");  // a new bundle version
  telemetry::testing::WriteFile(  // the copyright entry is gone
      App("C.app") + "/Contents/Info.plist",
      "<plist><dict><key>CFBundleShortVersionString</key><string>1.0</string>"
      "<key>CFBundleVersion</key><string>1</string></dict></plist>");
  std::filesystem::remove_all(App("D.app"));
  MakeBundle(App("E.app"), "1.0", "1", "c");
  std::filesystem::create_directories(App("Sub"));
  std::filesystem::rename(App("G.app"), App("Sub/G.app"));

  EXPECT_THAT(Describe(generator.genAppChangeEvents()),
              ElementsAre("update " + App("A.app") + " 2 c", "update " + App("C.app") + " 1 ",
                          "install " + App("E.app") + " 1 c", "install " + App("Sub/G.app") + " 1 c",
                          "uninstall " + App("D.app") + " 4 old",
                          "uninstall " + App("G.app") + " 1 c"));
}

TEST_F(AppChangeEventGeneratorTest, AnEmptyScanChangesNothingAndTheNextOneComparesWithTheLast) {
  MakeBundle(App("A.app"), "1.0", "1", "c");
  AppChangeEventGenerator generator = Make();
  generator.genAppChangeEvents();
  std::filesystem::rename(App(""), m_root.Path() + "/moved");
  EXPECT_THAT(Describe(generator.genAppChangeEvents()), ElementsAre("none"));
  bool logged = false;
  for (const auto& entry : oslog::Captured()) {
    logged |= entry.message == "No app has been collected.";
  }
  EXPECT_TRUE(logged);
  std::filesystem::rename(m_root.Path() + "/moved", App(""));
  MakeBundle(App("A.app"), "1.0", "3", "c");
  EXPECT_THAT(Describe(generator.genAppChangeEvents()),
              ElementsAre("update " + App("A.app") + " 3 c"));
}

TEST_F(AppChangeEventGeneratorTest, ABundleListedTwiceIsNoInstallationAtTheNextScan) {
  const std::string home = m_root.Path() + "/home/shared";
  MakeBundle(home + "/Applications/One.app");
  Pelmora::testing::WriteAccounts(m_root, {{"first", 1001, home}, {"second", 1002, home}});
  AppChangeEventGenerator generator = Make();
  generator.genAppChangeEvents();
  EXPECT_THAT(Describe(generator.genAppChangeEvents()), ElementsAre());
}

TEST_F(AppChangeEventGeneratorTest, BundlesOfAFolderThatCouldNotBeSearchedStayInstalled) {
  const std::string alice = m_root.Path() + "/home/alice";
  const std::string apps = alice + "/Applications";
  const auto accounts = [&] { Pelmora::testing::WriteAccounts(m_root, {{"alice", 1001, alice}}); };
  MakeBundle(App("Kept.app"), "1.0", "1", "c");
  MakeBundle(App("Gone.app"), "1.0", "1", "c");
  MakeBundle(apps + "/A.app", "1.0", "1", "a");
  MakeBundle(apps + "/Tools/B.app", "1.0", "1", "b");
  accounts();
  std::optional<AppChangeEventGenerator> generator(Make());
  generator->genAppChangeEvents();

  const auto linked = [&] {
    std::filesystem::rename(apps, alice + "/Real");
    std::filesystem::create_directory_symlink(alice + "/Real", apps);
  };
  const auto unlinked = [&] {
    std::filesystem::remove(apps);
    std::filesystem::rename(alice + "/Real", apps);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> changes;
  };
  const Step steps[] = {
      // Her folder is a link this time: not searched, but nothing in it is gone. What the
      // machine's folders no longer hold is.
      {"a link in place of the folder, a machine bundle removed",
       [&] {
         linked();
         std::filesystem::remove_all(App("Gone.app"));
       },
       {"uninstall " + App("Gone.app") + " 1 c"}},
      {"the folder back", unlinked, {}},
      {"the account database unreadable",
       [&] {
         // A folder where the file was: the file that serves cannot be read.
         std::filesystem::remove(m_root.Under("/etc/passwd"));
         std::filesystem::create_directory(m_root.Under("/etc/passwd"));
       },
       {}},
      {"the database back, and a bundle of hers removed",
       [&] {
         std::filesystem::remove(m_root.Under("/etc/passwd"));
         accounts();
         std::filesystem::remove_all(apps + "/Tools");
       },
       {"uninstall " + apps + "/Tools/B.app 1 b"}},
      // The next run starts from the inventory file of a scan that kept her bundles.
      {"a link again, then a restart",
       [&] {
         linked();
         generator->genAppChangeEvents();
         generator.emplace(Make());
       },
       {}},
      {"the folder back after the restart", unlinked, {}},
      {"then her bundle removed", [&] { std::filesystem::remove_all(apps + "/A.app"); },
       {"uninstall " + apps + "/A.app 1 a"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_THAT(Describe(generator->genAppChangeEvents()), ::testing::ElementsAreArray(step.changes));
  }
}

}  // namespace
