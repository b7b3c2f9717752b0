// The dynamic symbols a shared library defines, for tests of what a deliverable exports.
#pragma once

#include <set>
#include <string>

namespace telemetry::testing {

// The names `nm -D --defined-only` lists for the library; empty when nm cannot be run.
std::set<std::string> DefinedDynamicSymbols(const std::string& library);

}  // namespace telemetry::testing
