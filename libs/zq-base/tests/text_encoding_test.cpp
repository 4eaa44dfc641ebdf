// The one reading of each text primitive: well-formed decoding, one-sided trimming, lines, hex,
// percent and base64 encoding, NFC and lower case.
#include <gtest/gtest.h>

#include <unicode/locid.h>

#include <string>
#include <vector>

#include "zq/base/text.h"

using namespace std::string_literals;

namespace {

// Ill-formed input yields U+FFFD with length 1, whatever length its lead byte announces, so a
// caller that advances by len moves on a single byte and looks again from there.
TEST(TextEncoding, WellFormedReadingTakesNoOverlongOrSurrogateForACharacter) {
  struct Case {
    std::string text;
    char32_t cp;
    std::size_t len;
  };
  // E0 A6 95 carries the bits 0, 0x26 and 0x15, which join to U+0995. Read loosely, C0 A0 would be
  // U+0020, E0 80 AF would be U+002F and ED A0 80 would be U+D800, so each has to be refused by
  // range and not just by byte pattern.
  for (const Case& c : std::vector<Case>{{"a", U'a', 1},
                                         {"\xE0\xA6\x95", U'\u0995', 3},
                                         {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
                                         {"\xC0\xA0", 0xFFFD, 1},          // an overlong blank
                                         {"\xE0\x80\xAF", 0xFFFD, 1},      // an overlong "/"
                                         {"\xED\xA0\x80", 0xFFFD, 1},      // a surrogate
                                         {"\xF4\x90\x80\x80", 0xFFFD, 1},  // past U+10FFFF
                                         {"\xE0\xA6", 0xFFFD, 1},          // cut short
                                         {"\x85", 0xFFFD, 1},              // a stray byte, not NEL
                                         {"\xA0", 0xFFFD, 1}}) {           // nor a no-break space
    const zq::Scalar got = zq::well_formed_at(c.text, 0);
    EXPECT_EQ(got.cp, c.cp) << c.text;
    EXPECT_EQ(got.len, c.len) << c.text;
  }
}

TEST(TextEncoding, OneSidedTrimming) {
  struct Case {
    std::string text, start, end;
  };
  // Unicode blanks such as U+3000, U+2003 and U+00A0 are trimmed like ASCII ones. In the third
  // case the start loses U+3000 and a space, the end loses the newline and then U+00A0. A stray
  // \xFF is no blank and stops the trimming.
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {" \t\n", "", ""},
                                         {"\u3000 a b\u00A0\n", "a b\u00A0\n", "\u3000 a b"},
                                         {"\xFF x \xFF", "\xFF x \xFF", "\xFF x \xFF"},
                                         {" \u2003```\r", "```\r", " \u2003```"}}) {
    EXPECT_EQ(zq::trim_ws_start(c.text), c.start) << c.text;
    EXPECT_EQ(zq::trim_ws_end(c.text), c.end) << c.text;
  }
}

TEST(TextEncoding, LinesLoseTheirCarriageReturnsTheLastOneToo) {
  using Lines = std::vector<std::string_view>;
  struct Case {
    std::string text;
    Lines lines;
  };
  // Each newline starts another line, so "a\n" gives two and empty text gives one. A line loses a
  // single carriage return at its end: "\r\r" leaves "\r", and one in the middle stays. The lines
  // are views, so the text has to outlive them.
  for (const Case& c : std::vector<Case>{{"", {""}},
                                         {"a", {"a"}},
                                         {"a\n", {"a", ""}},
                                         {"a\r\nb\r", {"a", "b"}},
                                         {"\r\n\n", {"", "", ""}},
                                         {"a\rb\n\r\r", {"a\rb", "\r"}}})
    EXPECT_EQ(zq::split_lines(c.text), c.lines) << c.text;
}

TEST(TextEncoding, HexPercentAndBase64) {
  // The text starts with a NUL byte, so without the s suffix it would be empty.
  EXPECT_EQ(zq::hex_text("\x00\x0F\xA5\xFF"s), "000fa5ff");
  EXPECT_EQ(zq::hex_text("\x00\x0F\xA5\xFF"s, true), "000FA5FF");
  EXPECT_EQ(zq::hex_text(""), "");
  struct Percent {
    std::string text, keep, encoded;
  };
  // The keep list names bytes to leave as they are besides the unreserved ones: with "/" the
  // slashes stay, without it they become %2F. The percent sign itself turns into %25, which lets
  // decoding restore the text.
  for (const Percent& c : std::vector<Percent>{{"AZaz09-._~", "", "AZaz09-._~"},
                                               {"/a b/c%d", "", "%2Fa%20b%2Fc%25d"},
                                               {"/a b/c%d", "/", "/a%20b/c%25d"},
                                               {"ক\x00+"s, "", "%E0%A6%95%00%2B"}}) {
    EXPECT_EQ(zq::percent_encode(c.text, c.keep), c.encoded) << c.text;
    // Decoding needs no keep list, since a byte left bare stands for itself.
    EXPECT_EQ(zq::percent_decode(c.encoded), c.text) << c.encoded;
  }
  struct Base64 {
    std::string bytes, text;
  };
  // The padded standard alphabet: FB FF splits into the six-bit values 62, 63 and 60, written
  // "+/8", and one "=" fills the group of four.
  for (const Base64& c : std::vector<Base64>{{"", ""},
                                             {"f", "Zg=="},
                                             {"fo", "Zm8="},
                                             {"foo", "Zm9v"},
                                             {"foob", "Zm9vYg=="},
                                             {"\xFF\xFE\x00"s, "//4A"},
                                             {"\xFB\xFF", "+/8="}})
    EXPECT_EQ(zq::base64_encode(c.bytes), c.text) << c.text;
}

TEST(TextEncoding, NfcComposesValidTextAndLeavesIllFormedTextAsItIs) {
  struct Case {
    std::string text, nfc;
  };
  // One ill-formed byte leaves the whole text untouched: before \xFF even the e and U+0301 that
  // would otherwise compose stay apart.
  for (const Case& c : std::vector<Case>{{"plain ASCII", "plain ASCII"},
                                         {"Cafe\u0301", "Caf\u00E9"},
                                         {"\u09C7\u09BE", "\u09CB"},  // Bengali o-sign from its two parts
                                         {"\u09CB", "\u09CB"},
                                         {"Cafe\u0301\xFF", "Cafe\u0301\xFF"},
                                         {"a\xC0\xA0", "a\xC0\xA0"}}) {
    EXPECT_EQ(zq::nfc(c.text), c.nfc) << c.text;
    // The second form takes a buffer from the caller to hold composed text, and must give the same
    // result as the first.
    std::string store;
    EXPECT_EQ(zq::nfc(c.text, store), c.nfc) << c.text;
  }
  std::string store;
  const std::string composed = "Caf\u00E9";
  // Equal data pointers show that the result refers to the input itself, so the input must live as
  // long as the result is used.
  EXPECT_EQ(zq::nfc(composed, store).data(), composed.data()) << "text in the form already is not copied";
}

TEST(TextEncoding, LowerCaseIsTheRootLocalesWhateverTheDefault) {
  UErrorCode status = U_ZERO_ERROR;
  // The default locale is shared by the whole process, so it is saved before the change and put
  // back at the end.
  const icu::Locale saved = icu::Locale::getDefault();
  icu::Locale::setDefault(icu::Locale("tr"), status);
  ASSERT_TRUE(U_SUCCESS(status));
  struct Case {
    std::string text, lower;
  };
  for (const Case& c : std::vector<Case>{{"ABC xyz 09", "abc xyz 09"},
                                         {"DİYARBAKIR Istanbul", "di\u0307yarbakir istanbul"},
                                         {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // final sigma
                                         {"ÉCOLE", "école"},
                                         {"কখ", "কখ"}})
    EXPECT_EQ(zq::lower_case(c.text), c.lower) << c.text;
  icu::Locale::setDefault(saved, status);
}

}  // namespace
