// The JSON core: number forms, escapes, the error object's member orders and the strict reader.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zq/base/error.h"
#include "zq/i18n.h"
#include "zq/base/json.h"

namespace {

// A whole value keeps its ".0", so 1.0f is written as "1.0" and not "1", and a value that JSON has
// no form for, such as NaN or infinity, becomes null. The same forms must hold for a lone float
// and for numbers inside a compacted object.
TEST(JsonCore, NumberForms) {
  EXPECT_EQ(zq::format_f32(1.0f), "1.0");
  EXPECT_EQ(zq::format_f32(0.5f), "0.5");
  EXPECT_EQ(zq::format_f32(1.25f), "1.25");
  // Widened to double, 0.1f is 0.10000000149..., so "0.1" holds only if the digits are chosen for
  // float precision.
  EXPECT_EQ(zq::format_f32(0.1f), "0.1");
  EXPECT_EQ(zq::format_f32(NAN), "null");
  zq::Json j = {{"a", 2.0}, {"b", INFINITY}, {"c", 0.1}};
  EXPECT_EQ(zq::compact(j), R"({"a":2.0,"b":null,"c":0.1})");
}

TEST(JsonCore, QuoteEscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(zq::quote("a\"b\\c\n\x01 বাংলা"), "\"a\\\"b\\\\c\\n\\u0001 বাংলা\"");
}

TEST(JsonCore, StrictReader) {
  EXPECT_TRUE(zq::parse_strict("{\"a\":1}"));
  EXPECT_FALSE(zq::parse_strict("{\"a\":1} x"));
  EXPECT_FALSE(zq::parse_strict("{\"a\":1,\"a\":2}"));
  EXPECT_FALSE(zq::parse_strict("{\"o\":{\"a\":1,\"a\":2}}"));
  // The same text as on the line before: with 1 as the second argument the repeated key in the
  // inner object is accepted.
  EXPECT_TRUE(zq::parse_strict("{\"o\":{\"a\":1,\"a\":2}}", 1));
  // The brackets balance, so depth alone, 200 levels against a bound of 128, is the reason for
  // refusal.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(zq::parse_strict(deep));
}

// The parser takes a NUL byte as the end of its input; every reader refuses a text with one,
// wherever it stands, as text after the value.
TEST(JsonCore, EveryReaderRefusesANulByteAnywhere) {
  using namespace std::string_literals;
  // The s suffix keeps the bytes from the NUL on. Without it the first case would shrink to a
  // valid object and be accepted. The NUL stands after a value, before one, between tokens and
  // inside a string, and some cases put broken or too deeply nested text behind it.
  const std::string cases[] = {
      "{\"a\":1}\0"s, "{\"a\":1}\0{\"a\":1,\"a\":"s, "\"x\"\0"s + std::string(153, '['), "1\0 2"s, " \0"s,
      "\0{}"s, "{\"a\":\0}"s, "[\"a\0\"]"s,
  };
  for (const auto& text : cases) {
    auto bounded = zq::parse_bounded(text);
    // The same reader filling nlohmann::json, whose objects hold their keys in sorted order; the
    // refusal must not depend on the result type.
    auto sorted = zq::parse_bounded<nlohmann::json>(text);
    auto strict = zq::parse_strict(text);
    // The streamed part is evaluated only when the expectation fails, that is, when there is a
    // value to dereference.
    EXPECT_FALSE(bounded) << zq::compact(*bounded);
    EXPECT_FALSE(sorted);
    ASSERT_FALSE(strict) << zq::compact(*strict);
    EXPECT_NE(strict.error().find("NUL"), std::string::npos) << strict.error();
  }
  // The escaped form is a character of the string like any other.
  auto escaped = zq::parse_strict(R"({"a":"x\u0000y"})");
  ASSERT_TRUE(escaped) << escaped.error();
  // The literal needs its s suffix here too: the expected string is three bytes long, with the NUL
  // in the middle.
  EXPECT_EQ((*escaped)["a"].get<std::string>(), "x\0y"s);
}

TEST(JsonCore, EveryReaderRefusesNestingPastTheBoundBeforeBuildingIt) {
  // Builds balanced text, for example nest(2, "[", "]") gives [[0]]. The inner "0" is what makes
  // the object form valid, since {"a": needs a value.
  auto nest = [](int levels, std::string_view open, std::string_view close, std::string_view inner = "0") {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  struct Case {
    std::string label;
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      {"arrays at the bound", nest(128, "[", "]"), true},
      {"arrays one past", nest(129, "[", "]"), false},
      {"objects one past", nest(129, "{\"a\":", "}"), false},
      {"mixed one past", "{\"w\":" + nest(128, "[", "]") + "}", false},
      {"an answer of a million", R"({"text":"x","words":)" + nest(1'000'000, "[", "]") + "}", false},
      {"brackets in a string", "[\"" + std::string(300, '[') + "\"]", true},
      {"after an escaped quote", "[\"\\\"" + std::string(300, '{') + "\"]", true},
      {"after an escaped backslash", "[\"\\\\\"," + nest(128, "[", "]") + "]", false},
  };
  for (const auto& c : cases) {
    auto bounded = zq::parse_bounded(c.text);
    auto sorted = zq::parse_bounded<nlohmann::json>(c.text);
    auto strict = zq::parse_strict(c.text);
    EXPECT_EQ(bool(bounded), c.taken) << c.label << ": " << (bounded ? "" : bounded.error());
    EXPECT_EQ(bool(sorted), c.taken) << c.label;
    EXPECT_EQ(bool(strict), c.taken) << c.label;
    // The check looks at the text alone and must agree with all three readers, hence the negation:
    // it yields a fault where they refuse.
    EXPECT_EQ(!zq::json_nesting_fault(c.text), c.taken) << c.label;
    if (!c.taken) {
      EXPECT_EQ(bounded.error(), "recursion limit exceeded") << c.label;
      EXPECT_EQ(strict.error(), "recursion limit exceeded") << c.label;
    }
  }
}

// The looser counterpart of the strict reader: {"a":1,"a":2} gives 2 here, while parse_strict
// refuses it.
TEST(JsonCore, TheOutsideReaderKeepsTheLastOfARepeatedKeyAndNamesWhatIsNotJson) {
  auto repeated = zq::parse_bounded(R"({"a":1,"a":2})");
  ASSERT_TRUE(repeated) << repeated.error();
  EXPECT_EQ((*repeated)["a"], 2);
  for (const char* text : {"", "{\"a\":1} x", "[1,", "{\"a\"}"}) {
    auto bad = zq::parse_bounded(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_NE(bad.error().find("parse error"), std::string::npos) << bad.error();
  }
}

TEST(JsonCore, A32BitTimeIsAlwaysANumberItsReadersTake) {
  constexpr float top = std::numeric_limits<float>::max();
  struct Within {
    double in;
    float out;
  };
  // The largest float is about 3.4028e38, so 3.5e38 does not fit and is held at the limit with its
  // sign kept. NaN has no nearest value and becomes 0.
  for (const auto& c :
       std::initializer_list<Within>{{1.5, 1.5f}, {3.5e38, top}, {-3.5e38, -top}, {1e300, top}, {NAN, 0.0f}})
    EXPECT_EQ(zq::f32_within(c.in), c.out) << c.in;
  struct Written {
    float in;
    float back;
  };
  for (const auto& c : std::initializer_list<Written>{
           {1.5f, 1.5f}, {top, top}, {-top, -top}, {INFINITY, top}, {-INFINITY, -top}, {NAN, 0.0f}}) {
    zq::Json j = zq::f32_json(c.in);
    // A plain infinity in a document is written as null, so f32_json has to replace it before
    // writing for readers that expect a number.
    ASSERT_TRUE(j.is_number()) << c.in;
    // The number as written reads back as the float it stands for.
    auto back = zq::parse_strict(zq::compact(j));
    ASSERT_TRUE(back) << zq::compact(j);
    EXPECT_EQ(static_cast<float>(back->get<double>()), c.back) << zq::compact(j);
  }
}

TEST(AppErrorObject, ParamsSortedAndReplaced) {
  // The second "reason" replaces "r1" instead of adding an entry, and "path" comes first although
  // it was set later.
  auto e = zq::AppError("err.note.write").set_param("reason", "r1").set_param("path", "00-inbox").set_param("reason", "disk full");
  ASSERT_EQ(e.params().size(), 2u);
  EXPECT_EQ(e.params()[0].first, "path");
  EXPECT_EQ(e.params()[1].second, "disk full");
}

TEST(AppErrorObject, MemberOrders) {
  // The chosen language outlasts the call and other tests change it, so a test that checks message
  // text sets it first.
  zq::i18n::set_language(true);
  auto e = zq::AppError("err.note.write").set_param("reason", "disk full").set_param("path", "00-inbox");
  EXPECT_EQ(zq::compact(zq::error_answer(e)),
            R"({"code":"err.note.write","message":"«00-inbox» could not be saved: disk full","params":{"path":"00-inbox","reason":"disk full"}})");
  // The event form puts params before message, the answer form after it. Comparing the written
  // text is what pins this order.
  EXPECT_EQ(zq::compact(zq::error_in_event(e)),
            R"({"code":"err.note.write","params":{"path":"00-inbox","reason":"disk full"},"message":"«00-inbox» could not be saved: disk full"})");
  // A key with no translation serves as its own message, and params stays present as an empty
  // object.
  EXPECT_EQ(zq::compact(zq::error_answer(zq::AppError("err.not.a.key"))),
            R"({"code":"err.not.a.key","message":"err.not.a.key","params":{}})");
}

TEST(AppErrorObject, MessageFollowsTheLanguageAtAnswerTime) {
  // Built before any language is chosen: the error holds its key and parameters, and the message
  // is made anew on each error_answer call.
  auto e = zq::AppError("err.settings.save").set_param("reason", "disk 12 full");
  zq::i18n::set_language(false);
  std::string bn = zq::error_answer(e)["message"];
  EXPECT_EQ(bn, zq::i18n::translate_in(false, "err.settings.save", {{"reason", "disk 12 full"}}));
  zq::i18n::set_language(true);
  EXPECT_EQ(zq::error_answer(e)["message"], "Settings could not be saved: disk 12 full");
}

TEST(AppErrorObject, BengaliShowsNumbersInBengaliDigitsButPathsAsTheyAre) {
  zq::i18n::set_language(false);
  // The digits in a path belong to a file name and must stay as they are, while the plain number
  // 12 below is shown as ১২.
  auto path = zq::AppError("err.note.write").set_param("path", "01-daily/2024.md").set_param("reason", "x");
  EXPECT_NE(path.fmt().find("«01-daily/2024.md»"), std::string::npos) << path.fmt();
  auto count = zq::AppError("err.test.count").set_param("n", "12");
  EXPECT_EQ(count.fmt(), "err.test.count");  // unknown key: the key itself, nothing to fill
  EXPECT_EQ(zq::AppError("native.scan.page").set_param("n", "12").fmt(), "পাতা ১২");
  zq::i18n::set_language(true);
  EXPECT_EQ(zq::AppError("native.scan.page").set_param("n", "12").fmt(), "Page 12");
}

}  // namespace
