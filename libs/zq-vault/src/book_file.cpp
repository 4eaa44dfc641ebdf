// ".book.json": the fixed written layout, the forgiving reader, and the chapter-order update made
// when a note is renamed inside a book's folder. Writes go through the atomic writer, so a crash
// never leaves a half-written book file (which would read as an empty book).
#include "zq/vault/book_file.h"

#include <cctype>

#include "zq/base/files.h"
#include "zq/base/json.h"
#include "zq/vault/vault.h"

namespace zq {

namespace fs = std::filesystem;

std::string book_file_text(const BookFile& book) {
  Json j = Json::object();
  j["title"] = book.title;
  j["author"] = book.author;
  j["order"] = book.order;
  j["target_words"] = book.target_words ? Json(*book.target_words) : Json(nullptr);
  if (book.align == Align::Justify) j["align"] = "justify";
  if (book.heading_align == HeadingAlign::Center) j["heading_align"] = "center";
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

namespace {

bool names(const Json& v, std::string_view word) {
  if (!v.is_string()) return false;
  std::string s = v.get<std::string>();
  auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && space(s[i])) ++i;
  s.erase(0, i);
  if (s.size() != word.size()) return false;
  for (std::size_t k = 0; k < s.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(s[k])) != word[k]) return false;
  return true;
}

// One field of the record from its JSON value; false when the value has the wrong type.
bool read_field(BookFile& b, int index, const Json& v) {
  switch (index) {
    case 0:
      if (!v.is_string()) return false;
      b.title = v.get<std::string>();
      return true;
    case 1:
      if (!v.is_string()) return false;
      b.author = v.get<std::string>();
      return true;
    case 2: {
      if (!v.is_array()) return false;
      // Every entry must be a chapter's file name in the book folder itself; entries past the
      // limit are left out, so a book costs at most so much however long its file.
      for (const auto& e : v) {
        if (!e.is_string()) return false;
        const auto& name = e.get_ref<const std::string&>();
        if (!is_plain_name(name)) return false;
        if (b.order.size() < BOOK_ORDER_LIMIT) b.order.push_back(name);
      }
      return true;
    }
    case 3:
      if (v.is_null()) return true;
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xFFFFFFFFull) {
        b.target_words = static_cast<std::uint32_t>(v.get<std::uint64_t>());
        return true;
      }
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xFFFFFFFFll) {
        b.target_words = static_cast<std::uint32_t>(v.get<std::int64_t>());
        return true;
      }
      return false;
    case 4:
      b.align = names(v, "justify") ? Align::Justify : Align::Left;
      return true;
    case 5:
      b.heading_align = names(v, "center") ? HeadingAlign::Center : HeadingAlign::Left;
      return true;
  }
  return true;
}

}  // namespace

BookFile parse_book_file(std::string_view text) {
  if (!valid_utf8(text)) return {};
  auto j = parse_strict(text, 1);
  if (!j) return {};
  static constexpr std::string_view KEYS[] = {"title", "author", "order", "target_words", "align", "heading_align"};
  BookFile b;
  if (j->is_object()) {
    for (int i = 0; i < 6; ++i) {
      auto it = j->find(std::string(KEYS[i]));
      if (it != j->end() && !read_field(b, i, *it)) return {};
    }
    return b;
  }
  if (j->is_array()) {
    if (j->size() > 6) return {};
    for (std::size_t i = 0; i < j->size(); ++i)
      if (!read_field(b, static_cast<int>(i), (*j)[i])) return {};
    return b;
  }
  return {};
}

Result<fs::path> book_folder(const fs::path& root, std::string_view folder) {
  auto parts = vault_components(folder);
  if (!parts) return std::unexpected(err("err.vault.outside", "path", std::string(folder)));
  fs::path p = root;
  for (const auto& c : *parts) p /= c;
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::unexpected(err("err.book.none", "path", std::string(folder)));
  // Links are followed, but only to a folder of the vault: the book file is written and removed
  // here, and what lies outside the vault is never a book of it.
  fs::path croot = fs::canonical(root, ec);
  if (ec || !canonical_within(croot, p)) return std::unexpected(err("err.vault.outside", "path", std::string(folder)));
  return p;
}

Result<std::optional<BookFile>> read_book_file(const fs::path& root, std::string_view folder) {
  auto dir = book_folder(root, folder);
  if (!dir) return std::unexpected(dir.error());
  // The book file itself passes the folder's containment check: a link leading out, a folder or
  // a pipe under its name is no book file (and is never read).
  auto file = entry_within(*dir, BOOK_FILE);
  if (!file) return std::optional<BookFile>{};
  auto text = read_file(*file);
  if (!text) return std::optional<BookFile>{};
  return std::optional<BookFile>{parse_book_file(*text)};
}

Status write_book_file(const fs::path& root, std::string_view folder, const BookFile& book) {
  std::string text = book_file_text(book);
  auto dir = book_folder(root, folder);
  if (!dir) return std::unexpected(dir.error());
  if (auto w = write_file_atomic(*dir / BOOK_FILE, text); !w) return std::unexpected(err_reason("err.book.write", w.error()));
  return {};
}

void rename_in_book_order(const fs::path& root, std::string_view old_path, std::string_view new_path) {
  auto split = [](std::string_view p) {
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return std::pair{std::string_view{}, p};
    return std::pair{p.substr(0, slash), p.substr(slash + 1)};
  };
  auto [old_folder, old_name] = split(old_path);
  auto [new_folder, new_name] = split(new_path);
  // The root is never a book (and book_folder refuses the empty folder text).
  if (old_folder != new_folder || old_folder.empty()) return;
  auto book = read_book_file(root, old_folder);
  if (!book || !*book) return;
  bool changed = false;
  for (auto& entry : (*book)->order)
    if (entry == old_name) {
      entry = new_name;
      changed = true;
    }
  if (changed) (void)write_book_file(root, old_folder, **book);
}

}  // namespace zq
