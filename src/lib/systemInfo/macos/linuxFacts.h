// Parsers of the Linux files behind the host facts; pure, no throw.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace telemetry::macos::linux {

// The processor's name in /proc/cpuinfo: the first "model name" (x86), else "Processor" or
// "cpu model" (older ARM and MIPS kernels); nothing when there is none.
std::optional<std::string> ProcessorNameFromCpuInfo(std::string_view cpuInfo);

// A /sys attribute without the trailing white space and NULs the kernel adds.
std::string TrimAttribute(std::string_view text);

}  // namespace telemetry::macos::linux
