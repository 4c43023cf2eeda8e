// SQL run on a test installation's registry hive through a connection of
// its own: how a test makes the registry refuse writes (triggers that
// abort) and lets it write again.
#pragma once

#include <sqlite3.h>

#include <string>

namespace orvex::testing {

inline bool HiveExec(const std::string& root, const char* sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open((root + "/registry.db").c_str(), &db) == SQLITE_OK;
  if (ok) {
    sqlite3_busy_timeout(db, 10000);
    ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  sqlite3_close(db);
  return ok;
}

// Every value insert and update aborts.
inline constexpr char kRefuseValueWrites[] =
    "CREATE TRIGGER refuse_insert BEFORE INSERT ON vals BEGIN SELECT RAISE(ABORT, 'no'); END;"
    "CREATE TRIGGER refuse_update BEFORE UPDATE ON vals BEGIN SELECT RAISE(ABORT, 'no'); END;";
inline constexpr char kAllowValueWrites[] = "DROP TRIGGER refuse_insert; DROP TRIGGER refuse_update;";

}  // namespace orvex::testing
