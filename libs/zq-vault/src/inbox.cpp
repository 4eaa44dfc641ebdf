// Capturing into the inbox and finishing a clip, on top of the vault's note operations.
#include "zq/vault/inbox.h"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "zq/vault/capture_text.h"

namespace zq::capture {
namespace {

std::string local_minute_title() { return local_time_text("%Y-%m-%d %H.%M"); }

// The address as a front-matter value in the vault's own canonical form.
Result<YamlValue> yaml_text(std::string_view text) {
  // The text goes through the parser as a quoted one-line document, so the value kept is the one
  // the parser itself produces for that key.
  auto meta = Meta::from_yaml("source: " + zq::quote(text) + "\n");
  if (!meta || !meta->extra.contains("source"))
    return std::unexpected(err_reason("err.note.write", meta ? "the address cannot be stored" : meta.error()));
  return meta->extra.at("source");
}

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path is the name;
// "a/Tea.md" gives "Tea".
std::string file_stem(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  if (name.ends_with(".md")) name.remove_suffix(3);
  return std::string(name);
}

}  // namespace

Result<Note> capture_note(const Vault& vault, std::string_view text) {
  std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::unexpected(err("err.capture.empty"));
  auto address = web_address(trimmed);
  std::string raw_title, body;
  if (address) {
    // The title drops the scheme and trailing slashes: what follows "://" as "host/page/" becomes
    // "host/page".
    std::string_view rest = std::string_view(*address).substr(address->find("://") + 3);
    while (rest.ends_with('/')) rest.remove_suffix(1);
    raw_title = rest;
    body = placeholder_body(*address);
  } else {
    raw_title = capture_title(trimmed);
    body = capture_body(trimmed);
  }
  // A title that yields no usable file name falls back to the local minute, so the capture is
  // still stored.
  std::string title = note_file_stem(raw_title) ? raw_title : local_minute_title();

  // Held from choosing the free name to the commit, so no other holder can take that name in
  // between. commit() calls hold() again on this thread, so the lock must allow nesting.
  auto guard = vault.hold();
  std::error_code ec;
  std::filesystem::create_directories(vault.root() / INBOX, ec);
  if (ec) return std::unexpected(with_path("err.note.write", INBOX, ec.message()));
  auto stem = note_file_stem(title);
  if (!stem) return std::unexpected(stem.error());
  auto path = vault.unique_note_path(INBOX, *stem);
  if (!path) return std::unexpected(path.error());

  Meta meta;
  // Taken from the chosen path, not from the raw title, so the title matches the file name even
  // where the two differ.
  meta.title = file_stem(*path);
  meta.created = now_stamp();
  meta.updated = meta.created;
  if (address) {
    auto source = yaml_text(*address);
    if (!source) return std::unexpected(std::move(source.error()).set_param("path", *path));
    meta.extra["source"] = *source;
  }
  ZQ_TRY_VOID(vault.write_note_file(*path, meta, body));
  ZQ_TRY_VOID(vault.commit("Capture " + *path));
  return Note::from_parts(*path, meta, body);
}

// An empty optional means nothing was written: the note could not be read or no longer holds its
// placeholder. Errors are kept for failed writes, renames and commits.
Result<std::optional<Note>> finish_clip(const Vault& vault, std::string_view path, std::string_view address,
                                        const ClipPage& page) {
  // Held from the comparison to the commit: a save of the same note waits, and a save that came
  // first has already changed the body the comparison sees.
  auto guard = vault.hold();
  auto file = vault.read_note_file(path);
  if (!file) return std::optional<Note>();
  // The match is exact, so a single edited character keeps the user's text, and a second call
  // finds the clipped body and stops.
  if (file->body != placeholder_body(address)) return std::optional<Note>();

  std::string link_text = page.title.empty() ? std::string(address) : page.title;
  // These characters could end or escape the link text early; "a[1]" becomes "a 1 ".
  for (char& c : link_text)
    if (c == '[' || c == '\\' || c == ']') c = ' ';
  std::string body = "[" + link_text + "](" + link_destination(address) + ")\n\n" +
                     std::string(trim(page.markdown)) + "\n";
  Meta meta = file->meta;
  meta.updated = now_stamp();
  ZQ_TRY_VOID(vault.write_note_file(path, meta, body));

  std::string now_path(path);
  std::optional<Note> renamed;
  if (!page.title.empty() && note_file_stem(page.title)) {
    auto r = vault.rename_note(path, page.title);
    if (!r) return std::unexpected(r.error());
    // The commit message must name the path after the rename.
    now_path = r->path;
    renamed = std::move(*r);
  }
  ZQ_TRY_VOID(vault.commit("Clip " + now_path));
  if (renamed) return renamed;
  return std::optional<Note>(Note::from_parts(now_path, meta, body));
}

}  // namespace zq::capture
