#include "testSupport/daemonSetup.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "aclMgr/aclMgr.h"
#include "systemInfo/macos/systemInfoProviders.h"
#include "systemInfo/systemInfoTestSupport.h"
#include "testSupport/testRoot.h"

namespace telemetry::testing {

namespace {

constexpr const char* kAgentConfigPath = "/var/quillane/kv7orsk/vasq-tlm.conf";

// A read-only connection that waits for the daemon's writes instead of failing.
sqlite3* OpenForReading(const std::string& database) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

}  // namespace

void PrepareMachine(const std::string& root) {
  const std::string varTmp = root + "/var/tmp";
  MakeFolders(varTmp, 0755);
  // The creation mask would take the write bits away: the mode is set afterwards.
  if (::chmod(varTmp.c_str(), 01777) != 0) {
    throw std::runtime_error("cannot set the mode of " + varTmp);
  }
  // The operating system's version: the daemon takes its paths and components by it.
  WriteSystemVersion(root, "14.5");
  // The per-user agent, which the daemon checks before it starts (a stand-in file: tests that
  // run an agent install one over it). Trusted as root's file that nobody else can write.
  const std::string agent = UserAgentPathUnder(root);
  MakeFolders(std::filesystem::path(agent).parent_path().string(), 0755);
  WriteFile(agent, "#!/bin/sh\nexit 0\n", 0755);
}

void WriteSystemVersion(const std::string& root, const std::string& version) {
  WriteFile(root + macos::kSystemVersionPath, SystemVersionPlist("macOS", version));
}

std::string DaemonPathUnder(const std::string& root) {
  return root + g_tlmPath;
}

std::string InstallDaemon(const std::string& root, const std::string& built) {
  return InstallProgram(root, g_tlmPath, built);
}

std::string InstallProgram(const std::string& root, const std::string& fixedPath,
                           const std::string& built) {
  const std::filesystem::path target = root + fixedPath;
  MakeFolders(target.parent_path().string(), 0755);
  // A second name for the built file where the file system allows it: the sanitizer builds
  // are large, and tests run side by side.
  std::error_code error;
  std::filesystem::remove(target, error);
  std::filesystem::create_hard_link(built, target, error);
  if (error) {
    std::filesystem::copy_file(built, target, std::filesystem::copy_options::overwrite_existing);
  }
  if (::chmod(target.c_str(), 0755) != 0) {
    throw std::runtime_error("cannot set the mode of " + target.string());
  }
  return target.string();
}

std::string ControlSocketUnder(const std::string& root) {
  return root + "/control/kv7orsk.sock";
}

void WriteStartLines(const std::string& root, const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) {
    content += line + "\n";
  }
  WriteFile(root + "/control/kv7orsk.init", content, 0644);
}

void WriteEntitlements(const std::string& daemonPath, const std::vector<std::string>& keys) {
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<plist version=\"1.0\">\n<dict>\n";
  for (const std::string& key : keys) {
    plist += "  <key>" + key + "</key>\n  <true/>\n";
  }
  plist += "</dict>\n</plist>\n";
  WriteFile(daemonPath + ".entitlements", plist, 0644);
}

std::string UserAgentPathUnder(const std::string& root) {
  return root + g_tlmuPath;
}

std::string BrindlePathUnder(const std::string& root) {
  return root + g_brindlePath;
}

std::string MakeAgent(const std::string& root) {
  const std::string database = root + "/vasq/tlm.db";
  MakeFolders(root + "/vasq", 0755);
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db,
                   "pragma journal_mode=WAL;"
                   "create table if not exists logs (key TEXT PRIMARY KEY, value TEXT);",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    const std::string message = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot make the agent's database: " + message);
  }
  sqlite3_close(db);
  WriteFile(root + kAgentConfigPath,
            "{\"Enabled\": true, \"DatabasePath\": \"" + database + "\"}\n", 0644);
  return database;
}

std::vector<std::pair<std::string, std::string>> ReadLogRows(const std::string& database) {
  std::vector<std::pair<std::string, std::string>> rows;
  sqlite3* db = OpenForReading(database);
  if (!db) {
    return rows;
  }
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "select key, value from logs order by rowid", -1, &statement,
                         nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW) {
      auto text = [statement](int column) {
        const unsigned char* value = sqlite3_column_text(statement, column);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
      };
      rows.emplace_back(text(0), text(1));
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return rows;
}

int64_t CountLogRows(const std::string& database) {
  sqlite3* db = OpenForReading(database);
  if (!db) {
    return -1;
  }
  int64_t count = -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, "select count(*) from logs", -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    count = sqlite3_column_int64(statement, 0);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return count;
}

}  // namespace telemetry::testing
