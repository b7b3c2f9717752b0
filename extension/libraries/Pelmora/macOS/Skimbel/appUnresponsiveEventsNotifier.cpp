#include "Skimbel/appUnresponsiveEventsNotifier.h"

#include <CoreFoundation/CFNotificationCenter.h>

#include <string>
#include <utility>

#include "Common/Logger.h"

namespace skimbel {

namespace {

using Pelmora::CFRef;
using Pelmora::makeCFString;

// A text that cannot be a platform string (not UTF-8) is sent as empty text rather than
// dropping the entry.
CFRef<CFStringRef> Text(const std::string& text) {
  CFRef<CFStringRef> value = makeCFString(text);
  return value ? std::move(value) : makeCFString("");
}

CFRef<CFDictionaryRef> Entry(const UnresponsiveInfo& info) {
  CFMutableDictionaryRef entry = CFDictionaryCreateMutable(
      nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  for (const auto& [key, value] : info.toDict()) {
    CFDictionarySetValue(entry, Text(key).get(), Text(value).get());
  }
  return CFRef<CFDictionaryRef>(entry);
}

}  // namespace

std::shared_ptr<AppUnresponsiveEventsNotifier> AppUnresponsiveEventsNotifier::create(
    AppUnresponsiveProvider::Clock clock) {
  return std::shared_ptr<AppUnresponsiveEventsNotifier>(
      new AppUnresponsiveEventsNotifier(std::move(clock)));
}

AppUnresponsiveEventsNotifier::AppUnresponsiveEventsNotifier(AppUnresponsiveProvider::Clock clock)
    : m_execQueue(dispatch_queue_create("appUnresponsiveEventsQueue", nullptr)),
      m_provider(std::move(clock)) {}

AppUnresponsiveEventsNotifier::~AppUnresponsiveEventsNotifier() {
  m_timer.stop();
  dispatch_release(m_execQueue);
}

void AppUnresponsiveEventsNotifier::startDetecting(int64_t interval) {
  std::weak_ptr<AppUnresponsiveEventsNotifier> weak = weak_from_this();
  Pelmora::postTask(m_execQueue, [self = shared_from_this(), weak, interval] {
    if (self->m_stopped || self->m_timer.running()) {
      return;
    }
    const double seconds = static_cast<double>(interval);
    self->m_timer.start(self->m_execQueue, seconds, seconds, [weak] {
      if (auto notifier = weak.lock()) {
        notifier->tick();
      }
    });
  });
}

void AppUnresponsiveEventsNotifier::stopDetecting() {
  Pelmora::postTask(m_execQueue, [self = shared_from_this()] {
    self->m_stopped = true;
    self->m_timer.stop();
    self->m_provider.clear();
  });
}

void AppUnresponsiveEventsNotifier::detectOnce() {
  auto self = shared_from_this();
  dispatch_sync_f(m_execQueue, this, [](void* context) {
    static_cast<AppUnresponsiveEventsNotifier*>(context)->tick();
  });
}

void AppUnresponsiveEventsNotifier::tick() {
  const std::vector<UnresponsiveInfo> ended = m_provider.tryGetUnresponsiveApp();
  postNotifications(ended);
}

CFRef<CFDictionaryRef> AppUnresponsiveEventsNotifier::userInfo(
    const std::vector<UnresponsiveInfo>& infos) {
  CFMutableArrayRef events = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
  for (const UnresponsiveInfo& info : infos) {
    CFArrayAppendValue(events, Entry(info).get());
  }
  CFRef<CFArrayRef> list(events);
  CFRef<CFStringRef> key = makeCFString(eventsKey);
  const void* keys[] = {key.get()};
  const void* values[] = {list.get()};
  return CFRef<CFDictionaryRef>(CFDictionaryCreate(nullptr, keys, values, 1,
                                                   &kCFTypeDictionaryKeyCallBacks,
                                                   &kCFTypeDictionaryValueCallBacks));
}

void AppUnresponsiveEventsNotifier::postNotifications(
    const std::vector<UnresponsiveInfo>& unresponsiveInfos) {
  if (unresponsiveInfos.empty()) {
    return;
  }
  CFRef<CFDictionaryRef> info = userInfo(unresponsiveInfos);
  CFRef<CFStringRef> name = makeCFString(notificationName);
  CFRef<CFStringRef> object = makeCFString(notificationObject);
  CFNotificationCenterPostNotificationWithOptions(
      CFNotificationCenterGetDistributedCenter(), name.get(), object.get(), info.get(),
      kCFNotificationDeliverImmediately | kCFNotificationPostToAllSessions);
  Pelmora::Logger::shared().log(
      Pelmora::LogLevel::debug,
      "post app unresponsive notifications " +
          Pelmora::descriptionOf(CFDictionaryGetValue(info.get(), CFSTR("events"))));
}

}  // namespace skimbel
