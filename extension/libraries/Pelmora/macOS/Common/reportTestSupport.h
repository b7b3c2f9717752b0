// For the report sources' tests: reports on disk, and the records a source hands to its
// callback, kept until a test reads them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "testSupport/testRoot.h"

namespace Pelmora::testing {

// A report written a while ago, so that a scan takes it as complete.
inline void WriteReport(const std::string& path, const std::string& text) {
  telemetry::testing::WriteFile(path, text);
  std::filesystem::last_write_time(
      path, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
}

// The records of one kind that a test's callback keeps (the callback copies what it keeps:
// records live only during the call). Any thread.
template <typename Record>
class Records {
 public:
  static void add(Record record) {
    std::lock_guard lock(s_mutex);
    s_records.push_back(std::move(record));
    s_changed.notify_all();
  }
  // Whether `count` records came within ten seconds.
  static bool waitFor(size_t count) {
    std::unique_lock lock(s_mutex);
    return s_changed.wait_for(lock, std::chrono::seconds(10),
                              [&] { return s_records.size() >= count; });
  }
  static std::vector<Record> all() {
    std::lock_guard lock(s_mutex);
    return s_records;
  }
  static void clear() {
    std::lock_guard lock(s_mutex);
    s_records.clear();
  }

 private:
  static inline std::mutex s_mutex;
  static inline std::condition_variable s_changed;
  static inline std::vector<Record> s_records;
};

}  // namespace Pelmora::testing
