// The per-user session agent's application: the application kit's event loop on the main
// thread, its delegate (which owns the location manager) and the location answers.
//
// Contract:
//  1. `TlmUserSessionApp::Run` (main thread) makes a `TlmAppDelegate`, makes it the shared
//     application's delegate and runs the event loop until `Exit`. Once launching has finished
//     it starts the client's connection: a failure logs "Failed to start connection because of
//     error: {}." and ends the loop (no retry); a success marks the app connected and the
//     delegate then sends the current location authorisation as op 19. When the loop has
//     ended, a connected client is closed; `Run` returns whether it was connected.
//  2. `Exit` may be called from any thread: on the main thread it stops the application at
//     once, elsewhere it posts the stop to the main queue. Stopping is the application's stop
//     followed by an application-defined event, so that the loop notices.
//  3. Query 6 (`ProcessQueryCommand`, on the IPC library's queue) is answered with op 31 under
//     the request's invoke id while the application runs, also before the connected mark is
//     set (the daemon may ask as soon as the agent announced itself); every authorisation
//     change reported to the delegate goes out as op 19, only while connected. The body of both is
//     {"locationService":<bool>,"messageName":6} (sessionAgentQueries.h, rule 3). Any other
//     body gets nothing.
//  4. The delegate's members are guarded by a mutex of its own: its launch and authorisation
//     callbacks run on the main thread, its query on the IPC library's queue. The callbacks it
//     is given are called without that mutex held.
//  5. The app holds its delegate only while `Run` runs; the delegate's callbacks hold the app
//     by plain pointer, so the app outlives `Run`.
#pragma once

#include <AppKit/AppKit.h>
#include <CoreLocation/CoreLocation.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "tlmConnection/tlmConnectionClient.h"
#include "tlmProtocol/tlmProtocol.h"

class TlmAppDelegate final : public NSApplicationDelegate,
                             public CLLocationManagerDelegate,
                             public std::enable_shared_from_this<TlmAppDelegate> {
 public:
  using FinishLaunchingCB = std::function<void()>;
  // (location services enabled, authorisation status, the request or null)
  using LocationServiceCB =
      std::function<void(bool, int, std::shared_ptr<telemetry::TlmMsg> request)>;

  void applicationDidFinishLaunching(const NSNotification& notification) override;
  bool applicationSupportsSecureRestorableState(NSApplication& application) override;
  void locationManagerDidChangeAuthorization(CLLocationManager& manager) override;
  void processQueryCommand(const std::shared_ptr<telemetry::TlmMsg>& request);

  std::shared_ptr<CLLocationManager> locationManager() const;
  void setLocationManager(std::shared_ptr<CLLocationManager> manager);
  FinishLaunchingCB finishLaunchingCB() const;
  void setFinishLaunchingCB(FinishLaunchingCB callback);
  LocationServiceCB locationServiceCB() const;
  void setLocationServiceCB(LocationServiceCB callback);

 private:
  mutable std::mutex m_mutex;
  std::shared_ptr<CLLocationManager> m_locationManager;
  FinishLaunchingCB m_finishLaunchingCB;
  LocationServiceCB m_locationServiceCB;
};

namespace telemetry::userSessionMonitorHost::macos {

class TlmUserSessionApp {
 public:
  explicit TlmUserSessionApp(std::shared_ptr<TlmConnectionClient> client);
  virtual ~TlmUserSessionApp();
  TlmUserSessionApp(const TlmUserSessionApp&) = delete;
  TlmUserSessionApp& operator=(const TlmUserSessionApp&) = delete;

  bool Run();
  void Exit();

  void ProcessQueryCommand(const std::shared_ptr<TlmMsg>& msg);
  bool ShouldProcessQueryCommand(const std::shared_ptr<TlmMsg>& msg) const;
  void OnAppFinishLaunchingCb();
  void OnLocationServiceStateCb(bool servicesEnabled, int status,
                                const std::shared_ptr<TlmMsg>& request);

  bool IsConnected() const { return m_connected.load(); }

 private:
  const std::shared_ptr<TlmConnectionClient> m_client;
  std::atomic<bool> m_connected{false};
};

}  // namespace telemetry::userSessionMonitorHost::macos
