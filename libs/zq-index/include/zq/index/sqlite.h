// A narrow seam over SQLite for the search index: the owned connection handle, statements
// prepared per call and finalised by their owner, and the one error of the database
// ("err.index.failed" with the library's text as "reason").
// A bind failure is remembered by the statement and answered by its next step, so callers bind
// without checking each call and still never run a half-bound statement.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zq/base/error.h"

namespace zq::index {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbClose>;

AppError index_error(sqlite3* db);
AppError index_error_text(std::string reason);

// Runs a batch of statements that return no rows.
Status exec(sqlite3* db, const char* sql);

class Stmt {
 public:
  static Result<Stmt> prepare(sqlite3* db, std::string_view sql);

  Stmt& bind(int i, std::int64_t v);
  Stmt& bind(int i, std::string_view text);
  // Without a copy: the text must outlive the statement's next step.
  Stmt& bind_static(int i, std::string_view text);
  Stmt& bind_blob(int i, const void* data, std::size_t n);

  // True when a row is ready, false when done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Ready for another round of binds and steps.
  void reset();

  std::int64_t i64(int col) const { return sqlite3_column_int64(st_.get(), col); }
  std::string text(int col) const;
  std::string_view text_view(int col) const;
  std::string_view blob(int col) const;
  int type(int col) const { return sqlite3_column_type(st_.get(), col); }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  Stmt(sqlite3* db, sqlite3_stmt* s) : db_(db), st_(s) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> st_;
  int bind_rc_ = SQLITE_OK;
};

// A one-row, one-column count, with ?1 bound to `param` when given.
Result<std::int64_t> count_rows(sqlite3* db, std::string_view sql, const std::string* param = nullptr);

// BEGIN DEFERRED … COMMIT, rolling back on any failure (a failed ROLLBACK is ignored). Nested in
// an open transaction it is a savepoint instead, released on commit and rolled back to on failure,
// so the one note's rows are still all old or all new.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db, bool nested = false);
  Status commit();
  ~Transaction();
  Transaction(Transaction&& o) noexcept : db_(o.db_), nested_(o.nested_) { o.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;

 private:
  Transaction(sqlite3* db, bool nested) : db_(db), nested_(nested) {}
  void rollback();
  sqlite3* db_;
  bool nested_;
};

}  // namespace zq::index
