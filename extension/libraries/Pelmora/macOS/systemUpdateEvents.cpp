/*
 * Turns each newly found install into a C record for the callback and commits after the whole
 * batch, so an interruption repeats installs and does not lose them.
 */
#include "systemUpdateEvents.h"

#include <cstdlib>
#include <cstring>

#include "Common/Logger.h"
#include "Common/cString.h"

namespace Pelmora {

SystemUpdateEvents::SystemUpdateEvents(std::string cacheFolder, double intervalSeconds)
    : ReportSource("SystemUpdateEvents", "SystemUpdateEventsQueue", intervalSeconds),
      m_generator(std::move(cacheFolder)) {}

void SystemUpdateEvents::scan() {
  const std::vector<SystemUpdateInfo> installs = m_generator.genSystemUpdateInfos();
  if (installs.empty()) {
    return;
  }
  for (const SystemUpdateInfo& install : installs) {
    system_update_event_t record;
    // Also clears padding, so no leftover stack bytes reach the callback.
    std::memset(&record, 0, sizeof(record));
    record.type = static_cast<system_update_type_t>(install.type);
    record.timestamp = install.timestamp;
    record.title = makeCString(install.title);
    record.revisionNumber = makeCString(install.revisionNumber);
    if (const Callback deliver = callback(); deliver != nullptr) {
      deliver(&record);
    }
    // The callback only borrows the texts; a receiver that keeps them must copy them.
    std::free(record.title);
    std::free(record.revisionNumber);
  }
  m_generator.commit();
}

}  // namespace Pelmora
