#include "systemUpdateEvents.h"

#include <cstdlib>
#include <cstring>

#include "Common/Logger.h"
#include "Common/cString.h"

namespace Pelmora {

SystemUpdateEvents::SystemUpdateEvents(std::string cacheFolder, double intervalSeconds)
    : m_generator(std::move(cacheFolder)),
      m_interval(intervalSeconds),
      m_execQueue(dispatch_queue_create("SystemUpdateEventsQueue", DISPATCH_QUEUE_SERIAL)) {}

SystemUpdateEvents::~SystemUpdateEvents() {
  m_timer.stop();
  dispatch_release(m_execQueue);
}

void SystemUpdateEvents::startListening(system_update_events_callback_t callback) {
  if (!RepeatingTimer::validInterval(m_interval, "SystemUpdateEvents")) {
    return;
  }
  std::weak_ptr<SystemUpdateEvents> weak = weak_from_this();
  dispatch_async(m_execQueue, [weak, callback] {
    auto self = weak.lock();
    if (!self || self->m_timer.running()) {
      return;
    }
    self->m_callback = callback;
    // The first scan one interval after the start.
    self->m_timer.start(self->m_execQueue, self->m_interval, self->m_interval, [weak] {
      if (auto source = weak.lock()) {
        source->scan();
      }
    });
  });
}

void SystemUpdateEvents::stopListening() {
  std::weak_ptr<SystemUpdateEvents> weak = weak_from_this();
  dispatch_async(m_execQueue, [weak] {
    if (auto self = weak.lock()) {
      self->m_timer.stop();
      self->m_callback = nullptr;
    }
  });
}

void SystemUpdateEvents::scan() {
  const std::vector<SystemUpdateInfo> installs = m_generator.genSystemUpdateInfos();
  if (installs.empty()) {
    return;
  }
  for (const SystemUpdateInfo& install : installs) {
    system_update_event_t record;
    std::memset(&record, 0, sizeof(record));
    record.type = static_cast<system_update_type_t>(install.type);
    record.timestamp = install.timestamp;
    record.title = makeCString(install.title);
    record.revisionNumber = makeCString(install.revisionNumber);
    if (m_callback != nullptr) {
      m_callback(&record);
    }
    std::free(record.title);
    std::free(record.revisionNumber);
  }
  m_generator.commit();
}

}  // namespace Pelmora
