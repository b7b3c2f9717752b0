// The dynamic store object of the SystemConfiguration stand-in, shared by its source files.
#pragma once

#include <SystemConfiguration/SystemConfiguration.h>
#include <regex.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "object.h"

namespace platform::systemconfiguration {
// Apart from the type ids of the other stand-ins.
enum : CFTypeID { kDynamicStoreTypeID = 300 };

// A compiled notification pattern.
struct Pattern {
  Pattern() = default;
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;
  ~Pattern() {
    if (compiled) {
      regfree(&regex);
    }
  }
  regex_t regex{};
  bool compiled = false;
};

inline constexpr const char* kConsoleUserKey = "State:/Users/ConsoleUser";

// What ties a store to its run-loop source: the source's info.
struct SourceLink;

// Tells every store that watches one of `keys` that its value changed (notifications.cpp).
void NotifyChanged(const std::vector<std::string>& keys);
// The seat record that the console user is read from now, and the user it names (or none), and
// whether the control interface gives the console user instead (dynamicStore.cpp).
std::string SeatFile();
std::optional<std::string> SeatUserName();
bool ConsoleUserGiven();
// The seat record's path may have changed, or the console user's source: the watch of the
// record follows and tells of a change of the console user (notifications.cpp).
void SeatFileMoved();

}  // namespace platform::systemconfiguration

struct __SCDynamicStore final : cf::Object {
  static constexpr CFTypeID kTypeID = platform::systemconfiguration::kDynamicStoreTypeID;
  __SCDynamicStore(std::string n, SCDynamicStoreCallBack callout,
                   const SCDynamicStoreContext* context);
  ~__SCDynamicStore() override;

  const std::string name;
  const SCDynamicStoreCallBack callout;
  SCDynamicStoreContext context{};  // info retained through context.retain

  // Under `mutex`: what is watched, what changed since the last callout, where it is told.
  std::mutex mutex;
  std::vector<std::string> keys;
  std::vector<std::unique_ptr<platform::systemconfiguration::Pattern>> patterns;
  std::vector<std::string> changed;
  platform::systemconfiguration::SourceLink* link = nullptr;  // the live source's; not owned
};
