// The SQLite seam of the search index (see zq/index/sqlite.h).
#include "zq/index/sqlite.h"

namespace zq::index {

// Wraps SQLite's C calls so that failures come back as values with one error code and the
// library's reason. A statement is prepared, bound, then stepped or run; a binding error is kept
// and surfaces at the next step, which lets binds be chained unchecked. Transactions undo
// themselves when they go out of scope without a successful commit.
AppError index_error(sqlite3* db) { return index_error_text(db ? sqlite3_errmsg(db) : "out of memory"); }

AppError index_error_text(std::string reason) { return err_reason("err.index.failed", std::move(reason)); }

Status exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message is copied before it is freed, as SQLite allocated it and the caller of
    // sqlite3_exec must release it.
    std::string why = msg ? msg : sqlite3_errmsg(db);
    sqlite3_free(msg);
    return std::unexpected(index_error_text(std::move(why)));
  }
  return {};
}

Result<Stmt> Stmt::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), int(sql.size()), &s, nullptr) != SQLITE_OK) {
    sqlite3_finalize(s);
    return std::unexpected(index_error(db));
  }
  return Stmt(db, s);
}

// Only the first binding error is kept; later binds are skipped until reset() clears it.
Stmt& Stmt::bind(int i, std::int64_t v) {
  if (bind_rc_ == SQLITE_OK) bind_rc_ = sqlite3_bind_int64(st_.get(), i, v);
  return *this;
}

Stmt& Stmt::bind(int i, std::string_view text) {
  if (bind_rc_ == SQLITE_OK)
    bind_rc_ = sqlite3_bind_text64(st_.get(), i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

// SQLite keeps the pointer and makes no copy, so the text must outlive its use by the statement:
// until the parameter is bound anew or cleared, or the statement is finalized. bind() copies
// instead.
Stmt& Stmt::bind_static(int i, std::string_view text) {
  if (bind_rc_ == SQLITE_OK)
    bind_rc_ = sqlite3_bind_text64(st_.get(), i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Stmt& Stmt::bind_blob(int i, const void* data, std::size_t n) {
  if (bind_rc_ == SQLITE_OK) bind_rc_ = sqlite3_bind_blob64(st_.get(), i, data, n, SQLITE_TRANSIENT);
  return *this;
}

Result<bool> Stmt::step() {
  if (bind_rc_ != SQLITE_OK) return std::unexpected(index_error_text(sqlite3_errstr(bind_rc_)));
  int rc = sqlite3_step(st_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(index_error(db_));
}

Status Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

// Bindings go too, so a parameter not bound again before the next run is NULL rather than the
// previous row's value.
void Stmt::reset() {
  sqlite3_reset(st_.get());
  sqlite3_clear_bindings(st_.get());
  bind_rc_ = SQLITE_OK;
}

std::string Stmt::text(int col) const { return std::string(text_view(col)); }

// The view points into SQLite's memory and ends with the next step, reset or finalize; text()
// copies. A NULL column gives an empty view, the same as empty text.
std::string_view Stmt::text_view(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_.get(), col));
  // The length is asked after the text, since fetching the text may convert the value and change
  // its byte count.
  int n = sqlite3_column_bytes(st_.get(), col);
  return p ? std::string_view(p, std::size_t(n)) : std::string_view();
}

std::string_view Stmt::blob(int col) const {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_.get(), col));
  int n = sqlite3_column_bytes(st_.get(), col);
  return p ? std::string_view(p, std::size_t(n)) : std::string_view();
}

// Reads the first column of the first row. No row is an error, not a count of 0, so the SQL should
// be an aggregate such as COUNT(*).
Result<std::int64_t> count_rows(sqlite3* db, std::string_view sql, const std::string* param) {
  auto st = Stmt::prepare(db, sql);
  if (!st) return std::unexpected(st.error());
  if (param) st->bind(1, std::string_view(*param));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(index_error_text("query returned no rows"));
  return st->i64(0);
}

// A nested transaction is a savepoint, so it can be undone alone inside an outer one.
Result<Transaction> Transaction::begin(sqlite3* db, bool nested) {
  if (auto r = exec(db, nested ? "SAVEPOINT note" : "BEGIN DEFERRED"); !r) return std::unexpected(r.error());
  return Transaction(db, nested);
}

Status Transaction::commit() {
  sqlite3* db = db_;
  if (auto r = exec(db, nested_ ? "RELEASE note" : "COMMIT"); !r) {
    rollback();
    return r;
  }
  db_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (!db_) return;
  // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow. For a
  // plain transaction, autocommit being on means SQLite has already rolled back by itself after an
  // error, and nothing is left to undo.
  if (nested_)
    sqlite3_exec(db_, "ROLLBACK TO note; RELEASE note", nullptr, nullptr, nullptr);
  else if (!sqlite3_get_autocommit(db_))
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  // With db_ null the destructor does nothing, which is also how commit() marks success.
  db_ = nullptr;
}

Transaction::~Transaction() { rollback(); }

}  // namespace zq::index
