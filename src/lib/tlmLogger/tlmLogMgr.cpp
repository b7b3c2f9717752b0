/*
 * Connects the option storage with the logger group and its sinks. Start declares and reads the
 * options of its mode, builds the file sink and adds it to the group; a storage watcher then leads
 * later option changes to UpdateLoggerOptions, which applies them to the sinks already there. The
 * sinks are kept in statics of this file, not in the manager object. The manager's mutex covers
 * the work on them, while FlushNow takes only a small mutex around the file sink pointer, so that
 * it can run when the manager's is held.
 */
#include "tlmLogger/tlmLogMgr.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <string>
#include <utility>

#include "base/fixedPath.h"
#include "base/weakMethod.h"
#include "log/defaultFormatter.h"
#include "log/ioStreamSink.h"
#include "tlmLogger/fileLib/fileMgmt.h"
#include "tlmLogger/fileLib/fileUtil.h"
#include "tlmLogger/tlmFileSink.h"
#include "tlmLogger/tlmLoggerConfig.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

namespace cfg = tlmLoggerConfig;
using quelt::log::Level;

namespace tlmLoggerConfig {

quelt::config::options::ValidatorResult ValidateLogFileName(const quelt::config::Value& value) {
  const auto* text = value.GetIf<quelt::PlatformString>();
  // A value of another type gives a null pointer here and passes; only text that is no valid base
  // name is refused.
  if (text != nullptr && !FileMgmt::IsValidBaseName(*text)) {
    return {false, quelt::PlatformString("a log file name must not hold \"/\" or \"..\"")};
  }
  return {true, std::nullopt};
}

}  // namespace tlmLoggerConfig

namespace {

// Defined before the manager's own static, so that they outlive it at exit.
std::shared_ptr<quelt::log::Sink> s_consoleSink;
std::shared_ptr<TlmFileSink<char>> s_tlmFileSink;
// Guards only the pointer above, for FlushNow, which must not wait for the
// manager's mutex. Written under both.
std::mutex s_fileSinkPointerMutex;

constexpr std::int64_t kSecondsPerDay = 86400;

// Text that does not convert exactly becomes a fixed marker, so the log line that needs it can
// still be written.
std::string Utf8OrInvalid(const quelt::PlatformString& text) {
  auto utf8 = text.ToUtf8String(quelt::ConvertStringMode::Exact);
  return utf8 ? std::move(*utf8) : std::string("{invalid string}");
}

// The caller holds the manager's mutex, which is why code under that mutex may read the pointer
// without this lock. Callers also keep their own reference while they clear the pointer, so the
// sink's destructor, which stops the writer, does not run under this lock.
void SetFileSinkPointer(std::shared_ptr<TlmFileSink<char>> sink) {
  std::lock_guard lock(s_fileSinkPointerMutex);
  s_tlmFileSink = std::move(sink);
}

// The limits of the mode, as the file writer takes them.
struct Limits {
  Level level;
  int maxNumFiles;
  std::int64_t maxFileSize;
  std::int64_t maxTraceFileSize;
  std::int64_t maxFileAge;
  bool useLatestFile;
};

// Reads the keys of one mode and turns them into the file writer's units: sizes into bytes, age
// into seconds. The options of that mode must have been declared by DefineLoggerOptions.
Limits ReadLimits(quelt::config::OptionStorage& options, bool session) {
  Limits limits{};
  limits.level = LogLevelFromString(
      options.ReadValue(session ? cfg::SessionLogLevel : cfg::LogLevel));
  limits.maxNumFiles = options.ReadValue(session ? cfg::SessionMaxNumFiles : cfg::MaxNumFiles);
  // The option is widened before it is multiplied, so the product is formed in 64 bits.
  limits.maxFileSize = static_cast<std::int64_t>(options.ReadValue(
                           session ? cfg::SessionMaxInfoFileSize : cfg::MaxInfoFileSize)) *
                       static_cast<std::int64_t>(kMegabyte);
  limits.maxTraceFileSize = static_cast<std::int64_t>(options.ReadValue(
                                session ? cfg::SessionMaxDbgFileSize : cfg::MaxDbgFileSize)) *
                            static_cast<std::int64_t>(kMegabyte);
  // A positive test age is taken as seconds and wins over the age in days. With a test age of 30
  // the limit is 30 seconds; with 0 and an age of 7 days it is 7 * 86400 = 604800.
  const std::int64_t ageSeconds =
      options.ReadValue(session ? cfg::SessionMaxFileAgeTest : cfg::MaxFileAgeTest);
  limits.maxFileAge =
      ageSeconds > 0
          ? ageSeconds
          : static_cast<std::int64_t>(
                options.ReadValue(session ? cfg::SessionMaxFileAge : cfg::MaxFileAge)) *
                kSecondsPerDay;
  limits.useLatestFile =
      options.ReadValue(session ? cfg::SessionUseLatestFile : cfg::UseLatestFile);
  return limits;
}

}  // namespace

// Defined before the manager pointer, since statics of one file are destroyed in reverse order and
// the manager's destructor locks this mutex through Stop.
std::mutex TlmLogMgr::m_mutex;
std::shared_ptr<TlmLogMgr> TlmLogMgr::m_tlmLogMgr;

Level LogLevelFromString(std::string_view text) {
  struct Name {
    std::string_view text;
    Level level;
  };
  static constexpr Name kNames[] = {
      {"trace", Level::Trace}, {"verbose", Level::Trace},   {"debug", Level::Debug},
      {"info", Level::Info},   {"information", Level::Info}, {"warn", Level::Warn},
      {"warning", Level::Warn}, {"error", Level::Error},    {"panic", Level::Panic},
      {"fatal", Level::Panic}, {"audit", Level::Audit},
  };
  for (const auto& name : kNames) {
    // The whole text has to match: "WARN" gives Warn, but "warn " with a trailing space matches no
    // name and ends as Info.
    if (quelt::PlatformStringCaseInsensitiveEquals(text, name.text)) {
      return name.level;
    }
  }
  return Level::Info;
}

// The group exists from the start, so loggers and the console sink can be added before Start is
// called.
TlmLogMgr::TlmLogMgr() : m_loggerGroup(quelt::log::CreateLoggerGroup(Level::Info)) {}

TlmLogMgr::~TlmLogMgr() { Stop(); }

std::shared_ptr<TlmLogMgr> TlmLogMgr::GetInstance() {
  std::lock_guard lock(m_mutex);
  if (!m_tlmLogMgr) {
    // The constructor is private, so make_shared cannot be used. The object must belong to a
    // shared_ptr, because the watcher's callback is built from weak_from_this.
    m_tlmLogMgr = std::shared_ptr<TlmLogMgr>(new TlmLogMgr());
  }
  return m_tlmLogMgr;
}

void TlmLogMgr::SetUserUtils(std::shared_ptr<macos::UserUtils> userUtils) {
  std::lock_guard lock(m_mutex);
  m_userUtils = std::move(userUtils);
}

TlmStatus TlmLogMgr::Start(std::shared_ptr<quelt::config::Storage> settings,
                           std::shared_ptr<quelt::config::Storage> loggers,
                           std::shared_ptr<quelt::log::Logger> logger,
                           const quelt::PlatformString& openMessage,
                           const quelt::PlatformString& closeMessage, bool session) {
  // Handles of an earlier start go after the mutex is released: closing them
  // waits for handlers that take the mutex.
  quelt::SignalConnection oldConnection;
  std::shared_ptr<quelt::config::StorageWatcher> oldWatcher;
  quelt::task::TimerTask oldTimer;

  // Locals are destroyed in reverse order, so even when an exception leaves this method the mutex
  // is released before the three handles above go.
  Lock lock(m_mutex);
  // Gets the lock itself because waiting for a running clean-up needs the mutex released. It comes
  // before the timer is moved away below.
  StopCleanupTimer(lock);
  oldConnection = std::move(m_watchConnection);
  oldWatcher = std::move(m_storageWatcher);
  oldTimer = std::move(m_cleanupTimer);

  m_session = session;
  m_logger = std::move(logger);
  m_loggerGroup->SetGroupConfigStorage(loggers);
  m_loggerGroup->SetLoggerConfigStorage(loggers);
  m_optionStorage = quelt::config::CreateOptionStorage(std::move(settings), "TlmLogMgr");
  DefineLoggerOptions();

  if (!m_session) {
    // Utilities set through SetUserUtils, or left from an earlier Start, are kept.
    if (!m_userUtils) {
      m_userUtils = std::make_shared<macos::UserUtils>();
    }
    // The timer is created even when the session log is switched off, so that UpdateLoggerOptions
    // can start it when the option is turned on later.
    m_cleanupTimer = quelt::task::TimerTask(TlmTask::GetExecutor()->CreateTimerTaskContext(
        quelt::WeakMethod(this, &TlmLogMgr::CleanupOutdatedSessionLog)));
    if (m_optionStorage->ReadValue(cfg::SessionLogEnabled)) {
      CreateSessionLogFolder();
      StartCleanupTimer();
    }
  }
  // Connected before the limits are read: a change delivered on another thread from now on waits
  // for the mutex in UpdateLoggerOptions and is applied to the finished sink, so none falls in
  // between.
  CreateLoggerStorageWatcher();
  const TlmStatus status = CreateFileSink(openMessage, closeMessage);
  lock.unlock();
  return status;
}

void TlmLogMgr::DefineLoggerOptions() {
  auto& options = *m_optionStorage;
  if (m_session) {
    options.Define(cfg::SessionLogFolder);
    options.Define(cfg::SessionLogFilename);
    options.Define(cfg::SessionLogLevel);
    options.Define(cfg::SessionConsoleLogLevel);
    options.Define(cfg::SessionMaxInfoFileSize);
    options.Define(cfg::SessionMaxDbgFileSize);
    options.Define(cfg::SessionMaxNumFiles);
    options.Define(cfg::SessionMaxFileAge);
    options.Define(cfg::SessionMaxFileAgeTest);
    options.Define(cfg::SessionUseLatestFile);
    return;
  }
  options.Define(cfg::LogFolder);
  options.Define(cfg::LogFilename);
  options.Define(cfg::LogLevel);
  options.Define(cfg::ConsoleLogLevel);
  options.Define(cfg::MaxInfoFileSize);
  options.Define(cfg::MaxDbgFileSize);
  options.Define(cfg::MaxNumFiles);
  options.Define(cfg::MaxFileAge);
  options.Define(cfg::MaxFileAgeTest);
  options.Define(cfg::UseLatestFile);
  // The daemon needs these session keys to look after the shared folder. The session level and
  // size keys stay undeclared, since ReadLimits does not ask for them in daemon mode.
  options.Define(cfg::SessionLogEnabled);
  options.Define(cfg::SessionLogFolder);
  options.Define(cfg::SessionMaxFileAge);
  options.Define(cfg::SessionMaxFileAgeTest);
  options.Define(cfg::SessionMaxNumFiles);
  options.Define(cfg::SessionUserCountTest);
}

// The message is passed as an argument, not as the format, so braces in it are printed as they
// are.
void TlmLogMgr::ReportError(std::string_view message) {
  QUELT_LOG_ERROR(m_logger, "{}", message);
  std::cout << "error: " << message << std::endl;
}

// The caller holds the manager's mutex.
quelt::PlatformString TlmLogMgr::LogFolderLocked(bool session) {
  quelt::PlatformString folder;
  if (m_optionStorage) {
    // A daemon-mode manager has both folder options declared, a session-mode one only its own; the
    // remaining case has to read by the bare key.
    if (session || !m_session) {
      folder = m_optionStorage->ReadValue(session ? cfg::SessionLogFolder : cfg::LogFolder);
    } else if (auto value = m_optionStorage->ReadValue(quelt::config::Key(cfg::LogFolder.key))) {
      // The daemon's folder asked of a session-mode manager: not declared here.
      if (const auto* text = value->GetIf<quelt::PlatformString>()) {
        folder = *text;
      }
    }
  }
  // Reached with an empty folder before Start or when the option is empty. Only the built-in
  // folders go through FixedPath; a configured one is used as it stands.
  if (folder.empty()) {
    folder = quelt::FixedPath(session ? kSessionLogFolder : kDaemonLogFolder);
  }
  return folder;
}

quelt::expected<quelt::PlatformString, TlmStatus> TlmLogMgr::GetLogFolderName(
    const std::shared_ptr<quelt::log::Logger>& /*logger*/, bool session) {
  std::lock_guard lock(m_mutex);
  return LogFolderLocked(session);
}

TlmStatus TlmLogMgr::CreateFileSink(const quelt::PlatformString& openMessage,
                                    const quelt::PlatformString& closeMessage) {
  const quelt::PlatformString folder = LogFolderLocked(m_session);
  const Limits limits = ReadLimits(*m_optionStorage, m_session);
  // Set before the early return below, so a further Start still gives the group its new level
  // while the running sink stays as it is.
  m_loggerGroup->SetDefaultLogLevel(limits.level);
  if (s_tlmFileSink) {
    return TlmStatus::Success;
  }

  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    // Only a missing folder is created; any other error, such as a denied search of the path, ends
    // the start.
    if (errno != ENOENT) {
      return TlmStatus::FileSystemError;
    }
    // A result that tests true means failure.
    if (TlmCreateFolder(folder, true)) {
      QUELT_LOG_ERROR(m_logger, "Failed to create log directory, path: {}", Utf8OrInvalid(folder));
      std::cout << "error: Failed to create log directory, path: " << folder << std::endl;
      return TlmStatus::FileSystemError;
    }
  }

  const quelt::PlatformString fileName =
      m_optionStorage->ReadValue(m_session ? cfg::SessionLogFilename : cfg::LogFilename);
  auto sink = std::make_shared<TlmFileSink<char>>(
      folder, fileName, limits.maxNumFiles, static_cast<std::uint64_t>(limits.maxFileSize),
      static_cast<std::uint64_t>(limits.maxTraceFileSize),
      static_cast<std::uint64_t>(limits.maxFileAge), limits.level, limits.useLatestFile,
      std::make_unique<quelt::log::DefaultFormatter<char>>(), openMessage, closeMessage,
      m_session);
  // The sink is published and added to the group before its writer runs; lines logged in between
  // wait in its queue for the first batch.
  SetFileSinkPointer(sink);
  sink->SetLevel(limits.level);
  m_loggerGroup->AddSink(sink);
  if (sink->Start()) {
    return TlmStatus::Success;
  }
  // Without its writer the sink would only collect lines: take it away again.
  m_loggerGroup->RemoveSink(sink);
  SetFileSinkPointer(nullptr);
  ReportError("failed to start file sink.");
  return TlmStatus::Unexpected;
}

void TlmLogMgr::EnableConsole(bool on) {
  std::lock_guard lock(m_mutex);
  if (!on) {
    if (s_consoleSink) {
      m_loggerGroup->RemoveSink(s_consoleSink);
      s_consoleSink.reset();
    }
    return;
  }
  // Before Start there are no options to read, so the console begins at Info; a later option
  // change sets its level.
  const Level level = m_optionStorage ? LogLevelFromString(m_optionStorage->ReadValue(
                                            m_session ? cfg::SessionConsoleLogLevel
                                                      : cfg::ConsoleLogLevel))
                                      : Level::Info;
  if (s_consoleSink) {
    return;
  }
  auto sink = std::make_shared<quelt::log::IoStreamSink<std::mutex, char>>(
      std::cout, std::make_unique<quelt::log::DefaultFormatter<char>>());
  // Set before the sink joins the group, so no line passes at another level.
  sink->SetLevel(level);
  s_consoleSink = sink;
  m_loggerGroup->AddSink(sink);
}

std::shared_ptr<quelt::log::Logger> TlmLogMgr::CreateLogger(const quelt::PlatformString& name) {
  auto logger = quelt::log::CreateLogger(name);
  // Silent until it joins the group, which then supplies sinks and level.
  logger->SetLevel(Level::Disabled);
  m_loggerGroup->AddLogger(logger);
  return logger;
}

// The folder and file name keys are not watched: the sink takes them only when it is built, so a
// new value needs Stop and another Start.
void TlmLogMgr::CreateLoggerStorageWatcher() {
  std::vector<quelt::config::Key> keys;
  auto add = [&keys](const char* key) { keys.emplace_back(key); };
  if (m_session) {
    add(cfg::SessionLogLevel.key);
    add(cfg::SessionConsoleLogLevel.key);
    add(cfg::SessionMaxInfoFileSize.key);
    add(cfg::SessionMaxDbgFileSize.key);
    add(cfg::SessionMaxNumFiles.key);
    add(cfg::SessionMaxFileAge.key);
    add(cfg::SessionMaxFileAgeTest.key);
    add(cfg::SessionUseLatestFile.key);
  } else {
    add(cfg::LogLevel.key);
    add(cfg::ConsoleLogLevel.key);
    add(cfg::MaxInfoFileSize.key);
    add(cfg::MaxDbgFileSize.key);
    add(cfg::MaxNumFiles.key);
    add(cfg::MaxFileAge.key);
    add(cfg::MaxFileAgeTest.key);
    add(cfg::UseLatestFile.key);
    add(cfg::SessionLogEnabled.key);
  }
  m_storageWatcher = quelt::config::CreateStorageWatcher(m_optionStorage, std::move(keys));
  // A strong pointer would make a cycle, since the manager owns the watcher that holds this
  // callback. When the manager is gone, lock gives null and the event is ignored.
  std::weak_ptr<TlmLogMgr> weak = weak_from_this();
  // The changed pairs are not looked at: every option is read again.
  auto connection =
      m_storageWatcher->ConnectWatchEvent([weak](const quelt::config::WatchedValues&) {
        if (auto self = weak.lock()) {
          self->UpdateLoggerOptions();
        }
      });
  if (connection) {
    m_watchConnection = std::move(*connection);
  }
}

void TlmLogMgr::UpdateLoggerOptions() {
  Lock lock(m_mutex);
  if (!m_optionStorage) {
    return;
  }
  const Limits limits = ReadLimits(*m_optionStorage, m_session);
  if (s_consoleSink) {
    s_consoleSink->SetLevel(LogLevelFromString(m_optionStorage->ReadValue(
        m_session ? cfg::SessionConsoleLogLevel : cfg::ConsoleLogLevel)));
  }
  if (s_tlmFileSink) {
    // Both calls are needed: UpdateLogPolicy leaves the sink level alone. A limit of 0 keeps the
    // one in force, so an age option of 0 days (0 * 86400 = 0) does not lift the age limit.
    s_tlmFileSink->SetLevel(limits.level);
    s_tlmFileSink->UpdateLogPolicy(limits.maxNumFiles, limits.maxFileSize,
                                   limits.maxTraceFileSize, limits.maxFileAge, limits.level,
                                   limits.useLatestFile);
  }
  m_loggerGroup->SetDefaultLogLevel(limits.level);
  if (!m_session) {
    // Looked at on each option change, not only when this switch flips, so the folder and the
    // timer may already exist.
    if (m_optionStorage->ReadValue(cfg::SessionLogEnabled)) {
      CreateSessionLogFolder();
      StartCleanupTimer();
    } else {
      // Comes last because the mutex may be released inside, after which the limits read above
      // could be out of date.
      StopCleanupTimer(lock);
    }
  }
}

void TlmLogMgr::Flush() {
  std::lock_guard lock(m_mutex);
  if (s_tlmFileSink) {
    s_tlmFileSink->Flush();
  }
}

bool TlmLogMgr::FlushNow(std::chrono::milliseconds timeout) {
  std::shared_ptr<TlmFileSink<char>> sink;
  {
    // The copy keeps the sink alive if Stop clears the pointer meanwhile, and the lock ends before
    // the wait, so a slow flush does not hold up whoever changes the pointer.
    std::lock_guard lock(s_fileSinkPointerMutex);
    sink = s_tlmFileSink;
  }
  return sink && sink->FlushNow(timeout);
}

void TlmLogMgr::Stop() {
  Lock lock(m_mutex);
  StopCleanupTimer(lock);
  // Tested only after the clean-up has ended, as the mutex may have been free during that wait. A
  // repeated Stop finds null here and does nothing more.
  if (s_tlmFileSink) {
    auto sink = s_tlmFileSink;
    sink->Flush();
    // Stopped before it leaves the group; lines that still arrive are discarded by the sink.
    sink->Stop();
    m_loggerGroup->RemoveSink(sink);
    // CreateFileSink builds a new sink only while this pointer is null, so clearing it is what
    // lets a later Start log to files again.
    SetFileSinkPointer(nullptr);
  }
}

}  // namespace telemetry
