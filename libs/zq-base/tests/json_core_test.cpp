// The JSON core: number forms, escapes, the error object's member orders and the strict reader.
#include <gtest/gtest.h>

#include <cmath>

#include "zq/base/error.h"
#include "zq/i18n.h"
#include "zq/base/json.h"

namespace {

TEST(JsonCore, NumberForms) {
  EXPECT_EQ(zq::format_f32(1.0f), "1.0");
  EXPECT_EQ(zq::format_f32(0.5f), "0.5");
  EXPECT_EQ(zq::format_f32(1.25f), "1.25");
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
  EXPECT_TRUE(zq::parse_strict("{\"o\":{\"a\":1,\"a\":2}}", 1));
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(zq::parse_strict(deep));
}

TEST(AppErrorObject, ParamsSortedAndReplaced) {
  auto e = zq::AppError("err.note.write").set_param("reason", "r1").set_param("path", "00-inbox").set_param("reason", "disk full");
  ASSERT_EQ(e.params().size(), 2u);
  EXPECT_EQ(e.params()[0].first, "path");
  EXPECT_EQ(e.params()[1].second, "disk full");
}

TEST(AppErrorObject, MemberOrders) {
  zq::i18n::set_language(true);
  auto e = zq::AppError("err.note.write").set_param("reason", "disk full").set_param("path", "00-inbox");
  EXPECT_EQ(zq::compact(zq::error_answer(e)),
            R"({"code":"err.note.write","message":"«00-inbox» could not be saved: disk full","params":{"path":"00-inbox","reason":"disk full"}})");
  EXPECT_EQ(zq::compact(zq::error_in_event(e)),
            R"({"code":"err.note.write","params":{"path":"00-inbox","reason":"disk full"},"message":"«00-inbox» could not be saved: disk full"})");
  EXPECT_EQ(zq::compact(zq::error_answer(zq::AppError("err.not.a.key"))),
            R"({"code":"err.not.a.key","message":"err.not.a.key","params":{}})");
}

TEST(AppErrorObject, MessageFollowsTheLanguageAtAnswerTime) {
  auto e = zq::AppError("err.settings.save").set_param("reason", "disk 12 full");
  zq::i18n::set_language(false);
  std::string bn = zq::error_answer(e)["message"];
  EXPECT_EQ(bn, zq::i18n::translate_in(false, "err.settings.save", {{"reason", "disk 12 full"}}));
  zq::i18n::set_language(true);
  EXPECT_EQ(zq::error_answer(e)["message"], "Settings could not be saved: disk 12 full");
}

TEST(AppErrorObject, BengaliShowsNumbersInBengaliDigitsButPathsAsTheyAre) {
  zq::i18n::set_language(false);
  auto path = zq::AppError("err.note.write").set_param("path", "01-daily/2024.md").set_param("reason", "x");
  EXPECT_NE(path.fmt().find("«01-daily/2024.md»"), std::string::npos) << path.fmt();
  auto count = zq::AppError("err.test.count").set_param("n", "12");
  EXPECT_EQ(count.fmt(), "err.test.count");  // unknown key: the key itself, nothing to fill
  EXPECT_EQ(zq::AppError("native.scan.page").set_param("n", "12").fmt(), "পাতা ১২");
  zq::i18n::set_language(true);
  EXPECT_EQ(zq::AppError("native.scan.page").set_param("n", "12").fmt(), "Page 12");
}

}  // namespace
