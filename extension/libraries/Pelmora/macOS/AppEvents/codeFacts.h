// What the crash and hang report parsers learn about the files a report names: the signing time
// of a code file and the copyright text of the application bundle that holds a path. Behind one
// small interface, so that the parsers' tests and fuzz targets can see every path a report
// makes them look at.
//
// Contract:
//  1. The parsers call these only with paths that isOpenablePath (reportText.h) accepts.
//  2. PlatformCodeFacts::signingTime asks the platform's code signing for the signing time of a
//     regular file (a link as the last component, a FIFO or a device is never opened) in
//     milliseconds since 1970, a fraction cut off; 0 when there is none or it cannot be
//     examined, with one debug line saying why. A time before 1970 gives 0.
//  3. PlatformCodeFacts::copyright reads "NSHumanReadableCopyright" from the Info.plist of the
//     bundle that holds the path (CommonUtils::getAppAttributes: the path up to its first
//     component named "<name>.app"); none when the path is in no bundle or the list lacks the
//     key.
//  4. Any thread; no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Pelmora {

class CodeFacts {
 public:
  virtual ~CodeFacts() = default;
  virtual uint64_t signingTime(const std::string& path) = 0;
  virtual std::optional<std::string> copyright(const std::string& path) = 0;
};

class PlatformCodeFacts : public CodeFacts {
 public:
  uint64_t signingTime(const std::string& path) override;
  std::optional<std::string> copyright(const std::string& path) override;
};

}  // namespace Pelmora
