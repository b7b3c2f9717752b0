// Named transactions that outlive a restart of the daemon.
//
// The controller keeps a table from transaction name to a record with a random 64-bit id and
// the creation (trigger) time given when the transaction began, and persists it in
// "transaction.json" so that a transaction begun before a restart can be completed, and its
// duration measured, afterwards. Records older than "Transaction/MaxAgeSec" are dropped when
// the table is written.
//
// Rules:
//  1. `Start` reads the file (a missing, empty or unparsable file gives an empty table; bad
//     records are skipped one by one); `Stop` writes it and empties the table. `BeginTrans` and
//     `GetTrans` work only while started and arm the flush timer, which writes the file
//     "Transaction/FlushIntervalSec" after the last change.
//  2. The file is replaced, never rewritten in place: the new document goes to a temporary
//     file in the same folder, which is then renamed over it, so a crash or a full disk leaves
//     the old content or the new one, never a mix.
//  3. Ids come from one generator, seeded once from the system's random source.
//  4. Ages follow the time rule of the creation times: now is the system clock's count of
//     microseconds since 1970 plus 116444736000000000, and a record's age in seconds is
//     (now - creation time) / 1000000.
//  5. Every operation may be called from any thread. One mutex guards the state, the table and
//     the file; the flush timer's callback runs on the shared executor and takes it, so `Stop`
//     and the destructor close the timer without holding it. No operation waits for anything
//     but that mutex and, in `Stop` and the destructor, a flush already running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/expected.h"
#include "base/platformString.h"
#include "config/optionStorage.h"
#include "config/storage.h"
#include "log/logger.h"
#include "log/loggerGroup.h"
#include "task/taskExecutor.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry {

struct TransactionDiag {
  // "telemetry::tlmTransaction"
  static const std::shared_ptr<quelt::log::Logger> s_logger;
};

struct TransactionData {
  uint64_t m_transId = 0;
  uint64_t m_createTime = 0;
  int64_t m_duration = 0;  // 0 in the table; filled in the result of GetTrans
  bool m_stored = false;   // part of the file as last written
};

namespace transactionConfig {
inline constexpr quelt::config::options::DeclareOption<int> FlushIntervalSec{
    "Transaction/FlushIntervalSec", 900};
inline constexpr quelt::config::options::DeclareOption<int> MaxAgeSec{"Transaction/MaxAgeSec",
                                                                      2419200};
inline constexpr quelt::config::options::DeclareOption<const char*> TransPath{
    "Transaction/TransPath", ""};
}  // namespace transactionConfig

class TransactionController {
 public:
  enum class State : uint32_t { Idle = 0, Started = 1, Stopping = 2 };

  // The file's name in its folder, and the folder used when "Transaction/TransPath" is empty
  // (a built-in path: relocated under TLM_ROOT).
  static constexpr const char* kFileName = "transaction.json";
  static constexpr const char* kDefaultFolder = "/var/quillane/kv7orsk/cache/transaction";
  // Added to the microseconds since 1970 to make "now" (rule 4).
  static constexpr uint64_t kEpochOffset = 116444736000000000ull;

  TransactionController(std::shared_ptr<quelt::config::Storage> settings,
                        std::shared_ptr<quelt::log::LoggerGroup> loggerGroup);
  ~TransactionController();
  TransactionController(const TransactionController&) = delete;
  TransactionController& operator=(const TransactionController&) = delete;

  // Success; InvalidState when not idle; NotFound when the folder cannot be had.
  TlmStatus Start();
  // Success after writing the file; InvalidState when not started.
  TlmStatus Stop();

  // The new id of the transaction `name` (replacing an earlier record of that name), or
  // InvalidState when not started.
  quelt::expected<uint64_t, TlmStatus> BeginTrans(const quelt::PlatformString& name,
                                                  uint64_t triggerTime);
  // The record of `name` with its duration (trigger time - creation time), removed when
  // `remove` is set: InvalidState when not started, NotFound without a record, InvalidParam
  // when the duration is not positive.
  quelt::expected<TransactionData, TlmStatus> GetTrans(const quelt::PlatformString& name,
                                                       uint64_t triggerTime, bool remove);

  static uint64_t GetUniqueID();
  // Removes the file: Success, Unexpected when there was none, FileSystemError when it could
  // not be removed.
  TlmStatus Clean();

  // The folder, created with its parents when missing, or FileSystemError.
  quelt::expected<quelt::PlatformString, TlmStatus> CreateStorageDir(
      const quelt::PlatformString& folder);

  State GetState();
  // The current time in the convention of rule 4; replaceable for tests.
  void SetClockForTesting(std::function<uint64_t()> now);
  static uint64_t Now();

 private:
  using Lock = std::unique_lock<std::mutex>;

  // Both with the mutex held.
  void LoadTrxDb();
  void FlushTrxDb();
  void ArmFlushTimer();

  std::shared_ptr<quelt::config::OptionStorage> m_options;
  std::shared_ptr<quelt::log::LoggerGroup> m_loggerGroup;
  bool m_joinedGroup = false;

  std::mutex m_mutex;
  State m_state = State::Idle;
  quelt::PlatformString m_filePath;
  bool m_rewrite = false;
  int64_t m_maxAgeSec = 0;
  quelt::PlatformString m_configuredFolder;
  std::unordered_map<quelt::PlatformString, TransactionData> m_table;
  std::function<uint64_t()> m_now;

  // The timer handle is replaced only under its own mutex and closed outside of it (closing
  // waits for a running flush, which takes m_mutex).
  std::mutex m_timerMutex;
  quelt::task::TimerTask m_flushTimer;
};

}  // namespace telemetry
