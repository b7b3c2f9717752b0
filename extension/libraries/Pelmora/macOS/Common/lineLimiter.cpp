#include "Common/lineLimiter.h"

namespace Pelmora {

void LineLimiter::log(const std::string& line) {
  std::lock_guard lock(m_mutex);
  const auto now = std::chrono::steady_clock::now();
  if (now - m_windowStart >= kWindow) {
    m_windowStart = now;
    m_count = 0;
  }
  if (m_count >= kBurst) {
    ++m_heldBack;
    return;
  }
  ++m_count;
  if (m_heldBack == 0) {
    Logger::shared().log(m_level, line);
  } else {
    Logger::shared().log(m_level, line + " (" + std::to_string(m_heldBack) +
                                      " similar lines were held back)");
    m_heldBack = 0;
  }
}

}  // namespace Pelmora
