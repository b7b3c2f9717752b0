// The source of unresponsive-application records. The UI-events agent Skimbel runs in every
// console user's session and posts the distributed notification "AppUnresponsiveNotification"
// (object "com.vasqd.Skimbel") whose userInfo key "events" holds an array of text-to-text
// dictionaries, one per unresponsive application; this source checks each entry and hands one
// app_unresponsive_event_t per valid entry to the host's callback. It also loads and unloads the
// agent's launchd job ("/Library/LaunchAgents/com.kv7.vasq.Skimbel.plist") for each console
// user with "/bin/launchctl asuser <uid> /bin/launchctl load|unload -w <job>" (every path
// through the fixed-path helper).
//
// Contract:
//  1. Queues: start, stop and user switches are decided on "appUnresponsiveEventsQueue";
//     every launchctl run happens on "launchSkimbelQueue", one at a time in the order posted;
//     records are built and delivered on the main queue, so a host must serve its main queue
//     (initMainLoop); the notification center calls back on the main thread. create() posts
//     the unloading of the agent for every console user before it returns, so that runs before
//     the loads that startListening posts.
//  2. A console user is one whose newest console record since the last boot in the login
//     accounting records is a log-in. Names become ids through the account database; unknown
//     names are passed over silently.
//  3. A notification is accepted only from a poster whose uid is a console user's (the center
//     gives the poster's credentials); others are refused with a rate-limited error line.
//     Its userInfo must hold "events", an array of text-to-text dictionaries; else one
//     rate-limited "Received invalid notification userInfo <rendering>" line. At most
//     kMaxEntries entries of an array are taken (the rest are dropped, logged once per
//     notification); an empty array is ignored silently.
//  4. An entry is valid when "pid" is a decimal number that fits 32 bits (a sign allowed, no
//     negative value) of a live process that runs as the poster's uid, "duration" a decimal
//     number that fits 64 bits, "application", "user" and "appPath" are present, and no text
//     passes kMaxTextBytes. A valid entry gives one record ("version" and "publisher" the empty
//     text when absent); an invalid one gives nothing and one rate-limited "Received invalid
//     notification userInfo <entry>" line, and the next entry follows. Renderings in log lines
//     are cut at kMaxRenderedBytes.
//  5. A record's five texts are fresh copies freed right after the callback returns.
//  6. The agent is loaded for a user when startListening finds them at the console or a switch
//     names them while listening, unless this object loaded it already; a user is recorded as
//     loaded only when launchctl exits with status 0 (a failed load is logged with its status
//     and output and tried again at the next switch). Unloads run only for recorded users
//     (stopListening unloads them all; a switch while stopped unloads that user); a user is
//     forgotten only when the unload exits with 0.
//  7. stopListening removes the observer (waiting for a callback that runs) and clears the
//     callback: a notification accepted before and still queued on the main queue delivers
//     nothing. Its work and the unloads it posts keep the object alive, so they run also when
//     the owner releases it right away. startListening may follow stopListening again.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <dispatch/dispatch.h>
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Common/Pelmora.h"
#include "Common/commandRunner.h"
#include "Common/lineLimiter.h"

namespace Pelmora {

class AppUnresponsiveEvents : public std::enable_shared_from_this<AppUnresponsiveEvents> {
 public:
  static constexpr const char* notificationName = "AppUnresponsiveNotification";
  static constexpr const char* notificationObject = "com.vasqd.Skimbel";
  static constexpr const char* UIEventsService =
      "/Library/LaunchAgents/com.kv7.vasq.Skimbel.plist";
  static constexpr const char* launchctl = "/bin/launchctl";
  static constexpr size_t kMaxEntries = 64;
  static constexpr size_t kMaxTextBytes = 1024;
  static constexpr size_t kMaxRenderedBytes = 512;

  using Entry = std::map<std::string, std::string>;

  // The runner runs every launchctl command (on the launch queue only).
  static std::shared_ptr<AppUnresponsiveEvents> create(
      std::unique_ptr<ICommandRunner> runner = std::make_unique<CommandRunner>());
  ~AppUnresponsiveEvents();
  AppUnresponsiveEvents(const AppUnresponsiveEvents&) = delete;
  AppUnresponsiveEvents& operator=(const AppUnresponsiveEvents&) = delete;

  void startListening(app_unresponsive_events_callback_t callback);
  void stopListening();
  // A console user's name; the empty text when nobody is logged in.
  void onUserSwitched(const std::string& userName);

  // The console users now (rule 2).
  static std::set<std::string> getAllLoginUsers();
  // Rule 4 for one entry of a poster. On success the record holds the entry's values and
  // fresh texts; on failure it is left zeroed and `why` says which rule failed.
  static bool makeAppUnresponsiveEvent(app_unresponsive_event_t* record, const Entry& entry,
                                       uid_t poster, std::string* why);
  // The entries of a notification's userInfo (rule 3), at most kMaxEntries of them; none when
  // it is not of that shape. `more` tells how many were dropped.
  static std::optional<std::vector<Entry>> entriesOf(CFDictionaryRef userInfo, size_t* more);
  // A bounded text form of an entry or a userInfo for a log line.
  static std::string render(const Entry& entry);

 private:
  explicit AppUnresponsiveEvents(std::unique_ptr<ICommandRunner> runner);

  static void notificationCallback(CFNotificationCenterRef center, void* observer,
                                   CFNotificationName name, const void* object,
                                   CFDictionaryRef userInfo);
  void handleUnresponsiveNotification(CFNotificationCenterRef center, CFDictionaryRef userInfo);
  void deliver(const std::vector<Entry>& entries, uid_t poster);

  // On the launch queue.
  void startUserEvents(uid_t uid);
  void stopUserEvents(uid_t uid);
  void stopAllUserEvents();
  void stopUIEventsForAllLoginUsers();
  bool runLaunchctl(const char* verb, uid_t uid);

  std::unique_ptr<LineLimiter> m_limiter;  // the lines that posters can cause (rule 3)

  // Guarded by m_mutex: read on the main queue, written on the exec queue.
  std::mutex m_mutex;
  app_unresponsive_events_callback_t m_appUnresponsiveEventCallback = nullptr;
  bool m_hasStartedListening = false;
  bool m_observing = false;  // exec queue only

  dispatch_queue_t m_targetQueue;
  dispatch_queue_t m_launchQueue;
  dispatch_queue_t m_execQueue;
  // Launch queue only.
  std::unique_ptr<ICommandRunner> m_runner;
  std::set<uid_t> m_usersStartedService;
};

}  // namespace Pelmora
