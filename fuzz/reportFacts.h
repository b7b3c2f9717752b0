// For the report parsers' fuzz targets: code facts that answer nothing and check that every path
// a report makes the parser look at is absolute and holds no "..".
#pragma once

#include <optional>
#include <string>

#include "AppEvents/codeFacts.h"
#include "Common/reportText.h"
#include "fuzzSupport.h"

namespace tlm::fuzz {

class CheckingCodeFacts : public Pelmora::CodeFacts {
 public:
  uint64_t signingTime(const std::string& path) override {
    FUZZ_CHECK(Pelmora::isOpenablePath(path));
    return 0;
  }
  std::optional<std::string> copyright(const std::string& path) override {
    FUZZ_CHECK(Pelmora::isOpenablePath(path));
    return std::nullopt;
  }
};

}  // namespace tlm::fuzz
