// The thread-safe front of the rotating log-file writer.
//
// FileLoggerLib owns one FileMgmt (see fileMgmt.h) and serialises every call
// into it with one mutex: the file sink's writer thread hands it batches of
// lines and flushes, the thread that applies option changes updates the
// policy, and the thread that stops the sink stops it. A batch holds the
// mutex while it is written, so a policy change waits for the batch.
//
// Lifecycle: not started -> started (Start, once) -> stopped (Stop); a
// stopped writer does not start again. Lines handed over before Start or
// after Stop are not written.
#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "tlmLogger/fileLib/fileLoggerTypes.h"
#include "tlmLogger/fileLib/fileMgmt.h"

namespace telemetry {

class FileLoggerLib {
 public:
  FileLoggerLib(const LoggerPolicy& policy, std::string_view openMessage,
                std::string_view closeMessage, bool session,
                FileMgmtEnvironment environment = FileMgmtEnvironment::System());
  // Closes any file still open, after writing the closing text to it.
  ~FileLoggerLib();

  FileLoggerLib(const FileLoggerLib&) = delete;
  FileLoggerLib& operator=(const FileLoggerLib&) = delete;

  // The first call prepares the folder and, in daemon mode, the files, and
  // says whether that worked; every later call returns false.
  bool Start();
  // Start succeeded and Stop has not run.
  bool IsStarted() const;
  // Writes the lines in order, each after the check of its files.
  void Process(std::vector<LogLine>& lines);
  bool FlushLogFile();
  void UpdateLogPolicy(const LoggerPolicy& policy);
  // Writes the closing text to the open files and closes them.
  void Stop();

  // A copy of the policy in force, limits validated.
  LoggerPolicy GetPolicy() const;

 private:
  std::shared_ptr<FileMgmt> m_fileMgmt;
  bool m_startCalled = false;
  bool m_started = false;
  mutable std::mutex m_fileMutex;
};

}  // namespace telemetry
