#include "store/sqliteDb.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <system_error>

#include "tlmStatus/tlmStatusFormat.h"

namespace telemetry::store {

namespace {

// Binds text without copying; the caller keeps it alive until the statement is reset.
bool BindTextView(sqlite3_stmt* statement, int index, std::string_view text) {
  // A null pointer would bind NULL rather than the empty text.
  static const char kEmpty[] = "";
  const char* data = text.empty() ? kEmpty : text.data();
  return sqlite3_bind_text64(statement, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8) ==
         SQLITE_OK;
}

// A prepared statement finalised when the scope ends, unless finalised by hand before.
class Statement {
 public:
  explicit Statement(sqlite3_stmt* statement) : m_statement(statement) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { Finalize(); }

  sqlite3_stmt* get() const { return m_statement; }
  explicit operator bool() const { return m_statement != nullptr; }

  // The result of the most recent step, as sqlite3_finalize gives it.
  int Finalize() {
    int rc = sqlite3_finalize(m_statement);
    m_statement = nullptr;
    return rc;
  }

  // Binds text without copying; the caller keeps it alive until the statement is done.
  bool BindText(int index, std::string_view text) { return BindTextView(m_statement, index, text); }

 private:
  sqlite3_stmt* m_statement;
};

// The text of column 0 of the current row; NULL gives the empty text.
std::string ColumnText(sqlite3_stmt* statement) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
  if (text == nullptr) {
    return {};
  }
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
}

// The smallest text greater than every text that begins with `prefix`, in byte order, or
// nothing when no such bound exists (the prefix is all 0xff bytes).
std::optional<std::string> PrefixUpperBound(std::string_view prefix) {
  std::string bound(prefix);
  while (!bound.empty() && static_cast<unsigned char>(bound.back()) == 0xff) {
    bound.pop_back();
  }
  if (bound.empty()) {
    return std::nullopt;
  }
  bound.back() = static_cast<char>(static_cast<unsigned char>(bound.back()) + 1);
  return bound;
}

std::atomic<bool> s_loggerAdded{false};

}  // namespace

const std::shared_ptr<quelt::log::Logger>& SQLiteDb::GetLogger() {
  static const std::shared_ptr<quelt::log::Logger> s_logger =
      quelt::log::CreateLogger("telemetry::store::SQLiteDb");
  return s_logger;
}

std::shared_ptr<SQLiteDb> SQLiteDb::CreateInstance(
    const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup) {
  return std::make_shared<SQLiteDb>(PrivateTag{}, loggerGroup);
}

SQLiteDb::SQLiteDb(PrivateTag, const std::shared_ptr<quelt::log::LoggerGroup>& loggerGroup) {
  if (loggerGroup && !s_loggerAdded.exchange(true)) {
    try {
      loggerGroup->AddLogger(GetLogger());
      QUELT_LOG_INFO(GetLogger(), "Logger is added to loggerGroup");
    } catch (const std::exception&) {
      // The logger already belongs to another group; it keeps logging there.
    }
  }
}

SQLiteDb::~SQLiteDb() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  CloseLocked();
}

bool SQLiteDb::IsValidDomain(std::string_view domain) noexcept {
  if (domain.empty() || domain.size() > kMaxDomainLength) {
    return false;
  }
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(domain.front())) {
    return false;
  }
  for (char c : domain) {
    if (!letter(c) && !(c >= '0' && c <= '9')) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> SQLiteDb::QuoteDomain(std::string_view domain) {
  if (!IsValidDomain(domain)) {
    QUELT_LOG_ERROR(GetLogger(), "Invalid domain name: {}", domain);
    return std::nullopt;
  }
  // An identifier holds no quote, so quoting needs no escapes.
  std::string quoted;
  quoted.reserve(domain.size() + 2);
  quoted += '"';
  quoted += domain;
  quoted += '"';
  return quoted;
}

bool SQLiteDb::CheckOpen() const {
  if (m_db == nullptr) {
    QUELT_LOG_ERROR(GetLogger(), "sqlite db is not open.");
    return false;
  }
  return true;
}

void SQLiteDb::CloseLocked() {
  if (m_inTransaction) {
    // Closing in the middle of a transaction rolls it back.
    m_inTransaction = false;
  }
  for (auto& [domain, statement] : m_inserts) {
    sqlite3_finalize(statement);
  }
  m_inserts.clear();
  for (sqlite3_stmt** statement : {&m_begin, &m_commit}) {
    sqlite3_finalize(*statement);
    *statement = nullptr;
  }
  if (m_db != nullptr) {
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
}

sqlite3_stmt* SQLiteDb::Prepare(const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  int rc =
      sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size() + 1), &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    QUELT_LOG_ERROR(GetLogger(), "Error code({}), when calling sqlite3_prepare_v2", rc);
    return nullptr;
  }
  return statement;
}

int SQLiteDb::GetDataCb(void* context, int columns, char** values, char** names) {
  auto* rows = static_cast<std::vector<Row>*>(context);
  Row row;
  for (int i = 0; i < columns; ++i) {
    if (names == nullptr || names[i] == nullptr) {
      continue;
    }
    row[names[i]] = (values != nullptr && values[i] != nullptr) ? values[i] : "";
  }
  rows->push_back(std::move(row));
  return 0;
}

TlmStatus SQLiteDb::Open(const quelt::PlatformString& path,
                         const std::vector<std::string>& domains) {
  QUELT_LOG_DEBUG(GetLogger(), "Open db name: {}", path);
  auto utf8 = quelt::ConvertMultibyteToUtf8(path, quelt::ConvertStringMode::Exact);
  if (!utf8) {
    QUELT_LOG_ERROR(GetLogger(), "Invalid db name: {}", path);
    return TlmStatus::Unexpected;
  }
  std::vector<std::string> statements;
  statements.reserve(domains.size());
  for (const auto& domain : domains) {
    auto table = QuoteDomain(domain);
    if (!table) {
      return TlmStatus::InvalidParam;
    }
    statements.push_back("create table if not exists " + *table +
                         " (key TEXT PRIMARY KEY, value TEXT);");
  }

  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  std::filesystem::path folder = std::filesystem::path(*utf8).parent_path();
  if (!folder.empty()) {
    std::error_code error;
    bool exists = std::filesystem::exists(folder, error);
    if (error) {
      QUELT_LOG_ERROR(GetLogger(), "Failed to call std::filesystem::exists, error: {}",
                      error.message());
      return TlmStatus::FileSystemError;
    }
    if (!exists) {
      QUELT_LOG_ERROR(GetLogger(), "Directory {} not exists", folder.string());
      return TlmStatus::NotFound;
    }
  }

  CloseLocked();
  // SQLite reads a name that begins with "file:" as a URI, whose parameters could change how
  // the file is opened; "./" keeps such a relative name a plain file name.
  std::string name = *utf8;
  if (name.rfind("file:", 0) == 0) {
    name.insert(0, "./");
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      name.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  if (rc != SQLITE_OK) {
    QUELT_LOG_ERROR(GetLogger(), "Failed to open database, path: {}, error: {}", name,
                    db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return TlmStatus::Unexpected;
  }
  m_db = db;
  sqlite3_busy_timeout(m_db, static_cast<int>(m_busyTimeout.count()));
  for (const auto& statement : statements) {
    char* message = nullptr;
    rc = sqlite3_exec(m_db, statement.c_str(), nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc != SQLITE_OK) {
      QUELT_LOG_ERROR(GetLogger(), "Error code({}), when calling sqlite3_exec, path: {}, error: {}",
                      rc, name, sqlite3_errstr(rc));
      CloseLocked();
      return TlmStatus::Unexpected;
    }
  }
  // Rule 8. The statements above have read the file, so the mode is the file's own by now.
  std::vector<Row> mode;
  sqlite3_exec(m_db, "PRAGMA journal_mode;", &SQLiteDb::GetDataCb, &mode, nullptr);
  if (mode.size() == 1 && mode.front()["journal_mode"] == "wal") {
    Execute("PRAGMA synchronous=NORMAL;");
  }
  return TlmStatus::Success;
}

int SQLiteDb::GetSynchronous() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_db == nullptr) {
    return -1;
  }
  std::vector<Row> rows;
  sqlite3_exec(m_db, "PRAGMA synchronous;", &SQLiteDb::GetDataCb, &rows, nullptr);
  if (rows.size() != 1) {
    return -1;
  }
  return std::atoi(rows.front()["synchronous"].c_str());
}

TlmStatus SQLiteDb::Close() {
  QUELT_LOG_DEBUG(GetLogger(), "Close sqlite DB.");
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  CloseLocked();
  return TlmStatus::Success;
}

TlmStatus SQLiteDb::Put(std::string_view domain, std::string_view key, std::string_view value) {
  QUELT_LOG_DEBUG(GetLogger(), "Put data for domain: {}, key: {}", domain, key);
  return PutBatch(domain, {KeyValueView(key, value)});
}

TlmStatus SQLiteDb::PutBatch(std::string_view domain, const std::vector<KeyValueView>& pairs) {
  QUELT_LOG_DEBUG(GetLogger(), "Put batch for domain: {}, data with {} pairs", domain,
                  pairs.size());
  auto table = QuoteDomain(domain);
  if (!table) {
    return TlmStatus::InvalidParam;
  }
  std::string sql = "insert or replace into " + *table + " (key, value) values ";
  for (size_t i = 0; i < pairs.size(); ++i) {
    size_t n = 2 * i + 1;
    sql += "(?" + std::to_string(n) + ", ?" + std::to_string(n + 1) + ")";
    sql += (i + 1 < pairs.size()) ? ", " : ";";
  }
  return Write(sql, pairs, false);
}

TlmStatus SQLiteDb::Insert(std::string_view domain, std::string_view key, std::string_view value) {
  QUELT_LOG_DEBUG(GetLogger(), "Insert data for domain: {}, key: {}", domain, key);
  if (!IsValidDomain(domain)) {
    QUELT_LOG_ERROR(GetLogger(), "Invalid domain name: {}", domain);
    return TlmStatus::InvalidParam;
  }
  TlmStatus status = InsertPrepared(domain, key, value);
  if (status == TlmStatus::AlreadyExists) {
    QUELT_LOG_DEBUG(GetLogger(), "Key exists already in domain: {}, key: {}", domain, key);
  }
  return status;
}

TlmStatus SQLiteDb::Write(const std::string& sql, const std::vector<KeyValueView>& pairs,
                          bool conflictIsStatus) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!CheckOpen()) {
    return TlmStatus::Unexpected;
  }
  Statement statement(Prepare(sql));
  if (!statement) {
    return TlmStatus::Unexpected;
  }
  for (size_t i = 0; i < pairs.size(); ++i) {
    int n = static_cast<int>(2 * i + 1);
    if (!statement.BindText(n, pairs[i].first) || !statement.BindText(n + 1, pairs[i].second)) {
      return BindFailed();
    }
  }
  int rc = sqlite3_step(statement.get());
  if (rc != SQLITE_DONE) {
    int extended = sqlite3_extended_errcode(m_db);
    if (conflictIsStatus &&
        (extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE)) {
      return TlmStatus::AlreadyExists;
    }
    return WriteFailed(rc, "sqlite3_step");
  }
  rc = statement.Finalize();
  if (rc != SQLITE_OK) {
    QUELT_LOG_ERROR(GetLogger(), "Error code({}), when calling sqlite3_finalize", rc);
    return TlmStatus::Unexpected;
  }
  return TlmStatus::Success;
}

TlmStatus SQLiteDb::InsertPrepared(std::string_view domain, std::string_view key,
                                   std::string_view value) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!CheckOpen()) {
    return TlmStatus::Unexpected;
  }
  auto found = m_inserts.find(domain);
  if (found == m_inserts.end()) {
    const std::string sql =
        "insert into " + *QuoteDomain(domain) + " (key, value) values (?1, ?2);";
    sqlite3_stmt* prepared = nullptr;
    int rc = sqlite3_prepare_v3(m_db, sql.c_str(), static_cast<int>(sql.size() + 1),
                                SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(prepared);
      QUELT_LOG_ERROR(GetLogger(), "Error code({}), when calling sqlite3_prepare_v3", rc);
      return TlmStatus::Unexpected;
    }
    found = m_inserts.emplace(std::string(domain), prepared).first;
  }
  sqlite3_stmt* statement = found->second;
  // Bound without copies: the bindings are cleared before this call returns.
  if (!BindTextView(statement, 1, key) || !BindTextView(statement, 2, value)) {
    sqlite3_clear_bindings(statement);
    return BindFailed();
  }
  int rc = sqlite3_step(statement);
  int extended = sqlite3_extended_errcode(m_db);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (rc == SQLITE_DONE) {
    return TlmStatus::Success;
  }
  if (extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE) {
    return TlmStatus::AlreadyExists;
  }
  return WriteFailed(rc, "sqlite3_step");
}

TlmStatus SQLiteDb::WriteFailed(int rc, const char* call) const {
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    // Another connection held the lock beyond the busy timeout; the owner decides and logs.
    return TlmStatus::Timeout;
  }
  // A full volume and a damaged file last as long as they last: the owner waits them out and
  // reports each episode once, rather than a line for every write that meets them.
  if (primary == SQLITE_FULL) {
    return TlmStatus::FileSystemError;
  }
  // A short read is a log shorter than the shared index of it says: the log went, and another
  // connection still holds the index of the old one.
  if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ||
      sqlite3_extended_errcode(m_db) == SQLITE_IOERR_SHORT_READ) {
    return TlmStatus::InvalidFile;
  }
  QUELT_LOG_ERROR(GetLogger(), "Error code({}), when calling {}", rc, call);
  return TlmStatus::Unexpected;
}

int SQLiteDb::Execute(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  return rc;
}

int SQLiteDb::ExecutePrepared(sqlite3_stmt*& statement, const char* sql) {
  if (statement == nullptr) {
    int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(statement);
      statement = nullptr;
      return rc;
    }
  }
  int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

void SQLiteDb::SetBusyTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  m_busyTimeout = timeout;
}

TlmStatus SQLiteDb::WriteTransaction(const std::function<TlmStatus()>& body) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!CheckOpen()) {
    return TlmStatus::Unexpected;
  }
  if (m_inTransaction) {
    QUELT_LOG_ERROR(GetLogger(), "A write transaction is under way already");
    return TlmStatus::InvalidState;
  }
  // Immediate: the write lock is taken (or waited for) now, so that no write of the body
  // finds the database locked halfway and the transaction holds the lock no longer than
  // its writes take.
  int rc = ExecutePrepared(m_begin, "BEGIN IMMEDIATE");
  if (rc != SQLITE_OK) {
    return WriteFailed(rc, "sqlite3_step");
  }
  m_inTransaction = true;
  TlmStatus status = TlmStatus::Unexpected;
  try {
    status = body();
  } catch (...) {
    // Errors are values: a throwing body counts as a failed one.
  }
  if (m_db == nullptr) {
    // The body closed the store, which ended the transaction.
    return status == TlmStatus::Success ? TlmStatus::Unexpected : status;
  }
  m_inTransaction = false;
  if (status == TlmStatus::Success) {
    rc = ExecutePrepared(m_commit, "COMMIT");
    if (rc == SQLITE_OK) {
      return TlmStatus::Success;
    }
    status = WriteFailed(rc, "sqlite3_step");
  }
  // A failed commit can leave the transaction open; whatever it wrote goes.
  if (sqlite3_get_autocommit(m_db) == 0) {
    Execute("ROLLBACK");
  }
  return status;
}

TlmStatus SQLiteDb::BindFailed() const {
  QUELT_LOG_ERROR(GetLogger(), "Error code({}), when calling sqlite3_bind_text",
                  sqlite3_errcode(m_db));
  return TlmStatus::Unexpected;
}

quelt::expected<std::string, TlmStatus> SQLiteDb::Get(std::string_view domain,
                                                      std::string_view key) {
  QUELT_LOG_DEBUG(GetLogger(), "Query data for domain: {}, key: {}", domain, key);
  auto table = QuoteDomain(domain);
  if (!table) {
    return quelt::unexpected(TlmStatus::InvalidParam);
  }
  std::string sql = "select value from " + *table + " where key = ?1;";

  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!CheckOpen()) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  Statement statement(Prepare(sql));
  if (!statement) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  if (!statement.BindText(1, key)) {
    return quelt::unexpected(BindFailed());
  }
  int rc = sqlite3_step(statement.get());
  if (rc == SQLITE_ROW) {
    return ColumnText(statement.get());
  }
  if (rc != SQLITE_DONE) {
    QUELT_LOG_ERROR(GetLogger(), "Error code({}), when calling sqlite3_step", rc);
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  QUELT_LOG_INFO(GetLogger(), "No item is found for key {}", key);
  return quelt::unexpected(TlmStatus::NotFound);
}

TlmStatus SQLiteDb::Remove(std::string_view domain, std::string_view key) {
  QUELT_LOG_DEBUG(GetLogger(), "Remove data for domain: {}, Key: {}", domain, key);
  auto table = QuoteDomain(domain);
  if (!table) {
    return TlmStatus::InvalidParam;
  }
  std::string sql =
      key.empty() ? "delete from " + *table : "delete from " + *table + " where key IN (?1);";

  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!CheckOpen()) {
    return TlmStatus::Unexpected;
  }
  Statement statement(Prepare(sql));
  if (!statement) {
    return TlmStatus::Unexpected;
  }
  if (!key.empty() && !statement.BindText(1, key)) {
    return BindFailed();
  }
  // An error of the step shows in the result of finalising.
  sqlite3_step(statement.get());
  int rc = statement.Finalize();
  if (rc != SQLITE_OK) {
    QUELT_LOG_ERROR(GetLogger(), "Error code({}), when calling sqlite3_finalize", rc);
    return TlmStatus::Unexpected;
  }
  return TlmStatus::Success;
}

quelt::expected<std::vector<std::string>, TlmStatus> SQLiteDb::Scan(std::string_view domain,
                                                                    std::string_view prefix,
                                                                    uint32_t max) {
  QUELT_LOG_DEBUG(GetLogger(), "Scan data for domain: {}, prefix: {}, max: {}", domain, prefix,
                  max);
  auto table = QuoteDomain(domain);
  if (!table) {
    return quelt::unexpected(TlmStatus::InvalidParam);
  }
  // A prefix is matched as a range of keys in byte order, so that no character of it acts as
  // a pattern and letter case counts; the collation is fixed whatever the table declares.
  std::optional<std::string> upper;
  std::string sql = "select key from " + *table;
  int next = 1;
  if (!prefix.empty()) {
    sql += " where key >= ?1 COLLATE BINARY";
    ++next;
    upper = PrefixUpperBound(prefix);
    if (upper) {
      sql += " and key < ?2 COLLATE BINARY";
      ++next;
    }
  }
  const int limitIndex = next;
  if (max != 0) {
    sql += " limit ?" + std::to_string(limitIndex);
  }
  sql += ";";

  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!CheckOpen()) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  Statement statement(Prepare(sql));
  if (!statement) {
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  bool bound = true;
  if (!prefix.empty()) {
    bound = statement.BindText(1, prefix) && (!upper || statement.BindText(2, *upper));
  }
  if (bound && max != 0) {
    bound = sqlite3_bind_int64(statement.get(), limitIndex, max) == SQLITE_OK;
  }
  if (!bound) {
    return quelt::unexpected(BindFailed());
  }
  std::vector<std::string> keys;
  int rc;
  while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
    keys.push_back(ColumnText(statement.get()));
  }
  if (rc != SQLITE_DONE) {
    QUELT_LOG_ERROR(GetLogger(), "Error code({}), when calling sqlite3_step", rc);
    return quelt::unexpected(TlmStatus::Unexpected);
  }
  return keys;
}

void SQLiteDb::TryVacuum() {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!CheckOpen()) {
    return;
  }
  static const char kFragmentation[] =
      "SELECT (sum(s1.pageno + 1 == s2.pageno) * 1.0 / count(*)) < 0.01 as v  FROM (SELECT "
      "pageno FROM dbstat ORDER BY path) AS s1,(SELECT pageno FROM dbstat ORDER BY path) AS s2 "
      "WHERE s1.rowid + 1 = s2.rowid; ";
  std::vector<Row> rows;
  char* message = nullptr;
  sqlite3_exec(m_db, kFragmentation, &SQLiteDb::GetDataCb, &rows, &message);
  sqlite3_free(message);
  if (rows.empty()) {
    return;
  }
  auto found = rows.front().find("v");
  if (found == rows.front().end() || found->second.empty() || found->second.back() != '1') {
    return;
  }
  message = nullptr;
  sqlite3_exec(m_db, "vacuum;", nullptr, nullptr, &message);
  sqlite3_free(message);
}

}  // namespace telemetry::store
