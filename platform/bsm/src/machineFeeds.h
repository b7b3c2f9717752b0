// The machine feeds of the audit pipe (bsm/Feed.h): one entry a feed, in one table.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform::loginrecords {
struct FailedLogin;
}

namespace platform::bsm::detail {

// A running feed; destroying it stops it, and no record of it is published afterwards.
class Feed {
 public:
  virtual ~Feed() = default;
};

struct MachineFeed {
  const char* name;  // its switch (feeds/MachineFeeds.h)
  // Starts it; null when it cannot run here (it says why on stderr).
  std::unique_ptr<Feed> (*start)();
};

const std::vector<MachineFeed>& MachineFeeds();

// The process-events feed ("proc", processFeed.cpp): exec and exit records.
std::unique_ptr<Feed> StartProcessFeed();

// The failed log-on feed ("btmp", failedLogonFeed.cpp): an authentication record that failed for
// each failed-login record appended to /var/log/btmp.
std::unique_ptr<Feed> StartFailedLogonFeed();
// Its record of one failed log-on.
std::string FailedLogonRecord(const loginrecords::FailedLogin& login);

}  // namespace platform::bsm::detail
