// The open vault and the note commands. Each note command takes a copy of the open vault, calls
// one vault operation with the page's arguments unchanged and answers its result; the vault
// operations own every commit, event and file change.
#include "commands/notes.h"

#include <cstdlib>
#include <span>
#include <system_error>

#include "commands.h"
#include "commands/search.h"
#include "commands/settings.h"
#include "zq/i18n.h"

namespace zarni {

using zq::Json;
using zq::Vault;
namespace fs = std::filesystem;

// Returns a copy made under the lock, so a command works on without holding it and keeps its vault
// even if `set` replaces or clears the open one meanwhile.
zq::Result<Vault> AppState::vault() {
  std::lock_guard l(lock);
  if (!open) return std::unexpected(zq::err("err.vault.none"));
  return *open;
}

// An empty value closes the vault: from then on `vault()` fails with "err.vault.none".
void AppState::set(std::optional<Vault> v) {
  std::lock_guard l(lock);
  open = std::move(v);
}

VaultChoice VaultChoice::from_path(const fs::path& root) {
  VaultChoice c;
  c.path = zq::path_text(root);
  fs::path last = root.filename();
  // A root ending in a separator ("/home/u/Notes/") still names its folder.
  if (last.empty() && root.has_relative_path()) last = root.parent_path().filename();
  // A root without a usable last component, such as "/" or "..", keeps its path but gets no name
  // from it.
  if (!last.empty() && last != "." && last != "..") c.name = zq::path_text(last);
  return c;
}

// Found by the JSON library through the argument's namespace; this is what lets `Json(choice)` and
// the `to_answer` template accept a `VaultChoice`.
void to_json(Json& j, const VaultChoice& v) { j = Json{{"path", v.path}, {"name", v.name}}; }

namespace {

// An operation that yields no value answers null on success, so the page can tell it from a
// failure only by the error.
Answer to_answer(const zq::Status& s) {
  if (!s) return std::unexpected(s.error());
  return Json(nullptr);
}

// Works for any result type that converts to JSON; the overload above takes `Status`, which has no
// value to convert.
template <class T>
Answer to_answer(const zq::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return Json(*r);
}

// Picture bytes as the page sends them: an array of numbers from 0 to 255.
std::expected<std::vector<std::uint8_t>, std::string> read_bytes(const Json& v) {
  if (!v.is_array()) return std::unexpected("invalid type: " + zq::json_unexpected(v) + ", expected a sequence");
  std::vector<std::uint8_t> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    // The sign test also catches huge unsigned numbers, which turn negative when read as 64-bit
    // signed: 18446744073709551615 reads as -1 and is refused. So 255 is stored, 256 is an invalid
    // value, and 1.5 or "7" is an invalid type. One bad element refuses the whole list.
    if (e.is_number_integer() && e.get<std::int64_t>() >= 0 && e.get<std::int64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(e.get<std::int64_t>()));
    } else if (e.is_number_integer()) {
      return std::unexpected("invalid value: " + zq::json_unexpected(e) + ", expected u8");
    } else {
      return std::unexpected("invalid type: " + zq::json_unexpected(e) + ", expected u8");
    }
  }
  return out;
}

// Opens the vault for the page: file access and indexing first, so that whoever sees it in
// AppState can load its pictures and search it.
void make_open(App& app, const Vault& v) {
  app.shell.allow_asset_folder(v.root());
  open_index_job(app, v);
  app.app_state().set(v);
}

}  // namespace

// Null stands both for no path and for one that cannot be normalised, so a caller never gets a
// path in its raw form.
zq::Json kept_note_path(const std::optional<std::string>& path) {
  if (!path) return nullptr;
  auto normal = zq::normalise_rel(*path);
  return normal ? zq::Json(*normal) : zq::Json(nullptr);
}

// Every failure here just leaves the program without an open vault. The setting is not touched, so
// a folder that is absent now, say on an unmounted drive, is tried again at the next start.
void load_vault_at_start(App& app) {
  Settings s = load_settings(app);
  if (!s.vault) return;
  std::error_code ec;
  // The overload with an error code keeps an unreadable path from throwing during the start.
  if (!fs::is_directory(*s.vault, ec)) return;
  auto v = Vault::open(*s.vault);
  if (!v) return;
  make_open(app, *v);
}

// Best effort: without an open vault there is nothing to do, and a failed commit is ignored, so
// the caller carries on either way. `move_vault` runs it before closing the vault.
void commit_pending_edits(App& app) {
  auto v = app.app_state().vault();
  if (!v) return;
  (void)v->commit("Edit notes");
}

// The order makes a failure harmless to the running program: the folder is opened first, then
// saved in the settings, and only then made the open vault. If either of the first two steps
// fails, the vault that was open stays open.
zq::Result<VaultChoice> switch_vault(App& app, const fs::path& folder) {
  auto v = Vault::open(folder);
  if (!v) return std::unexpected(v.error());
  if (auto saved = save_vault(app, folder); !saved)
    return std::unexpected(zq::err_reason("err.settings.save", saved.error()));
  VaultChoice choice = VaultChoice::from_path(v->root());
  make_open(app, *v);
  return choice;
}

// The job goes first, so the state is not emptied while the application still has an index job for
// that vault.
void close_vault(App& app) {
  close_index_job(app);
  app.app_state().set(std::nullopt);
}

zq::Result<VaultChoice> create_default_vault(App& app) {
  // An empty documents path would turn the target into the relative path "Zarni", which depends on
  // the working directory, so it is refused.
  if (app.folders.documents.empty())
    return std::unexpected(zq::err("err.vault.create").set_param("path", "Documents").set_param("reason", "unknown path"));
  return switch_vault(app, app.folders.documents / "Zarni");
}

// Refuses the root of a file system and the user's home folder, but not folders below them: with
// HOME set to "/home/u", "/home/u" is refused and "/home/u/Notes" passes. Nothing is created or
// opened here.
zq::Status refuse_too_broad(const fs::path& folder) {
  std::error_code ec;
  // Compared in canonical form, so a symbolic link to the home folder or "/home/u/x/.." is
  // recognised as well. If that form cannot be computed, the path is normalised by its text only.
  fs::path chosen = fs::weakly_canonical(folder, ec);
  if (ec) chosen = folder.lexically_normal();
  auto same = [&](const fs::path& other) {
    std::error_code e2;
    fs::path o = fs::weakly_canonical(other, e2);
    if (e2) o = other.lexically_normal();
    return !o.empty() && o == chosen;
  };
  // A root equals its own root path, as "/" does; a longer absolute path does not.
  bool broad = chosen == chosen.root_path();
  // An unset or empty HOME skips the comparison, leaving only the test for the root.
  if (const char* home = std::getenv("HOME"); !broad && home && *home) broad = same(home);
  if (broad) return std::unexpected(zq::err("err.vault.too_broad", "path", zq::path_text(folder)));
  return {};
}

// Three outcomes: an empty value when the dialog was cancelled, an error when the folder is
// refused or cannot be opened, else the vault now open. The dialog and the opening both go through
// the runtime's `blocking`, with the checks in between.
zq::Result<std::optional<VaultChoice>> choose_vault(App& app) {
  auto picked = app.runtime.blocking(
      [&app] { return app.shell.dialogs().pick_folder(zq::i18n::translate("native.dialog.choose_vault")); });
  if (!picked) return std::optional<VaultChoice>();
  if (!picked->is_absolute())
    return std::unexpected(
        zq::err("err.vault.create").set_param("path", "?").set_param("reason", "not a local folder: " + zq::path_text(*picked)));
  // Must precede `switch_vault`, which would already open the folder and save it in the settings.
  if (auto broad = refuse_too_broad(*picked); !broad) return std::unexpected(broad.error());
  auto choice = app.runtime.blocking([&app, &picked] { return switch_vault(app, *picked); });
  if (!choice) return std::unexpected(choice.error());
  return std::optional<VaultChoice>(*choice);
}

std::optional<VaultChoice> vault_info(App& app) {
  auto v = app.app_state().vault();
  if (!v) return std::nullopt;
  return VaultChoice::from_path(v->root());
}

void register_notes(CommandTable& t) {
  // The handlers capture this helper by value because they are kept in the table after this
  // function has returned and its locals are gone.
  auto vault_of = [](Call& c) { return c.app.app_state().vault(); };

  t.add("list_tree", [vault_of](Call& c) -> Answer {
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->tree());
  });
  // The handlers with arguments share one order: read every argument, leave if one was bad, then
  // fetch the vault. No vault operation runs with a partly read call.
  t.add("create_note", [vault_of](Call& c) -> Answer {
    auto folder = c.text("folder");
    auto title = c.text("title");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->create_note(folder, title));
  });
  t.add("read_note", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->read_note(path));
  });
  t.add("save_note", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    auto body = c.text("body");
    auto tags = c.text_list("tags");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->save_note(path, body, tags));
  });
  t.add("rename_note", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    auto title = c.text("title");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->rename_note(path, title));
  });
  t.add("move_note", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    auto folder = c.text("folder");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->move_note(path, folder));
  });
  t.add("delete_note", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->delete_note(path));
  });
  t.add("create_folder", [vault_of](Call& c) -> Answer {
    auto parent = c.text("parent");
    auto name = c.text("name");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->create_folder(parent, name));
  });
  t.add("delete_folder", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->delete_folder(path));
  });
  t.add("set_note_align", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    auto align = c.align("align");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->set_note_align(path, align));
  });
  t.add("set_note_heading_align", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    auto align = c.heading_align("headingAlign");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->set_note_heading_align(path, align));
  });
  t.add("note_history", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->note_history(path));
  });
  t.add("version_body", [vault_of](Call& c) -> Answer {
    auto id = c.text("id");
    auto path = c.text("path");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    // The identifier comes first here, but `restore_note` below takes the path first. All of them
    // are text, so a swapped pair would be hard to notice.
    return to_answer(v->version_body(id, path));
  });
  t.add("restore_note", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    auto id = c.text("id");
    auto then = c.text("pathThen");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->restore_note(path, id, then));
  });
  t.add("checkpoint_note", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    // The path only names the commit, yet a NUL would cut the message and a line end would
    // start another: a path no note can have is refused like every other path argument.
    if (zq::has_control_characters(path)) return std::unexpected(zq::err("err.vault.outside", "path", path));
    // The message holds the path as the page sent it: "Edit Trips/Plan.md".
    return to_answer(v->commit("Edit " + path));
  });
  // Looking up a picture never answers with an error for a closed vault or an unresolved source:
  // both give null, unlike the note commands.
  t.add("image_file", [vault_of](Call& c) -> Answer {
    auto path = c.text("path");
    auto src = c.text("src");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return Json(nullptr);
    auto file = v->resolve_image(path, src);
    if (!file) return Json(nullptr);
    std::string text = zq::path_text(*file);
    // Drops the four characters of the Windows verbatim prefix, so "\\?\C:\n\a.png" is answered as
    // "C:\n\a.png".
    if (text.starts_with("\\\\?\\")) text.erase(0, 4);
    return Json(text);
  });
  t.add("save_image", [vault_of](Call& c) -> Answer {
    // `read_bytes` checks each element. The span passed on below only views this vector, which
    // lives until the handler returns.
    auto bytes = c.record<std::vector<std::uint8_t>>("bytes", read_bytes);
    auto extension = c.text("extension");
    if (c.bad()) return Json();
    auto v = vault_of(c);
    if (!v) return std::unexpected(v.error());
    return to_answer(v->save_image(std::span<const std::uint8_t>(bytes), extension));
  });
  t.add("vault_info", [](Call& c) -> Answer {
    auto info = vault_info(c.app);
    return info ? Json(*info) : Json(nullptr);
  });
  t.add("create_default_vault", [](Call& c) -> Answer { return to_answer(create_default_vault(c.app)); });
  t.add("choose_vault", [](Call& c) -> Answer {
    auto chosen = choose_vault(c.app);
    if (!chosen) return std::unexpected(chosen.error());
    // The first dereference opens the result, whose error was handled above; the second opens the
    // optional, which is empty after a cancelled dialog.
    return *chosen ? Json(**chosen) : Json(nullptr);
  });
}

}  // namespace zarni
