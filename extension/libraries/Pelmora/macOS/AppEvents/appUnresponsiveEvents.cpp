#include "AppEvents/appUnresponsiveEvents.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "AppEvents/notificationPoster.h"
#include "Common/Logger.h"
#include "Common/cString.h"
#include "Common/cfUtils.h"
#include "Common/loginRecords.h"
#include "Common/systemQueries.h"
#include "base/fixedPath.h"

namespace Pelmora {

namespace {

constexpr const char* kInvalid = "Received invalid notification userInfo ";

std::string Cut(std::string text) {
  if (text.size() > AppUnresponsiveEvents::kMaxRenderedBytes) {
    text.resize(AppUnresponsiveEvents::kMaxRenderedBytes);
    text = validUtf8(text) + "...";
  }
  return text;
}

std::string RenderObject(CFTypeRef object) {
  if (object == nullptr) {
    return "(null)";
  }
  CFRef<CFStringRef> description(CFCopyDescription(object));
  return Cut(stringFrom(description.get()).value_or("(not text)"));
}

// A decimal number as the agent writes it: digits after an optional sign, nothing else; a
// negative value does not parse.
template <typename Number>
bool Decimal(const std::string* text, Number* value) {
  if (text == nullptr) {
    return false;
  }
  std::string_view digits(*text);
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  *value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), *value);
  return !digits.empty() && error == std::errc() && end == digits.data() + digits.size() &&
         !(negative && *value != 0);
}

const std::string* Find(const AppUnresponsiveEvents::Entry& entry, const char* key) {
  const auto found = entry.find(key);
  return found == entry.end() ? nullptr : &found->second;
}

std::set<uid_t> ConsoleUserIds() {
  std::set<uid_t> ids;
  for (const std::string& name : AppUnresponsiveEvents::getAllLoginUsers()) {
    if (std::optional<uid_t> id = system::accountId(name)) {
      ids.insert(*id);
    }
  }
  return ids;
}

}  // namespace

std::shared_ptr<AppUnresponsiveEvents> AppUnresponsiveEvents::create(
    std::unique_ptr<ICommandRunner> runner) {
  std::shared_ptr<AppUnresponsiveEvents> source(new AppUnresponsiveEvents(std::move(runner)));
  source->stopUIEventsForAllLoginUsers();
  return source;
}

AppUnresponsiveEvents::AppUnresponsiveEvents(std::unique_ptr<ICommandRunner> runner)
    : m_limiter(std::make_unique<LineLimiter>(LogLevel::error)),
      m_targetQueue(dispatch_get_main_queue()),
      m_launchQueue(dispatch_queue_create("launchSkimbelQueue", DISPATCH_QUEUE_SERIAL)),
      m_execQueue(dispatch_queue_create("appUnresponsiveEventsQueue", DISPATCH_QUEUE_SERIAL)),
      m_runner(std::move(runner)) {}

AppUnresponsiveEvents::~AppUnresponsiveEvents() {
  if (m_observing) {
    CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDistributedCenter(), this);
  }
  dispatch_release(m_launchQueue);
  dispatch_release(m_execQueue);
}

std::set<std::string> AppUnresponsiveEvents::getAllLoginUsers() {
  std::set<std::string> loggedOut;
  std::set<std::string> users;
  walkLoginRecords([&](const LoginRecord& record) {
    if (record.type == kLoginRecordBootTime) {
      return false;
    }
    if (record.line != "console") {
      return true;
    }
    if (record.type == kLoginRecordDeadProcess) {
      loggedOut.insert(record.user);
    } else if (record.type == kLoginRecordUserProcess && loggedOut.count(record.user) == 0) {
      users.insert(record.user);
    }
    return true;
  });
  return users;
}

// ---- Agent control, on the launch queue ----

bool AppUnresponsiveEvents::runLaunchctl(const char* verb, uid_t uid) {
  const std::string tool = quelt::FixedPath(launchctl);
  const std::vector<std::string> arguments{"asuser", std::to_string(uid), tool, verb, "-w",
                                           quelt::FixedPath(UIEventsService)};
  if (!m_runner->run(tool, arguments)) {
    const auto& error = m_runner->error();
    Logger::shared().log(LogLevel::error, std::string("Error running launchctl: ") +
                                              (error ? error->description : "unknown error"));
    return false;
  }
  const int32_t status = m_runner->exitCode().value_or(-1);
  if (status != 0) {
    std::string output = m_runner->stdErr().value_or("") + m_runner->stdOut().value_or("");
    Logger::shared().log(LogLevel::error, std::string("launchctl ") + verb + " for user " +
                                              std::to_string(uid) + " exited with status " +
                                              std::to_string(status) + ": " + Cut(output));
    return false;
  }
  return true;
}

void AppUnresponsiveEvents::startUserEvents(uid_t uid) {
  if (m_usersStartedService.count(uid) != 0) {
    return;
  }
  if (runLaunchctl("load", uid)) {
    m_usersStartedService.insert(uid);
    Logger::logInfo("Skimbel for user %u is loaded", static_cast<unsigned>(uid));
  }
}

void AppUnresponsiveEvents::stopUserEvents(uid_t uid) {
  if (m_usersStartedService.count(uid) == 0) {
    return;
  }
  if (runLaunchctl("unload", uid)) {
    m_usersStartedService.erase(uid);
    Logger::logInfo("Skimbel for user %u is unloaded", static_cast<unsigned>(uid));
  }
}

void AppUnresponsiveEvents::stopAllUserEvents() {
  // Holds the object: the unregister entry point releases it right after stopListening, and
  // the unloads must still run.
  dispatch_async(m_launchQueue, [self = shared_from_this()] {
    const std::set<uid_t> loaded = self->m_usersStartedService;
    for (uid_t uid : loaded) {
      self->stopUserEvents(uid);
    }
  });
}

void AppUnresponsiveEvents::stopUIEventsForAllLoginUsers() {
  const std::set<std::string> users = getAllLoginUsers();
  std::weak_ptr<AppUnresponsiveEvents> weak = weak_from_this();
  dispatch_async(m_launchQueue, [weak, users] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    for (const std::string& name : users) {
      if (std::optional<uid_t> uid = system::accountId(name)) {
        if (self->runLaunchctl("unload", *uid)) {
          Logger::logInfo("Skimbel for user %u is unloaded", static_cast<unsigned>(*uid));
        }
      }
    }
  });
}

// ---- Start, stop and switches, on the exec queue ----

void AppUnresponsiveEvents::startListening(app_unresponsive_events_callback_t callback) {
  std::weak_ptr<AppUnresponsiveEvents> weak = weak_from_this();
  dispatch_async(m_execQueue, [weak, callback] {
    auto self = weak.lock();
    if (!self) {
      return;
    }
    {
      std::lock_guard lock(self->m_mutex);
      self->m_hasStartedListening = true;
      self->m_appUnresponsiveEventCallback = callback;
    }
    if (!self->m_observing) {
      CFRef<CFStringRef> name = makeCFString(notificationName);
      CFRef<CFStringRef> object = makeCFString(notificationObject);
      CFNotificationCenterAddObserver(CFNotificationCenterGetDistributedCenter(), self.get(),
                                      notificationCallback, name.get(), object.get(),
                                      CFNotificationSuspensionBehaviorDeliverImmediately);
      self->m_observing = true;
    }
    for (const std::string& user : getAllLoginUsers()) {
      if (std::optional<uid_t> uid = system::accountId(user)) {
        dispatch_async(self->m_launchQueue, [weak, uid = *uid] {
          if (auto source = weak.lock()) {
            source->startUserEvents(uid);
          }
        });
      }
    }
  });
}

void AppUnresponsiveEvents::stopListening() {
  // Holds the object until the stop's work (and the unloads it posts) has run.
  dispatch_async(m_execQueue, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->m_mutex);
      self->m_hasStartedListening = false;
      self->m_appUnresponsiveEventCallback = nullptr;
    }
    if (self->m_observing) {
      // Waits for a callback that runs now on the main thread.
      CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDistributedCenter(),
                                              self.get());
      self->m_observing = false;
    }
    self->stopAllUserEvents();
  });
}

void AppUnresponsiveEvents::onUserSwitched(const std::string& userName) {
  std::weak_ptr<AppUnresponsiveEvents> weak = weak_from_this();
  dispatch_async(m_execQueue, [weak, userName] {
    auto self = weak.lock();
    if (!self || userName.empty()) {
      return;
    }
    const std::optional<uid_t> uid = system::accountId(userName);
    if (!uid) {
      return;
    }
    bool listening;
    {
      std::lock_guard lock(self->m_mutex);
      listening = self->m_hasStartedListening;
    }
    dispatch_async(self->m_launchQueue, [weak, uid = *uid, listening] {
      if (auto source = weak.lock()) {
        listening ? source->startUserEvents(uid) : source->stopUserEvents(uid);
      }
    });
  });
}

// ---- Notifications, on the main thread ----

void AppUnresponsiveEvents::notificationCallback(CFNotificationCenterRef center, void* observer,
                                                 CFNotificationName, const void*,
                                                 CFDictionaryRef userInfo) {
  static_cast<AppUnresponsiveEvents*>(observer)->handleUnresponsiveNotification(center, userInfo);
}

std::optional<std::vector<AppUnresponsiveEvents::Entry>> AppUnresponsiveEvents::entriesOf(
    CFDictionaryRef userInfo, size_t* more) {
  *more = 0;
  CFTypeRef events = dictionaryValue(userInfo, "events");
  if (events == nullptr || CFGetTypeID(events) != CFArrayGetTypeID()) {
    return std::nullopt;
  }
  auto array = static_cast<CFArrayRef>(events);
  const CFIndex count = CFArrayGetCount(array);
  std::vector<Entry> entries;
  for (CFIndex i = 0; i < count; ++i) {
    std::optional<Entry> entry = textDictionary(CFArrayGetValueAtIndex(array, i));
    if (!entry) {
      return std::nullopt;  // every entry must map text to text
    }
    if (entries.size() < kMaxEntries) {
      entries.push_back(std::move(*entry));
    } else {
      ++*more;
    }
  }
  return entries;
}

std::string AppUnresponsiveEvents::render(const Entry& entry) {
  std::string text = "{";
  for (const auto& [key, value] : entry) {
    text += (text.size() > 1 ? "; " : " ") + key + " = " + value;
    if (text.size() > kMaxRenderedBytes) {
      break;
    }
  }
  return Cut(text + " }");
}

void AppUnresponsiveEvents::handleUnresponsiveNotification(CFNotificationCenterRef center,
                                                           CFDictionaryRef userInfo) {
  const std::optional<NotificationPoster> poster = notificationPoster(center);
  if (!poster) {
    m_limiter->log("Refused AppUnresponsiveNotification: its poster is unknown");
    return;
  }
  if (ConsoleUserIds().count(poster->uid) == 0) {
    m_limiter->log("Refused AppUnresponsiveNotification from uid " + std::to_string(poster->uid) +
                  " (pid " + std::to_string(poster->pid) + "), who is not a console user");
    return;
  }
  size_t more = 0;
  std::optional<std::vector<Entry>> entries = entriesOf(userInfo, &more);
  if (!entries) {
    m_limiter->log(kInvalid + RenderObject(userInfo));
    return;
  }
  if (entries->empty()) {
    return;
  }
  if (more > 0) {
    m_limiter->log("AppUnresponsiveNotification from uid " + std::to_string(poster->uid) +
                  ": only the first " + std::to_string(kMaxEntries) + " entries are taken, " +
                  std::to_string(more) + " more are dropped");
  }
  std::weak_ptr<AppUnresponsiveEvents> weak = weak_from_this();
  dispatch_async(m_targetQueue, [weak, entries = std::move(*entries), uid = poster->uid] {
    if (auto self = weak.lock()) {
      self->deliver(entries, uid);
    }
  });
}

bool AppUnresponsiveEvents::makeAppUnresponsiveEvent(app_unresponsive_event_t* record,
                                                     const Entry& entry, uid_t poster,
                                                     std::string* why) {
  std::memset(record, 0, sizeof(*record));
  const std::string* pidText = Find(entry, "pid");
  const std::string* durationText = Find(entry, "duration");
  const std::string* application = Find(entry, "application");
  const std::string* user = Find(entry, "user");
  const std::string* appPath = Find(entry, "appPath");
  const std::string* version = Find(entry, "version");
  const std::string* publisher = Find(entry, "publisher");
  uint32_t pid = 0;
  uint64_t duration = 0;
  if (entry.empty()) {
    *why = "the entry is empty";
    return false;
  }
  if (!Decimal(pidText, &pid)) {
    *why = "\"pid\" is missing or not a process id";
    return false;
  }
  if (!Decimal(durationText, &duration)) {
    *why = "\"duration\" is missing or not a number of milliseconds";
    return false;
  }
  if (application == nullptr || user == nullptr || appPath == nullptr) {
    *why = "\"application\", \"user\" or \"appPath\" is missing";
    return false;
  }
  for (const std::string* text : {application, user, appPath, version, publisher}) {
    if (text != nullptr && text->size() > kMaxTextBytes) {
      *why = "a text is longer than " + std::to_string(kMaxTextBytes) + " bytes";
      return false;
    }
  }
  const std::optional<system::ProcessRecord> process =
      pid <= static_cast<uint32_t>(std::numeric_limits<pid_t>::max())
          ? system::processRecord(static_cast<pid_t>(pid))
          : std::nullopt;
  if (!process || process->effectiveUid != poster) {
    *why = "\"pid\" is no process of the poster's user";
    return false;
  }
  record->pid = pid;
  record->duration = duration;
  record->application = makeCString(*application);
  record->appPath = makeCString(*appPath);
  record->user = makeCString(*user);
  record->version = makeCString(version != nullptr ? *version : std::string());
  record->publisher = makeCString(publisher != nullptr ? *publisher : std::string());
  return true;
}

void AppUnresponsiveEvents::deliver(const std::vector<Entry>& entries, uid_t poster) {
  for (const Entry& entry : entries) {
    app_unresponsive_event_t record;
    std::string why;
    if (!makeAppUnresponsiveEvent(&record, entry, poster, &why)) {
      m_limiter->log(kInvalid + render(entry) + " (" + why + ")");
      continue;
    }
    app_unresponsive_events_callback_t callback;
    {
      std::lock_guard lock(m_mutex);
      callback = m_appUnresponsiveEventCallback;
    }
    if (callback != nullptr) {
      callback(&record);
    }
    std::free(record.application);
    std::free(record.appPath);
    std::free(record.user);
    std::free(record.version);
    std::free(record.publisher);
  }
}

}  // namespace Pelmora
