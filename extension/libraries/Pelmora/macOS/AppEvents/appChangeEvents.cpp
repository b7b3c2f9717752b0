/*
 * Turns the application changes that the generator reports into fixed-size C records and passes
 * them to the host's callback. A scan fetches the list of changes, and fill() builds each record
 * in one reused variable just before it is delivered. The texts come from the application's
 * property map, where a missing key is treated as an empty text.
 */
#include "AppEvents/appChangeEvents.h"

#include <cstring>

#include "Common/cString.h"

namespace Pelmora {

namespace {

std::string PropertyOf(const AppInfo& app, const char* key) {
  const auto found = app.properties.find(key);
  return found == app.properties.end() ? std::string() : found->second;
}

}  // namespace

AppChangeEvents::AppChangeEvents(AppChangeEventGenerator eventGenerator, double intervalSeconds)
    : ReportSource("AppChangeEvents", "appChangeEventsQueue", intervalSeconds, nullptr,
                   FirstScan::atOnce),
      m_eventGenerator(std::move(eventGenerator)) {}

void AppChangeEvents::fill(const AppChange& change, app_change_event_t* record) {
  std::memset(record, 0, sizeof(*record));
  record->method = static_cast<app_change_method_t>(change.method);
  // Record texts are UTF-8; a bundle's path is bytes, and one that is not UTF-8 is shown with
  // replacement characters.
  const std::string path = validUtf8(PropertyOf(change.app, "app_path"));
  // The name is taken from the full path, not from the cut copy in the record, so a path too long
  // for its array still gives the right name. A path without a slash is its own name: "X.app"
  // gives "X.app", and an empty path gives an empty name.
  const size_t slash = path.find_last_of('/');
  copyCString(path, record->path, sizeof(record->path));
  copyCString(slash == std::string::npos ? path : path.substr(slash + 1), record->name,
              sizeof(record->name));
  copyCString(PropertyOf(change.app, "bundle_version"), record->version, sizeof(record->version));
  copyCString(PropertyOf(change.app, "bundle_short_version"), record->short_version,
              sizeof(record->short_version));
  copyCString(PropertyOf(change.app, "copyright"), record->copy_right,
              sizeof(record->copy_right));
}

void AppChangeEvents::scan() {
  const std::optional<std::vector<AppChange>> changes = m_eventGenerator.genAppChangeEvents();
  if (!changes) {
    return;
  }
  // One record serves the whole scan and is overwritten by the next change, so a callback that
  // wants to keep the data has to copy it before it returns.
  app_change_event_t record;
  for (const AppChange& change : *changes) {
    fill(change, &record);
    if (const Callback deliver = callback(); deliver != nullptr) {
      deliver(&record);
    }
  }
}

}  // namespace Pelmora
