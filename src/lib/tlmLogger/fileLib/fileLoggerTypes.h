// Types shared by the rotating log-file writer and the file sink.
//
// A log folder holds two kinds of file side by side: the main log, which
// takes the lines of levels audit to info, and the debug log, which exists
// only while the writer's level is debug or trace and then takes every line.
// These are plain value types; none of them locks anything.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string_view>

#include "base/platformString.h"
#include "log/level.h"

namespace telemetry {

enum class LoggerFileType : std::int32_t {
  Info = 0,   // the main log, tag "info"
  Debug = 1,  // the debug log, tag "debug"
};

// The settings of one writer.
struct LoggerPolicy {
  quelt::log::Level level = quelt::log::Level::Info;  // lines above it are not written
  std::int32_t maxNumFiles = 0;        // recognised log files in the folder, both kinds
  std::uint64_t maxFileSize = 0;       // bytes, main log
  std::uint64_t maxTraceFileSize = 0;  // bytes, debug log
  std::uint64_t maxFileAge = 0;        // seconds
  bool useLatestFile = false;          // reopen the newest files at start (daemon mode)
  quelt::PlatformString folder;
  quelt::PlatformString fileName;  // base name of the files
};

// One file found in the folder, and also one of the writer's two open-file
// slots. A slot holds the full path in `name`; a listed file only its name.
struct LoggerFile {
  quelt::PlatformString name;
  std::int64_t size = -1;  // bytes; -1 when unknown or when the slot is empty
  std::time_t time = 0;    // time read from the file name; 0 in an empty slot
  LoggerFileType type = LoggerFileType::Info;
  std::FILE* handle = nullptr;  // open file of a slot; none in a listed file
};

// One formatted line on its way from a logging thread to the writer.
struct LogLine {
  std::unique_ptr<char[]> text;  // size + 1 bytes, the last one NUL
  std::int32_t size = 0;         // text bytes, the final line feed included
  quelt::log::Level level = quelt::log::Level::Info;

  std::string_view View() const noexcept {
    return text ? std::string_view(text.get(), static_cast<std::size_t>(size))
                : std::string_view();
  }
};

inline constexpr std::string_view LogFileSurfix = ".txt";
inline constexpr char BOM_UTF8[] = "\xEF\xBB\xBF";
inline constexpr std::size_t kBomSize = 3;

inline constexpr std::uint64_t kMegabyte = 1048576;

}  // namespace telemetry
