// The daemon's account look-ups and the native module's, linked into one process as they run in
// the daemon: whatever serves the accounts, both name every uid alike and find the same ids.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "Common/accounts.h"
#include "Common/systemQueries.h"
#include "base/fixedPath.h"
#include "macos/utils/userUtils.h"
#include "testSupport/testRoot.h"

namespace {

using telemetry::testing::TestRoot;
using telemetry::testing::WriteFile;

std::string SelfName() {
  const passwd* self = ::getpwuid(::geteuid());
  return self != nullptr ? self->pw_name : "";
}

// Every name and id the daemon and the module give for `uids`, side by side.
void ExpectAlike(const std::vector<uid_t>& uids, const std::string& where) {
  telemetry::macos::UserUtils daemon;
  for (const uid_t uid : uids) {
    const std::string daemonName = daemon.GetUserName(uid);
    const std::string moduleName = Pelmora::accounts::nameOf(uid).value_or("");
    EXPECT_EQ(daemonName, moduleName) << where << " uid " << uid;
    if (daemonName.empty()) {
      continue;
    }
    const auto daemonId = daemon.GetUserID(quelt::PlatformString(daemonName));
    ASSERT_TRUE(daemonId) << where << " " << daemonName;
    EXPECT_EQ(Pelmora::system::accountId(daemonName), std::optional<uid_t>(*daemonId))
        << where << " " << daemonName;
    const auto named = Pelmora::accounts::named(daemonName);
    ASSERT_TRUE(named) << where << " " << daemonName;
    EXPECT_EQ(named->uid, *daemonId) << where;
  }
  std::vector<std::string> daemonLocal;
  for (const auto& name : daemon.ListLocalUserNames()) {
    daemonLocal.emplace_back(name);
  }
  const auto moduleLocal = Pelmora::system::localUserAccounts();
  ASSERT_TRUE(moduleLocal) << where << ": " << moduleLocal.error();
  EXPECT_EQ(daemonLocal, *moduleLocal) << where;
}

TEST(AccountRule, TheDaemonAndTheModuleNameTheSameUidAlike) {
  const uid_t self = ::geteuid();
  {
    // The accounts a test gives: only the root's file counts, also for a uid the system knows.
    TestRoot root;
    WriteFile(root.Under("/etc/passwd"),
              "root:x:0:0:root:/root:/bin/sh\n"
              "given:x:4242:4242:Given Person:/home/given:/bin/sh\n"
              "other:x:" + std::to_string(self == 0 ? 4243 : self) +
                  ":1:Other:/home/other:/bin/sh\n"
                  "bad:x:4244:1:Bad:/home/bad\n");
    ExpectAlike({0, 4242, 4243, 4244, self, 65534}, "with the root's file");
    telemetry::macos::UserUtils daemon;
    EXPECT_EQ(daemon.GetUserName(4242), "given");
    EXPECT_EQ(daemon.GetUserName(65534), "");  // the system's nobody is not in the file
    EXPECT_EQ(Pelmora::system::homeFolder("given"), "/home/given");
    EXPECT_EQ(Pelmora::system::accountId("bad"), std::nullopt);
  }
  {
    // A root without the file: the system's database, for both.
    TestRoot root;
    ExpectAlike({0, 4242, self, 65534}, "with a root and no file");
    EXPECT_EQ(telemetry::macos::UserUtils().GetUserName(self), SelfName());
  }
  const char* given = std::getenv(quelt::kFixedPathRootVariable);
  const std::optional<std::string> previous = given ? std::optional<std::string>(given) : std::nullopt;
  ::unsetenv(quelt::kFixedPathRootVariable);
  ExpectAlike({0, 4242, self, 65534}, "without a root");
  if (previous) {
    ::setenv(quelt::kFixedPathRootVariable, previous->c_str(), 1);
  }
}

}  // namespace
