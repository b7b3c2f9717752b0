#include "machineFeeds.h"

namespace platform::bsm::detail {

const std::vector<MachineFeed>& MachineFeeds() {
  static const std::vector<MachineFeed>* feeds = new std::vector<MachineFeed>{
      {"proc", &StartProcessFeed},
      {"btmp", &StartFailedLogonFeed},
  };
  return *feeds;
}

}  // namespace platform::bsm::detail
