/*
 * Maps the registry calls onto SQL against a SQLite file, with keys as rows linked by a parent id
 * and values as rows that carry their key's id. A call resolves its handle to a hive path, a row
 * id and an access mask, takes this thread's own connection to that file, and runs prepared
 * statements through short-lived Query objects. Reads use no explicit transaction; changes run
 * inside a WriteTransaction that rolls back unless it commits. Kernel handles hold a path and an
 * id instead of a connection, so one handle can be used from several threads.
 */
#include "platform/registry.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/errors.h"
#include "platform/handles.h"
#include "platform/root.h"
#include "platform/text.h"
#include "platform/timeapi.h"

namespace win {

namespace {

// Names are stored as UTF-16LE blobs as written. The lookup form is the
// upper-cased name as UTF-16BE, so that SQLite's byte order on blobs is the
// order of the code units, which is the subkey enumeration order.
constexpr int kBusyTimeoutMs = 30000;
// Counted in UTF-16 units for each name of a path, not for the path as a whole.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;
// Per thread, not per process: opening a ninth hive on a thread closes one of its other
// connections.
constexpr std::size_t kMaxCachedHives = 8;
// Levels below a root, as on Windows.
constexpr std::int64_t kMaxDepth = 512;

// Fixed row ids of the predefined roots (AUTOINCREMENT never hands them out
// again, nor the id of a deleted key, so a stale handle cannot reach a new
// key of the same name).
constexpr std::int64_t RootId(HKEY key) { return static_cast<std::int64_t>(key - HKEY_CLASSES_ROOT) + 1; }
// Relies on the four root values being consecutive, as RootId does when it turns
// HKEY_LOCAL_MACHINE (0x80000002) into row id 3.
constexpr bool IsPredefined(HKEY key) { return key >= HKEY_CLASSES_ROOT && key <= HKEY_USERS; }
// Works out to 4. Ids from 1 to this value are roots, which RegDeleteKeyW refuses to delete.
constexpr std::int64_t kLastRootId = RootId(HKEY_USERS);

// UNIQUE(parent, folded) keeps siblings from differing only in case, and its index serves both the
// child lookup and the ordered enumeration. No foreign key links vals to keys, so deleting a key
// must remove its values explicitly.
const char kSchema[] =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " parent INTEGER NOT NULL,"
    " folded BLOB NOT NULL,"
    " name BLOB NOT NULL,"
    " written INTEGER NOT NULL,"
    " depth INTEGER NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " folded BLOB NOT NULL,"
    " name BLOB NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, folded));"
    // Index entries are ordered by (key, rowid): values enumerate in the
    // order they were first set.
    "CREATE INDEX IF NOT EXISTS vals_order ON vals(key);";

// Each enumerator indexes both kStatements and a hive's statement cache, so a new one goes before
// kStmtCount and its SQL goes at the same position in the table below.
enum Stmt {
  kBegin,
  kCommit,
  kRollback,
  kFindChild,
  kInsertKey,
  kKeyWritten,
  kTouchKey,
  kHasChildren,
  kDeleteKey,
  kDeleteKeyValues,
  kGetValue,
  kSetValue,
  kDeleteValue,
  kEnumKey,
  kEnumValue,
  kKeyInfo,
  kValueInfo,
  kStmtCount
};

// Must stay in the order of Stmt. The ?N numbers are the indexes callers pass to Query::Int and
// Query::Blob, and the SELECT column order is what they read back by position, so a change here
// has to be matched at the call sites. The upsert leaves name and rowid alone, which keeps a
// value's first spelling and its place in the enumeration.
const char* const kStatements[kStmtCount] = {
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT id FROM keys WHERE parent=?1 AND folded=?2",
    "INSERT INTO keys(parent, folded, name, written, depth) VALUES(?1, ?2, ?3, ?4, ?5)",
    "SELECT written, depth FROM keys WHERE id=?1",
    "UPDATE keys SET written=?2 WHERE id=?1",
    "SELECT 1 FROM keys WHERE parent=?1 LIMIT 1",
    "DELETE FROM keys WHERE id=?1",
    "DELETE FROM vals WHERE key=?1",
    "SELECT type, data FROM vals WHERE key=?1 AND folded=?2",
    "INSERT INTO vals(key, folded, name, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, folded) DO UPDATE SET type=excluded.type, data=excluded.data",
    "DELETE FROM vals WHERE key=?1 AND folded=?2",
    "SELECT name, written FROM keys WHERE parent=?1 ORDER BY folded LIMIT 1 OFFSET ?2",
    "SELECT name, type, data FROM vals INDEXED BY vals_order WHERE key=?1 "
    "ORDER BY rowid LIMIT 1 OFFSET ?2",
    "SELECT count(*), coalesce(max(length(name)), 0) FROM keys WHERE parent=?1",
    "SELECT count(*), coalesce(max(length(name)), 0), coalesce(max(length(data)), 0) "
    "FROM vals WHERE key=?1",
};

LONG StatusFromSqlite(int rc) {
  // Connections report extended codes, whose low byte is the primary code: SQLITE_BUSY_SNAPSHOT is
  // 517, and 517 & 0xFF gives 5, SQLITE_BUSY.
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return ERROR_SUCCESS;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ERROR_BUSY;
    case SQLITE_NOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_FULL:
      return ERROR_DISK_FULL;
    case SQLITE_READONLY:
    case SQLITE_PERM:
      return ERROR_ACCESS_DENIED;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ERROR_REGISTRY_CORRUPT;
    default:
      return ERROR_REGISTRY_IO_FAILED;
  }
}

// One open hive file on one thread, with its prepared statements.
class Hive {
 public:
  explicit Hive(std::string path) : path_(std::move(path)) {}
  // Statements are finalized before the close, because sqlite3_close refuses a connection that
  // still has prepared statements.
  ~Hive() {
    for (auto* s : statements_)
      if (s) sqlite3_finalize(s);
    if (db_) sqlite3_close(db_);
  }
  Hive(const Hive&) = delete;
  Hive& operator=(const Hive&) = delete;

  const std::string& path() const { return path_; }
  std::int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }

  LONG Open() {
    // NOMUTEX drops SQLite's own locking on the connection, which is valid only while a Hive stays
    // on the thread that opened it. Even a failed open can leave a connection in db_; the
    // destructor closes it.
    int rc = sqlite3_open_v2(path_.c_str(), &db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) return StatusFromSqlite(rc);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // From here on result codes can carry extra high bits, hence the & 0xFF wherever this class
    // compares against SQLITE_BUSY or SQLITE_LOCKED.
    sqlite3_extended_result_codes(db_, 1);
    // Switching to WAL and creating the schema race when several processes
    // open a new hive at once; the busy handler covers most of it, a few
    // retries the rest.
    if ((rc = ExecRetrying("PRAGMA journal_mode=WAL")) != SQLITE_OK) return StatusFromSqlite(rc);
    // This setting belongs to the connection, not the file, so it must run on each open and ahead
    // of the early return for a finished schema.
    if ((rc = ExecRetrying("PRAGMA synchronous=NORMAL")) != SQLITE_OK) return StatusFromSqlite(rc);
    // The version is set in the same transaction as the tables and root rows, so reading 1 means
    // that all of them are present.
    if (SchemaVersion() == 1) return ERROR_SUCCESS;
    // Up to four attempts, and only SQLITE_BUSY earns another one. Repeating is harmless because
    // the schema uses IF NOT EXISTS and the root rows use INSERT OR IGNORE.
    for (int attempt = 0;; ++attempt) {
      rc = CreateSchema();
      if (rc == SQLITE_OK) return ERROR_SUCCESS;
      // Clears a transaction that CreateSchema left half done, so that the next BEGIN can succeed.
      // If BEGIN itself failed there is nothing to roll back, and the resulting error is ignored.
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      if ((rc & 0xFF) != SQLITE_BUSY || attempt >= 3) return StatusFromSqlite(rc);
    }
  }

  // Prepared once per connection; callers reset it through Query.
  sqlite3_stmt* Statement(Stmt id, int* rc) {
    // There is one statement per id and connection, so two live Query objects with the same id on
    // one hive would reset each other. Nested queries must use different ids, as EnumRow and
    // CheckExists do.
    if (!statements_[id]) {
      *rc = sqlite3_prepare_v3(db_, kStatements[id], -1, SQLITE_PREPARE_PERSISTENT, &statements_[id],
                               nullptr);
      // A failed prepare leaves the slot null, so a later call tries again.
      if (*rc != SQLITE_OK) return nullptr;
    }
    *rc = SQLITE_OK;
    return statements_[id];
  }

 private:
  // Makes at most four attempts and pauses 20 ms after each busy or locked result. Any other
  // result, success included, ends the loop at once, and the last code is returned.
  int ExecRetrying(const char* sql) {
    int rc = SQLITE_OK;
    for (int attempt = 0; attempt < 4; ++attempt) {
      rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
      if ((rc & 0xFF) != SQLITE_BUSY && (rc & 0xFF) != SQLITE_LOCKED) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return rc;
  }

  // A failed read counts as version 0, which merely sends Open through the repeatable schema
  // creation.
  int SchemaVersion() {
    sqlite3_stmt* s = nullptr;
    int version = 0;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      version = sqlite3_column_int(s, 0);
    // Also reached when the prepare failed; finalizing a null statement does nothing.
    sqlite3_finalize(s);
    return version;
  }

  int CreateSchema();

  std::string path_;
  sqlite3* db_ = nullptr;
  // Filled on first use by Statement and owned by the hive. Query only borrows the pointers.
  sqlite3_stmt* statements_[kStmtCount] = {};
};

// A statement in use: bound, stepped, and reset and unbound at scope exit
// so that no read transaction outlives the call.
class Query {
 public:
  // If the prepare fails, stmt_ is null and rc_ holds the reason; the binds then do nothing and
  // Step returns that code.
  Query(Hive& hive, Stmt id) { stmt_ = hive.Statement(id, &rc_); }
  ~Query() {
    if (stmt_) {
      // The reset ends the implicit read transaction, and clearing the bindings stops the cached
      // statement from carrying this call's values into the next one.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // The binders can be chained because the first error sticks: later binds and Step are skipped,
  // and Status reports the original failure.
  Query& Int(int index, std::int64_t value) {
    if (Ok()) rc_ = sqlite3_bind_int64(stmt_, index, value);
    return *this;
  }
  // Zero-length blobs must be bound with a non-null pointer, or SQLite
  // stores NULL.
  Query& Blob(int index, const void* data, std::size_t size) {
    static const char kEmpty = 0;
    // SQLITE_TRANSIENT makes SQLite copy the bytes. Callers pass temporaries such as
    // FoldedBytes(name), which may be gone before Step runs.
    if (Ok())
      rc_ = sqlite3_bind_blob64(stmt_, index, size ? data : &kEmpty, size, SQLITE_TRANSIENT);
    return *this;
  }
  Query& Blob(int index, const std::string& bytes) { return Blob(index, bytes.data(), bytes.size()); }

  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() {
    if (!Ok()) return rc_;
    rc_ = sqlite3_step(stmt_);
    return rc_;
  }
  LONG Status() const { return StatusFromSqlite(rc_); }

  std::int64_t ColumnInt(int column) const { return sqlite3_column_int64(stmt_, column); }
  // The view points into SQLite's memory and is valid only until the statement is stepped again or
  // reset, so it must be copied before the Query goes out of scope. An empty blob comes back from
  // SQLite as a null pointer and turns into an empty view.
  std::string_view ColumnBlob(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    if (!data || size <= 0) return {};
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
  }
  // Counts the rows of the connection's latest INSERT, UPDATE or DELETE, so read it right after
  // Step and before another writing statement runs.
  int Changes() const { return sqlite3_changes(sqlite3_db_handle(stmt_)); }

 private:
  // ROW and DONE count as good states, since rc_ holds one of them after a successful step.
  bool Ok() const { return stmt_ && (rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE); }
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs one statement without results; SQLite's code.
int Exec(Hive& hive, Stmt id) {
  Query q(hive, id);
  int rc = q.Step();
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? SQLITE_OK : rc;
}

// BEGIN IMMEDIATE takes the write lock up front (waiting in the busy
// handler), so no transaction ever has to upgrade from reading to writing.
class WriteTransaction {
 public:
  explicit WriteTransaction(Hive& hive) : hive_(hive) {
    rc_ = Exec(hive_, kBegin);
    // When BEGIN failed, the destructor must not issue a ROLLBACK. Callers have to check
    // BeginStatus before they write, or their statements would run outside a transaction.
    open_ = rc_ == SQLITE_OK;
  }
  // This makes each early return inside a change undo everything done so far. Query objects
  // declared after the transaction are destroyed, and so reset, before this runs.
  ~WriteTransaction() {
    if (open_) Exec(hive_, kRollback);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  LONG BeginStatus() const { return StatusFromSqlite(rc_); }
  LONG Commit() {
    int rc = Exec(hive_, kCommit);
    // A failed commit leaves open_ set, so the destructor still rolls back and the cached
    // connection is not left inside a transaction.
    if (rc == SQLITE_OK) open_ = false;
    return StatusFromSqlite(rc);
  }

 private:
  Hive& hive_;
  int rc_;
  bool open_;
};

// Splits the units by arithmetic, so the stored form does not depend on the machine's byte order:
// U+0410 becomes the bytes 10 04.
std::string LittleEndianBytes(std::u16string_view text) {
  std::string out(text.size() * 2, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) {
    out[2 * i] = static_cast<char>(text[i] & 0xFF);
    out[2 * i + 1] = static_cast<char>(text[i] >> 8);
  }
  return out;
}

// Reverses LittleEndianBytes. The casts to unsigned char matter: where char is signed, a byte of
// 0x80 or more would be sign-extended and overwrite the other half of the unit.
std::u16string TextFromLittleEndian(std::string_view bytes) {
  std::u16string out(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  return out;
}

// The high byte comes first so that a byte compare sorts by code unit. "a" folds to U+0041, bytes
// 00 41, and sorts before U+0100, bytes 01 00; in little-endian order, 41 00 would sort after 00
// 01. Stored rows depend on this form, so changing it or ToUpper's mapping would make existing
// names unfindable.
std::string FoldedBytes(std::u16string_view text) {
  std::u16string upper = ToUpper(text);
  std::string out(upper.size() * 2, '\0');
  for (std::size_t i = 0; i < upper.size(); ++i) {
    out[2 * i] = static_cast<char>(upper[i] >> 8);
    out[2 * i + 1] = static_cast<char>(upper[i] & 0xFF);
  }
  return out;
}

// FILETIME ticks as one integer, the form in which the written column is kept and later handed
// back by FileTimeFromU64.
std::int64_t Now() {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  return static_cast<std::int64_t>(FileTimeToU64(now));
}

// Indexed by row id minus one, so the order must follow the HKEY values: id 3 takes entry 2,
// HKEY_LOCAL_MACHINE.
const char* const kRootNames[] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                  "HKEY_USERS"};

// Builds the tables, the four root rows and the version mark in one transaction. On an error it
// returns with the transaction possibly still open; Open does the rollback.
int Hive::CreateSchema() {
  int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
  // The roots get explicit ids 1 to 4 under parent 0, an id no key has. AUTOINCREMENT continues
  // above the largest id, so the first created key gets 5.
  for (std::int64_t id = 1; rc == SQLITE_OK && id <= kLastRootId; ++id) {
    sqlite3_stmt* s = nullptr;
    rc = sqlite3_prepare_v2(db_,
                            "INSERT OR IGNORE INTO keys(id, parent, folded, name, written, depth) "
                            "VALUES(?1, 0, ?2, ?3, ?4, 0)",
                            -1, &s, nullptr);
    if (rc != SQLITE_OK) break;
    std::u16string name = WideFromUtf8(kRootNames[id - 1]);
    std::string folded = FoldedBytes(name), stored = LittleEndianBytes(name);
    sqlite3_bind_int64(s, 1, id);
    sqlite3_bind_blob64(s, 2, folded.data(), folded.size(), SQLITE_TRANSIENT);
    sqlite3_bind_blob64(s, 3, stored.data(), stored.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 4, Now());
    rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
    sqlite3_finalize(s);
  }
  // Goes last, inside the transaction, so that other connections cannot see the version before the
  // rest is committed.
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "PRAGMA user_version=1", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  return rc;
}

// Each thread keeps its own connections, one per hive file it has used
// lately, so no connection is ever shared between threads.
struct ThreadHives {
  // The front entry is the one used last. Destroying an entry closes its connection.
  std::vector<std::unique_ptr<Hive>> hives;
  // The install root generation that current_path was built for.
  std::uint64_t generation = 0;
  std::string current_path;
};

// Created on a thread's first use and destroyed when the thread ends, which closes the connections
// it still holds.
ThreadHives& Hives() {
  thread_local ThreadHives hives;
  return hives;
}

const std::string& CurrentHivePath() {
  ThreadHives& t = Hives();
  // Read before InstallRoot. If the root changes between the two calls, the older number is stored
  // and the next call sees a difference and builds the path again.
  std::uint64_t generation = InstallRootGeneration();
  if (generation != t.generation) {
    t.current_path = InstallRoot() + "/registry.db";
    t.generation = generation;
  }
  return t.current_path;
}

// Returns this thread's connection to the file, opening it if it is not cached. The pointer is
// borrowed from the cache and a later call for another path may evict it, so it must not be kept
// beyond the current registry call.
Hive* HiveFor(const std::string& path, LONG* status) {
  ThreadHives& t = Hives();
  for (std::size_t i = 0; i < t.hives.size(); ++i) {
    if (t.hives[i]->path() == path) {
      if (i != 0) std::swap(t.hives[0], t.hives[i]);  // most recent first
      *status = ERROR_SUCCESS;
      return t.hives[0].get();
    }
  }
  auto hive = std::make_unique<Hive>(path);
  *status = hive->Open();
  // A hive that fails to open is not cached, so the next call starts afresh.
  if (*status != ERROR_SUCCESS) return nullptr;
  // Drops the entry at the back to make room, after the new hive has opened, so a failed open
  // evicts nothing.
  if (t.hives.size() >= kMaxCachedHives) t.hives.pop_back();
  t.hives.insert(t.hives.begin(), std::move(hive));
  return t.hives[0].get();
}

// What the kernel handle table stores for an open key. The members are const, so threads sharing a
// handle can read them without a lock. The path stays as it was at opening, so the handle keeps to
// its hive after the install root changes.
class RegistryKey : public KernelObject {
 public:
  RegistryKey(std::string hive, std::int64_t id, REGSAM access)
      : hive_path(std::move(hive)), id(id), access(access) {}
  const std::string hive_path;
  const std::int64_t id;
  const REGSAM access;
};

// What a key handle stands for during one call.
struct OpenKey {
  // Borrowed from the thread's cache, not owned.
  Hive* hive = nullptr;
  std::string hive_path;
  std::int64_t id = 0;
  REGSAM access = 0;
  bool predefined = false;
};

// Turns a handle into everything a call needs. Predefined roots follow the current install root,
// while opened handles use the path they recorded. Success says nothing about whether the key's
// row still exists; callers check that themselves.
LONG Resolve(HKEY key, OpenKey* out) {
  if (IsPredefined(key)) {
    out->hive_path = CurrentHivePath();
    out->id = RootId(key);
    out->access = KEY_ALL_ACCESS;
    out->predefined = true;
  } else {
    // The table can hold other kinds of kernel object; the cast gives null for those as well as
    // for an unknown handle. The fields are copied out, so another thread closing the handle
    // afterwards does not disturb this call.
    auto object = std::dynamic_pointer_cast<RegistryKey>(KernelHandles().Get(key));
    if (!object) return ERROR_INVALID_HANDLE;
    out->hive_path = object->hive_path;
    out->id = object->id;
    out->access = object->access;
  }
  LONG status;
  out->hive = HiveFor(out->hive_path, &status);
  return status;
}

// ERROR_SUCCESS when the key still exists, ERROR_KEY_DELETED when not.
LONG CheckExists(Hive& hive, std::int64_t id, std::int64_t* written = nullptr,
                 std::int64_t* depth = nullptr) {
  Query q(hive, kKeyWritten);
  int rc = q.Int(1, id).Step();
  if (rc == SQLITE_ROW) {
    if (written) *written = q.ColumnInt(0);
    if (depth) *depth = q.ColumnInt(1);
    return ERROR_SUCCESS;
  }
  // No row means the key is gone, which is kept apart from a database error.
  return rc == SQLITE_DONE ? ERROR_KEY_DELETED : q.Status();
}

// Replaces the generic bits with registry rights and drops the WOW64 view bits, since there is one
// view only. GENERIC_READ, for example, gives KEY_READ, 0x20019: query, enumerate and notify plus
// a standard right.
REGSAM NormalizeAccess(REGSAM desired) {
  REGSAM access = desired & ~(KEY_WOW64_RES | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE |
                              GENERIC_ALL | MAXIMUM_ALLOWED);
  if (desired & (GENERIC_READ | GENERIC_EXECUTE)) access |= KEY_READ;
  if (desired & GENERIC_WRITE) access |= KEY_WRITE;
  if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) access |= KEY_ALL_ACCESS;
  return access;
}

// Splits a key path into its names. A leading "\" is refused; a trailing
// one is ignored.
LONG SplitPath(LPCWSTR sub_key, std::vector<std::u16string_view>* parts) {
  // The views pushed here point into sub_key, so the caller's string must outlive them.
  parts->clear();
  if (!sub_key || !*sub_key) return ERROR_SUCCESS;
  std::u16string_view path(sub_key);
  if (path.front() == u'\\') return ERROR_BAD_PATHNAME;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find(u'\\', start);
    if (end == std::u16string_view::npos) end = path.size();
    if (end > start) {
      if (end - start > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
      parts->push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return ERROR_SUCCESS;
}

// The id of a direct child, 0 when there is none.
LONG FindChild(Hive& hive, std::int64_t parent, std::u16string_view name, std::int64_t* child) {
  Query q(hive, kFindChild);
  int rc = q.Int(1, parent).Blob(2, FoldedBytes(name)).Step();
  if (rc == SQLITE_ROW) {
    *child = q.ColumnInt(0);
    return ERROR_SUCCESS;
  }
  *child = 0;
  // A missing child is a successful answer with id 0, which no key row uses; only database errors
  // give a failing status.
  return rc == SQLITE_DONE ? ERROR_SUCCESS : q.Status();
}

// Walks the path from an existing key. *found is 0 when a part is missing;
// *parent is then the deepest key reached and *missing_at the index of the
// first missing part.
LONG Walk(Hive& hive, std::int64_t start, const std::vector<std::u16string_view>& parts,
          std::int64_t* found, std::int64_t* parent, std::size_t* missing_at) {
  // With an empty path the loop does not run: *found is the start key and *parent is 0, meaning
  // that no parent was looked up. For A\B\C where only A exists, *parent is A's id and *missing_at
  // is 1.
  std::int64_t current = start, above = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::int64_t child;
    LONG status = FindChild(hive, current, parts[i], &child);
    if (status != ERROR_SUCCESS) return status;
    if (child == 0) {
      *found = 0;
      *parent = current;
      *missing_at = i;
      return ERROR_SUCCESS;
    }
    above = current;
    current = child;
  }
  *found = current;
  *parent = above;
  *missing_at = parts.size();
  return ERROR_SUCCESS;
}

// Updating a row that does not exist also counts as success, so callers confirm the key's
// existence first, within the same transaction.
LONG Touch(Hive& hive, std::int64_t id) {
  Query q(hive, kTouchKey);
  q.Int(1, id).Int(2, Now()).Step();
  return q.Status();
}

// The new handle takes over the base key's hive path, so a path opened below a handle stays in
// that handle's hive.
HKEY NewHandle(const OpenKey& base, std::int64_t id, REGSAM access, LONG* status) {
  HKEY handle = AddKernelHandle(std::make_shared<RegistryKey>(base.hive_path, id, access));
  *status = handle ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
  return handle;
}

// Copies a name out with the in/out length rule of the enumerations.
LONG CopyName(std::string_view stored, LPWSTR name, DWORD* name_length) {
  std::u16string text = TextFromLittleEndian(stored);
  // The terminator needs room too: a name of 3 characters requires a *name_length of at least 4
  // and sets it to 3. When the buffer is short, neither the buffer nor the length is changed.
  if (*name_length <= text.size()) return ERROR_MORE_DATA;
  std::memcpy(name, text.data(), text.size() * sizeof(WCHAR));
  name[text.size()] = 0;
  *name_length = static_cast<DWORD>(text.size());
  return ERROR_SUCCESS;
}

// Data out with the size-probe and short-buffer rules of RegQueryValueExW.
LONG CopyData(std::string_view stored, BYTE* data, DWORD* data_size) {
  // Without a buffer the call is a size probe, or a plain existence check when data_size is null
  // as well.
  if (!data) {
    if (data_size) *data_size = static_cast<DWORD>(stored.size());
    return ERROR_SUCCESS;
  }
  // Relies on callers having refused data without data_size. With 10 bytes stored and room for 4,
  // *data_size becomes 10 and the buffer stays untouched.
  if (*data_size < stored.size()) {
    *data_size = static_cast<DWORD>(stored.size());
    return ERROR_MORE_DATA;
  }
  if (!stored.empty()) std::memcpy(data, stored.data(), stored.size());
  *data_size = static_cast<DWORD>(stored.size());
  return ERROR_SUCCESS;
}

// A null name and an empty one give the same empty key, so both reach the default value's row.
std::u16string_view ValueName(LPCWSTR value_name) {
  return value_name ? std::u16string_view(value_name) : std::u16string_view();
}

// Steps an enumeration statement of a key opened with `right` to row
// `index` and hands the row to `read`. Past the last row: ERROR_NO_MORE_ITEMS
// while the key still exists.
template <class Read>
LONG EnumRow(HKEY key, REGSAM right, Stmt statement, DWORD index, Read read) {
  OpenKey k;
  LONG status = Resolve(key, &k);
  if (status != ERROR_SUCCESS) return status;
  if (!(k.access & right)) return ERROR_ACCESS_DENIED;
  Query q(*k.hive, statement);
  // The index is the SQL OFFSET, counted from 0 against the rows present now. Adding or deleting
  // entries between calls can therefore shift what an index refers to.
  int rc = q.Int(1, k.id).Int(2, index).Step();
  if (rc == SQLITE_DONE) {
    status = CheckExists(*k.hive, k.id);
    return status == ERROR_SUCCESS ? ERROR_NO_MORE_ITEMS : status;
  }
  if (rc != SQLITE_ROW) return q.Status();
  // Runs while the statement is still on its row, so `read` can use the column views directly but
  // must copy what it keeps.
  return read(q);
}

// The value writers: a key opened with KEY_SET_VALUE that still exists
// inside one write transaction; a successful change touches the key's
// write time and commits.
template <class Change>
LONG ChangeValues(HKEY key, Change change) {
  OpenKey k;
  LONG status = Resolve(key, &k);
  if (status != ERROR_SUCCESS) return status;
  if (!(k.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
  WriteTransaction transaction(*k.hive);
  if ((status = transaction.BeginStatus()) != ERROR_SUCCESS) return status;
  // Checked after the write lock is held, so another process cannot delete the key between this
  // check and the change.
  if ((status = CheckExists(*k.hive, k.id)) != ERROR_SUCCESS) return status;
  // A status other than success from `change` skips both the touch and the commit, and the
  // transaction rolls back.
  if ((status = change(k)) != ERROR_SUCCESS) return status;
  if ((status = Touch(*k.hive, k.id)) != ERROR_SUCCESS) return status;
  return transaction.Commit();
}

}  // namespace

LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*options*/, REGSAM desired, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = 0;
  OpenKey base;
  LONG status = Resolve(key, &base);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string_view> parts;
  if ((status = SplitPath(sub_key, &parts)) != ERROR_SUCCESS) return status;
  // Root rows come with the schema and cannot be deleted, so only ordinary handles need this
  // check. It matters most for an empty path, where Walk looks nothing up and would report a
  // deleted key as found.
  if (!base.predefined && (status = CheckExists(*base.hive, base.id)) != ERROR_SUCCESS) return status;
  std::int64_t found, parent;
  std::size_t missing_at;
  if ((status = Walk(*base.hive, base.id, parts, &found, &parent, &missing_at)) != ERROR_SUCCESS)
    return status;
  if (found == 0) return ERROR_FILE_NOT_FOUND;
  // The roots themselves are handed back as their predefined values.
  if (base.predefined && parts.empty()) {
    *result = key;
    return ERROR_SUCCESS;
  }
  *result = NewHandle(base, found, NormalizeAccess(desired), &status);
  return status;
}

LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD /*reserved*/, LPWSTR /*key_class*/,
                     DWORD /*options*/, REGSAM desired, const SECURITY_ATTRIBUTES* /*security*/,
                     HKEY* result, DWORD* disposition) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = 0;
  OpenKey base;
  LONG status = Resolve(key, &base);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string_view> parts;
  if ((status = SplitPath(sub_key, &parts)) != ERROR_SUCCESS) return status;
  // A root opened by itself needs neither a database row nor a kernel handle; its predefined value
  // is the result.
  if (base.predefined && parts.empty()) {
    if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
    *result = key;
    return ERROR_SUCCESS;
  }
  Hive& hive = *base.hive;
  std::int64_t found, parent;
  std::size_t missing_at;
  // Most calls open a key that exists: try that without the write lock.
  if (!base.predefined && (status = CheckExists(hive, base.id)) != ERROR_SUCCESS) return status;
  if ((status = Walk(hive, base.id, parts, &found, &parent, &missing_at)) != ERROR_SUCCESS)
    return status;
  DWORD how = REG_OPENED_EXISTING_KEY;
  if (found == 0) {
    // The right is needed only when something has to be created; opening an existing path passes
    // without it.
    if (!(base.access & KEY_CREATE_SUB_KEY)) return ERROR_ACCESS_DENIED;
    WriteTransaction transaction(hive);
    if ((status = transaction.BeginStatus()) != ERROR_SUCCESS) return status;
    // Walk again under the write lock: another process may have made it
    // since, and then this call only opens it.
    if (!base.predefined && (status = CheckExists(hive, base.id)) != ERROR_SUCCESS) return status;
    if ((status = Walk(hive, base.id, parts, &found, &parent, &missing_at)) != ERROR_SUCCESS)
      return status;
    if (found == 0) {
      std::int64_t now = Now(), depth = 0;
      // The second walk may have stopped at a deeper key than the first, so the depth is read for
      // the parent it found.
      if ((status = CheckExists(hive, parent, nullptr, &depth)) != ERROR_SUCCESS) return status;
      // Checked for the whole path before the first insert. With the parent at depth 510, two
      // missing names reach 512 and are accepted, while three are refused.
      if (depth + static_cast<std::int64_t>(parts.size() - missing_at) > kMaxDepth)
        return ERROR_INVALID_PARAMETER;
      if ((status = Touch(hive, parent)) != ERROR_SUCCESS) return status;
      std::int64_t current = parent;
      // Each new key becomes the parent of the next. All share one write time, and an error on any
      // of them returns through the rollback, so no part of the path is left behind.
      for (std::size_t i = missing_at; i < parts.size(); ++i) {
        Query q(hive, kInsertKey);
        q.Int(1, current).Blob(2, FoldedBytes(parts[i])).Blob(3, LittleEndianBytes(parts[i])).Int(4, now);
        q.Int(5, ++depth);
        if (q.Step() != SQLITE_DONE) return q.Status();
        // Must be read before another insert on this connection. The id is that of the row just
        // added, since the connection belongs to this thread alone.
        current = hive.LastInsertId();
      }
      found = current;
      how = REG_CREATED_NEW_KEY;
    }
    if ((status = transaction.Commit()) != ERROR_SUCCESS) return status;
  }
  *result = NewHandle(base, found, NormalizeAccess(desired), &status);
  // Written only on success; after a failure the caller's variable keeps its old value.
  if (status == ERROR_SUCCESS && disposition) *disposition = how;
  return status;
}

LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                      DWORD* data_size) {
  if (data && !data_size) return ERROR_INVALID_PARAMETER;
  OpenKey k;
  LONG status = Resolve(key, &k);
  if (status != ERROR_SUCCESS) return status;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  Query q(*k.hive, kGetValue);
  int rc = q.Int(1, k.id).Blob(2, FoldedBytes(ValueName(value_name))).Step();
  // No such value can also mean that the key itself was deleted, so the key is looked up before
  // choosing the status.
  if (rc == SQLITE_DONE) {
    status = CheckExists(*k.hive, k.id);
    return status == ERROR_SUCCESS ? ERROR_FILE_NOT_FOUND : status;
  }
  if (rc != SQLITE_ROW) return q.Status();
  // Set before the data is copied, so the type is reported for a size probe and for a short buffer
  // too.
  if (type) *type = static_cast<DWORD>(q.ColumnInt(0));
  return CopyData(q.ColumnBlob(1), data, data_size);
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, DWORD* /*reserved*/, DWORD* type, BYTE* data,
                      DWORD* data_size) {
  if (data && !data_size) return ERROR_INVALID_PARAMETER;
  const std::u16string name = value_name ? WideFromAnsi(value_name) : std::u16string();
  // The narrow size is known only after conversion, so the full stored data is fetched first, with
  // one call for its size and one for its bytes, whatever buffer the caller gave.
  DWORD stored_type = 0, size = 0;
  LONG status = RegQueryValueExW(key, name.c_str(), nullptr, &stored_type, nullptr, &size);
  if (status != ERROR_SUCCESS) return status;
  std::string bytes(size, '\0');
  status = RegQueryValueExW(key, name.c_str(), nullptr, &stored_type, reinterpret_cast<BYTE*>(bytes.data()), &size);
  if (status != ERROR_SUCCESS) return status;
  // Cuts the buffer to the size the second call reported, in case the value has become shorter
  // since the first.
  bytes.resize(size);
  if (type) *type = stored_type;
  if (stored_type == REG_SZ || stored_type == REG_EXPAND_SZ || stored_type == REG_MULTI_SZ) {
    // Rounds down to whole UTF-16 units, so an odd last byte of a text value is dropped: 7 bytes
    // give 3 units. The bytes are copied into a u16string because a char buffer may not be aligned
    // for 16-bit access.
    std::u16string wide(bytes.size() / 2, u'\0');
    if (!wide.empty()) std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    bytes = AnsiFromWide(wide);
  }
  // Applies the size rules to the converted bytes, so a probe reports the narrow length for texts.
  return CopyData(bytes, data, data_size);
}

LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD /*reserved*/, DWORD type, const BYTE* data,
                    DWORD data_size) {
  // Null data with size 0 is accepted and stores an empty value.
  if (!data && data_size) return ERROR_INVALID_PARAMETER;
  std::u16string_view name = ValueName(value_name);
  if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
  // The lambda's Query ends before ChangeValues touches the key and commits, so the statement is
  // already reset by then.
  return ChangeValues(key, [&](OpenKey& k) {
    Query q(*k.hive, kSetValue);
    q.Int(1, k.id).Blob(2, FoldedBytes(name)).Blob(3, LittleEndianBytes(name)).Int(4, type);
    q.Blob(5, data, data_size);
    return q.Step() == SQLITE_DONE ? static_cast<LONG>(ERROR_SUCCESS) : q.Status();
  });
}

LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* name_length, DWORD* /*reserved*/,
                   LPWSTR key_class, DWORD* class_length, FILETIME* last_write_time) {
  if (!name || !name_length) return ERROR_INVALID_PARAMETER;
  return EnumRow(key, KEY_ENUMERATE_SUB_KEYS, kEnumKey, index, [&](Query& q) {
    LONG status = CopyName(q.ColumnBlob(0), name, name_length);
    if (status != ERROR_SUCCESS) return status;
    // Classes read back empty, but the terminator is written only when the caller's buffer has
    // room for it.
    if (key_class && class_length && *class_length > 0) key_class[0] = 0;
    if (class_length) *class_length = 0;
    if (last_write_time) *last_write_time = FileTimeFromU64(static_cast<std::uint64_t>(q.ColumnInt(1)));
    return static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, DWORD* name_length, DWORD* /*reserved*/,
                   DWORD* type, BYTE* data, DWORD* data_size) {
  if (!name || !name_length || (data && !data_size)) return ERROR_INVALID_PARAMETER;
  return EnumRow(key, KEY_QUERY_VALUE, kEnumValue, index, [&](Query& q) {
    // The name goes out before the data. If the data buffer then proves short, *name_length
    // already holds the name's length without terminator, so a caller must set it back to the
    // buffer size before retrying.
    LONG status = CopyName(q.ColumnBlob(0), name, name_length);
    if (status != ERROR_SUCCESS) return status;
    if (type) *type = static_cast<DWORD>(q.ColumnInt(1));
    return CopyData(q.ColumnBlob(2), data, data_size);
  });
}

LONG RegQueryInfoKeyW(HKEY key, LPWSTR key_class, DWORD* class_length, DWORD* /*reserved*/,
                      DWORD* sub_keys, DWORD* max_sub_key_length, DWORD* max_class_length,
                      DWORD* values, DWORD* max_value_name_length, DWORD* max_value_length,
                      DWORD* security_descriptor_size, FILETIME* last_write_time) {
  OpenKey k;
  LONG status = Resolve(key, &k);
  if (status != ERROR_SUCCESS) return status;
  if (!(k.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
  std::int64_t written = 0;
  // The aggregates below return a row even for a key that does not exist, so a deleted key has to
  // be caught here.
  if ((status = CheckExists(*k.hive, k.id, &written)) != ERROR_SUCCESS) return status;
  {
    Query q(*k.hive, kKeyInfo);
    if (q.Int(1, k.id).Step() != SQLITE_ROW) return q.Status();
    if (sub_keys) *sub_keys = static_cast<DWORD>(q.ColumnInt(0));
    // Lengths are measured on the stored UTF-16 blobs in bytes, so they are halved to characters:
    // a 14-byte name counts as 7. The data size further down stays in bytes.
    if (max_sub_key_length) *max_sub_key_length = static_cast<DWORD>(q.ColumnInt(1) / 2);
  }
  {
    Query q(*k.hive, kValueInfo);
    if (q.Int(1, k.id).Step() != SQLITE_ROW) return q.Status();
    if (values) *values = static_cast<DWORD>(q.ColumnInt(0));
    if (max_value_name_length) *max_value_name_length = static_cast<DWORD>(q.ColumnInt(1) / 2);
    if (max_value_length) *max_value_length = static_cast<DWORD>(q.ColumnInt(2));
  }
  if (key_class && class_length && *class_length > 0) key_class[0] = 0;
  if (class_length) *class_length = 0;
  if (max_class_length) *max_class_length = 0;
  if (security_descriptor_size) *security_descriptor_size = 0;
  if (last_write_time) *last_write_time = FileTimeFromU64(static_cast<std::uint64_t>(written));
  return ERROR_SUCCESS;
}

LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  // Null is refused, unlike in the open calls, while an empty string is allowed and means the key
  // itself.
  if (!sub_key) return ERROR_INVALID_PARAMETER;
  OpenKey base;
  LONG status = Resolve(key, &base);
  if (status != ERROR_SUCCESS) return status;
  std::vector<std::u16string_view> parts;
  if ((status = SplitPath(sub_key, &parts)) != ERROR_SUCCESS) return status;
  Hive& hive = *base.hive;
  // The lock is taken before the walk and the subkey check, so no other process can add a child
  // between that check and the delete.
  WriteTransaction transaction(hive);
  if ((status = transaction.BeginStatus()) != ERROR_SUCCESS) return status;
  if (!base.predefined && (status = CheckExists(hive, base.id)) != ERROR_SUCCESS) return status;
  std::int64_t found, parent;
  std::size_t missing_at;
  if ((status = Walk(hive, base.id, parts, &found, &parent, &missing_at)) != ERROR_SUCCESS)
    return status;
  if (found == 0) return ERROR_FILE_NOT_FOUND;
  if (found <= kLastRootId) return ERROR_ACCESS_DENIED;
  {
    Query q(hive, kHasChildren);
    int rc = q.Int(1, found).Step();
    // There is no recursive delete; a caller must remove the subkeys first, from the bottom up.
    if (rc == SQLITE_ROW) return ERROR_ACCESS_DENIED;
    if (rc != SQLITE_DONE) return q.Status();
  }
  {
    Query q(hive, kDeleteKeyValues);
    if (q.Int(1, found).Step() != SQLITE_DONE) return q.Status();
  }
  {
    Query q(hive, kDeleteKey);
    if (q.Int(1, found).Step() != SQLITE_DONE) return q.Status();
  }
  // The parent is 0 when the path was empty, since Walk then passes no key above the target, and
  // no row is touched.
  if (parent != 0 && (status = Touch(hive, parent)) != ERROR_SUCCESS) return status;
  return transaction.Commit();
}

LONG RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  return ChangeValues(key, [&](OpenKey& k) {
    Query q(*k.hive, kDeleteValue);
    if (q.Int(1, k.id).Blob(2, FoldedBytes(ValueName(value_name))).Step() != SQLITE_DONE)
      return q.Status();
    // Deleting nothing is not an SQL error, so the row count tells whether the value existed. The
    // failing status also makes ChangeValues roll back and leave the write time alone.
    return q.Changes() == 0 ? static_cast<LONG>(ERROR_FILE_NOT_FOUND) : static_cast<LONG>(ERROR_SUCCESS);
  });
}

LONG RegCloseKey(HKEY key) {
  if (IsPredefined(key)) return ERROR_SUCCESS;
  // Confirms the kind of object before removing it, so that a handle to something other than a
  // registry key is refused and stays open.
  if (!std::dynamic_pointer_cast<RegistryKey>(KernelHandles().Get(key))) return ERROR_INVALID_HANDLE;
  // Removal can still fail if another thread closed the handle after the check above.
  return KernelHandles().Remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

}  // namespace win
