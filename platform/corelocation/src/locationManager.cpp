/*
 * Keeps one process-wide switch and status and tells managers when either changes. A setter stores
 * the new value under the simulation's mutex and releases it, then ReportChange queues one
 * main-queue block per registered manager. Each block looks up its manager and delegate through
 * weak pointers when it runs. The delegate pointer has a mutex of its own in each manager, and the
 * two kinds of lock are not held together.
 */
#include <CoreLocation/CoreLocation.h>
#include <corelocation/Control.h>
#include <dispatch/dispatch.h>

#include <algorithm>
#include <mutex>
#include <vector>

struct CLLocationManager::State {
  std::mutex mutex;
  std::weak_ptr<CLLocationManagerDelegate> delegate;
};

namespace {

struct Simulation {
  std::mutex mutex;
  bool enabled = true;
  int status = kCLAuthorizationStatusNotDetermined;
  std::vector<std::weak_ptr<CLLocationManager>> managers;
};

Simulation& TheSimulation() {
  static Simulation* simulation = new Simulation;  // lives for the whole process
  return *simulation;
}

// The blocks carry no values, so a delegate that asks sees the state at delivery. Setting status 3
// and then switching services off before the queue runs gives two calls, both seeing off and 3.
void ReportChange() {
  std::vector<std::weak_ptr<CLLocationManager>> managers;
  {
    Simulation& simulation = TheSimulation();
    std::lock_guard<std::mutex> lock(simulation.mutex);
    managers = simulation.managers;
  }
  for (const auto& weak : managers) {
    dispatch_async(dispatch_get_main_queue(), [weak] {
      auto manager = weak.lock();
      if (!manager) {
        return;
      }
      // delegate() has released its lock on return, so the callback may call setDelegate; the two
      // strong pointers keep both objects alive meanwhile.
      if (auto delegate = manager->delegate()) {
        delegate->locationManagerDidChangeAuthorization(*manager);
      }
    });
  }
}

}  // namespace

std::shared_ptr<CLLocationManager> CLLocationManager::create() {
  std::shared_ptr<CLLocationManager> manager(new CLLocationManager);
  manager->m_state = std::make_shared<State>();
  Simulation& simulation = TheSimulation();
  std::lock_guard<std::mutex> lock(simulation.mutex);
  auto& managers = simulation.managers;
  // Managers do not unregister when destroyed, so their expired entries stay until the next
  // create() drops them.
  managers.erase(std::remove_if(managers.begin(), managers.end(),
                                [](const auto& weak) { return weak.expired(); }),
                 managers.end());
  managers.push_back(manager);
  return manager;
}

CLLocationManager::~CLLocationManager() = default;

bool CLLocationManager::locationServicesEnabled() {
  Simulation& simulation = TheSimulation();
  std::lock_guard<std::mutex> lock(simulation.mutex);
  return simulation.enabled;
}

CLAuthorizationStatus CLLocationManager::authorizationStatus() const {
  Simulation& simulation = TheSimulation();
  std::lock_guard<std::mutex> lock(simulation.mutex);
  // Numbers outside the enumerators pass through intact, since the enum's underlying type is int.
  return static_cast<CLAuthorizationStatus>(simulation.status);
}

void CLLocationManager::setDelegate(std::weak_ptr<CLLocationManagerDelegate> delegate) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->delegate = std::move(delegate);
}

std::shared_ptr<CLLocationManagerDelegate> CLLocationManager::delegate() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return m_state->delegate.lock();
}

namespace platform::corelocation::control {

void SetLocationServicesEnabled(bool enabled) {
  {
    Simulation& simulation = TheSimulation();
    std::lock_guard<std::mutex> lock(simulation.mutex);
    if (simulation.enabled == enabled) {
      return;
    }
    simulation.enabled = enabled;
  }
  // The lock's scope must end first: ReportChange takes the same non-recursive mutex and would
  // deadlock.
  ReportChange();
}

void SetAuthorizationStatus(int status) {
  {
    Simulation& simulation = TheSimulation();
    std::lock_guard<std::mutex> lock(simulation.mutex);
    if (simulation.status == status) {
      return;
    }
    simulation.status = status;
  }
  ReportChange();
}

// Managers stay registered, and calls already queued still run and see the reset values.
void Reset() {
  Simulation& simulation = TheSimulation();
  std::lock_guard<std::mutex> lock(simulation.mutex);
  simulation.enabled = true;
  simulation.status = kCLAuthorizationStatusNotDetermined;
}

}  // namespace platform::corelocation::control
