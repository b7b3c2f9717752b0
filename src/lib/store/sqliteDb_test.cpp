/*
 * Drives the SQLite event store against real files in a temporary folder and judges it by the
 * statuses it returns, the rows read back and the lines it logs. Where the store can't be its own
 * witness, a second, direct connection sets journal modes, plants triggers or lists tables, and is
 * closed again before the store's next call so that no lock is left behind. The store's logger
 * belongs to the whole process, so a capturing sink is attached before each test and taken off
 * after it; the exact counts of error lines rely on that. Failures are produced by real causes: a
 * refusing trigger, a symbolic link, an overlong folder name, a text file.
 */
#include "store/sqliteDb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "log/loggerGroup.h"
#include "tracker/trackerTestFakes.h"

namespace telemetry::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

namespace fs = std::filesystem;

// A private folder, the store's log lines and a direct connection for checking the file.
class SQLiteDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The locale belongs to the process and one test changes it, so it is set again for each test.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    // mkdtemp writes the unique name over the six X's in place, so it needs this writable string;
    // a unique folder keeps test runs from sharing a database file.
    std::string templ = (fs::temp_directory_path() / "tlm-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    m_dir = templ;
    // The last argument overwrites the value of the previous test, whose folder has been removed.
    setenv("TLM_ROOT", m_dir.c_str(), 1);
    m_sink = std::make_shared<telemetry::testing::CaptureSink>();
    SQLiteDb::GetLogger()->AddSink(m_sink);
    // Trace lets the lines below error level through too; several tests look for them.
    SQLiteDb::GetLogger()->SetLevel(quelt::log::Level::Trace);
    // No logger group is passed here: only the first store created with a group adds the shared
    // logger to it, and the last test needs to be that first one.
    m_store = SQLiteDb::CreateInstance(nullptr);
  }
  void TearDown() override {
    // The store goes first: destroying it closes the connection, so its last lines still reach the
    // sink and no database is open when the folder is deleted.
    m_store.reset();
    SQLiteDb::GetLogger()->RemoveSink(m_sink);
    // With an error code argument remove_all reports a failure there instead of throwing out of
    // the teardown.
    std::error_code ignored;
    fs::remove_all(m_dir, ignored);
  }

  std::string PathOf(const std::string& name) const { return (m_dir / name).string(); }

  // Runs `sql` on its own connection to `path`.
  static void Exec(const std::string& path, const std::string& sql) {
    // ASSERT macros need a function returning void and leave only that function: after a failure
    // here the calling test is marked failed but runs on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    // The text is copied before SQLite's buffer is freed, and the connection is closed before the
    // check, since a failing ASSERT returns at once and would leave it open. The message stays
    // null on success.
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  // The names of the tables of the file.
  static std::vector<std::string> Tables(const std::string& path) {
    sqlite3* db = nullptr;
    std::vector<SQLiteDb::Row> rows;
    // Opened read-only, so asking for the tables of an absent file fails rather than creating it.
    // EXPECT is used because this function returns a value, which ASSERT does not allow.
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    // The store's own row callback collects the result, one map per table under the column name
    // "name". The type filter leaves out the index SQLite makes by itself for each TEXT primary
    // key.
    sqlite3_exec(db, "select name from sqlite_master where type = 'table';", &SQLiteDb::GetDataCb,
                 &rows, nullptr);
    sqlite3_close(db);
    std::vector<std::string> names;
    for (auto& row : rows) {
      names.push_back(row["name"]);
    }
    return names;
  }

  // Tests that need a direct connection to this same file name it again with PathOf("db.sqlite").
  void OpenLogs() { ASSERT_EQ(m_store->Open(PathOf("db.sqlite"), {"logs"}), TlmStatus::Success); }

  fs::path m_dir;
  std::shared_ptr<telemetry::testing::CaptureSink> m_sink;
  std::shared_ptr<SQLiteDb> m_store;
};

TEST_F(SQLiteDbTest, OpenCreatesOneTablePerDomainAndKeepsRowsWhenReopened) {
  std::string path = PathOf("db.sqlite");
  ASSERT_EQ(m_store->Open(path, {"logs", "other"}), TlmStatus::Success);
  EXPECT_THAT(Tables(path), UnorderedElementsAre("logs", "other"));
  ASSERT_EQ(m_store->Put("logs", "k1", "v1"), TlmStatus::Success);
  // The same key in both domains with different values shows that the tables don't mix.
  ASSERT_EQ(m_store->Put("other", "k1", "w1"), TlmStatus::Success);
  EXPECT_EQ(m_store->Close(), TlmStatus::Success);

  // A new object holds nothing of the first one's state, so the rows can only come from the file.
  // Opening with the same domains must also accept tables that already exist.
  auto again = SQLiteDb::CreateInstance(nullptr);
  ASSERT_EQ(again->Open(path, {"logs", "other"}), TlmStatus::Success);
  EXPECT_EQ(again->Get("logs", "k1").value(), "v1");
  EXPECT_EQ(again->Get("other", "k1").value(), "w1");
  EXPECT_THAT(Tables(path), UnorderedElementsAre("logs", "other"));
}

TEST_F(SQLiteDbTest, OpenLeavesTheDatabaseSettingsAsTheyWere) {
  // The file belongs to the analytics agent: its journal mode stays its own.
  std::string path = PathOf("agent.sqlite");
  // Write-ahead mode is recorded in the file itself, so it outlives this connection and is what
  // the store finds.
  Exec(path, "pragma journal_mode = wal; create table logs (key TEXT PRIMARY KEY, value TEXT);");
  ASSERT_EQ(m_store->Open(path, {"logs"}), TlmStatus::Success);
  ASSERT_EQ(m_store->Put("logs", "k", "v"), TlmStatus::Success);
  m_store->Close();

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::vector<SQLiteDb::Row> rows;
  // A fresh connection reports the mode recorded in the file, which is what the store has left
  // there.
  sqlite3_exec(db, "pragma journal_mode;", &SQLiteDb::GetDataCb, &rows, nullptr);
  sqlite3_close(db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["journal_mode"], "wal");
}

TEST_F(SQLiteDbTest, OnlyAWriteAheadLogSkipsTheSyncOfEveryCommit) {
  struct Case {
    const char* mode;
    bool normal;  // else the engine's default for that mode
  };
  const Case cases[] = {{"wal", true}, {"delete", false}, {"truncate", false}, {"persist", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::string path = PathOf(std::string(c.mode) + ".sqlite");
    Exec(path, std::string("pragma journal_mode = ") + c.mode +
                   "; create table logs (key TEXT PRIMARY KEY, value TEXT);");
    sqlite3* plain = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &plain), SQLITE_OK);
    std::vector<SQLiteDb::Row> rows;
    // The select makes the connection read the file, and so learn its journal mode, before the
    // sync level is asked for. Each statement gives one row: rows[0] is the count, rows[1] the
    // level.
    sqlite3_exec(plain, "select count(*) from logs; pragma synchronous;", &SQLiteDb::GetDataCb,
                 &rows, nullptr);
    sqlite3_close(plain);
    ASSERT_EQ(rows.size(), 2u);
    // Measured instead of written as a number, because an SQLite build can choose its own default.
    const int engineDefault = std::atoi(rows[1]["synchronous"].c_str());

    ASSERT_EQ(m_store->Open(path, {"logs"}), TlmStatus::Success);
    // For "wal" the level must be 1 (normal); for the other modes it must equal what the plain
    // connection has just reported.
    EXPECT_EQ(m_store->GetSynchronous(), c.normal ? 1 : engineDefault);
    EXPECT_EQ(m_store->Put("logs", "k", "v"), TlmStatus::Success);
    m_store->Close();
  }
  EXPECT_EQ(m_store->GetSynchronous(), -1);
}

TEST_F(SQLiteDbTest, PutReplacesTheValueOfAnExistingKey) {
  OpenLogs();
  ASSERT_EQ(m_store->Put("logs", "k", "first"), TlmStatus::Success);
  ASSERT_EQ(m_store->Put("logs", "k", "second"), TlmStatus::Success);
  EXPECT_EQ(m_store->Get("logs", "k").value(), "second");
  // A single key shows that the second Put replaced the row and did not add one. A maximum of 0
  // means no limit.
  EXPECT_THAT(m_store->Scan("logs", "", 0).value(), ElementsAre("k"));
  EXPECT_TRUE(m_sink->Contains("Put data for domain: logs, key: k"));
}

TEST_F(SQLiteDbTest, InsertNeverReplacesAndReportsTheConflict) {
  OpenLogs();
  ASSERT_EQ(m_store->Insert("logs", "k", "first"), TlmStatus::Success);
  EXPECT_EQ(m_store->Insert("logs", "k", "second"), TlmStatus::AlreadyExists);
  EXPECT_EQ(m_store->Get("logs", "k").value(), "first");
  // A taken key is an expected outcome: the caller learns it from the status alone, and nothing is
  // logged as an error.
  EXPECT_THAT(m_sink->Lines(quelt::log::Level::Error), IsEmpty());
  // This runs on the same kept statement as the conflict before it, so it fails if that statement
  // was not reset, and stores wrong data if old bindings remained.
  EXPECT_EQ(m_store->Insert("logs", "k2", "second"), TlmStatus::Success);
  EXPECT_EQ(m_store->Get("logs", "k2").value(), "second");
}

TEST_F(SQLiteDbTest, InsertKeepsItsStatementOnlyWhileTheConnectionIsOpen) {
  ASSERT_EQ(m_store->Open(PathOf("one.sqlite"), {"logs", "meta"}), TlmStatus::Success);
  ASSERT_EQ(m_store->Insert("logs", "k1", "one"), TlmStatus::Success);
  ASSERT_EQ(m_store->Insert("meta", "m1", "one"), TlmStatus::Success);
  EXPECT_EQ(m_store->Insert("logs", "k1", "again"), TlmStatus::AlreadyExists);
  // Another connection changes the schema: the kept statement follows it.
  Exec(PathOf("one.sqlite"), "create index by_value on logs (value);");
  // Stepping a statement whose schema has changed makes SQLite prepare it again by itself, so the
  // caller sees a plain success.
  ASSERT_EQ(m_store->Insert("logs", "k2", "one"), TlmStatus::Success);

  // Another file: its own statements, none of the first connection's.
  ASSERT_EQ(m_store->Open(PathOf("two.sqlite"), {"logs"}), TlmStatus::Success);
  // "k1" is already taken in one.sqlite, so a statement left from the first connection could not
  // succeed here.
  ASSERT_EQ(m_store->Insert("logs", "k1", "two"), TlmStatus::Success);
  // two.sqlite has no table "meta", so preparing its insert fails. A leftover statement would have
  // written "m2" to the first file instead.
  EXPECT_EQ(m_store->Insert("meta", "m2", "two"), TlmStatus::Unexpected);
  EXPECT_EQ(m_store->Get("logs", "k1").value(), "two");
  m_store->Close();
  EXPECT_EQ(m_store->Insert("logs", "k3", "closed"), TlmStatus::Unexpected);

  ASSERT_EQ(m_store->Open(PathOf("one.sqlite"), {"logs", "meta"}), TlmStatus::Success);
  // Neither "k3" nor "m2" may turn up in the first file, and "k1" must still read "one": nothing
  // meant for the second file or the closed store went there.
  EXPECT_THAT(m_store->Scan("logs", "", 0).value(), UnorderedElementsAre("k1", "k2"));
  EXPECT_EQ(m_store->Get("logs", "k1").value(), "one");
  EXPECT_THAT(m_store->Scan("meta", "", 0).value(), UnorderedElementsAre("m1"));
}

TEST_F(SQLiteDbTest, PutBatchStoresEveryPairOrNone) {
  OpenLogs();
  ASSERT_EQ(m_store->PutBatch("logs", {{"a", "1"}, {"b", "2"}, {"c", "3"}}), TlmStatus::Success);
  EXPECT_THAT(m_store->Scan("logs", "", 0).value(), UnorderedElementsAre("a", "b", "c"));
  EXPECT_TRUE(m_sink->Contains("Put batch for domain: logs, data with 3 pairs"));

  // A trigger refuses one row of the next batch: the whole statement is undone.
  Exec(PathOf("db.sqlite"),
       "create trigger refuse before insert on logs when new.value = 'bad' "
       "begin select raise(abort, 'refused'); end;");
  // Row "d" passes the trigger, then "e" raises the abort. Both rows belong to one statement, so
  // undoing it takes "d" away as well.
  EXPECT_EQ(m_store->PutBatch("logs", {{"d", "4"}, {"e", "bad"}}), TlmStatus::Unexpected);
  EXPECT_THAT(m_store->Scan("logs", "", 0).value(), UnorderedElementsAre("a", "b", "c"));
  // 19 is SQLITE_CONSTRAINT, the code a trigger's raise(abort) gives. Exactly one line is
  // expected, so the successful batch before it must have logged no error.
  EXPECT_THAT(m_sink->Lines(quelt::log::Level::Error),
              ElementsAre("Error code(19), when calling sqlite3_step"));
}

TEST_F(SQLiteDbTest, WriteTransactionCommitsEveryWriteOfItsBodyOrNone) {
  OpenLogs();
  auto keys = [&] { return m_store->Scan("logs", "", 0).value(); };
  // A taken key fails only its own insert: the body goes on under the next key.
  ASSERT_EQ(m_store->Insert("logs", "taken", "old"), TlmStatus::Success);
  // The status the body returns decides, not those of the writes inside it: the conflict on
  // "taken" is passed over, the insert of "b" gives Success, and so "a" and "b" are committed.
  EXPECT_EQ(m_store->WriteTransaction([&] {
    EXPECT_EQ(m_store->Insert("logs", "a", "1"), TlmStatus::Success);
    EXPECT_EQ(m_store->Insert("logs", "taken", "new"), TlmStatus::AlreadyExists);
    return m_store->Insert("logs", "b", "2");
  }),
            TlmStatus::Success);
  EXPECT_THAT(keys(), UnorderedElementsAre("taken", "a", "b"));
  EXPECT_EQ(m_store->Get("logs", "taken").value(), "old");

  Exec(PathOf("db.sqlite"),
       "create trigger refuse before insert on logs when new.value = 'bad' "
       "begin select raise(abort, 'refused'); end;");
  struct Case {
    const char* name;
    std::function<TlmStatus()> body;
    TlmStatus expected;
  };
  const Case cases[] = {
      {"a body that fails",
       [&] {
         EXPECT_EQ(m_store->Insert("logs", "c", "3"), TlmStatus::Success);
         // The insert worked, yet the body's own failure rolls it back, and its status reaches the
         // caller unchanged.
         return TlmStatus::NotFound;
       },
       TlmStatus::NotFound},
      {"a write the database refuses",
       [&] {
         EXPECT_EQ(m_store->Insert("logs", "d", "4"), TlmStatus::Success);
         // The trigger's refusal is a constraint failure like a taken key, but it must not be
         // reported as AlreadyExists, which callers may pass over and go on.
         return m_store->Insert("logs", "e", "bad");
       },
       TlmStatus::Unexpected},
      {"a body that throws",
       [&]() -> TlmStatus {
         EXPECT_EQ(m_store->Insert("logs", "f", "5"), TlmStatus::Success);
         // The exception must not leave WriteTransaction: it is turned into a status after the
         // rollback.
         throw std::runtime_error("body");
       },
       TlmStatus::Unexpected},
      {"a transaction inside the transaction",
       [&] {
         EXPECT_EQ(m_store->Insert("logs", "g", "6"), TlmStatus::Success);
         // The recursive mutex lets the same thread in again, so the inner call returns
         // InvalidState rather than blocking. The outer body passes that on, which undoes "g" too.
         return m_store->WriteTransaction([] { return TlmStatus::Success; });
       },
       TlmStatus::InvalidState},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case also checks the one before it: if a rollback had left its transaction open, the
    // next one could not begin.
    EXPECT_EQ(m_store->WriteTransaction(c.body), c.expected);
    EXPECT_THAT(keys(), UnorderedElementsAre("taken", "a", "b")) << "nothing of it stays";
  }
  // The store goes on normally afterwards, in and out of transactions.
  EXPECT_EQ(m_store->Insert("logs", "h", "7"), TlmStatus::Success);
  EXPECT_EQ(m_store->WriteTransaction([&] { return m_store->Insert("logs", "i", "8"); }),
            TlmStatus::Success);
  EXPECT_THAT(keys(), UnorderedElementsAre("taken", "a", "b", "h", "i"));

  m_store->Close();
  bool ran = false;
  // On a closed store no transaction can begin, so the body must not run at all; its side effects
  // could not be undone.
  EXPECT_EQ(m_store->WriteTransaction([&] {
    ran = true;
    return TlmStatus::Success;
  }),
            TlmStatus::Unexpected);
  EXPECT_FALSE(ran);
}

TEST_F(SQLiteDbTest, PutBatchOfNothingFailsAndWritesNothing) {
  OpenLogs();
  // An empty batch is an error, not a success with nothing to do, so callers must check for it
  // first. It fails while the statement is prepared, with 1 (SQLITE_ERROR), before anything is
  // written.
  EXPECT_EQ(m_store->PutBatch("logs", {}), TlmStatus::Unexpected);
  EXPECT_THAT(m_sink->Lines(quelt::log::Level::Error),
              ElementsAre("Error code(1), when calling sqlite3_prepare_v2"));
  EXPECT_THAT(m_store->Scan("logs", "", 0).value(), IsEmpty());
}

TEST_F(SQLiteDbTest, GetOfAMissingKeyIsNotFoundAndANullValueReadsEmpty) {
  OpenLogs();
  auto missing = m_store->Get("logs", "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), TlmStatus::NotFound);
  EXPECT_TRUE(m_sink->Contains("No item is found for key nope"));

  // The row exists with the text 'null' as its key and a real NULL as its value, so the result
  // must be a success with empty text, unlike the missing key above.
  Exec(PathOf("db.sqlite"), "insert into logs (key, value) values ('null', NULL);");
  EXPECT_EQ(m_store->Get("logs", "null").value(), "");
}

TEST_F(SQLiteDbTest, KeysAndValuesAreDataNeverStatementText) {
  OpenLogs();
  // These keys would break if pasted into a statement: both quote characters, an injected
  // statement, the LIKE wildcards, a backslash, a line break, multi-byte text and the empty key.
  const std::vector<std::string> texts = {"a'b",        "a\"b",  "'); drop table logs; --",
                                          "100%",       "a_b",   "",
                                          "naïve 日本", "x\\'y", "line\nbreak"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_EQ(m_store->Put("logs", text, "v:" + text), TlmStatus::Success);
    EXPECT_EQ(m_store->Get("logs", text).value(), "v:" + text);
    // Each key is a prefix of itself, so it must be found; other keys may match as well, as they
    // do for the empty one.
    EXPECT_THAT(m_store->Scan("logs", text, 0).value(), ::testing::Contains(text));
  }
  EXPECT_THAT(Tables(PathOf("db.sqlite")), ElementsAre("logs"));
  EXPECT_THAT(m_store->Scan("logs", "", 0).value(), UnorderedElementsAreArray(texts));
  ASSERT_EQ(m_store->Remove("logs", "'); drop table logs; --"), TlmStatus::Success);
  // Of nine keys one is removed, leaving eight: the text is compared as a key and not run.
  EXPECT_EQ(m_store->Scan("logs", "", 0).value().size(), texts.size() - 1);
}

TEST_F(SQLiteDbTest, ScanMatchesThePrefixExactly) {
  OpenLogs();
  // The 0xff bytes are there for the upper end of a prefix range: "ab" could end before "ac", but
  // "\xff\xff" has no last byte left to raise. One literal is split because "\xffa" would be read
  // as a single hex escape.
  const std::vector<std::string> keys = {"ab_c",
                                         "abxc",
                                         "AB_c",
                                         "ab%d",
                                         "abzd",
                                         "a",
                                         "ab",
                                         "b",
                                         "ab\xff",
                                         "\xff\xff",
                                         "\xff"
                                         "a",
                                         "\xfe"};
  for (const auto& key : keys) {
    ASSERT_EQ(m_store->Put("logs", key, "v"), TlmStatus::Success);
  }
  struct Case {
    std::string prefix;
    std::vector<std::string> expected;
  };
  // A key equal to the prefix counts as a match: "ab" finds six keys, itself and "ab\xff"
  // included, but not "a", "b" or "AB_c". A prefix without matches gives an empty list, not an
  // error.
  const std::vector<Case> cases = {
      {"ab_", {"ab_c"}},  // "_" is no single-character wildcard
      {"ab%", {"ab%d"}},  // "%" is no wildcard
      {"AB", {"AB_c"}},   // letter case counts
      {"ab", {"ab_c", "abxc", "ab%d", "abzd", "ab", "ab\xff"}},
      {"ab\xff", {"ab\xff"}},
      {"\xff",
       {"\xff\xff",
        "\xff"
        "a"}},
      {"\xff\xff", {"\xff\xff"}},
      {"abq", {}},
      {"", keys},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prefix);
    auto found = m_store->Scan("logs", c.prefix, 0);
    ASSERT_TRUE(found);
    EXPECT_THAT(*found, UnorderedElementsAreArray(c.expected));
  }
}

TEST_F(SQLiteDbTest, ScanReturnsAtMostMaxKeys) {
  OpenLogs();
  // An empty table is a success with no keys, not NotFound.
  EXPECT_THAT(m_store->Scan("logs", "", 3).value(), IsEmpty());
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(m_store->Put("logs", "k" + std::to_string(i), "v"), TlmStatus::Success);
  }
  // The limit is checked without and with a prefix: five keys are stored, 3 cuts the result, while
  // 0 (no limit) and 100 (more than there are) give all five.
  EXPECT_EQ(m_store->Scan("logs", "", 3).value().size(), 3u);
  EXPECT_EQ(m_store->Scan("logs", "k", 3).value().size(), 3u);
  EXPECT_EQ(m_store->Scan("logs", "k", 0).value().size(), 5u);
  EXPECT_EQ(m_store->Scan("logs", "k", 100).value().size(), 5u);
  EXPECT_TRUE(m_sink->Contains("Scan data for domain: logs, prefix: k, max: 3"));
}

TEST_F(SQLiteDbTest, RemoveDeletesOneKeyOrWithTheEmptyKeyEveryRow) {
  OpenLogs();
  ASSERT_EQ(m_store->PutBatch("logs", {{"a", "1"}, {"b", "2"}, {"c", "3"}}), TlmStatus::Success);
  EXPECT_EQ(m_store->Remove("logs", "b"), TlmStatus::Success);
  EXPECT_THAT(m_store->Scan("logs", "", 0).value(), UnorderedElementsAre("a", "c"));
  // Removing a key that is absent still succeeds, so the status does not tell whether a row was
  // deleted.
  EXPECT_EQ(m_store->Remove("logs", "missing"), TlmStatus::Success);
  // An empty key clears the whole domain, so a caller must make sure a computed key is not empty
  // before passing it.
  EXPECT_EQ(m_store->Remove("logs", ""), TlmStatus::Success);
  EXPECT_THAT(m_store->Scan("logs", "", 0).value(), IsEmpty());
  EXPECT_TRUE(m_sink->Contains("Remove data for domain: logs, Key: b"));
}

TEST_F(SQLiteDbTest, DomainNamesMustBeIdentifiers) {
  std::string path = PathOf("db.sqlite");
  for (const char* bad :
       {"", "1logs", "logs; drop table x", "lo-gs", "lo\"gs", "naïve", "a b", "logs)"}) {
    SCOPED_TRACE(bad);
    // The valid "logs" stands before the bad name, and still no file appears: the whole list is
    // checked before anything is opened or created.
    EXPECT_EQ(m_store->Open(path, {"logs", bad}), TlmStatus::InvalidParam);
    EXPECT_FALSE(fs::exists(path));
  }
  // 129 characters, one more than the longest name accepted.
  EXPECT_EQ(m_store->Open(path, {std::string(SQLiteDb::kMaxDomainLength + 1, 'a')}),
            TlmStatus::InvalidParam);

  // Any identifier works, a keyword too: names are quoted.
  ASSERT_EQ(m_store->Open(path, {"_x1", "order", "Logs2"}), TlmStatus::Success);
  EXPECT_THAT(Tables(path), UnorderedElementsAre("_x1", "order", "Logs2"));
  EXPECT_EQ(m_store->Put("order", "k", "v"), TlmStatus::Success);
  EXPECT_EQ(m_store->Get("order", "k").value(), "v");

  // The operations check the name again and give InvalidParam, which sets a malformed name apart
  // from a well-formed one that has no table (Unexpected).
  EXPECT_EQ(m_store->Put("x; drop table order", "k", "v"), TlmStatus::InvalidParam);
  EXPECT_EQ(m_store->Insert("a'b", "k", "v"), TlmStatus::InvalidParam);
  EXPECT_EQ(m_store->Get("a b", "k").error(), TlmStatus::InvalidParam);
  EXPECT_EQ(m_store->Scan("", "k", 0).error(), TlmStatus::InvalidParam);
  EXPECT_EQ(m_store->Remove("-", ""), TlmStatus::InvalidParam);
  EXPECT_TRUE(m_sink->Contains("Invalid domain name: a b"));
  EXPECT_THAT(Tables(path), UnorderedElementsAre("_x1", "order", "Logs2"));
}

TEST_F(SQLiteDbTest, EveryOperationOnAClosedStoreFails) {
  // Closing a store that was never opened succeeds and logs nothing, so Close needs no check by
  // the caller.
  EXPECT_EQ(m_store->Close(), TlmStatus::Success);
  EXPECT_EQ(m_store->Put("logs", "k", "v"), TlmStatus::Unexpected);
  EXPECT_EQ(m_store->PutBatch("logs", {{"k", "v"}}), TlmStatus::Unexpected);
  EXPECT_EQ(m_store->Insert("logs", "k", "v"), TlmStatus::Unexpected);
  EXPECT_EQ(m_store->Get("logs", "k").error(), TlmStatus::Unexpected);
  EXPECT_EQ(m_store->Scan("logs", "", 0).error(), TlmStatus::Unexpected);
  EXPECT_EQ(m_store->Remove("logs", "k"), TlmStatus::Unexpected);
  m_store->TryVacuum();
  // Seven lines for the six failed operations and TryVacuum, which returns no status and shows the
  // closed store only in the log.
  EXPECT_EQ(m_sink->Lines(quelt::log::Level::Error),
            std::vector<std::string>(7, "sqlite db is not open."));

  OpenLogs();
  m_store->Close();
  EXPECT_EQ(m_store->Get("logs", "k").error(), TlmStatus::Unexpected);
}

TEST_F(SQLiteDbTest, OpenChecksTheFolderOfThePath) {
  // A missing folder: nothing is created.
  EXPECT_EQ(m_store->Open(PathOf("missing/db.sqlite"), {"logs"}), TlmStatus::NotFound);
  EXPECT_TRUE(m_sink->Contains("Directory " + PathOf("missing") + " not exists"));
  EXPECT_FALSE(fs::exists(PathOf("missing")));

  // A folder that cannot even be looked up.
  std::string longName(300, 'x');
  // A name of 300 characters is longer than common file systems allow, so the lookup itself fails
  // instead of answering "not there", and the status differs from that of a missing folder.
  EXPECT_EQ(m_store->Open(PathOf(longName + "/db.sqlite"), {"logs"}), TlmStatus::FileSystemError);
  // The first line is from the missing folder above, the second from this lookup.
  ASSERT_EQ(m_sink->Lines(quelt::log::Level::Error).size(), 2u);
  EXPECT_THAT(m_sink->Lines(quelt::log::Level::Error)[1],
              ::testing::StartsWith("Failed to call std::filesystem::exists, error: "));

  // A name without a folder is opened in the working folder, also one that looks like a URI.
  fs::path previous = fs::current_path();
  // The working folder belongs to the process. Up to the line that restores it only EXPECT is
  // used, so a failed check can't skip the restore.
  fs::current_path(m_dir);
  EXPECT_EQ(m_store->Open("db.sqlite", {"logs"}), TlmStatus::Success);
  // Read as a URI, this would name "uri.sqlite" and open it read-only. The Put that succeeds and
  // the file found under the full name show that it was taken literally.
  EXPECT_EQ(m_store->Open("file:uri.sqlite?mode=ro", {"logs"}), TlmStatus::Success);
  EXPECT_EQ(m_store->Put("logs", "k", "v"), TlmStatus::Success);
  fs::current_path(previous);
  EXPECT_TRUE(fs::exists(PathOf("db.sqlite")));
  EXPECT_TRUE(fs::exists(PathOf("file:uri.sqlite?mode=ro")));
}

TEST_F(SQLiteDbTest, OpenAgainClosesTheFirstConnection) {
  ASSERT_EQ(m_store->Open(PathOf("one.sqlite"), {"logs"}), TlmStatus::Success);
  // No Close comes between: the second Open must end the first connection by itself, and the row
  // written next must go to two.sqlite alone.
  ASSERT_EQ(m_store->Open(PathOf("two.sqlite"), {"logs"}), TlmStatus::Success);
  ASSERT_EQ(m_store->Put("logs", "k", "v"), TlmStatus::Success);
  m_store->Close();
  auto one = SQLiteDb::CreateInstance(nullptr);
  ASSERT_EQ(one->Open(PathOf("one.sqlite"), {"logs"}), TlmStatus::Success);
  EXPECT_THAT(one->Scan("logs", "", 0).value(), IsEmpty());
  auto two = SQLiteDb::CreateInstance(nullptr);
  ASSERT_EQ(two->Open(PathOf("two.sqlite"), {"logs"}), TlmStatus::Success);
  EXPECT_EQ(two->Get("logs", "k").value(), "v");
}

TEST_F(SQLiteDbTest, OpenRefusesASymbolicLinkAndAFileThatIsNoDatabase) {
  std::string real = PathOf("real.sqlite");
  ASSERT_EQ(m_store->Open(real, {"logs"}), TlmStatus::Success);
  m_store->Close();
  // The target is a good database, so the link is the only reason left for the refusal.
  fs::create_symlink(real, PathOf("link.sqlite"));
  EXPECT_EQ(m_store->Open(PathOf("link.sqlite"), {"logs"}), TlmStatus::Unexpected);
  // A failed Open leaves the store closed, so later operations fail too.
  EXPECT_EQ(m_store->Put("logs", "k", "v"), TlmStatus::Unexpected);

  std::ofstream(PathOf("text.sqlite")) << "this is not a database, just some text that is long "
                                          "enough to fill a header of a hundred bytes or so......";
  EXPECT_EQ(m_store->Open(PathOf("text.sqlite"), {"logs"}), TlmStatus::Unexpected);
  // SQLite reads the file only when the first statement runs, so the failure comes from
  // sqlite3_exec with 26 (SQLITE_NOTADB) and not from opening the connection.
  EXPECT_GT(m_sink->CountContaining("Error code(26), when calling sqlite3_exec"), 0u);
  EXPECT_EQ(m_store->Get("logs", "k").error(), TlmStatus::Unexpected);
}

TEST_F(SQLiteDbTest, OpenRefusesAPathThatIsNotUtf8) {
  std::setlocale(LC_CTYPE, "C");
  // 0xe9 starts a multi-byte sequence in UTF-8 but a full stop follows, so the name can't be
  // valid. SQLite takes file names as UTF-8, hence the refusal.
  EXPECT_EQ(m_store->Open(PathOf("caf\xe9.sqlite"), {"logs"}), TlmStatus::Unexpected);
  EXPECT_TRUE(m_sink->Contains("Invalid db name: " + PathOf("caf\xe9.sqlite")));
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

TEST_F(SQLiteDbTest, TryVacuumKeepsEveryRow) {
  OpenLogs();
  m_store->TryVacuum();  // a single page: nothing to do
  const std::string value(100, 'v');
  for (int batch = 0; batch < 4; ++batch) {
    std::vector<std::string> keys;
    // A batch is one statement with two bound values per pair, 1000 for these 500 rows, and SQLite
    // limits how many one statement may have. Four batches give 2000 rows.
    for (int i = 0; i < 500; ++i) {
      keys.push_back("k" + std::to_string(batch) + "_" + std::to_string(i));
    }
    std::vector<KeyValueView> pairs;
    // The pairs refer to the strings in keys, so that list is filled completely first: growing it
    // later could move the strings away from under them.
    for (const auto& key : keys) {
      pairs.emplace_back(key, value);
    }
    ASSERT_EQ(m_store->PutBatch("logs", pairs), TlmStatus::Success);
  }
  // Deleting the rows leaves a file with many free pages and little content, so the vacuum runs on
  // a different layout from the nearly empty file above.
  ASSERT_EQ(m_store->Remove("logs", ""), TlmStatus::Success);
  ASSERT_EQ(m_store->Put("logs", "kept", "v"), TlmStatus::Success);
  m_store->TryVacuum();
  EXPECT_THAT(m_store->Scan("logs", "", 0).value(), ElementsAre("kept"));
  EXPECT_THAT(m_sink->Lines(quelt::log::Level::Error), IsEmpty());
}

TEST_F(SQLiteDbTest, RowCallbackSkipsNamelessColumnsAndReadsNullAsEmpty) {
  std::vector<SQLiteDb::Row> rows;
  // Writable arrays, because the callback has SQLite's signature with char** and string literals
  // are const.
  char a[] = "a", b[] = "b", one[] = "1", two[] = "2";
  char* values[] = {one, nullptr, two};
  char* names[] = {a, nullptr, b};
  char* repeated[] = {a, b, a};
  // Returning 0 tells sqlite3_exec to go on with the next row; any other value would stop the
  // statement.
  EXPECT_EQ(SQLiteDb::GetDataCb(&rows, 3, values, names), 0);
  EXPECT_EQ(SQLiteDb::GetDataCb(&rows, 3, values, repeated), 0);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (SQLiteDb::Row{{"a", "1"}, {"b", "2"}}));
  // The columns are a="1", b=NULL, a="2": the later "a" wins and the NULL becomes empty text.
  EXPECT_EQ(rows[1], (SQLiteDb::Row{{"a", "2"}, {"b", ""}}));
}

TEST_F(SQLiteDbTest, TheFirstStoreWithAGroupAddsTheSharedLogger) {
  auto sink = std::make_shared<telemetry::testing::CaptureSink>();
  auto group = quelt::log::CreateLoggerGroup(quelt::log::Level::Info, {}, {}, {}, {sink});
  auto first = SQLiteDb::CreateInstance(group);
  // This holds only if no store of the process was created with a group earlier, so the other
  // tests pass none.
  EXPECT_TRUE(group->HasLogger(SQLiteDb::GetLogger()));
  EXPECT_TRUE(sink->Contains("Logger is added to loggerGroup"));

  auto other = quelt::log::CreateLoggerGroup(quelt::log::Level::Info);
  auto second = SQLiteDb::CreateInstance(other);
  // The logger has already been given to the first group, so a later store's group does not get
  // it.
  EXPECT_FALSE(other->HasLogger(SQLiteDb::GetLogger()));
  // The shared logger outlives this test, so it is taken out of the group again and later tests
  // don't log to it.
  group->RemoveLogger(SQLiteDb::GetLogger());
}

}  // namespace
}  // namespace telemetry::store
