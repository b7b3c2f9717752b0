// Fixtures of the application sources' tests: bundles and the account database in a private
// TLM_ROOT.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testSupport/testRoot.h"

namespace Pelmora::testing {

inline std::string InfoPlist(const std::string& shortVersion, const std::string& version,
                             const std::string& copyright) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>CFBundleShortVersionString</key><string>" + shortVersion + "</string>"
         "<key>CFBundleVersion</key><string>" + version + "</string>"
         "<key>NSHumanReadableCopyright</key><string>" + copyright + "</string>"
         "</dict></plist>\n";
}

// A bundle folder with its Contents/Info.plist.
inline void MakeBundle(const std::string& path, const std::string& shortVersion = "1.0",
                       const std::string& version = "1", const std::string& copyright = "© Test") {
  telemetry::testing::WriteFile(path + "/Contents/Info.plist",
                                InfoPlist(shortVersion, version, copyright));
}

struct Account {
  std::string name;
  uid_t uid;
  std::string home;
};

// The account database the module reads under TLM_ROOT.
inline void WriteAccounts(const telemetry::testing::TestRoot& root,
                          const std::vector<Account>& accounts) {
  std::string text = "root:x:0:0:root:/root:/bin/sh\n";
  for (const Account& a : accounts) {
    text += a.name + ":x:" + std::to_string(a.uid) + ":" + std::to_string(a.uid) + ":" + a.name +
            ":" + a.home + ":/bin/sh\n";
  }
  telemetry::testing::WriteFile(root.Under("/etc/passwd"), text);
}

}  // namespace Pelmora::testing
