// The rotating log files of one folder: naming, creation, reuse, rotation,
// retention and the routing of lines to the main and the debug log.
//
// A new file is named from the local time of its creation:
//   <base>-<tag>-[<euid>-]<yyyy>-<mm>-<dd>-<hhmmss>.txt
// with tag "info" or "debug" and, in session mode, the effective user id, so
// that the agents of several users can share one folder. A new file starts
// with the UTF-8 byte-order mark and the opening text; a closed one ends with
// the closing text.
//
// Rules worth knowing:
//  1. Retention never deletes a file this writer still has open: such a file
//     is counted and the next oldest one goes instead.
//  2. A full file whose successor would get its own name (it filled within
//     the second it was created) keeps receiving lines until the name
//     changes; a file that already has content is never given a second
//     byte-order mark and opening text.
//  3. While the volume lacks room for a new file of the kind plus a 10 MiB
//     reserve, lines of that kind are counted, not written, and no new file
//     is tried more than once a second; the next file of that kind reports
//     the count.
//  4. A file whose size cannot be read keeps receiving lines; the writer
//     then judges its size from what it wrote.
//  5. Every episode of lines not written (no room for a new file, a file that
//     cannot be created, writes that fail) is told on the console twice: one
//     line when it begins, with its reason, and one when lines are written
//     again, with the count of lines lost; the count also goes into the file
//     that takes the lines again. Meanwhile lines are counted, not written,
//     and a file that could not be created is tried at most once a second.
//
// Threads: FileMgmt has no lock; FileLoggerLib serialises every call.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "base/platformString.h"
#include "tlmLogger/fileLib/fileLoggerTypes.h"

namespace telemetry {

// What the writer asks of the system, replaceable for tests.
struct FileMgmtEnvironment {
  std::function<std::time_t()> now;  // wall-clock seconds
  std::function<std::optional<std::uint64_t>(const quelt::PlatformString& folder)> freeSpace;
  std::function<std::int64_t(std::FILE*)> fileSize;  // -1 on failure

  // The real clock, statvfs and fstat.
  static FileMgmtEnvironment System();
};

class FileMgmt {
 public:
  FileMgmt(const LoggerPolicy& policy, std::string_view openMessage,
           std::string_view closeMessage, bool session,
           FileMgmtEnvironment environment = FileMgmtEnvironment::System());
  // Closes any file still open, after writing the closing text to it.
  ~FileMgmt();

  FileMgmt(const FileMgmt&) = delete;
  FileMgmt& operator=(const FileMgmt&) = delete;

  // "info", "debug", or "" for any other value.
  static std::string_view GetLogFileType(LoggerFileType type);
  // 0, 1, or -1 for any other text.
  static int ParseFileType(std::string_view tag);
  // True for a base name that may go into a file name: no "/" and no "..".
  static bool IsValidBaseName(std::string_view name);

  const LoggerPolicy& GetPolicy() const noexcept { return m_policy; }

  // Clamps the limits: age to 30 days (session) or 365 days (daemon) when 0
  // or above; file count outside 1..30 to 30; sizes to 1..50 MiB.
  void ValidatePolicy();
  // Creates the folder if needed, applies retention and, in daemon mode,
  // opens or creates the files the level asks for. False when the folder
  // name is empty or the base name invalid, the folder cannot be created, or
  // a reused file cannot be opened.
  bool InitializeLogFile();
  // The recognised regular files of the folder, oldest first (by the time in
  // their names; equal times keep the order of the folder walk).
  std::vector<LoggerFile> EnumLogFolder(const quelt::PlatformString& folder);
  // Deletes the oldest files beyond the count limit (with `extra` files about
  // to be created) and the files older than the age limit, sparing the open
  // ones.
  void RemoveOldFile(std::vector<LoggerFile>& list, int extra);
  bool OpenOrCreateLogFile(std::vector<LoggerFile>& list);
  bool CreateNewLogFile(std::vector<LoggerFile>& list);
  bool CreateSingleLogFile(LoggerFile& slot);
  bool CheckDiskSize(LoggerFileType type);
  quelt::PlatformString BuildNewLogFileName(LoggerFileType type);
  void GetLatestLogFile(const std::vector<LoggerFile>& list, LoggerFileType type);
  // Run before every line: makes sure the files the level asks for exist
  // and are not full.
  bool CheckLogFile();
  bool ValidateLogFile(LoggerFileType type);
  // Whether a file of `type` takes a line of `level` at the current policy.
  bool ShouldLog(quelt::log::Level level, LoggerFileType type) const;
  void WriteLogLine(const LogLine& line);
  bool FlushLogFile();
  void CloseLogFile();
  bool LogCloseMsg(std::FILE* file);
  // Takes the level always, the limits only when they are not 0; never the
  // reuse flag, the folder or the base name.
  void UpdateLogPolicy(const LoggerPolicy& policy);

  // Lines counted instead of written for lack of disk space, not yet
  // reported in a file.
  std::uint64_t GetDroppedLineCount(LoggerFileType type) const;

 private:
  struct ParsedName {
    LoggerFileType type;
    std::time_t time;
  };
  std::optional<ParsedName> ParseLogFileName(std::string_view name) const;
  std::uint64_t MaxSize(LoggerFileType type) const;
  LoggerFile& Slot(LoggerFileType type) { return m_files[static_cast<std::size_t>(type)]; }
  // `replaced` is the slot whose file is about to be closed by a rotation:
  // it is not spared.
  void RemoveOldFiles(std::vector<LoggerFile>& list, int extra, const LoggerFile* replaced);
  bool IsOpenElsewhere(const quelt::PlatformString& path, const LoggerFile* replaced) const;
  bool WriteText(LoggerFile& slot, std::string_view text);
  void WriteDroppedNotice(LoggerFile& slot);
  // Rule 5: an episode begins (told once) and ends (with its count).
  void BeginEpisode(LoggerFileType type, std::string_view reason);
  void EndEpisode(LoggerFileType type);
  static void ClearSlot(LoggerFile& slot);

  LoggerPolicy m_policy;
  quelt::PlatformString m_openMessage;
  quelt::PlatformString m_closeMessage;
  std::vector<LoggerFile> m_files;  // exactly two: Info, Debug
  bool m_session;

  FileMgmtEnvironment m_env;
  uid_t m_uid;
  mode_t m_filePermissions;
  // Per kind: lines are counted instead of written for lack of space.
  std::array<bool, 2> m_lowSpace{};
  std::array<std::uint64_t, 2> m_dropped{};
  std::array<std::time_t, 2> m_lastAttempt{};
  // Per kind: the file could not be created, or its writes fail (rule 5).
  std::array<bool, 2> m_noFile{};
  std::array<bool, 2> m_writeFailing{};
  std::array<bool, 2> m_episode{};  // told on the console, not yet ended
  std::array<std::uint64_t, 2> m_episodeLost{};
};

}  // namespace telemetry
