// The embedding of pending passages: passages of the search database without a vector get one, a
// few at a time, and vectors of any other model are dropped first, so the table only ever holds
// vectors of the loaded model. The database lock is released while the model runs; the inserts of
// a batch share one transaction, so a batch is stored whole or not at all.
// A vector with a non-finite component is never stored: its passage gets an empty vector (no
// component), which the search by meaning skips, so it neither poisons the ranking nor comes back
// to the model on every call; the passage is embedded again when its note changes.
#pragma once
#include <cstddef>
#include <cstdint>

#include "zq/index/embedder_ops.h"
#include "zq/base/error.h"
#include "zq/index/note_index.h"

namespace zq::index {

inline constexpr std::size_t PENDING_BATCH = 8;

struct PendingOutcome {
  std::uint64_t taken = 0;    // passages read and given to the model
  std::uint64_t skipped = 0;  // of those, passages whose vector was not finite
};

// Embeds at most `n` pending passages. Failures: "err.index.model" with the embedder's text as
// "reason" (nothing written), "err.index.failed" for the database (the batch rolled back).
Result<PendingOutcome> embed_pending(index::NoteIndex& index, EmbedderOps& embedder, std::size_t n = PENDING_BATCH);

}  // namespace zq::index
