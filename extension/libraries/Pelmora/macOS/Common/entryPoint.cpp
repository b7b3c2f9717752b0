#include "Common/entryPoint.h"

#include <utility>
#include <vector>

#include "Common/Logger.h"
#include "Common/cString.h"

namespace Pelmora::entry {

namespace {

struct ConsoleUserState {
  // Orders the deliveries: one change (or first delivery) reaches the receivers at a time.
  std::mutex delivery;
  // Under stateLock():
  ConsoleUser::Name current;
  std::vector<std::pair<const void*, ConsoleUser::Receiver>> receivers;
};

ConsoleUserState& UserState() {
  static ConsoleUserState* state = new ConsoleUserState();
  return *state;
}

}  // namespace

std::mutex& stateLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

void ConsoleUser::switchTo(Name name) {
  ConsoleUserState& state = UserState();
  std::lock_guard delivery(state.delivery);
  std::vector<Receiver> receivers;
  {
    std::lock_guard lock(stateLock());
    for (const auto& entry : state.receivers) {
      receivers.push_back(entry.second);
    }
  }
  for (const Receiver& receiver : receivers) {
    receiver(name);
  }
  std::lock_guard lock(stateLock());
  state.current = std::move(name);
}

ConsoleUser::Name ConsoleUser::current() {
  std::lock_guard lock(stateLock());
  return UserState().current;
}

void ConsoleUser::attach(const void* key, Receiver receiver) {
  ConsoleUserState& state = UserState();
  std::lock_guard delivery(state.delivery);
  Name name;
  {
    std::lock_guard lock(stateLock());
    state.receivers.emplace_back(key, receiver);
    name = state.current;
  }
  receiver(name);
}

void ConsoleUser::detach(const void* key) {
  ConsoleUserState& state = UserState();
  std::lock_guard delivery(state.delivery);
  std::vector<std::pair<const void*, Receiver>> removed;
  {
    std::lock_guard lock(stateLock());
    auto& receivers = state.receivers;
    for (auto it = receivers.begin(); it != receivers.end();) {
      if (it->first == key) {
        removed.push_back(std::move(*it));
        it = receivers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // `removed` may hold the last reference to a source: it goes here, outside the lock.
}

std::optional<std::string> cacheFolder(const char* folder, const char* function) {
  if (folder == nullptr || folder[0] == '\0' || !isValidUtf8(folder)) {
    Logger::logError("%s: the cache folder is empty or not valid UTF-8; nothing is registered.",
                     printable(function));
    return std::nullopt;
  }
  return std::string(folder);
}

}  // namespace Pelmora::entry
