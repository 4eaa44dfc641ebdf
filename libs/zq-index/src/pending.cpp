// Pending passages to vectors; see zq/index/pending.h.
#include "zq/index/pending.h"

#include <cstdio>

#include "zq/index/sqlite.h"

namespace zq::index {

using index::Stmt;

// Gives vectors to at most n passages that have none, in three stages: ids and texts are read
// under the index lock, the model runs with the lock released, and the lock is taken again to
// write the rows in one transaction. Ids, texts and vectors are matched by position alone, so
// nothing may reorder one of them. With n above 0, a returned taken of 0 means that no passage was
// pending.
Result<PendingOutcome> embed_pending(index::NoteIndex& idx, EmbedderOps& embedder, std::size_t n) {
  const std::string model(embedder.model_name());
  std::vector<std::int64_t> ids;
  std::vector<std::string> texts;
  {
    auto guard = idx.lock();
    // Rows of another model must go first: the query below only asks whether a passage has a row,
    // so an old one would keep it from being embedded again.
    auto drop = Stmt::prepare(idx.db(), "DELETE FROM embeddings WHERE model != ?1");
    if (!drop) return std::unexpected(drop.error());
    drop->bind(1, model);
    if (auto st = drop->run(); !st) return std::unexpected(st.error());
    auto pending = Stmt::prepare(idx.db(),
                                 "SELECT c.id, f.heading_path, f.text FROM chunks c JOIN chunks_fts f ON f.rowid = c.id\n"
                                 "WHERE c.id NOT IN (SELECT chunk_id FROM embeddings) LIMIT ?1");
    if (!pending) return std::unexpected(pending.error());
    pending->bind(1, static_cast<std::int64_t>(n));
    for (;;) {
      auto row = pending->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      ids.push_back(pending->i64(0));
      texts.push_back(pending->text(1) + "\n" + pending->text(2));
    }
  }
  PendingOutcome out;
  out.taken = ids.size();
  if (ids.empty()) return out;

  auto vectors = embedder.embed_passages(texts);  // without the database lock: the longest step
  if (!vectors) return std::unexpected(err_reason("err.index.model", vectors.error()));

  // Chunks may have gone while the lock was free, hence the EXISTS test in the insert. The guard
  // is declared before the transaction, so on an early return the rollback still runs under the
  // lock.
  auto guard = idx.lock();
  auto tx = index::Transaction::begin(idx.db());
  if (!tx) return std::unexpected(tx.error());
  auto insert = Stmt::prepare(idx.db(),
                              "INSERT OR REPLACE INTO embeddings(chunk_id, model, vec) SELECT ?1, ?2, ?3 "
                              "WHERE EXISTS (SELECT 1 FROM chunks WHERE id = ?1)");
  if (!insert) return std::unexpected(insert.error());
  // If the model answers fewer vectors than texts, the passages left over get no row and stay
  // pending for a later call.
  const std::size_t pairs = std::min(ids.size(), vectors->size());
  for (std::size_t i = 0; i < pairs; ++i) {
    auto& v = (*vectors)[i];
    index::unit_length(v);
    // The blob stays empty for a vector that is not finite. Its row is written all the same, so
    // the pending query does not pick that passage again on each call.
    std::string blob;
    if (index::all_finite(v)) {
      blob = index::vector_to_blob(v);
    } else {
      ++out.skipped;
    }
    insert->reset();
    insert->bind(1, ids[i]).bind(2, model).bind_blob(3, blob.data(), blob.size());
    if (auto st = insert->run(); !st) return std::unexpected(st.error());  // the transaction rolls back
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  if (out.skipped > 0)  // one line a batch, so a broken model cannot flood the log
    std::fprintf(stderr, "embedding skipped for %llu of %llu passages: the model answered vectors that are not finite\n",
                 static_cast<unsigned long long>(out.skipped), static_cast<unsigned long long>(out.taken));
  return out;
}

}  // namespace zq::index
