// Bindings of the book commands: read the arguments, take the open vault, run the book operation.
#include "commands/books.h"

#include "commands.h"
#include "commands/notes.h"
#include "zq/export/book.h"

namespace zarni {

namespace bk = zq::book;
using zq::Json;

namespace {

// Gives the interface the vault's book operations. A binding with arguments reads them first and
// stops if one was bad; then it takes the open vault, runs the operation and turns the result into
// JSON. Nothing is kept between calls: the vault is asked for anew, so a call works on the one
// open at that moment. Operations that change a book and return it share book_answer, which passes
// an error on unchanged.
Answer book_answer(zq::Result<bk::Book> b) {
  if (!b) return std::unexpected(b.error());
  return Json(*b);
}

// A whole number from 0 to 4294967295, null, or the key left out.
std::optional<std::uint32_t> target_words(Call& c) {
  // A missing key and null both mean no target, while 0 is a value of its own and is passed on as
  // 0. Other values go through c.u32, so 50000 stays 50000; set_book asks c.bad() after this call
  // to catch one that does not fit.
  const Json* v = c.value("targetWords", true);
  if (!v || v->is_null()) return std::nullopt;
  return c.u32("targetWords");
}

}  // namespace

void register_books(CommandTable& t) {
  t.add("list_books", [](Call& c) -> Answer {
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    // list_books gives the list itself with no error to pass on, so an open vault is the one
    // condition here.
    return Json(bk::list_books(*v));
  });
  t.add("read_book", [](Call& c) -> Answer {
    auto folder = c.text("folder");
    if (c.bad()) return Json();
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    auto b = bk::read_book(*v, folder);
    if (!b) return std::unexpected(b.error());
    // The result has two layers: an error has already been returned above, and an empty optional
    // becomes null. Null is therefore a valid answer, not a failure.
    return *b ? Json(**b) : Json(nullptr);
  });
  t.add("set_book", [](Call& c) -> Answer {
    auto folder = c.text("folder");
    auto title = c.text("title");
    auto author = c.text("author");
    auto target = target_words(c);
    if (c.bad()) return Json();
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    return book_answer(bk::set_book(*v, folder, title, author, target));
  });
  t.add("set_book_align", [](Call& c) -> Answer {
    auto folder = c.text("folder");
    auto align = c.align("align");
    if (c.bad()) return Json();
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    return book_answer(bk::set_book_align(*v, folder, align));
  });
  t.add("set_book_heading_align", [](Call& c) -> Answer {
    auto folder = c.text("folder");
    auto align = c.heading_align("headingAlign");
    if (c.bad()) return Json();
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    return book_answer(bk::set_book_heading_align(*v, folder, align));
  });
  t.add("order_chapters", [](Call& c) -> Answer {
    auto folder = c.text("folder");
    auto paths = c.text_list("paths");
    if (c.bad()) return Json();
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    return book_answer(bk::order_chapters(*v, folder, paths));
  });
  t.add("unset_book", [](Call& c) -> Answer {
    auto folder = c.text("folder");
    if (c.bad()) return Json();
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    if (auto r = bk::unset_book(*v, folder); !r) return std::unexpected(r.error());
    return Json(nullptr);
  });
  t.add("book_html", [](Call& c) -> Answer {
    auto folder = c.text("folder");
    if (c.bad()) return Json();
    auto v = c.app.app_state().vault();
    if (!v) return std::unexpected(v.error());
    auto html = bk::book_html(*v, folder);
    if (!html) return std::unexpected(html.error());
    return Json(*html);
  });
}

}  // namespace zarni
