/*
 * Writes log lines to a main and a debug file, replaces full files and deletes surplus ones.
 * InitializeLogFile prepares the folder first; after that CheckLogFile must run before each
 * WriteLogLine, since it creates or rotates the files that the line goes to. Each kind of file has
 * a slot and a set of flags and counters under the same index. When a file can not take lines they
 * are counted, and the count is written to the log once writing works again. Nothing here locks,
 * so the caller must serialise the calls.
 */
#include "tlmLogger/fileLib/fileMgmt.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "tlmLogger/fileLib/fileUtil.h"
#include "tlmLogger/fileLib/logFileName.h"

namespace telemetry {

namespace {

constexpr std::uint64_t kMinFileSize = 1 * kMegabyte;
constexpr std::uint64_t kMaxFileSize = 50 * kMegabyte;
// Space that must stay free on top of the full size of a new file.
constexpr std::uint64_t kDiskReserve = 10 * kMegabyte;
constexpr std::uint64_t kSessionAgeLimit = 2592000;  // 30 days
constexpr std::uint64_t kDaemonAgeLimit = 31536000;  // 365 days
constexpr std::int32_t kMaxNumFiles = 30;

}  // namespace

// Clock, free space and file size are reached through these functions only, so a caller can supply
// others in their place.
FileMgmtEnvironment FileMgmtEnvironment::System() {
  FileMgmtEnvironment env;
  env.now = [] { return std::time(nullptr); };
  env.freeSpace = [](const quelt::PlatformString& folder) { return TlmGetFreeSpace(folder); };
  env.fileSize = [](std::FILE* file) { return TlmGetFileSize(file); };
  return env;
}

FileMgmt::FileMgmt(const LoggerPolicy& policy, std::string_view openMessage,
                   std::string_view closeMessage, bool session, FileMgmtEnvironment environment)
    : m_policy(policy),
      m_openMessage(openMessage),
      m_closeMessage(closeMessage),
      m_files(2),
      m_session(session),
      m_env(std::move(environment)),
      m_uid(::geteuid()),
      m_filePermissions(session ? 0600 : 0640) {
  // The position of a slot equals the numeric value of its type, which also indexes the flag and
  // counter arrays.
  m_files[0].type = LoggerFileType::Info;
  m_files[1].type = LoggerFileType::Debug;
  // Paths are built by plain concatenation of folder and name, so the folder must end in a slash.
  // An empty folder stays empty and makes InitializeLogFile fail.
  if (!m_policy.folder.empty() && m_policy.folder.back() != '/') {
    m_policy.folder.push_back('/');
  }
  ValidatePolicy();
}

FileMgmt::~FileMgmt() { CloseLogFile(); }

std::string_view FileMgmt::GetLogFileType(LoggerFileType type) {
  switch (type) {
    case LoggerFileType::Info:
      return "info";
    case LoggerFileType::Debug:
      return "debug";
  }
  return "";
}

int FileMgmt::ParseFileType(std::string_view tag) {
  if (tag == "info") {
    return 0;
  }
  if (tag == "debug") {
    return 1;
  }
  return -1;
}

// Keeps the files inside the log folder: a base name such as "../x" is refused. Two dots in a row
// are refused anywhere in the name, while an empty name passes.
bool FileMgmt::IsValidBaseName(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// Brings the limits into range after construction and after each update. An age of 0 or above the
// mode's limit becomes that limit, and a file count outside 1 to 30 becomes 30, so 0 and 45 both
// give 30. Sizes are clamped to 1 to 50 megabytes, so a size of 0 gives 1 megabyte.
void FileMgmt::ValidatePolicy() {
  const std::uint64_t ageLimit = m_session ? kSessionAgeLimit : kDaemonAgeLimit;
  if (m_policy.maxFileAge == 0 || m_policy.maxFileAge > ageLimit) {
    m_policy.maxFileAge = ageLimit;
  }
  if (m_policy.maxNumFiles < 1 || m_policy.maxNumFiles > kMaxNumFiles) {
    m_policy.maxNumFiles = kMaxNumFiles;
  }
  m_policy.maxFileSize = std::clamp(m_policy.maxFileSize, kMinFileSize, kMaxFileSize);
  m_policy.maxTraceFileSize = std::clamp(m_policy.maxTraceFileSize, kMinFileSize, kMaxFileSize);
}

bool FileMgmt::InitializeLogFile() {
  if (m_policy.folder.empty() || !IsValidBaseName(m_policy.fileName)) {
    return false;
  }
  struct stat st {};
  if (::stat(m_policy.folder.c_str(), &st) != 0) {
    // Only a missing folder is created; other stat errors end the start. A true result of
    // TlmCreateFolder counts as failure.
    if (errno != ENOENT || TlmCreateFolder(m_policy.folder, false)) {
      return false;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    return false;
  }
  auto list = EnumLogFolder(m_policy.folder);
  // The extra 1 leaves room for the file that is about to be created.
  RemoveOldFile(list, 1);
  if (m_session) {
    // The first line creates the file.
    return true;
  }
  return OpenOrCreateLogFile(list);
}

std::optional<FileMgmt::ParsedName> FileMgmt::ParseLogFileName(std::string_view name) const {
  // Session logs carry the agent's own user id: the listing sees only this user's files,
  // never those of the other users of the shared folder.
  if (!(m_session ? IsLogFileName(name, UidField::kThisUid, std::to_string(m_uid))
                  : IsLogFileName(name, UidField::kNone))) {
    return std::nullopt;
  }
  const auto fields = SplitLogFileName(name);
  // The fields are base name, type tag, the user id in session mode only, then year, month, day
  // and time of day. The order must match BuildNewLogFileName, or the writer no longer recognises
  // its own files.
  const std::size_t first = m_session ? 3 : 2;  // index of the year
  // The year and the three fields after it are read below, so a session name needs seven fields
  // and a daemon name six.
  if (fields.size() < first + 4) {
    return std::nullopt;
  }
  const int type = ParseFileType(fields[1]);
  if (type < 0) {
    return std::nullopt;
  }
  const auto time =
      LogFileNameTime(fields[first], fields[first + 1], fields[first + 2], fields[first + 3]);
  if (!time) {
    return std::nullopt;
  }
  return ParsedName{static_cast<LoggerFileType>(type), *time};
}

// Lists the recognised log files of both kinds, oldest first by the time in their names.
// RemoveOldFiles and GetLatestLogFile rely on that order. A folder that can not be opened gives an
// empty list, just like an empty folder.
std::vector<LoggerFile> FileMgmt::EnumLogFolder(const quelt::PlatformString& folder) {
  std::vector<LoggerFile> list;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    return list;
  }
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    const auto parsed = ParseLogFileName(name);
    if (!parsed) {
      continue;
    }
    // Only plain files: a link or a folder of that name is not one of ours.
    struct stat st {};
    if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    LoggerFile file;
    file.name = quelt::PlatformString(name);
    file.size = static_cast<std::int64_t>(st.st_size);
    file.time = parsed->time;
    file.type = parsed->type;
    list.push_back(std::move(file));
  }
  ::closedir(dir);
  std::stable_sort(list.begin(), list.end(),
                   [](const LoggerFile& a, const LoggerFile& b) { return a.time < b.time; });
  return list;
}

// Tells whether a slot other than the replaced one has this file open. With a null `replaced`,
// both slots are protected.
bool FileMgmt::IsOpenElsewhere(const quelt::PlatformString& path,
                               const LoggerFile* replaced) const {
  for (const auto& slot : m_files) {
    if (&slot != replaced && slot.handle != nullptr && slot.name == path) {
      return true;
    }
  }
  return false;
}

void FileMgmt::RemoveOldFile(std::vector<LoggerFile>& list, int extra) {
  RemoveOldFiles(list, extra, nullptr);
}

// Deletes by count first and by age second, and takes the deleted files out of the list. `extra`
// is the number of files not in the list that must fit as well: with a limit of 5, six listed
// files and an extra of 1, the excess is 2 and the two oldest go. Open files count towards the
// limit but are passed over, so a newer file may go instead.
void FileMgmt::RemoveOldFiles(std::vector<LoggerFile>& list, int extra,
                              const LoggerFile* replaced) {
  if (list.empty()) {
    return;
  }
  const std::int64_t total = static_cast<std::int64_t>(list.size()) + extra;
  std::int64_t excess = total - m_policy.maxNumFiles;
  for (auto it = list.begin(); excess > 0 && it != list.end();) {
    const quelt::PlatformString path = m_policy.folder + it->name;
    if (IsOpenElsewhere(path, replaced)) {
      ++it;  // counted, kept
      continue;
    }
    TlmRemoveFile(path);
    it = list.erase(it);
    --excess;
  }
  if (m_policy.maxFileAge != 0) {
    // Age is taken from the time in the file name, not from the file system. A file exactly at the
    // cutoff stays.
    const std::time_t cutoff = m_env.now() - static_cast<std::time_t>(m_policy.maxFileAge);
    for (auto it = list.begin(); it != list.end();) {
      const quelt::PlatformString path = m_policy.folder + it->name;
      if (it->time < cutoff && !IsOpenElsewhere(path, replaced)) {
        TlmRemoveFile(path);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
}

// Only fills in the slot; OpenOrCreateLogFile opens the file. With no file of the type the slot
// keeps its size of -1, which the caller reads as a need for a new file.
void FileMgmt::GetLatestLogFile(const std::vector<LoggerFile>& list, LoggerFileType type) {
  // The list is oldest first: the last file of the type is the newest.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->type == type) {
      LoggerFile& slot = Slot(type);
      slot.name = m_policy.folder + it->name;
      slot.size = it->size;
      slot.time = it->time;
      slot.handle = nullptr;
      return;
    }
  }
}

bool FileMgmt::OpenOrCreateLogFile(std::vector<LoggerFile>& list) {
  if (m_policy.useLatestFile) {
    GetLatestLogFile(list, LoggerFileType::Info);
    GetLatestLogFile(list, LoggerFileType::Debug);
    bool needNew = false;
    for (auto& slot : m_files) {
      if (slot.size < 0) {
        needNew = true;
        continue;
      }
      // A file already at its limit is not reopened; the slot is emptied so that CreateNewLogFile
      // fills it.
      if (static_cast<std::uint64_t>(slot.size) >= MaxSize(slot.type)) {
        ClearSlot(slot);
        needNew = true;
        continue;
      }
      // A reopened file gets neither a byte-order mark nor the opening text.
      slot.handle = TlmOpenFile(slot.name, m_filePermissions);
      if (slot.handle == nullptr) {
        ClearSlot(slot);
        return false;
      }
    }
    if (!needNew) {
      return true;
    }
  }
  return CreateNewLogFile(list);
}

// Fills the empty slots, the debug one only when the level admits debug lines, and leaves open
// files alone.
bool FileMgmt::CreateNewLogFile(std::vector<LoggerFile>& list) {
  int created = 0;
  bool anyEmpty = false;
  for (auto& slot : m_files) {
    if (slot.handle != nullptr) {
      continue;
    }
    anyEmpty = true;
    if (slot.type == LoggerFileType::Debug &&
        !quelt::log::LevelPasses(m_policy.level, quelt::log::Level::Debug)) {
      continue;
    }
    // A failed creation does not fail the start: ValidateLogFile tries again when lines arrive.
    if (!CreateSingleLogFile(slot)) {
      return true;
    }
    ++created;
  }
  if (anyEmpty) {
    // The list was read before the creation, so the new files enter the count through `created`.
    // With a limit of 5, four listed files and both logs created, the total is 6 and the oldest
    // file that is not open goes.
    RemoveOldFile(list, created);
  }
  return true;
}

// A new file needs room for its full size plus the reserve. With a limit of 1 megabyte, more than
// 11534336 bytes must be free; exactly that many is too few.
bool FileMgmt::CheckDiskSize(LoggerFileType type) {
  if (m_policy.folder.empty() ||
      (type != LoggerFileType::Info && type != LoggerFileType::Debug)) {
    return false;
  }
  const auto free = m_env.freeSpace(m_policy.folder);
  if (!free) {
    // Unknown: let the creation itself tell.
    return true;
  }
  return *free > MaxSize(type) + kDiskReserve;
}

// The name uses local time down to the second, so two calls within one second give the same name.
// ValidateLogFile and CreateSingleLogFile compare names to detect that case.
quelt::PlatformString FileMgmt::BuildNewLogFileName(LoggerFileType type) {
  const std::time_t now = m_env.now();
  std::tm tm{};
  ::localtime_r(&now, &tm);
  const std::string user = m_session ? fmt::format("{}-", static_cast<unsigned long>(m_uid)) : "";
  return quelt::PlatformString(fmt::format(
      "{}-{}-{}{:04}-{:02}-{:02}-{:02}{:02}{:02}{}", m_policy.fileName, GetLogFileType(type), user,
      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      LogFileSurfix));
}

bool FileMgmt::WriteText(LoggerFile& slot, std::string_view text) {
  if (text.empty()) {
    return true;
  }
  // The text is written as a single item, so a result of 1 means that all of it was accepted.
  if (TlmWriteFile(text.data(), text.size(), 1, slot.handle) != 1) {
    return false;
  }
  // Keeps a running size for the times when the real file size can not be read.
  slot.size += static_cast<std::int64_t>(text.size());
  return true;
}

void FileMgmt::WriteDroppedNotice(LoggerFile& slot) {
  const auto kind = static_cast<std::size_t>(slot.type);
  auto& dropped = m_dropped[kind];
  if (dropped == 0) {
    EndEpisode(slot.type);
    return;
  }
  // The wording depends on flags that EndEpisode clears, so the text is built before that call.
  const std::string notice =
      m_noFile[kind] || m_writeFailing[kind]
          ? fmt::format("## {} log lines were lost: the log file could not be written.\n", dropped)
          : fmt::format("## {} log lines were dropped while free disk space was low.\n", dropped);
  // The count is reset only after the notice was written; otherwise it stays and is reported by a
  // later notice.
  if (WriteText(slot, notice)) {
    m_episodeLost[kind] += dropped;
    dropped = 0;
    EndEpisode(slot.type);
  }
}

void FileMgmt::BeginEpisode(LoggerFileType type, std::string_view reason) {
  const auto kind = static_cast<std::size_t>(type);
  // One console message per episode: lines lost later in the same episode add to the count without
  // another message.
  if (m_episode[kind]) {
    return;
  }
  m_episode[kind] = true;
  m_episodeLost[kind] = 0;
  // The log itself is what fails: the console is where this can be told.
  std::fputs(fmt::format("Log lines are not written to the {} log, they are counted: {}, folder: "
                         "{}\n",
                         GetLogFileType(type), reason, m_policy.folder)
                 .c_str(),
             stdout);
  std::fflush(stdout);
}

// Clears the failure flags even when no episode is open. The low-space flag is not touched here;
// CreateSingleLogFile and ValidateLogFile reset it themselves.
void FileMgmt::EndEpisode(LoggerFileType type) {
  const auto kind = static_cast<std::size_t>(type);
  m_noFile[kind] = false;
  m_writeFailing[kind] = false;
  if (!m_episode[kind]) {
    return;
  }
  m_episode[kind] = false;
  std::fputs(fmt::format("Log lines are written to the {} log again, lines lost meanwhile: {}, "
                         "folder: {}\n",
                         GetLogFileType(type), m_episodeLost[kind], m_policy.folder)
                 .c_str(),
             stdout);
  std::fflush(stdout);
}

void FileMgmt::ClearSlot(LoggerFile& slot) {
  slot.name.clear();
  slot.size = -1;
  slot.time = 0;
  slot.handle = nullptr;
}

// Opens a new file for the slot and closes the one it replaces. Space is checked first, so on a
// full disk the old file stays open in its slot and lines are counted instead of written.
bool FileMgmt::CreateSingleLogFile(LoggerFile& slot) {
  const auto kind = static_cast<std::size_t>(slot.type);
  if (!CheckDiskSize(slot.type)) {
    // Counting starts here; a full file the slot still has gets no more lines.
    m_lowSpace[kind] = true;
    const auto free = m_env.freeSpace(m_policy.folder);
    BeginEpisode(slot.type,
                 fmt::format("free space on the log volume ({} bytes) is below the file size "
                             "bound plus the reserve ({} bytes)",
                             free.value_or(0), MaxSize(slot.type) + kDiskReserve));
    return false;
  }
  m_lowSpace[kind] = false;
  const quelt::PlatformString path = m_policy.folder + BuildNewLogFileName(slot.type);
  if (slot.handle != nullptr && slot.name == path) {
    // Filled within its own second: its successor would be this very file.
    WriteDroppedNotice(slot);
    return true;
  }
  if (slot.handle != nullptr) {
    // The closing text must go in before the handle is closed, and the slot is emptied before it
    // takes the new name.
    LogCloseMsg(slot.handle);
    TlmCloseFile(slot.handle);
    ClearSlot(slot);
  }
  slot.name = path;
  slot.time = m_env.now();
  slot.handle = TlmOpenFile(path, m_filePermissions);
  if (slot.handle == nullptr) {
    slot.handle = TlmOpenFile(path, m_filePermissions);
  }
  if (slot.handle == nullptr) {
    // Saved at once, since later calls may change errno before the message is built.
    const int error = errno;
    ClearSlot(slot);
    m_noFile[kind] = true;
    BeginEpisode(slot.type, fmt::format("the log file {} can not be created: {}", path,
                                        std::strerror(error)));
    return false;
  }
  slot.size = std::max<std::int64_t>(m_env.fileSize(slot.handle), 0);
  if (slot.size == 0) {
    // Only a fresh file gets the header: a second creation within the same
    // second appends to the first one.
    if (!WriteText(slot, std::string_view(BOM_UTF8, kBomSize)) || !TlmFlushFile(slot.handle) ||
        !WriteText(slot, m_openMessage)) {
      TlmCloseFile(slot.handle);
      ClearSlot(slot);
      return false;
    }
  }
  // Comes after the header, so lines lost before this file existed are reported at its top.
  WriteDroppedNotice(slot);
  return true;
}

bool FileMgmt::CheckLogFile() {
  const auto level = static_cast<std::int32_t>(m_policy.level);
  if (level == 5 || level == 6) {
    // Both results are computed before they are combined, so the main log is checked whatever the
    // debug log returns.
    const bool debug = ValidateLogFile(LoggerFileType::Debug);
    const bool info = ValidateLogFile(LoggerFileType::Info);
    return debug && info;
  }
  if (level > 6) {
    // Levels above 6 have no file, and the false result makes the caller drop the rest of its
    // batch.
    return false;
  }
  return ValidateLogFile(LoggerFileType::Info);
}

// Makes one log ready for the next line: creates a missing file, rotates a full one or leaves
// things as they are. It returns true on every path; a failure is kept in the flags, and
// WriteLogLine then counts the line.
bool FileMgmt::ValidateLogFile(LoggerFileType type) {
  const auto kind = static_cast<std::size_t>(type);
  LoggerFile& slot = Slot(type);
  const std::time_t now = m_env.now();
  // While space is low or no file can be created, at most one attempt is made per second. Without
  // this, each line would list the folder and try to open a file again.
  if ((m_lowSpace[kind] || (m_noFile[kind] && slot.handle == nullptr)) &&
      m_lastAttempt[kind] == now) {
    return true;
  }
  if (slot.handle == nullptr) {
    m_lastAttempt[kind] = now;
    auto list = EnumLogFolder(m_policy.folder);
    RemoveOldFile(list, 1);
    CreateSingleLogFile(slot);
    return true;
  }
  const std::int64_t size = m_env.fileSize(slot.handle);
  // A negative size means it could not be read; the size counted by WriteText then stands.
  if (size >= 0) {
    slot.size = size;
  }
  // The test comes before the line is written, so a file can pass its limit by its last line. With
  // a limit of 1048576, a file of 1048575 bytes still takes a line and one of 1048576 is replaced.
  if (slot.size >= 0 && static_cast<std::uint64_t>(slot.size) < MaxSize(type)) {
    if (m_lowSpace[kind]) {
      // No longer full (the limit was raised): writing goes on.
      m_lowSpace[kind] = false;
      WriteDroppedNotice(slot);
    }
    return true;
  }
  // A file that filled up within the second of its creation keeps taking lines until the clock
  // gives a new name. During low space this shortcut is skipped, so that the free space is checked
  // again.
  if (!m_lowSpace[kind] && slot.name == m_policy.folder + BuildNewLogFileName(type)) {
    return true;
  }
  m_lastAttempt[kind] = now;
  auto list = EnumLogFolder(m_policy.folder);
  // Passing the slot lets its own full file be deleted too. With a limit of 1, that file is the
  // only one that can make room for its successor.
  RemoveOldFiles(list, 1, &slot);
  CreateSingleLogFile(slot);
  return true;
}

// Lines of levels 0 to 4 go to the main log, and to the debug log as well while the writer's level
// admits debug. Lines of levels 5 and 6 go to the debug log only. At debug level an info line is
// therefore written twice, once to each file.
bool FileMgmt::ShouldLog(quelt::log::Level level, LoggerFileType type) const {
  const auto value = static_cast<std::int32_t>(level);
  if (value >= 0 && value <= 4) {
    return type == LoggerFileType::Info ||
           (type == LoggerFileType::Debug &&
            quelt::log::LevelPasses(m_policy.level, quelt::log::Level::Debug));
  }
  if (value == 5 || value == 6) {
    return type == LoggerFileType::Debug;
  }
  return false;
}

// Expects CheckLogFile to have run just before, since it opens the files and sets the flags read
// here. Each log is handled on its own, so a failure in one does not keep the line out of the
// other.
void FileMgmt::WriteLogLine(const LogLine& line) {
  if (!quelt::log::LevelPasses(m_policy.level, line.level)) {
    return;
  }
  for (auto& slot : m_files) {
    if (!ShouldLog(line.level, slot.type)) {
      continue;
    }
    const auto kind = static_cast<std::size_t>(slot.type);
    // In low space the line is counted even if the slot still has an open file, because that file
    // is full.
    if (m_lowSpace[kind] || (slot.handle == nullptr && m_noFile[kind])) {
      ++m_dropped[kind];
      continue;
    }
    if (slot.handle == nullptr) {
      continue;
    }
    if (m_writeFailing[kind]) {
      // Try again: the count goes first, so that the gap in the file says what it lost, and
      // only a count that reached the file (flushed) ends the episode.
      std::clearerr(slot.handle);
      const std::string notice = fmt::format(
          "## {} log lines were lost: the log file could not be written.\n", m_dropped[kind]);
      if (!WriteText(slot, notice) || !TlmFlushFile(slot.handle)) {
        std::clearerr(slot.handle);
        // The current line is lost as well, so the next notice must include it.
        ++m_dropped[kind];
        continue;
      }
      // Added before EndEpisode, which prints this total on the console.
      m_episodeLost[kind] += m_dropped[kind];
      m_dropped[kind] = 0;
      EndEpisode(slot.type);
    }
    if (!WriteText(slot, line.View())) {
      // Read before clearerr and the message formatting, which could change errno.
      const int error = errno;
      std::clearerr(slot.handle);
      ++m_dropped[kind];
      // Sends the next line for this log through the retry above, which writes the count before
      // the line itself.
      m_writeFailing[kind] = true;
      BeginEpisode(slot.type, fmt::format("writing {} failed: {}", slot.name,
                                          std::strerror(error)));
    }
  }
}

bool FileMgmt::FlushLogFile() {
  bool result = true;
  for (auto& slot : m_files) {
    if (slot.handle != nullptr) {
      result = TlmFlushFile(slot.handle);
    }
  }
  return result;
}

// Emptied slots make a second call do nothing, so the destructor can run after an explicit close.
void FileMgmt::CloseLogFile() {
  for (auto& slot : m_files) {
    if (slot.handle != nullptr) {
      LogCloseMsg(slot.handle);
      TlmCloseFile(slot.handle);
      ClearSlot(slot);
    }
  }
}

bool FileMgmt::LogCloseMsg(std::FILE* file) {
  if (file == nullptr) {
    return false;
  }
  if (m_closeMessage.empty()) {
    return true;
  }
  return TlmWriteFile(m_closeMessage.data(), m_closeMessage.size(), 1, file) == 1;
}

// The level is always taken over, while a limit of 0 means that the current one stays. Folder,
// base name and useLatestFile are not changed. New sizes take effect at the next CheckLogFile, and
// a debug file already open stays open when the level drops, but gets no more lines.
void FileMgmt::UpdateLogPolicy(const LoggerPolicy& policy) {
  m_policy.level = policy.level;
  if (policy.maxFileAge != 0) {
    m_policy.maxFileAge = policy.maxFileAge;
  }
  if (policy.maxNumFiles != 0) {
    m_policy.maxNumFiles = policy.maxNumFiles;
  }
  if (policy.maxFileSize != 0) {
    m_policy.maxFileSize = policy.maxFileSize;
  }
  if (policy.maxTraceFileSize != 0) {
    m_policy.maxTraceFileSize = policy.maxTraceFileSize;
  }
  ValidatePolicy();
}

// Counts the lines not yet reported in the log; writing a notice sets it back to 0, so it is no
// lifetime total.
std::uint64_t FileMgmt::GetDroppedLineCount(LoggerFileType type) const {
  return m_dropped[static_cast<std::size_t>(type)];
}

std::uint64_t FileMgmt::MaxSize(LoggerFileType type) const {
  return type == LoggerFileType::Debug ? m_policy.maxTraceFileSize : m_policy.maxFileSize;
}

}  // namespace telemetry
