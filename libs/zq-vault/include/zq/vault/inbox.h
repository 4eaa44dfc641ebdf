// Quick capture into the vault's inbox and the finishing of a web clip. Both hold the vault's
// lock for their whole read-compare-write-commit, so a clip can never overwrite what the user
// typed into the placeholder meanwhile, and a capture's commit never interleaves with another.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "zq/vault/vault.h"

namespace zq::capture {

inline constexpr std::string_view INBOX = "00-inbox";
inline constexpr std::size_t CLIP_MARKDOWN_LIMIT = 300'000;  // characters

// A fetched page made Markdown, as the clipper hands it to the vault.
struct ClipPage {
  std::string title;     // white space runs made single spaces, trimmed; may be empty
  std::string markdown;  // trimmed, at most CLIP_MARKDOWN_LIMIT characters, never empty
};

// Free text becomes "00-inbox/{title}.md" (escaped body) and a lone web address a placeholder
// note with `source`; commits "Capture {path}". "err.capture.empty" for a blank text.
Result<Note> capture_note(const Vault& vault, std::string_view text);

// Replaces the untouched placeholder at `path` by the page (link line and Markdown), renames it
// after the page's title and commits "Clip {path}". None when the note is gone or was edited.
Result<std::optional<Note>> finish_clip(const Vault& vault, std::string_view path, std::string_view address,
                                        const ClipPage& page);

}  // namespace zq::capture
