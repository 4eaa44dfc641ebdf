// Markdown of a chapter as HTML: demoted headings, markers, note links, raw HTML as text,
// pictures inside the vault only, links with script schemes unlinked, well-formed void elements.
#include "zq/export/html.h"

#include "export_fixture.h"

using namespace export_test;
namespace bk = zq::book;

// Feeds Markdown to markdown_to_html and judges the returned string by substring search, without
// parsing it as HTML. The html helper wraps a body in a note that exists only in memory and passes
// book_image_source as the picture callback, while the vault under it is new for each test. A
// table covers small inputs, one test covers extreme nesting, and the last puts a real picture on
// disk and calls the converter directly when it needs a callback that refuses.
class HtmlTest : public ExportTest {
 protected:
  std::string html(std::string body) {
    zq::Note n;
    n.path = "02-notes/n.md";
    n.body = std::move(body);
    return bk::markdown_to_html(*vault, n, bk::book_image_source);
  }
};

TEST_F(HtmlTest, Cases) {
  // An empty `has` skips the positive check. `lacks` must not be empty, because find("") answers 0
  // rather than npos and the row would fail. Both are plain substrings, so a `lacks` of "<h3>"
  // rules out only a heading without attributes: "<h3 id=...>" does not contain it.
  struct Case {
    std::string md, has, lacks;
  } cases[] = {
      {"# A", "<h2 id=\"a\">\nA\n</h2>", "<h1>"},
      {"###### Six", "<h6 id=\"six\">\nSix\n</h6>", "<h7"},
      {"<!-- align: center -->\nPara", "<p style=\"text-align: center\">\nPara\n</p>", "&lt;!--"},
      {"<!-- align: right -->\n## Head", "<h3 id=\"head\" style=\"text-align: right\">\nHead\n</h3>", "<h3>"},
      {"<!-- align: center -->\n<!-- align: right -->\nPara", "text-align: right", "text-align: center"},
      {"<!-- align: center -->\n- a\n- b\n\nAfter", "<p style=\"text-align: center\">\nAfter\n</p>", "<li style"},
      {"<!-- align: justify -->\n- a\n\n- b\n", "<li>\n<p style=\"text-align: justify\">\na\n</p>", "<p>a</p>"},
      {"Text <!-- align: center --> inline", "Text &lt;!-- align: center --&gt; inline", "text-align"},
      {"See [[Other]] now", "See Other now", "[["},
      {"`[[kept]]`", "<code>[[kept]]</code>", "<code>kept"},
      {"```\n[[gone]]\n```", "<code>gone\n</code>", "[[gone"},
      {"<div>\n<b>x</b>\n</div>", "&lt;div&gt;\n&lt;b&gt;x&lt;/b&gt;\n&lt;/div&gt;", "<div>"},
      {"<!-- just a comment -->", "&lt;!-- just a comment --&gt;", "<!--"},
      {"[x](javascript:alert(1))", "x", "href"},
      {"[x](JaVaScRiPt:alert(1))", "x", "href"},
      {"[x](data:text/html,hi)", "x", "href"},
      {"[x](file:///etc/passwd)", "x", "href"},
      {"[x](https://example.org)", "<a href=\"https://example.org\">x</a>", "javascript"},
      // Headings are named as the note's own links name them; such links point at the id.
      {"## Setup & *Run* [[Now]]\n\n[go](#setup--run-now)", "<a href=\"#setup--run-now\">go</a>", "<h3>"},
      {"## Setup & *Run* [[Now]]", "<h3 id=\"setup--run-now\">", "<h3>"},
      {"# Intro\n\n# Intro\n\n[b](#intro-1 \"t\")", "<h2 id=\"intro-1\">", "<h2>"},
      {"# Intro\n\n# Intro\n\n[b](#intro-1 \"t\")", "<a href=\"#intro-1\" title=\"t\">b</a>", "<h2>"},
      {"[see](#২০২৪-সালের-পরিকল্পনা)\n\n## ২০২৪ সালের পরিকল্পনা!",
       "<a href=\"#২০২৪-সালের-পরিকল্পনা\">see</a>", "%E0"},
      {"[see](#%E0%A6%95)\n\n## ক", "<a href=\"#ক\">see</a>", "%E0"},
      {"## ক\n\n[see](#ক)", "<h3 id=\"ক\">", "%E0"},
      {"## !!!\n", "<h3>!!!</h3>", "id="},  // nothing to name it by
      // In a note of its own, links that reach nothing stay as they are.
      {"[gone](#nowhere) [f](other.md)", "<a href=\"#nowhere\">gone</a> <a href=\"other.md\">f</a>", "<h"},
      {"![web](https://example.org/p.png) after", "after", "<img"},
      {"![inline](data:image/png;base64,AAAA)", "", "<img"},
      {"![out](../../outside.png)", "", "<img"},
      {"a  \nb\n\n---", "<br />", "<hr>"},
      {"- [x] done", "checked=\"\" disabled=\"\" />", "<input type=\"checkbox\" checked=\"\" disabled=\"\">"},
  };
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    std::string out = html(c.md);
    if (!c.has.empty()) {
      EXPECT_NE(out.find(c.has), std::string::npos) << c.md << "\n→ " << out;
    }
    EXPECT_EQ(out.find(c.lacks), std::string::npos) << c.md << "\n→ " << out;
  }
}

TEST_F(HtmlTest, DeeplyNestedNotesRenderWhole) {
  std::string out = html(deep_quotes(100000, "quoted words"));
  // Equal counts of opening and closing tags show that no level was dropped or left open.
  EXPECT_EQ(count_of(out, "<blockquote>"), 100000u);
  EXPECT_EQ(count_of(out, "</blockquote>"), 100000u);
  EXPECT_NE(out.find("<p>quoted words</p>"), std::string::npos);

  // The 50000 marks on each side pair up by twos into nested strong elements; the check looks at
  // the innermost one, where the note link must be reduced to its words as well.
  out = html(deep_emphasis(50000, "strong [[words]]"));
  EXPECT_NE(out.find("strong words</strong>"), std::string::npos) << out.substr(0, 200);
  EXPECT_EQ(out.find("[["), std::string::npos);

  // A marker at the bottom of the quotes still aligns the paragraph after it there.
  out = html(deep_quotes(100000, "<!-- align: center -->") + deep_quotes(100000, "words"));
  // Both lines open the same 100000 quotes, so the second continues the first and the marker and
  // the paragraph are neighbours at the innermost level.
  EXPECT_NE(out.find("<p style=\"text-align: center\">\nwords\n</p>"), std::string::npos);
  EXPECT_EQ(out.find("&lt;!--"), std::string::npos);
}

TEST_F(HtmlTest, PicturesInsideTheVaultGoThroughTheCallbackWithTheirTitle) {
  png("attachments/p.png", 2, 2);
  // The converter receives "A \"title\"": Markdown drops the backslashes and the quotes come out
  // as &quot; in alt. The path is found from the vault's root although the note lies in 02-notes.
  std::string out = html("![the words](attachments/p.png \"A \\\"title\\\"\") tail");
  // The expected path is canonical because the temp folder may itself be reached through a
  // symbolic link.
  EXPECT_NE(out.find("<img data-file=\"" + fs::canonical(root / "attachments/p.png").string() +
                     "\" alt=\"A &quot;title&quot;\" />"),
            std::string::npos)
      << out;
  // The title takes the place of the description in alt, so the description must appear nowhere.
  EXPECT_EQ(out.find("the words"), std::string::npos);
  // A callback that refuses leaves nothing, description included.
  zq::Note n;
  n.path = "02-notes/n.md";
  n.body = "![desc](attachments/p.png)";
  // The picture exists in the vault, so only the callback's nullopt can be what removes it.
  EXPECT_EQ(bk::markdown_to_html(*vault, n, [](const fs::path&) { return std::nullopt; }).find("desc"), std::string::npos);
}
