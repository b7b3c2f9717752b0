// The key/value store that delivered events are written into.
//
// A store holds named domains; each domain is one table of text keys and text values. The
// owner opens the store on a file with the domains it uses, then reads and writes rows by
// domain and key. `telemetry::store::SQLiteDb` ("store/sqliteDb.h") is the implementation.
//
// Contract:
//  1. Any thread may call any operation; operations on one store never interleave.
//  2. Texts are UTF-8 byte strings. Keys, values and prefixes are data: they never change what
//     a statement does. Domain names must be identifiers (`[A-Za-z_][A-Za-z0-9_]*`); any other
//     name is refused with 16 "InvalidParam".
//  3. Every operation but `Open` and `Close` needs an open store and fails with 1
//     "Unexpected" on a closed one. Failures are returned, never thrown.
//  4. Nothing is retried by the store; a database locked by another process is waited for up
//     to the store's busy timeout, then the operation fails. A write that failed for that
//     reason alone gives 13 "Timeout", so that its owner can tell a busy database from a
//     broken write.
//  5. `WriteTransaction` runs a body of writes as one transaction: the database's write lock
//     is taken when it begins, every write the body makes on this store belongs to it, and it
//     is committed only when the body succeeds; on any failure nothing of it stays.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/platformString.h"
#include "tlmStatus/tlmStatus.h"

namespace telemetry::store {

// A key and its value, owned by the caller for the duration of the call.
using KeyValueView = std::pair<std::string_view, std::string_view>;

class EventStore {
 public:
  // The value of the row with `key`; 8 "NotFound" when there is none. A NULL value reads as
  // the empty text.
  virtual quelt::expected<std::string, TlmStatus> Get(std::string_view domain,
                                                      std::string_view key) = 0;
  // Inserts the row, or replaces the value of an existing row with that key.
  virtual TlmStatus Put(std::string_view domain, std::string_view key, std::string_view value) = 0;
  // Inserts or replaces every pair in one statement: all pairs are stored or none. An empty
  // list fails.
  virtual TlmStatus PutBatch(std::string_view domain, const std::vector<KeyValueView>& pairs) = 0;
  // Deletes the row with `key` (a missing row is a success); the empty key deletes every row.
  virtual TlmStatus Remove(std::string_view domain, std::string_view key) = 0;
  // The keys that begin with exactly the bytes of `prefix` (all keys for the empty prefix), at
  // most `max` of them (no limit for 0). No character of the prefix is a wildcard and letter
  // case matters.
  virtual quelt::expected<std::vector<std::string>, TlmStatus> Scan(std::string_view domain,
                                                                    std::string_view prefix,
                                                                    uint32_t max) = 0;
  // Opens (creating it when missing) the database file at `path` and creates the table of
  // each domain that does not exist yet. An open store is closed first.
  virtual TlmStatus Open(const quelt::PlatformString& path,
                         const std::vector<std::string>& domains) = 0;
  // Closes the store if it is open; always 0.
  virtual TlmStatus Close() = 0;
  // Inserts the row only when no row has that key: 7 "AlreadyExists" (nothing written, no
  // error logged) when one has. Writers that must never overwrite a row use it.
  virtual TlmStatus Insert(std::string_view domain, std::string_view key,
                           std::string_view value) = 0;
  // Runs `body` inside one write transaction (rule 5) and commits it when `body` returns 0;
  // rolls it back otherwise and returns the body's status. A transaction that cannot begin
  // or commit gives the store's status (13 "Timeout" for a database that stayed locked), and
  // one begun inside another gives 2 "InvalidState". Other threads' operations on the store
  // wait while it runs; `body` must not wait for them.
  virtual TlmStatus WriteTransaction(const std::function<TlmStatus()>& body) = 0;

  virtual ~EventStore() = default;
};

}  // namespace telemetry::store
