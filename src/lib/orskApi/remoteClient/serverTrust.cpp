#include "orskApi/remoteClient/serverTrust.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/peerText.h"
#include "ipc/ipclib/ipclibSocketUdsPosix.h"
#include "macos/utils/certUtils.h"
#include "macos/utils/processUtils.h"
#include "orskApi/remoteClient/clientDiag.h"

namespace telemetry {

namespace {

const auto& s_logger = RemoteClientDiag::s_logger;

std::string FolderOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return slash == std::string::npos || slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

ServerAclMgr::ServerAclMgr(std::shared_ptr<quelt::log::LoggerGroup> loggerGroup,
                           ExpectedServer expected)
    : AclMgr(std::move(loggerGroup)), m_expected(std::move(expected)) {}

bool ServerAclMgr::IsRunningAsAdmin(const PeerCredentials& peer) const {
  if (peer.uid == PeerCredentials::kUnknownUid) {
    QUELT_LOG_DEBUG(s_logger, "Failed to get uid of process '{}'.", peer.pid);
    return false;
  }
  QUELT_LOG_DEBUG(s_logger, "Uid of process '{}' is '{}'.", peer.pid, peer.uid);
  return peer.uid == m_expected.uid;
}

bool ServerAclMgr::IsSignedTlmServer(const PeerCredentials& peer) const {
  if (m_expected.executable.empty()) {
    return AclMgr::IsSignedTlmServer(peer);
  }
  if (peer.pid == 0) {
    return false;
  }
  auto image = macos::ProcessUtils::GetProcessImageName(static_cast<pid_t>(peer.pid));
  if (!image) {
    QUELT_LOG_DEBUG(s_logger, "Cannot get image for process '{}'.", peer.pid);
    return false;
  }
  if (*image != m_expected.executable) {
    QUELT_LOG_DEBUG(s_logger, "The image path '{}' is not the expected one.",
                    quelt::PeerText{*image});
    return false;
  }
  return macos::CertUtils::VerifyCodesign(*image);
}

bool ServerAclMgr::IsTrustedEndpointFolder(const _GUID& endpoint) const {
  std::string folder = FolderOf(quelt::ipc::endpointSocketPath(endpoint));
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0) {
    return errno == ENOENT;
  }
  if (!S_ISDIR(info.st_mode)) {
    QUELT_LOG_DEBUG(s_logger, "Endpoint folder '{}' is not a directory.", quelt::PeerText{folder});
    return false;
  }
  if (info.st_uid != m_expected.folderOwner) {
    QUELT_LOG_DEBUG(s_logger, "Endpoint folder '{}' belongs to uid {}.", quelt::PeerText{folder},
                    info.st_uid);
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    QUELT_LOG_DEBUG(s_logger, "Endpoint folder '{}' is writable by others.",
                    quelt::PeerText{folder});
    return false;
  }
  return true;
}

}  // namespace telemetry
