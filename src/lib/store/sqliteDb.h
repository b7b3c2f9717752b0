// The event store on an SQLite database file.
//
// Each domain is a table `(key TEXT PRIMARY KEY, value TEXT)`; tables are created when missing
// and never dropped or altered, and nothing else of the file is touched: no index, no pragma,
// no journal mode (the file may belong to another program, whose settings stay as they are).
// Only this connection's own sync setting is chosen (rule 8).
//
// Contract (besides `EventStore`'s):
//  1. One recursive mutex guards the connection: it is held from the first use of the
//     connection to the end of each operation. The connection is also opened in SQLite's
//     serialized threading mode. Statement texts are built before the mutex is taken.
//  2. Every statement with data is prepared, bound, stepped and finalised within one call,
//     except the insert statement of `Insert`, which each domain keeps prepared while the
//     connection is open (one row per event is the hot path); its bindings are cleared before
//     the call returns, and `Close` (or another `Open`) finalises it. Keys, values and prefixes
//     travel only as bound parameters, bound without copies. Domain names are checked at
//     `Open` and at every operation and written as quoted identifiers.
//  3. The file is opened read-write, created when missing, and never through a symbolic link
//     as its last component (SQLITE_OPEN_NOFOLLOW). A relative name that SQLite would read as a
//     URI ("file:...") is opened as the plain file of that name.
//  4. Another process holding the database lock is waited for up to 5000 milliseconds
//     (`SetBusyTimeout` changes it for the next `Open`). A transaction begins immediate, so
//     the wait comes at its start, not in the middle of its writes.
//  5. The logger "telemetry::store::SQLiteDb" is shared by every store of the process; the
//     first store created with a logger group adds it to that group.
//  6. Destroying the store closes it.
//  7. A write that fails because the volume is full gives 25 "FileSystemError", and one that
//     finds the file damaged (malformed, no database at all, or a write-ahead log shorter than
//     its shared index says, as when the log was removed under a connection) 21 "InvalidFile",
//     both without an error line: such a state lasts, and its owner reports it once. A file
//     that cannot be opened is logged with SQLite's reason.
//  8. On a file in write-ahead mode (as `Open` finds it) the connection syncs the log at its
//     checkpoints rather than at every commit (synchronous NORMAL): a crash of this process or
//     of another loses no committed row, and a power loss can take the commits since the last
//     checkpoint but never damages the file. In any other journal mode a commit syncs as the
//     engine's default says, since skipping it there could damage the file.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/logger.h"
#include "log/loggerGroup.h"
#include "store/eventStore.h"

namespace telemetry::store {

class SQLiteDb : public EventStore {
  struct PrivateTag {};

 public:
  static constexpr int kBusyTimeoutMs = 5000;
  // Longest domain name accepted.
  static constexpr size_t kMaxDomainLength = 128;

  // A closed store.
  static std::shared_ptr<SQLiteDb> CreateInstance(
      const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);

  // The logger of every store of the process.
  static const std::shared_ptr<quelt::log::Logger>& GetLogger();

  // Use CreateInstance.
  SQLiteDb(PrivateTag, const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup);
  ~SQLiteDb() override;
  SQLiteDb(const SQLiteDb&) = delete;
  SQLiteDb& operator=(const SQLiteDb&) = delete;

  quelt::expected<std::string, TlmStatus> Get(std::string_view domain,
                                              std::string_view key) override;
  TlmStatus Put(std::string_view domain, std::string_view key, std::string_view value) override;
  TlmStatus PutBatch(std::string_view domain, const std::vector<KeyValueView>& pairs) override;
  TlmStatus Remove(std::string_view domain, std::string_view key) override;
  quelt::expected<std::vector<std::string>, TlmStatus> Scan(std::string_view domain,
                                                            std::string_view prefix,
                                                            uint32_t max) override;
  TlmStatus Open(const quelt::PlatformString& path,
                 const std::vector<std::string>& domains) override;
  TlmStatus Close() override;
  TlmStatus Insert(std::string_view domain, std::string_view key, std::string_view value) override;
  TlmStatus WriteTransaction(const std::function<TlmStatus()>& body) override;

  // The connection's sync level as SQLite numbers it (0 off, 1 normal, 2 full, 3 extra), or -1
  // when closed; for inspection (rule 8).
  int GetSynchronous();

  // The busy timeout of the connections opened from now on.
  void SetBusyTimeout(std::chrono::milliseconds timeout);

  // Compacts the database when fewer than 1 % of its b-tree pages follow their predecessor in
  // the file. Errors are ignored; a closed store logs and returns.
  void TryVacuum();

  // True for a name the store accepts as a domain.
  static bool IsValidDomain(std::string_view domain) noexcept;

  // One row of a one-shot statement: column name to column text (NULL as empty text).
  using Row = std::map<std::string, std::string>;
  // The row callback of one-shot statements: appends the row to the `std::vector<Row>` that
  // `context` points to. Columns without a name are skipped; a repeated name keeps the last
  // value.
  static int GetDataCb(void* context, int columns, char** values, char** names);

 private:
  // The quoted table name of a valid domain; logs and gives nothing for another.
  static std::optional<std::string> QuoteDomain(std::string_view domain);
  // Logs "sqlite db is not open." when closed; call with the mutex held.
  bool CheckOpen() const;
  void CloseLocked();
  // Prepares `sql`; logs and gives null on failure. Call with the mutex held.
  sqlite3_stmt* Prepare(const std::string& sql);
  // Runs a write statement whose parameters are the pairs in order; with `conflictIsStatus` a
  // key conflict gives 7 "AlreadyExists" without an error line.
  TlmStatus Write(const std::string& sql, const std::vector<KeyValueView>& pairs,
                  bool conflictIsStatus);
  // One row under a statement kept prepared; a key conflict gives 7 "AlreadyExists".
  TlmStatus InsertPrepared(std::string_view domain, std::string_view key, std::string_view value);
  // Logs a failed bind; call with the mutex held.
  TlmStatus BindFailed() const;
  // The status of a failed write step: Timeout when the database was locked, else Unexpected
  // with the error line of `call`. Call with the mutex held.
  TlmStatus WriteFailed(int rc, const char* call) const;
  // Runs one statement without data; call with the mutex held.
  int Execute(const char* sql);
  // Runs `sql`, prepared into `statement` on its first use and kept while the connection is
  // open; call with the mutex held.
  int ExecutePrepared(sqlite3_stmt*& statement, const char* sql);

  std::recursive_mutex m_mutex;
  sqlite3* m_db = nullptr;  // guarded by m_mutex; null while closed
  // The insert statement of each (valid) domain, kept prepared while the connection is open.
  std::map<std::string, sqlite3_stmt*, std::less<>> m_inserts;  // guarded by m_mutex
  // A transaction's begin and commit, which every run of writes takes: kept prepared too.
  sqlite3_stmt* m_begin = nullptr;                              // guarded by m_mutex
  sqlite3_stmt* m_commit = nullptr;                             // guarded by m_mutex
  bool m_inTransaction = false;                                 // guarded by m_mutex
  std::chrono::milliseconds m_busyTimeout{kBusyTimeoutMs};      // guarded by m_mutex
};

}  // namespace telemetry::store
