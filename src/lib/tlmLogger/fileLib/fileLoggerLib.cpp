/*
 * Guards one FileMgmt with a mutex and tracks whether it may be used. Start opens the way for
 * Process and FlushLogFile, and Stop closes it for good; policy calls reach FileMgmt in any state.
 */
#include "tlmLogger/fileLib/fileLoggerLib.h"

namespace telemetry {

FileLoggerLib::FileLoggerLib(const LoggerPolicy& policy, std::string_view openMessage,
                             std::string_view closeMessage, bool session,
                             FileMgmtEnvironment environment)
    : m_fileMgmt(std::make_shared<FileMgmt>(policy, openMessage, closeMessage, session,
                                            std::move(environment))) {}

FileLoggerLib::~FileLoggerLib() = default;

bool FileLoggerLib::Start() {
  std::lock_guard lock(m_fileMutex);
  if (m_startCalled) {
    return false;
  }
  // Set before the attempt, so a failed start is final too and a second call does not try again.
  m_startCalled = true;
  m_started = m_fileMgmt->InitializeLogFile();
  return m_started;
}

bool FileLoggerLib::IsStarted() const {
  std::lock_guard lock(m_fileMutex);
  return m_started;
}

void FileLoggerLib::Process(std::vector<LogLine>& lines) {
  std::lock_guard lock(m_fileMutex);
  if (!m_started) {
    return;
  }
  for (const auto& line : lines) {
    // The check runs before each line because the previous line may have filled the file. When it
    // returns false, the rest of the batch is not written.
    if (!m_started || !m_fileMgmt->CheckLogFile()) {
      break;
    }
    m_fileMgmt->WriteLogLine(line);
  }
}

bool FileLoggerLib::FlushLogFile() {
  std::lock_guard lock(m_fileMutex);
  return m_started && m_fileMgmt->FlushLogFile();
}

void FileLoggerLib::UpdateLogPolicy(const LoggerPolicy& policy) {
  std::lock_guard lock(m_fileMutex);
  m_fileMgmt->UpdateLogPolicy(policy);
}

void FileLoggerLib::Stop() {
  std::lock_guard lock(m_fileMutex);
  if (m_started) {
    m_fileMgmt->CloseLogFile();
    m_started = false;
  }
}

LoggerPolicy FileLoggerLib::GetPolicy() const {
  std::lock_guard lock(m_fileMutex);
  return m_fileMgmt->GetPolicy();
}

}  // namespace telemetry
