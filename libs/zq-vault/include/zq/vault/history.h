// Records of the note history kept in the vault's ".git": one version of a note and the
// identity every commit carries. The operations are members of `Vault` (vault.h).
#pragma once
#include <cstdint>
#include <string>

#include "zq/base/error.h"
#include "zq/base/json.h"

namespace zq {

struct HistoryEntry {
  std::string id;        // the commit id, 40 lower-case hexadecimal digits
  std::int64_t time = 0; // committer time, seconds since 1970 UTC
  std::string path;      // the note's vault-relative path in that version
  bool operator==(const HistoryEntry&) const = default;
};

// JSON form: {id, time, path}.
void to_json(Json& j, const HistoryEntry& e);

// Author and committer of every commit the program makes.
inline constexpr const char* HISTORY_NAME = "Zarni";
inline constexpr const char* HISTORY_EMAIL = "zarni@localhost";

// "err.history.failed" with `reason` = the text of an input/output failure.
AppError history_io_error(std::string reason);

}  // namespace zq
