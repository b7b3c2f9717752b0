#include "tlmTransaction/transactionController.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/fixedPath.h"
#include "tlmStatus/tlmStatusFormat.h"
#include "tlmTask/tlmTask.h"

namespace telemetry {

const std::shared_ptr<quelt::log::Logger> TransactionDiag::s_logger =
    quelt::log::CreateLogger("telemetry::tlmTransaction");

namespace {

using Json = nlohmann::json;
const auto& s_logger = TransactionDiag::s_logger;

// The file is the daemon's own; anything larger is not one it wrote.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  ~Fd() {
    if (m_fd >= 0) {
      ::close(m_fd);
    }
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return m_fd; }
  int release() { return std::exchange(m_fd, -1); }

 private:
  int m_fd;
};

std::string ErrnoText(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// Every missing folder of `path`, each made with mode 0755.
bool MakeFolders(const std::filesystem::path& path, std::error_code& ec) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    if (prefix == prefix.root_path()) {
      continue;
    }
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return false;
    }
  }
  return true;
}

bool WriteAll(int fd, const std::string& content) {
  const char* at = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, at, left);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    at += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Writes `content` to a temporary file beside `path` and renames it over `path`.
bool ReplaceFile(const std::string& path, const std::string& content, std::string& error) {
  std::string temp = path + ".XXXXXX";
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) {
    error = ErrnoText(errno);
    return false;
  }
  bool ok = ::fchmod(fd.get(), 0644) == 0 && WriteAll(fd.get(), content) && ::fsync(fd.get()) == 0;
  int saved = errno;
  if (::close(fd.release()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    error = ErrnoText(saved);
  }
  return ok;
}

// The whole file, or nothing when it cannot be opened (`opened` false) or read.
std::optional<std::string> ReadSmallFile(const std::string& path, bool& opened,
                                         std::string& error) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  opened = fd.get() >= 0;
  if (!opened) {
    return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = "not a regular file";
    return std::nullopt;
  }
  if (st.st_size > kMaxFileSize) {
    error = "file larger than 16 MiB";
    return std::nullopt;
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      error = ErrnoText(errno);
      return std::nullopt;
    }
    if (n == 0) {
      break;
    }
    content.append(buffer, static_cast<size_t>(n));
    if (content.size() > static_cast<size_t>(kMaxFileSize)) {
      error = "file larger than 16 MiB";
      return std::nullopt;
    }
  }
  return content;
}

}  // namespace

TransactionController::TransactionController(std::shared_ptr<quelt::config::Storage> settings,
                                             std::shared_ptr<quelt::log::LoggerGroup> loggerGroup)
    : m_loggerGroup(std::move(loggerGroup)), m_now(&TransactionController::Now) {
  Lock lock(m_mutex);
  if (m_loggerGroup) {
    try {
      m_loggerGroup->AddLogger(s_logger);
      m_joinedGroup = true;
    } catch (const std::logic_error&) {
      // A member of another group: it keeps logging there.
    }
  }
  m_options = quelt::config::CreateOptionStorage(std::move(settings), "Transaction");
  m_options->Define(transactionConfig::FlushIntervalSec);
  m_options->Define(transactionConfig::MaxAgeSec);
  m_options->Define(transactionConfig::TransPath);
}

TransactionController::~TransactionController() {
  quelt::task::TimerTask closing;
  {
    std::lock_guard<std::mutex> timerLock(m_timerMutex);
    closing = std::move(m_flushTimer);
  }
  closing = quelt::task::TimerTask();  // waits for a flush that is running
  if (m_joinedGroup) {
    try {
      m_loggerGroup->RemoveLogger(s_logger);
    } catch (const std::logic_error&) {
    }
  }
}

uint64_t TransactionController::Now() {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  return static_cast<uint64_t>(micros) + kEpochOffset;
}

void TransactionController::SetClockForTesting(std::function<uint64_t()> now) {
  Lock lock(m_mutex);
  m_now = std::move(now);
}

TransactionController::State TransactionController::GetState() {
  Lock lock(m_mutex);
  return m_state;
}

TlmStatus TransactionController::Start() {
  Lock lock(m_mutex);
  if (m_state != State::Idle) {
    return TlmStatus::InvalidState;
  }
  m_maxAgeSec = m_options->ReadValue(transactionConfig::MaxAgeSec);
  m_configuredFolder = m_options->ReadValue(transactionConfig::TransPath);

  auto folder = CreateStorageDir(m_configuredFolder);
  if (!folder) {
    return TlmStatus::NotFound;
  }
  {
    std::lock_guard<std::mutex> timerLock(m_timerMutex);
    if (auto executor = TlmTask::GetExecutor()) {
      m_flushTimer = quelt::task::TimerTask(executor->CreateTimerTaskContext([this] {
        Lock flushLock(m_mutex);
        FlushTrxDb();
      }));
    }
  }
  m_filePath =
      (std::filesystem::path(static_cast<const std::string&>(*folder)) / kFileName).string();
  LoadTrxDb();
  m_state = State::Started;
  QUELT_LOG_INFO(s_logger, "started");
  return TlmStatus::Success;
}

TlmStatus TransactionController::Stop() {
  {
    Lock lock(m_mutex);
    if (m_state != State::Started) {
      return TlmStatus::InvalidState;
    }
    {
      std::lock_guard<std::mutex> timerLock(m_timerMutex);
      m_flushTimer.Stop();
    }
    FlushTrxDb();
    m_state = State::Stopping;
  }
  quelt::task::TimerTask closing;
  {
    std::lock_guard<std::mutex> timerLock(m_timerMutex);
    closing = std::move(m_flushTimer);
  }
  closing = quelt::task::TimerTask();  // waits for a flush that is running

  Lock lock(m_mutex);
  m_table.clear();
  m_rewrite = false;
  m_state = State::Idle;
  QUELT_LOG_INFO(s_logger, "Stopped");
  return TlmStatus::Success;
}

quelt::expected<quelt::PlatformString, TlmStatus> TransactionController::CreateStorageDir(
    const quelt::PlatformString& folder) {
  quelt::PlatformString path =
      folder.empty() ? quelt::PlatformString(quelt::FixedPath(kDefaultFolder)) : folder;
  QUELT_LOG_INFO(s_logger, "Transaction path: {}", path);
  std::error_code ec;
  bool exists =
      std::filesystem::exists(std::filesystem::path(static_cast<const std::string&>(path)), ec);
  if (ec) {
    QUELT_LOG_ERROR(s_logger, "Failed to call std::filesystem::exists, error: {}", ec.message());
    return quelt::unexpected(TlmStatus::FileSystemError);
  }
  if (!exists && !MakeFolders(std::filesystem::path(static_cast<const std::string&>(path)), ec)) {
    QUELT_LOG_ERROR(s_logger, "Failed to create transaction directory, path: {}", path);
    return quelt::unexpected(TlmStatus::FileSystemError);
  }
  return path;
}

void TransactionController::LoadTrxDb() {
  bool opened = false;
  std::string error;
  std::optional<std::string> content = ReadSmallFile(m_filePath, opened, error);
  if (!opened) {
    QUELT_LOG_INFO(s_logger, "There is no cache file, path: {}", m_filePath);
    return;
  }
  if (!content) {
    QUELT_LOG_ERROR(s_logger, "Invalid json file, string is not valid JSON, error: {}", error);
    return;
  }
  if (content->empty()) {
    QUELT_LOG_INFO(s_logger, "There is no uncomplete transaction in the file: {}", m_filePath);
    return;
  }
  Json document;
  try {
    document = Json::parse(*content, nullptr, true, false);
  } catch (const Json::exception& e) {
    QUELT_LOG_ERROR(s_logger, "Invalid json file, string is not valid JSON, error: {}", e.what());
    return;
  }
  if (!document.is_object() || !document.contains("records")) {
    return;
  }
  const Json& records = document["records"];
  std::vector<const Json*> elements;
  if (records.is_array() || records.is_object()) {
    for (const Json& element : records) {
      elements.push_back(&element);
    }
  } else if (!records.is_null()) {
    elements.push_back(&records);
  }
  for (const Json* element : elements) {
    // Only what this controller writes is taken: a text name and two unsigned integers.
    if (!element->is_object() || !element->contains("transName") ||
        !element->contains("createTime") || !element->contains("transID") ||
        !(*element)["transName"].is_string() || !(*element)["createTime"].is_number_unsigned() ||
        !(*element)["transID"].is_number_unsigned()) {
      QUELT_LOG_ERROR(s_logger, "Invalid transaction record");
      continue;
    }
    auto name = quelt::PlatformString::FromUtf8(
        (*element)["transName"].get_ref<const std::string&>(), quelt::ConvertStringMode::Replace);
    if (!name) {
      QUELT_LOG_ERROR(s_logger, "Invalid transName");
      continue;
    }
    uint64_t createTime = (*element)["createTime"].get<uint64_t>();
    uint64_t transId = (*element)["transID"].get<uint64_t>();
    QUELT_LOG_TRACE(s_logger, "Transaction Load: transName: {}, createTime: {}, transID: {}", *name,
                    createTime, transId);
    m_table[*name] = TransactionData{transId, createTime, 0, true};
  }
}

void TransactionController::FlushTrxDb() {
  if (m_state == State::Idle) {
    return;
  }
  if (!CreateStorageDir(m_configuredFolder)) {
    return;
  }
  // The file exists (empty) even when nothing was ever written to it.
  {
    Fd fd(::open(m_filePath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) {
      QUELT_LOG_ERROR(s_logger, "Transaction cache file {} open faild", m_filePath);
      return;
    }
  }
  uint64_t now = m_now();
  bool changed = false;
  Json records = nullptr;
  for (auto entry = m_table.begin(); entry != m_table.end();) {
    TransactionData& record = entry->second;
    int64_t age = static_cast<int64_t>(now - record.m_createTime) / 1000000;
    if (age > m_maxAgeSec) {
      changed = changed || record.m_stored;
      entry = m_table.erase(entry);
      continue;
    }
    if (!record.m_stored) {
      record.m_stored = true;
      changed = true;
    }
    auto name = entry->first.ToUtf8String(quelt::ConvertStringMode::Replace);
    records.push_back(Json{{"transName", name ? *name : std::string()},
                           {"transID", record.m_transId},
                           {"createTime", record.m_createTime}});
    ++entry;
  }
  if (!changed && !m_rewrite) {
    return;
  }
  // A name that is not UTF-8 is written with replacement characters, never half a file.
  std::string content =
      Json{{"records", records}}.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
  std::string error;
  if (!ReplaceFile(m_filePath, content, error)) {
    QUELT_LOG_ERROR(s_logger, "Transaction cache file {} open faild", m_filePath);
    QUELT_LOG_DEBUG(s_logger, "Replacing the transaction file failed: {}", error);
    // The old content stays; the next flush writes the whole table again.
    m_rewrite = true;
    return;
  }
  m_rewrite = false;
}

void TransactionController::ArmFlushTimer() {
  int64_t seconds = m_options->ReadValue(transactionConfig::FlushIntervalSec);
  if (seconds < 0) {
    seconds = 0;
  }
  std::lock_guard<std::mutex> timerLock(m_timerMutex);
  m_flushTimer.Start(seconds * 1000000000, 0);
}

quelt::expected<uint64_t, TlmStatus> TransactionController::BeginTrans(
    const quelt::PlatformString& name, uint64_t triggerTime) {
  QUELT_LOG_DEBUG(s_logger, "Begin transation: transName {}, triggerTime {}.", name, triggerTime);
  uint64_t id = 0;
  {
    Lock lock(m_mutex);
    if (m_state != State::Started) {
      QUELT_LOG_ERROR(s_logger, "Invalid Status");
      return quelt::unexpected(TlmStatus::InvalidState);
    }
    if (m_table.contains(name)) {
      QUELT_LOG_WARN(s_logger,
                     "The transaction record has already existed, refresh the createTime and "
                     "transID");
    }
    id = GetUniqueID();
    m_table[name] = TransactionData{id, triggerTime, 0, false};
  }
  ArmFlushTimer();
  QUELT_LOG_DEBUG(s_logger, "Get transID {}.", id);
  return id;
}

quelt::expected<TransactionData, TlmStatus> TransactionController::GetTrans(
    const quelt::PlatformString& name, uint64_t triggerTime, bool remove) {
  QUELT_LOG_DEBUG(s_logger, "Get transaction data: transName {}, triggerTime {}", name,
                  triggerTime);
  TransactionData result;
  {
    Lock lock(m_mutex);
    if (m_state != State::Started) {
      QUELT_LOG_ERROR(s_logger, "Invalid State");
      return quelt::unexpected(TlmStatus::InvalidState);
    }
    auto entry = m_table.find(name);
    if (entry == m_table.end()) {
      QUELT_LOG_ERROR(s_logger, "Fail to get transaction data: transName {}, triggerTime {}", name,
                      triggerTime);
      return quelt::unexpected(TlmStatus::NotFound);
    }
    int64_t duration = static_cast<int64_t>(triggerTime - entry->second.m_createTime);
    if (duration <= 0) {
      QUELT_LOG_ERROR(s_logger, "Fail to get transaction duration: transName {}, duration {}", name,
                      duration);
      return quelt::unexpected(TlmStatus::InvalidParam);
    }
    result = entry->second;
    result.m_duration = duration;
    if (remove) {
      m_rewrite = m_rewrite || entry->second.m_stored;
      m_table.erase(entry);
    }
  }
  // Armed after the mutex is released: closing the timer (in Stop) waits for a flush, which
  // takes the mutex.
  ArmFlushTimer();
  QUELT_LOG_DEBUG(s_logger, "Return Transaction data: transID {}, createTime {}, durationTime {}",
                  result.m_transId, result.m_createTime, result.m_duration);
  return result;
}

uint64_t TransactionController::GetUniqueID() {
  static std::mutex s_engineMutex;
  static std::mt19937_64 s_engine = [] {
    std::random_device source;
    std::seed_seq seed{source(), source(), source(), source(),
                       source(), source(), source(), source()};
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<uint64_t> any;
  std::lock_guard<std::mutex> lock(s_engineMutex);
  return any(s_engine);
}

TlmStatus TransactionController::Clean() {
  quelt::PlatformString path;
  {
    Lock lock(m_mutex);
    path = m_filePath;
  }
  if (path.empty()) {
    return TlmStatus::Unexpected;
  }
  if (::unlink(path.c_str()) == 0) {
    return TlmStatus::Success;
  }
  if (errno == ENOENT) {
    return TlmStatus::Unexpected;
  }
  QUELT_LOG_ERROR(s_logger, "Failed to remove the transaction file {}, error: {}", path,
                  ErrnoText(errno));
  return TlmStatus::FileSystemError;
}

}  // namespace telemetry
