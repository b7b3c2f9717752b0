#include "aclMgr/aclMgr.h"

#include <mutex>
#include <optional>

#include "base/fixedPath.h"
#include "base/peerText.h"
#include "macos/utils/certUtils.h"
#include "macos/utils/processUtils.h"
#include "tlmProtocol/diagLogger.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> AclMgrDiag::s_logger =
    quelt::log::CreateLogger("telemetry::AclMgr");

namespace {

const auto& s_logger = AclMgrDiag::s_logger;
std::once_flag s_joinLoggerGroup;

bool MatchesPath(const quelt::PlatformString& image, const char* expectedPath) {
  std::string expected = quelt::FixedPath(expectedPath);
  if (image != expected) {
    QUELT_LOG_DEBUG(s_logger, "The image path does not match expected path '{}'.",
                    quelt::PeerText{expected});
    return false;
  }
  return true;
}

// The executable of the peer's process, resolved once, or nothing (logged).
std::optional<quelt::PlatformString> ImageOf(const PeerCredentials& peer) {
  if (peer.pid != 0) {
    auto image = macos::ProcessUtils::GetProcessImageName(static_cast<pid_t>(peer.pid));
    if (image) {
      QUELT_LOG_DEBUG(s_logger, "The image full path is '{}'.", quelt::PeerText{*image});
      return std::move(*image);
    }
  }
  QUELT_LOG_DEBUG(s_logger, "Cannot get image for process '{}'.", peer.pid);
  return std::nullopt;
}

bool VerifySignature(const quelt::PlatformString& path) {
  if (!macos::CertUtils::VerifyCodesign(path)) {
    QUELT_LOG_DEBUG(s_logger, "Failed to verify the codesign of '{}'.", quelt::PeerText{path});
    return false;
  }
  return true;
}

}  // namespace

AclMgr::AclMgr(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup) {
  if (loggerGroup) {
    std::call_once(s_joinLoggerGroup, [&loggerGroup] {
      if (JoinLoggerGroup(loggerGroup, s_logger)) {
        QUELT_LOG_INFO(s_logger, "Initialized");
      }
    });
  }
}

AclMgr::~AclMgr() = default;

bool AclMgr::IsRunningAsAdmin(const PeerCredentials& peer) const {
  if (peer.uid == PeerCredentials::kUnknownUid) {
    QUELT_LOG_DEBUG(s_logger, "Failed to get uid of process '{}'.", peer.pid);
    return false;
  }
  QUELT_LOG_DEBUG(s_logger, "Uid of process '{}' is '{}'.", peer.pid, peer.uid);
  return peer.uid == 0;
}

bool AclMgr::IsSignedTvClient(const PeerCredentials& peer) const {
  std::optional<quelt::PlatformString> image = ImageOf(peer);
  return image && VerifySignature(*image);
}

bool IsSignedExecutable(const PeerCredentials& peer, const char* expectedPath) {
  std::optional<quelt::PlatformString> image = ImageOf(peer);
  return image && MatchesPath(*image, expectedPath) && VerifySignature(*image);
}

bool AclMgr::IsSignedTlmServer(const PeerCredentials& peer) const {
  return IsSignedExecutable(peer, g_tlmPath);
}

bool AclMgr::IsSignedTlmClient(const PeerCredentials& peer) const {
  // One look at the process for both agent paths.
  std::optional<quelt::PlatformString> image = ImageOf(peer);
  if (!image) {
    return false;
  }
  bool expected = *image == quelt::FixedPath(g_tlmuPath) || MatchesPath(*image, g_brindlePath);
  return expected && VerifySignature(*image);
}

bool AclMgr::IsSignedTlmAgent(const PeerCredentials& peer, const char* agentPath) const {
  return IsSignedExecutable(peer, agentPath);
}

}  // namespace telemetry
