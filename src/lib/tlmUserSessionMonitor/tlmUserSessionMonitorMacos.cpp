/*
 * Starts and stops the agents' IPC server and runs launchctl to load or unload the agent's launchd
 * job, as session events name a new console user. An agent that announces itself makes the state
 * Ready and enters its stream in two maps, user to stream and back, which requesters read to
 * address the console user's agent. The base's mutex guards the state, the maps and the loaded
 * user ids. It is held through launchctl runs, but released before the server stops, before
 * subscribers are called and before a request waits for its answer, because callbacks on other
 * threads need it.
 */
#include "tlmUserSessionMonitor/tlmUserSessionMonitorMacos.h"

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "aclMgr/aclMgr.h"
#include "base/fixedPath.h"
#include "base/peerText.h"
#include "macos/utils/certUtils.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "commandRunner/commandRunner.h"

namespace telemetry {

std::shared_ptr<TlmUserSessionMonitor> TlmUserSessionMonitor::CreateInstance(
    const std::shared_ptr<quelt::config::Storage>& settings,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    std::shared_ptr<SessionMonitor> sessionMonitor) {
  // No UserUtils is passed, so the constructor creates the platform's own.
  return std::make_shared<macos::TlmUserSessionMonitorMacos>(settings, loggerGroup,
                                                             std::move(sessionMonitor));
}

namespace macos {

namespace {

// The command as one line, for the log.
std::string CommandLine(const std::vector<quelt::PlatformString>& command) {
  std::string line;
  for (const auto& argument : command) {
    // The separator goes in front of every argument but the first: {"a", "b"} gives "a b". Nothing
    // is quoted, so the line is for reading and not for running.
    if (!line.empty()) {
      line += ' ';
    }
    line += argument;
  }
  return line;
}

// Drops line ends from the tail only: "done\r\n" becomes "done", while newlines inside the text
// stay. The result points into the caller's text and must not outlive it.
std::string_view TrimNewlines(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

TlmUserSessionMonitorMacos::TlmUserSessionMonitorMacos(
    const std::shared_ptr<quelt::config::Storage>& settings,
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup,
    std::shared_ptr<SessionMonitor> sessionMonitor, std::shared_ptr<UserUtils> userUtils)
    : TlmUserSessionMonitor(settings, loggerGroup, std::move(sessionMonitor)),
      m_userUtils(userUtils ? std::move(userUtils) : std::make_shared<UserUtils>()) {}

TlmUserSessionMonitorMacos::~TlmUserSessionMonitorMacos() = default;

// A wait already in progress keeps the limit it began with.
void TlmUserSessionMonitorMacos::SetReadyWaitForTesting(std::chrono::milliseconds wait) {
  Lock lock(m_mutex);
  m_readyWait = wait;
}

TlmStatus TlmUserSessionMonitorMacos::StartMonitorImpl() {
  Lock lock(m_mutex);
  QUELT_LOG_INFO(Log(), "Try to start user session monitor.");
  if (m_state == TlmUserSessionMonitorState::Running ||
      m_state == TlmUserSessionMonitorState::Ready) {
    QUELT_LOG_INFO(Log(), "User session monitor has been started.");
    return TlmStatus::Success;
  }
  if (m_state != TlmUserSessionMonitorState::Pending || !m_ipcServer) {
    QUELT_LOG_ERROR(Log(), "Invalid state of starting monitor.");
    return TlmStatus::InvalidState;
  }
  // The IPC library's listener clears a stale socket of the endpoint itself.
  if (TlmStatus status = m_ipcServer->Start(); status != TlmStatus::Success) {
    // The state is still Pending here, so a later call can try again; the server's own status goes
    // to the log only.
    QUELT_LOG_ERROR(Log(), "Fail to start ipc server with status {}", status);
    return TlmStatus::Unexpected;
  }
  // Set before the agent is loaded, because messages that arrive in a state below Running are
  // dropped. The mutex stays held until the load ends, so a quick agent's announcement waits and
  // is then accepted.
  m_state = TlmUserSessionMonitorState::Running;
  // An agent left loaded by an earlier run goes first.
  StopSessionMonitorForAllUsers();
  m_currentUser = m_userUtils->ConsoleUserName();
  // With nobody at the console the name is empty and nothing is loaded. Neither that nor a failed
  // launchctl fails the start; a later log-on or switch event brings the next load.
  StartSessionMonitorForUser(m_currentUser);
  QUELT_LOG_INFO(Log(), "Start user session monitor successfully.");
  return TlmStatus::Success;
}

TlmStatus TlmUserSessionMonitorMacos::StopMonitorImpl() {
  Lock lock(m_mutex);
  QUELT_LOG_INFO(Log(), "Try to stop user session monitor.");
  if (m_state == TlmUserSessionMonitorState::Created ||
      m_state == TlmUserSessionMonitorState::Initialized) {
    QUELT_LOG_INFO(Log(), "User session monitor has been stopped.");
    return TlmStatus::Success;
  }
  if (m_state == TlmUserSessionMonitorState::Pending) {
    QUELT_LOG_INFO(Log(), "User session monitor does not need more work to stop.");
    return TlmStatus::Success;
  }
  // The server waits for its streams to close, whose callbacks need the mutex.
  std::shared_ptr<TlmConnectionServer> server = m_ipcServer;
  lock.unlock();
  if (server) {
    server->Stop();
  }
  lock.lock();
  // The state is read anew because the mutex was free while the server stopped. Running or Ready
  // means the session monitor went away, so the manager falls back to Pending; in any other state,
  // such as Stopping, it is left as it is.
  if (m_state == TlmUserSessionMonitorState::Running ||
      m_state == TlmUserSessionMonitorState::Ready) {
    m_state = TlmUserSessionMonitorState::Pending;
    QUELT_LOG_INFO(Log(), "User session monitor is in pending.");
  } else {
    QUELT_LOG_INFO(Log(), "Stop user session monitor successfully.");
  }
  StopSessionMonitorForAllUsers();
  // The server does not report the streams it closes as it stops.
  m_userToStream.clear();
  m_streamToUser.clear();
  return TlmStatus::Success;
}

// Nothing is loaded in bulk: the agent is loaded for one console user at a time.
void TlmUserSessionMonitorMacos::StartSessionMonitorForAllUsers() {}

void TlmUserSessionMonitorMacos::StartSessionMonitorForUser(const quelt::PlatformString& userName) {
  QUELT_LOG_DEBUG(Log(), "Start session for user {}.", userName);
  if (userName.empty()) {
    QUELT_LOG_INFO(Log(), "Invalid user name.");
    return;
  }
  auto uid = m_userUtils->GetUserID(userName);
  // User id 0 is refused like an unknown name, so the agent is never loaded into root's session
  // from here.
  if (!uid || *uid == 0) {
    QUELT_LOG_ERROR(Log(), "Cannot get uid for user {}.", userName);
    return;
  }
  StartSessionMonitorForUser(*uid);
}

void TlmUserSessionMonitorMacos::StartSessionMonitorForUser(uint32_t uid) {
  if (const uid_t self = ::geteuid(); self != 0) {
    QUELT_LOG_INFO(Log(), "Telemetry service is running in session {} which is not root session.",
                   self);
    return;
  }
  // Only a load that exited with 0 is remembered.
  if (RunLaunchctl(uid, "load")) {
    m_loadedUids.insert(uid);
  }
}

void TlmUserSessionMonitorMacos::StopSessionMonitorForUser(const quelt::PlatformString& userName) {
  QUELT_LOG_DEBUG(Log(), "Stop session for user {}.", userName);
  if (userName.empty()) {
    QUELT_LOG_INFO(Log(), "Invalid user name.");
    return;
  }
  // Comes before the user id lookup, so the stream is forgotten even when the account can no
  // longer be resolved and no unload is run.
  RemoveStreamForUser(userName);
  auto uid = m_userUtils->GetUserID(userName);
  if (!uid || *uid == 0) {
    QUELT_LOG_ERROR(Log(), "Cannot get uid for user {}.", userName);
    return;
  }
  StopSessionMonitorForUser(*uid);
}

void TlmUserSessionMonitorMacos::StopSessionMonitorForUser(uint32_t uid) {
  if (::geteuid() != 0) {
    QUELT_LOG_INFO(Log(), "Telemetry service is not running in root session.");
    return;
  }
  // Forgotten before the command runs, so a failed unload is not repeated from this set.
  m_loadedUids.erase(uid);
  if (RunLaunchctl(uid, "unload")) {
    QUELT_LOG_INFO(Log(), "Unload session monitor for user {}", uid);
  }
}

void TlmUserSessionMonitorMacos::StopSessionMonitorForAllUsers() {
  for (const quelt::PlatformString& userName : m_userUtils->ListLocalUserNames()) {
    StopSessionMonitorForUser(userName);
  }
  // Users outside the local accounts' range that the agent was loaded for (network accounts).
  const std::set<uint32_t> loaded = m_loadedUids;
  for (uint32_t uid : loaded) {
    const quelt::PlatformString userName = m_userUtils->GetUserName(uid);
    if (!userName.empty()) {
      RemoveStreamForUser(userName);
    }
    StopSessionMonitorForUser(uid);
  }
}

void TlmUserSessionMonitorMacos::RemoveStreamForUser(const quelt::PlatformString& userName) {
  auto found = m_userToStream.find(userName);
  if (found == m_userToStream.end()) {
    QUELT_LOG_INFO(Log(), "Cannot find stream for user {}.", userName);
    return;
  }
  // The stream's name is read from the entry that the next line erases, so the order matters.
  m_streamToUser.erase(found->second);
  m_userToStream.erase(found);
}

bool TlmUserSessionMonitorMacos::RunLaunchctl(uint32_t uid, std::string_view verb) {
  const std::string launchctl = quelt::FixedPath(kLaunchctlPath);
  // The outer launchctl enters the user's context with asuser and runs the inner one there. With
  // -w launchd also records the job as enabled or disabled, so a load after an unload needs the
  // flag as well.
  const std::vector<quelt::PlatformString> command = {launchctl,
                                                      "asuser",
                                                      std::to_string(uid),
                                                      launchctl,
                                                      std::string(verb),
                                                      "-w",
                                                      quelt::FixedPath(s_launchServicePath)};
  const bool load = verb == "load";
  QUELT_LOG_INFO(Log(), "{} service cmd: {}", verb, CommandLine(command));
  // Blocks the caller, which holds the mutex, for up to kLaunchctlTimeout. A start with two local
  // users runs two unloads and one load, so callbacks and requesters may wait about 30 seconds at
  // worst.
  auto result = CommandRunner::Run(command, kLaunchctlTimeout);
  if (!result) {
    QUELT_LOG_ERROR(Log(), "Failed to {} session monitor for user {} with reason {}",
                    load ? "Load" : "Unload", uid, result.error());
    return false;
  }
  const std::string_view output = TrimNewlines(result->output);
  if (result->exitCode != 0) {
    QUELT_LOG_ERROR(Log(), "Failed to {} session monitor for user {}: exit code {}, output {}",
                    load ? "Load" : "Unload", uid, result->exitCode, quelt::PeerText{output});
    return false;
  }
  if (load) {
    QUELT_LOG_INFO(Log(), "Load session monitor for user {} with result {}", uid,
                   quelt::PeerText{output});
  }
  return true;
}

void TlmUserSessionMonitorMacos::HandleMessageFromMonitor(std::shared_ptr<TlmMsg> msg) {
  Lock lock(m_mutex);
  // Relies on the order of the enum's values: Created to Pending (0 to 3) are dropped, Running (4)
  // and Ready (5) go on.
  if (!msg || m_state < TlmUserSessionMonitorState::Running) {
    return;
  }
  if (msg->GetOpCode() != TlmOpCode::TlmOnMonitorReady) {
    // Handlers may call back into the manager, for example IsFromCurrentUser, which locks this
    // same non-recursive mutex; raising with it held would deadlock.
    lock.unlock();
    RaiseMessage(msg);
    return;
  }
  const TlmUserSessionMonitorState previous = m_state;
  // Ready is set even when the user cannot be found below, so a requester whose wait succeeded can
  // still get NotFound from GetStreamForCurrentUser.
  m_state = TlmUserSessionMonitorState::Ready;
  const quelt::PlatformString streamName = TlmConnectionServer::StreamNameOf(*msg);
  // The user is the one the kernel names for the stream's socket, not one the agent claims.
  quelt::PlatformString userName;
  if (auto peer = m_ipcServer->GetPeer(streamName)) {
    userName = m_userUtils->GetUserName(peer->uid);
  }
  if (userName.empty()) {
    QUELT_LOG_ERROR(Log(), "Cannot find the user of stream {}.", quelt::PeerText{streamName});
  } else {
    // A user's second stream replaces the first here, but the first keeps its reverse entry until
    // it closes. After S1 and then S2 from alice, alice maps to S2 while S1 and S2 both map to
    // alice.
    m_userToStream[userName] = streamName;
    m_streamToUser[streamName] = userName;
    QUELT_LOG_INFO(Log(), "Session monitor of user {} is ready on stream {}.", userName,
                   quelt::PeerText{streamName});
  }
  // Only the first announcement has waiters to wake: once the state is Ready, their condition
  // holds and none sleeps.
  if (previous < TlmUserSessionMonitorState::Ready) {
    m_readyCondition.notify_all();
  }
}

void TlmUserSessionMonitorMacos::HandleStreamClose(const quelt::PlatformString& streamName) {
  QUELT_LOG_INFO(Log(), "Handle close event for stream {}.", quelt::PeerText{streamName});
  Lock lock(m_mutex);
  auto found = m_streamToUser.find(streamName);
  if (found == m_streamToUser.end()) {
    QUELT_LOG_INFO(Log(), "Stream {} cannot be found.", quelt::PeerText{streamName});
    return;
  }
  // A newer stream of the same user keeps its entry.
  auto user = m_userToStream.find(found->second);
  // When S1 closes after S2 took over, alice's entry names S2 and stays; only S1's reverse entry
  // goes.
  if (user != m_userToStream.end() && user->second == streamName) {
    m_userToStream.erase(user);
  }
  m_streamToUser.erase(found);
}

void TlmUserSessionMonitorMacos::SessionMonitorEventCallback(
    SessionEventType type, const std::shared_ptr<SessionObject>& session) {
  Lock lock(m_mutex);
  if (m_state < TlmUserSessionMonitorState::Running) {
    return;
  }
  if (type == SessionEventType::Logon || type == SessionEventType::Switch) {
    auto macSession = std::dynamic_pointer_cast<SessionObjectMacos>(session);
    // Repeated events for the same user cause no second load. The name is stored whether or not
    // the load works, so a failed load is not retried until another user or a log-off comes
    // between.
    if (!macSession || macSession->userName == m_currentUser) {
      return;
    }
    m_currentUser = macSession->userName;
    StartSessionMonitorForUser(m_currentUser);
  } else if (type == SessionEventType::Logout) {
    // Cleared without looking at whose session ended, so the next log-on loads the agent even for
    // the same user.
    m_currentUser.clear();
  }
}

TlmStatus TlmUserSessionMonitorMacos::ValidateInSessionApp() {
  const std::string path = quelt::FixedPath(g_tlmuPath);
  if (!CertUtils::VerifyCodesign(path)) {
    QUELT_LOG_ERROR(Log(), "Failed to verify the codesign of the session agent {}.", path);
    return TlmStatus::Unexpected;
  }
  return TlmStatus::Success;
}

quelt::expected<quelt::PlatformString, TlmStatus>
TlmUserSessionMonitorMacos::GetStreamForCurrentUser() {
  Lock lock(m_mutex);
  // Asks for the console user now instead of using m_currentUser, which changes only when an event
  // arrives.
  const quelt::PlatformString userName = m_userUtils->ConsoleUserName();
  auto found = m_userToStream.find(userName);
  if (found == m_userToStream.end()) {
    QUELT_LOG_INFO(Log(), "User {} does not have stream.", userName);
    return quelt::unexpected(TlmStatus::NotFound);
  }
  return found->second;
}

bool TlmUserSessionMonitorMacos::IsFromCurrentUser(const TlmMsg& msg) {
  const quelt::PlatformString streamName = TlmConnectionServer::StreamNameOf(msg);
  // A message without a stream name cannot be matched to a user.
  if (streamName.empty()) {
    return false;
  }
  Lock lock(m_mutex);
  auto found = m_userToStream.find(m_userUtils->ConsoleUserName());
  return found != m_userToStream.end() && found->second == streamName;
}

quelt::expected<std::shared_ptr<TlmMsg>, TlmStatus>
TlmUserSessionMonitorMacos::SendRequestToMonitor(const quelt::PlatformString& streamName,
                                                 TlmOpCode op, std::string_view body) {
  Lock lock(m_mutex);
  // Stricter than Started(): Running is not enough, since no agent has announced itself yet.
  if (m_state != TlmUserSessionMonitorState::Ready || !m_ipcServer) {
    QUELT_LOG_INFO(Log(), "Cannot send a request to the session monitor in state {}.",
                   static_cast<uint32_t>(m_state));
    return quelt::unexpected(TlmStatus::InvalidState);
  }
  // The copy keeps the server alive while the request waits without the mutex, which incoming
  // announcements and stream closes need meanwhile.
  std::shared_ptr<TlmConnectionServer> server = m_ipcServer;
  lock.unlock();
  return server->SendIpcRequestToOne(streamName, op, body);
}

void TlmUserSessionMonitorMacos::EndWaits() {
  {
    Lock lock(m_mutex);
    // Set under the mutex so that a waiter between its check and its sleep cannot miss the
    // wake-up. Nothing here resets it, so later waits end at once too.
    m_waitsEnded = true;
  }
  m_readyCondition.notify_all();
}

TlmStatus TlmUserSessionMonitorMacos::WaitForSessionMonitorReady() {
  Lock lock(m_mutex);
  // The mutex is released while waiting and taken again before returning, so a running launchctl
  // can delay the return beyond m_readyWait.
  const bool ready = m_readyCondition.wait_for(lock, m_readyWait, [this] {
    return m_state == TlmUserSessionMonitorState::Ready || m_waitsEnded;
  });
  // Checked before `ready`, which is also true when only the waits were ended. If the state is
  // Ready as well, the result is Success.
  if (m_state != TlmUserSessionMonitorState::Ready && m_waitsEnded) {
    QUELT_LOG_INFO(Log(), "Wait for monitor ready ended, the daemon stops.");
    return TlmStatus::InvalidState;
  }
  if (!ready) {
    QUELT_LOG_ERROR(Log(), "Timeout to wait for monitor ready.");
    return TlmStatus::Timeout;
  }
  return TlmStatus::Success;
}

}  // namespace macos
}  // namespace telemetry
