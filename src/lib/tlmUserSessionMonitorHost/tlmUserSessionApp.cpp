#include "tlmUserSessionMonitorHost/tlmUserSessionApp.h"

#include <dispatch/dispatch.h>

#include <nlohmann/json.hpp>

#include "tlmStatus/tlmStatusFormat.h"
#include "tlmUserSessionMonitorHost/sessionAgentQueries.h"

using telemetry::TlmMsg;

void TlmAppDelegate::applicationDidFinishLaunching(const NSNotification&) {
  auto manager = CLLocationManager::create();
  manager->setDelegate(weak_from_this());
  setLocationManager(manager);
  if (auto launched = finishLaunchingCB()) {
    launched();
  }
  // The daemon learns the authorisation as soon as it can: right after the connection.
  if (auto report = locationServiceCB()) {
    report(CLLocationManager::locationServicesEnabled(), manager->authorizationStatus(), nullptr);
  }
}

bool TlmAppDelegate::applicationSupportsSecureRestorableState(NSApplication&) {
  return true;
}

void TlmAppDelegate::locationManagerDidChangeAuthorization(CLLocationManager& manager) {
  if (auto report = locationServiceCB()) {
    report(CLLocationManager::locationServicesEnabled(), manager.authorizationStatus(), nullptr);
  }
}

void TlmAppDelegate::processQueryCommand(const std::shared_ptr<TlmMsg>& request) {
  auto report = locationServiceCB();
  if (!report) {
    return;
  }
  auto manager = locationManager();
  // Before launching there is no manager; the platform's answer for none is "not determined".
  const int status = manager ? manager->authorizationStatus() : kCLAuthorizationStatusNotDetermined;
  report(CLLocationManager::locationServicesEnabled(), status, request);
}

std::shared_ptr<CLLocationManager> TlmAppDelegate::locationManager() const {
  std::lock_guard lock(m_mutex);
  return m_locationManager;
}

void TlmAppDelegate::setLocationManager(std::shared_ptr<CLLocationManager> manager) {
  std::lock_guard lock(m_mutex);
  m_locationManager = std::move(manager);
}

TlmAppDelegate::FinishLaunchingCB TlmAppDelegate::finishLaunchingCB() const {
  std::lock_guard lock(m_mutex);
  return m_finishLaunchingCB;
}

void TlmAppDelegate::setFinishLaunchingCB(FinishLaunchingCB callback) {
  std::lock_guard lock(m_mutex);
  m_finishLaunchingCB = std::move(callback);
}

TlmAppDelegate::LocationServiceCB TlmAppDelegate::locationServiceCB() const {
  std::lock_guard lock(m_mutex);
  return m_locationServiceCB;
}

void TlmAppDelegate::setLocationServiceCB(LocationServiceCB callback) {
  std::lock_guard lock(m_mutex);
  m_locationServiceCB = std::move(callback);
}

namespace telemetry::userSessionMonitorHost::macos {

namespace {

void StopApplication() {
  NSApplication* application = NSApplication::sharedApplication();
  application->stop(nullptr);
  // The loop notices a stop only when it handles an event.
  application->postEvent(
      NSEvent::otherEventWithType(NSEventTypeApplicationDefined, 0, 0, 0, 0, 0, nullptr, 0, 0, 0),
      false);
}

}  // namespace

TlmUserSessionApp::TlmUserSessionApp(std::shared_ptr<TlmConnectionClient> client)
    : m_client(std::move(client)) {}

TlmUserSessionApp::~TlmUserSessionApp() = default;

bool TlmUserSessionApp::Run() {
  NSApplication* application = NSApplication::sharedApplication();
  auto delegate = std::make_shared<TlmAppDelegate>();
  delegate->setFinishLaunchingCB([this] { OnAppFinishLaunchingCb(); });
  delegate->setLocationServiceCB(
      [this](bool servicesEnabled, int status, std::shared_ptr<TlmMsg> request) {
        OnLocationServiceStateCb(servicesEnabled, status, request);
      });
  application->setDelegate(delegate);
  application->run();
  if (m_connected && m_client) {
    (void)m_client->CloseConnection();
  }
  application->setDelegate({});
  return m_connected.exchange(false);
}

void TlmUserSessionApp::Exit() {
  if (NSThread::isMainThread()) {
    StopApplication();
  } else {
    dispatch_async(dispatch_get_main_queue(), [] { StopApplication(); });
  }
}

void TlmUserSessionApp::OnAppFinishLaunchingCb() {
  const TlmStatus status = m_client ? m_client->StartConnection() : TlmStatus::InvalidConn;
  if (status != TlmStatus::Success) {
    QUELT_LOG_ERROR(UserSessionHostDiag::s_logger,
                    "Failed to start connection because of error: {}.", status);
    Exit();
    return;
  }
  m_connected = true;
  QUELT_LOG_INFO(UserSessionHostDiag::s_logger,
                 "In-session app has connected to telemetry service.");
}

bool TlmUserSessionApp::ShouldProcessQueryCommand(const std::shared_ptr<TlmMsg>& msg) const {
  if (!msg) {
    return false;
  }
  const std::string payload(reinterpret_cast<const char*>(msg->GetData()), msg->GetSize());
  QUELT_LOG_DEBUG(UserSessionHostDiag::s_logger, "Parse command from json: {}.", payload);
  const nlohmann::json body = nlohmann::json::parse(payload, nullptr, false);
  return IsQuery(body, UserSessionMonitorMessageName::LocationService);
}

void TlmUserSessionApp::ProcessQueryCommand(const std::shared_ptr<TlmMsg>& msg) {
  auto delegate =
      std::dynamic_pointer_cast<TlmAppDelegate>(NSApplication::sharedApplication()->delegate());
  if (!delegate) {
    QUELT_LOG_ERROR(UserSessionHostDiag::s_logger, "Cannot retrieve instance of TlmAppDelegate.");
    return;
  }
  if (ShouldProcessQueryCommand(msg)) {
    delegate->processQueryCommand(msg);
  }
}

void TlmUserSessionApp::OnLocationServiceStateCb(bool servicesEnabled, int status,
                                                 const std::shared_ptr<TlmMsg>& request) {
  if (!m_client) {
    return;
  }
  // A request came on the stream, which is there to answer on: the daemon may ask as soon as
  // the agent has announced itself, before StartConnection has returned here. Only the
  // unsolicited report waits for the connected flag.
  if (!request && !m_connected) {
    return;
  }
  const bool authorized = servicesEnabled && (status == kCLAuthorizationStatusNotDetermined ||
                                              status == kCLAuthorizationStatusAuthorizedAlways);
  QUELT_LOG_DEBUG(UserSessionHostDiag::s_logger, "Location service is {} authorized",
                  authorized ? "" : "not");
  const std::string body = LocationServiceBody(servicesEnabled, status);
  if (request) {
    (void)m_client->SendIpcResponse(TlmOpCode::TlmToServiceRsp, body, request->GetInvokeId());
  } else {
    (void)m_client->SendIpcMessage(TlmOpCode::TlmToServiceMessage, body);
  }
}

}  // namespace telemetry::userSessionMonitorHost::macos
