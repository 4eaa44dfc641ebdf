// The Bengali and English text rules of the local voices and the language split, on tables of
// cases; the token files and the stand-in voices' own token lists where ids matter.
#include <gtest/gtest.h>

#include <cmath>

#include "zq/voice/bengali.h"
#include "zq/voice/english.h"
#include "zq/voice/voice.h"

namespace zq::voice {
namespace {

// Tables of cases drive the number readers, the normalisers and the token id builders, for Bengali
// and then for English, and end with the language split and the token file reader. Normalised text
// is what the id builders take, and the whole-run test chains the two steps so that one list of
// ids checks both. Lexicons and token maps are small and made by hand, so a word or symbol they
// lack drops out of the expected result, and several cases depend on that. The tests share no
// state: test_lexicon() makes a new lexicon for each call.
TEST(BengaliNumbers, WordsOfNumbers) {
  // In the cases from 1100 to 1999 the number is read in hundreds: 1971 is nineteen hundred and
  // seventy one. 1000, 1099 and 2000 use thousands. Larger numbers go by lakh and crore: 123456 is
  // 1 lakh, 23 thousand, 4 hundred and 56, and 15,000,000,000 is 1500 crore, with the 1500 itself
  // read as fifteen hundred.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "শূন্য"},
      {100, "একশো"},
      {1000, "এক হাজার"},
      {2024, "দুই হাজার চব্বিশ"},
      {1900, "উনিশশো"},
      {1971, "উনিশশো একাত্তর"},
      {1100, "এগারোশো"},
      {1234, "বারোশো চৌত্রিশ"},
      {1099, "এক হাজার নিরানব্বই"},
      {2000, "দুই হাজার"},
      {123456, "এক লাখ তেইশ হাজার চারশো ছাপ্পান্ন"},
      {15'000'000'000ULL, "পনেরোশো কোটি"},
  };
  for (const auto& [n, words] : cases) EXPECT_EQ(bengali_number_words(n), words) << n;
}

TEST(BengaliText, Normalising) {
  // 999,999,999,999 is still read in words, but a one with twelve zeros is past the limit and is
  // read digit by digit.
  std::string twelve_zeros;
  for (int i = 0; i < 12; ++i) twelve_zeros += " শূন্য";
  std::string digits25;
  // 25 digits do not fit in 64 bits, so this run must be read from its text and not through an
  // integer. The digits alternate 1 and 2, so a lost or swapped one shows.
  for (int i = 0; i < 25; ++i) digits25 += (i ? " " : "") + std::string(i % 2 ? "দুই" : "এক");
  // Commas inside a number are dropped whether they group by two or by three digits, but one
  // followed by a blank stays as punctuation. A point needs a digit after it to be read as a
  // decimal, so "5." keeps it. Decimals are read one digit at a time. Leading zeros vanish in
  // "007". A colon or semicolon becomes a comma, and the taka sign becomes a word in front of the
  // amount.
  const std::pair<std::string, std::string> cases[] = {
      {"৳৫০০", "টাকা পাঁচশো"},
      {"১,২৩,৪৫৬", "এক লাখ তেইশ হাজার চারশো ছাপ্পান্ন"},
      {"123,456", "এক লাখ তেইশ হাজার চারশো ছাপ্পান্ন"},
      {"999,999,999,999", bengali_number_words(999'999'999'999ULL)},
      {"1,000,000,000,000", "এক" + twelve_zeros},
      {"1212121212121212121212121", digits25},
      {"007", "সাত"},
      {"3.14", "তিন দশমিক এক চার"},
      {"5.", "পাঁচ ."},
      {"5, আর", "পাঁচ , আর"},
      {"50%", "পঞ্চাশ শতাংশ"},
      {"৫+৩", "পাঁচ যোগ তিন"},
      {"ক=খ", "ক সমান খ"},
      {"ক&খ: গ;", "ক এবং খ, গ,"},
      {"ডাঃ রহিম", "ডাক্তার রহিম"},
      {"সে (সা.) বলেন", "সে সাল্লাল্লাহু আলাইহি ওয়াসাল্লাম বলেন"},
      {"৫কি.মি. পথ", "পাঁচ কিলোমিটার পথ"},
      // Words that only end like an abbreviation are read as themselves.
      {"আড্ডা.", "আড্ডা."},
      {"বোর্ড.", "বোর্ড."},
      {"  এক\nদুই \t তিন  ", "এক দুই তিন"},
      // Decomposed forms are brought to NFC (the nukta forms stay two code points).
      {"\u0995\u09c7\u09be", "\u0995\u09cb"},
      // A stray byte is one character of its own: the blanks after it collapse like any others.
      {"ক\xc0  খ\xe0\xa6 \t গ", "ক\xc0 খ\xe0\xa6 গ"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_bengali(in), out) << in;
}

TEST(BengaliText, TokenIds) {
  // The map has no "." and no খ: the first must be found through the danda, and the second has to
  // be skipped.
  const TokenMap map{{"ক", 5}, {"।", 9}, {" ", 4}, {"\u09dc", 7}};
  const std::int64_t B = 1;
  // The id B stands before, between and after the known characters, so k of them give 2k + 1 ids.
  // In "কখ ক" the letter খ is unknown and brings no extra B: three known characters give 7 ids.
  // With an empty map a single B is left.
  EXPECT_EQ(bengali_token_ids("ক", map, B), (std::vector<std::int64_t>{B, 5, B}));
  EXPECT_EQ(bengali_token_ids("ক.", map, B), bengali_token_ids("ক।", map, B));
  EXPECT_EQ(bengali_token_ids("ক।", map, B), (std::vector<std::int64_t>{B, 5, B, 9, B}));
  EXPECT_EQ(bengali_token_ids("কখ ক", map, B), (std::vector<std::int64_t>{B, 5, B, 4, B, 5, B}));
  // ড় written as ড and the nukta reads as the composed letter.
  EXPECT_EQ(bengali_token_ids("\u09a1\u09bc", map, B), (std::vector<std::int64_t>{B, 7, B}));
  EXPECT_EQ(bengali_token_ids("কখগ", TokenMap{}, B), (std::vector<std::int64_t>{B}));
}

TEST(EnglishNumbers, WordsOfNumbers) {
  // Four-digit numbers such as 1984 are read as two pairs, with "oh" before a single last digit.
  // When the last two digits are zero, as in 1900 and 1100, the thousand form is used, and so it
  // is for 2024. 1,500,000,000,000 is 1500 billion, where 1500 does read as "fifteen hundred".
  // 2,000,000,000,000 is past the word rules and is spelled digit by digit.
  const std::pair<std::uint64_t, std::string> cases[] = {
      {0, "zero"},
      {105, "one hundred five"},
      {120, "one hundred twenty"},
      {21, "twenty one"},
      {1000, "one thousand"},
      {1984, "nineteen eighty four"},
      {1905, "nineteen oh five"},
      {1910, "nineteen ten"},
      {1900, "one thousand nine hundred"},
      {1100, "one thousand one hundred"},
      {2024, "two thousand twenty four"},
      {2345, "two thousand three hundred forty five"},
      {1234, "twelve thirty four"},
      {2'500'000'000ULL, "two billion five hundred million"},
      {1'500'000'000'000ULL, "fifteen hundred billion"},
      {2'000'000'000'000ULL, "two zero zero zero zero zero zero zero zero zero zero zero zero"},
  };
  for (const auto& [n, words] : cases) EXPECT_EQ(english_number_words(n), words) << n;
}

// The first four lines must yield no entry: a comment that contains bars, a line without bars, an
// empty word and an empty pronunciation. Words are stored in lower case and the blanks between
// phonemes are removed, so "Hello || h ə l o" is found as "hello" with "həlo". Tests rely on what
// is absent as well, such as "four" and most single letters, so adding an entry here can change
// expected results elsewhere.
Lexicon test_lexicon() {
  return *parse_lexicon(
      "# a comment || x\n"
      "no bars here\n"
      " || ab\n"
      "word || \n"
      "Hello || h ə l o\n"
      "cat || k æ t\n"
      "cat || k a t\n"
      "sun || s ʌ n\n"
      "flower || f l a w\n"
      "one || w ʌ n\n"
      "two || t u\n"
      "three || θ r i\n"
      "point || p ɔ i n t\n"
      "zero || z i r o\n"
      "percent || p s\n"
      "and || æ n d\n"
      "don't || d o n t\n"
      "a || e\nb || b i\nc || s i\n");
}

TEST(EnglishText, LexiconAndPhonemes) {
  const Lexicon lex = test_lexicon();
  EXPECT_EQ(lex.count("# a comment"), 0u);
  EXPECT_EQ(lex.count("word"), 0u);
  EXPECT_EQ(lex.at("cat"), "kat");  // the later line wins
  EXPECT_EQ(lex.at("hello"), "həlo");
  // A word is looked up without regard to case. "cat's" takes the entry for "cat" and adds "z".
  // "sunflower" has no entry and is put together from "sun" and "flower", giving two pieces. "abc"
  // comes apart into its letters, which have entries, while "xyz" finds nothing and gives an empty
  // list and no error.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"HELLO", {"həlo"}},
      {"cat's", {"katz"}},
      {"sunflower", {"sʌn", "flaw"}},
      {"abc", {"e", "bi", "si"}},
      {"xyz", {}},
  };
  for (const auto& [word, phonemes] : cases) EXPECT_EQ(english_phonemes(lex, word), phonemes) << word;
  // Text without one usable entry counts as a failure, not as an empty lexicon.
  EXPECT_FALSE(parse_lexicon("# nothing\nno entry\n"));
}

TEST(EnglishText, NormalisingRuns) {
  const Lexicon lex = test_lexicon();
  // Punctuation before the first word is dropped, as in "... cat". "%" and "&" are read as words
  // through the lexicon. The long dash becomes a comma attached to the word before it. The plain
  // apostrophe stays inside a word, so "don't" finds its entry.
  const std::pair<std::string, std::string> cases[] = {
      {"cat, sun.", "kat, sʌn."},
      {"... cat", "kat"},
      {"3.14", "θri pɔint wʌn"},  // "four" has no entry and no letters in the lexicon: nothing
      {"one % & two", "wʌn ps ænd tu"},
      {"don't", "dont"},
      {"don\u2019t", ""},  // the right quotation mark splits: "don" and "t" have no phonemes here
      {"cat \u2014 sun?", "kat, sʌn?"},
      {"1,", "wʌn,"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_english(lex, in), out) << in;
  // Numbers past the word rules and digit runs past 64 bits read digit by digit without failing.
  std::string zeros;
  for (int i = 0; i < 12; ++i) zeros += " ziro";
  // The commas are removed before the size is judged, so this is one number: a two and twelve
  // zeros.
  EXPECT_EQ(normalise_english(lex, "2,000,000,000,000"), "tu" + zeros);
  std::string many;
  for (int i = 0; i < 28; ++i) many += " ziro";
  // The number has 29 digits, while 64 bits hold at most 20.
  EXPECT_EQ(normalise_english(lex, "1" + std::string(28, '0')), "wʌn" + many);
}

TEST(EnglishText, TokenIds) {
  const TokenMap map{{"^", 11}, {"_", 12}, {"$", 13}, {"a", 20}, {"b", 21}};
  // The id of "^" comes first, the id of "_" follows it and each character, and "$" ends the list:
  // two characters give 2 * 2 + 3 = 7 ids.
  EXPECT_EQ(english_token_ids("ab", map), (std::vector<std::int64_t>{11, 12, 20, 12, 21, 12, 13}));
  // Without the three framing symbols they are 1, 0 and 2; k known characters give 2k + 3 ids.
  const TokenMap bare{{"a", 20}, {"ə", 30}};
  // "x" has no id and leaves no 0 behind, so only two characters count.
  EXPECT_EQ(english_token_ids("aəx", bare), (std::vector<std::int64_t>{1, 0, 20, 0, 30, 0, 2}));
  // Even with no known character the three framing ids remain.
  EXPECT_EQ(english_token_ids("xyz", bare), (std::vector<std::int64_t>{1, 0, 2}));
}

// Ids over whole runs of text, as a voice speaks them: Bengali and English prose with numbers,
// signs and abbreviations, the other script mixed in, odd white space and bytes that are no
// UTF-8. The maps give nearly every character an id (one beyond the flat table's reach too), so
// the ids spell out the normalised text.
std::string ids_text(const std::vector<std::int64_t>& ids) {
  // The ids are joined by single blanks, so a failed comparison prints them in the form used by
  // the tables below. An empty list gives an empty string.
  std::string out;
  for (std::int64_t id : ids) out += (out.empty() ? "" : " ") + std::to_string(id);
  return out;
}

TEST(VoiceText, IdsOfWholeRuns) {
  TokenMap bn;
  // Printable ASCII characters get their own code as id, so a blank is 32 in the expected lists.
  for (char32_t c = 0x20; c < 0x7f; ++c) bn[std::string(1, char(c))] = std::int64_t(c);
  for (char32_t c = 0x0980; c <= 0x09ff; ++c) {
    // This builds the three UTF-8 bytes by hand. The code points are below 0x1000, so the first
    // byte is 0xe0 for the whole block. For ক, U+0995, the next bytes are 0x80 | 0x26 = 0xa6 and
    // 0x80 | 0x15 = 0x95, and the id is 0x95 = 149.
    std::string s = "\xe0";
    s += char(0x80 | (c >> 6 & 0x3f));
    s += char(0x80 | (c & 0x3f));
    bn[s] = std::int64_t(c - 0x0900);
  }
  bn["\u200d"] = 900;
  // The em space has an id of its own, yet 901 appears in none of the expected lists: normalising
  // turns it into a plain blank first. The joiner above is kept, and its 900 does appear.
  bn["\u2003"] = 901;
  bn["কা"] = 902;  // a symbol of two characters is never one character's id
  // 99 is the id placed around each known character. The danda, U+0964, lies outside the mapped
  // block, so it leaves no id, and a "." is read as a danda: that is why "5. 0" shows two blanks,
  // 32 99 32, with nothing between them. Stray bytes vanish in the same way without adding a
  // blank. Blanks at either end are trimmed.
  const std::pair<std::string, std::string> bengali[] = {
      {"আমাদের গ্রামের নদীর ধারে ১৯৭১ সালে একটি স্কুল তৈরি হয়েছিল। ডাঃ রহিম সেখানে ৩.৫ বছর পড়িয়েছেন; "
       "মোট খরচ ৳১,২৩,৪৫৬ আর ৫০% অনুদান এসেছিল। ",
       "99 134 99 174 99 190 99 166 99 199 99 176 99 32 99 151 99 205 99 176 99 190 99 174 99 199 99 176 99 "
       "32 99 168 99 166 99 192 99 176 99 32 99 167 99 190 99 176 99 199 99 32 99 137 99 168 99 191 99 182 "
       "99 182 99 203 99 32 99 143 99 149 99 190 99 164 99 205 99 164 99 176 99 32 99 184 99 190 99 178 99 "
       "199 99 32 99 143 99 149 99 159 99 191 99 32 99 184 99 205 99 149 99 193 99 178 99 32 99 164 99 200 "
       "99 176 99 191 99 32 99 185 99 223 99 199 99 155 99 191 99 178 99 32 99 161 99 190 99 149 99 205 99 "
       "164 99 190 99 176 99 32 99 176 99 185 99 191 99 174 99 32 99 184 99 199 99 150 99 190 99 168 99 199 "
       "99 32 99 164 99 191 99 168 99 32 99 166 99 182 99 174 99 191 99 149 99 32 99 170 99 190 99 129 99 "
       "154 99 32 99 172 99 155 99 176 99 32 99 170 99 220 99 191 99 223 99 199 99 155 99 199 99 168 99 44 "
       "99 32 99 174 99 203 99 159 99 32 99 150 99 176 99 154 99 32 99 159 99 190 99 149 99 190 99 32 99 "
       "143 99 149 99 32 99 178 99 190 99 150 99 32 99 164 99 199 99 135 99 182 99 32 99 185 99 190 99 156 "
       "99 190 99 176 99 32 99 154 99 190 99 176 99 182 99 203 99 32 99 155 99 190 99 170 99 205 99 170 99 "
       "190 99 168 99 205 99 168 99 32 99 134 99 176 99 32 99 170 99 158 99 205 99 154 99 190 99 182 99 32 "
       "99 182 99 164 99 190 99 130 99 182 99 32 99 133 99 168 99 193 99 166 99 190 99 168 99 32 99 143 99 "
       "184 99 199 99 155 99 191 99 178 99"},
      {"hello বাংলা 42 world!",
       "99 104 99 101 99 108 99 108 99 111 99 32 99 172 99 190 99 130 99 178 99 190 99 32 99 172 99 191 99 "
       "223 99 190 99 178 99 205 99 178 99 191 99 182 99 32 99 119 99 111 99 114 99 108 99 100 99 33 99"},
      {"\u00a0ক\u2003খ\t\n গ\u3000\u200dঘ  \r\n", "99 149 99 32 99 150 99 32 99 151 99 32 99 900 99 152 99"},
      {"ক\xff\xe0\xa6খ\xc0 গ\xe0\xa6", "99 149 99 150 99 32 99 151 99"},
      {"\u09a1\u09bc\u09bf \u09af\u09bc \u0995\u09c7\u09be", "99 220 99 191 99 32 99 223 99 32 99 149 99 203 99"},
      {"০০৭ 1,000,000,000,000 ৩.১৪১৫ ১২, 5. 0",
       "99 184 99 190 99 164 99 32 99 143 99 149 99 32 99 182 99 194 99 168 99 205 99 175 99 32 99 182 99 "
       "194 99 168 99 205 99 175 99 32 99 182 99 194 99 168 99 205 99 175 99 32 99 182 99 194 99 168 99 205 "
       "99 175 99 32 99 182 99 194 99 168 99 205 99 175 99 32 99 182 99 194 99 168 99 205 99 175 99 32 99 "
       "182 99 194 99 168 99 205 99 175 99 32 99 182 99 194 99 168 99 205 99 175 99 32 99 182 99 194 99 168 "
       "99 205 99 175 99 32 99 182 99 194 99 168 99 205 99 175 99 32 99 182 99 194 99 168 99 205 99 175 99 "
       "32 99 182 99 194 99 168 99 205 99 175 99 32 99 164 99 191 99 168 99 32 99 166 99 182 99 174 99 191 "
       "99 149 99 32 99 143 99 149 99 32 99 154 99 190 99 176 99 32 99 143 99 149 99 32 99 170 99 190 99 "
       "129 99 154 99 32 99 172 99 190 99 176 99 203 99 32 99 44 99 32 99 170 99 190 99 129 99 154 99 32 99 "
       "32 99 182 99 194 99 168 99 205 99 175 99"},
      {"(রা.) মোঃ কোং বি.দ্র. কাকা ক=খ&গ+ঘ",
       "99 176 99 190 99 166 99 191 99 223 99 190 99 178 99 205 99 178 99 190 99 185 99 193 99 32 99 134 99 "
       "168 99 185 99 193 99 32 99 174 99 203 99 185 99 190 99 174 99 205 99 174 99 166 99 32 99 149 99 203 "
       "99 174 99 205 99 170 99 190 99 168 99 191 99 32 99 172 99 191 99 182 99 199 99 183 99 32 99 166 99 "
       "205 99 176 99 183 99 205 99 159 99 172 99 205 99 175 99 32 99 149 99 190 99 149 99 190 99 32 99 149 "
       "99 32 99 184 99 174 99 190 99 168 99 32 99 150 99 32 99 143 99 172 99 130 99 32 99 151 99 32 99 175 "
       "99 203 99 151 99 32 99 152 99"},
      {"", "99"},
  };
  for (const auto& [in, ids] : bengali)
    EXPECT_EQ(ids_text(bengali_token_ids(normalise_bengali(in), bn, 99)), ids) << in;

  Lexicon lex = test_lexicon();
  // These words are their own pronunciation, so the expected ids can be read as ASCII text. "one",
  // "two", "three" and "zero" keep the phonemes from test_lexicon().
  for (const char* w :
       {"the",      "river",   "near",  "our",     "village", "had",      "school", "built", "in",  "doctor",
        "rahim",    "taught",  "there", "for",     "years",   "cost",     "was",    "came",  "as",  "grant",
        "nineteen", "seventy", "five",  "hundred", "twenty",  "thousand", "four",   "fifty", "six", "seven",
        "eight",    "nine",    "it",    "stop",    "café",    "naïve",    "million"})
    lex[w] = std::string(w);
  // This entry is what brings the symbol with id 700 into the results.
  lex["ten"] = "tᵻn";
  TokenMap en;
  // The framing symbols are ASCII too, so they get their codes: the lists start with 94 for "^",
  // carry 95 for "_" between characters and end with 36 for "$".
  for (char32_t c = 0x20; c < 0x7f; ++c) en[std::string(1, char(c))] = std::int64_t(c);
  en["ə"] = 600;
  en["ʌ"] = 601;
  en["æ"] = 602;
  en["θ"] = 603;
  en["ɔ"] = 604;
  en["é"] = 605;
  en["ï"] = 606;
  en["ᵻ"] = 700;  // beyond the flat table
  // "1,1" is taken as 11, and "eleven" cannot be read with this lexicon, so it leaves no ids; two
  // separate ones would have given phonemes. "oh" is missing as well, so 1905 comes out as
  // "nineteen five". A stray byte separates words here: "cat" and "sun" get a blank between them.
  // "NAÏVE" shows that lower-casing covers letters beyond ASCII, as ï has id 606. The pieces of
  // "abc" are parted by blanks.
  const std::pair<std::string, std::string> english[] = {
      {"The river near our village had a school built in 1971. Doctor Rahim taught there for 3.5 years; the "
       "cost was 123,456 and 50% came as a grant. ",
       "94 95 116 95 104 95 101 95 32 95 114 95 105 95 118 95 101 95 114 95 32 95 110 95 101 95 97 95 114 "
       "95 32 95 111 95 117 95 114 95 32 95 118 95 105 95 108 95 108 95 97 95 103 95 101 95 32 95 104 95 97 "
       "95 100 95 32 95 101 95 32 95 115 95 99 95 104 95 111 95 111 95 108 95 32 95 98 95 117 95 105 95 108 "
       "95 116 95 32 95 105 95 110 95 32 95 110 95 105 95 110 95 101 95 116 95 101 95 101 95 110 95 32 95 "
       "115 95 101 95 118 95 101 95 110 95 116 95 121 95 32 95 119 95 601 95 110 95 46 95 32 95 100 95 111 "
       "95 99 95 116 95 111 95 114 95 32 95 114 95 97 95 104 95 105 95 109 95 32 95 116 95 97 95 117 95 103 "
       "95 104 95 116 95 32 95 116 95 104 95 101 95 114 95 101 95 32 95 102 95 111 95 114 95 32 95 603 95 "
       "114 95 105 95 32 95 112 95 604 95 105 95 110 95 116 95 32 95 102 95 105 95 118 95 101 95 32 95 121 "
       "95 101 95 97 95 114 95 115 95 44 95 32 95 116 95 104 95 101 95 32 95 99 95 111 95 115 95 116 95 32 "
       "95 119 95 97 95 115 95 32 95 119 95 601 95 110 95 32 95 104 95 117 95 110 95 100 95 114 95 101 95 "
       "100 95 32 95 116 95 119 95 101 95 110 95 116 95 121 95 32 95 603 95 114 95 105 95 32 95 116 95 104 "
       "95 111 95 117 95 115 95 97 95 110 95 100 95 32 95 102 95 111 95 117 95 114 95 32 95 104 95 117 95 "
       "110 95 100 95 114 95 101 95 100 95 32 95 102 95 105 95 102 95 116 95 121 95 32 95 115 95 105 95 120 "
       "95 32 95 602 95 110 95 100 95 32 95 102 95 105 95 102 95 116 95 121 95 32 95 112 95 115 95 32 95 99 "
       "95 97 95 109 95 101 95 32 95 97 95 115 95 32 95 101 95 32 95 103 95 114 95 97 95 110 95 116 95 46 "
       "95 36"},
      {"Don't STOP\u2014it's 3.50% & 1,234,567! cat's sunflower",
       "94 95 100 95 111 95 110 95 116 95 32 95 115 95 116 95 111 95 112 95 44 95 32 95 105 95 116 95 122 "
       "95 32 95 603 95 114 95 105 95 32 95 112 95 604 95 105 95 110 95 116 95 32 95 102 95 105 95 118 95 "
       "101 95 32 95 122 95 105 95 114 95 111 95 32 95 112 95 115 95 32 95 602 95 110 95 100 95 32 95 119 "
       "95 601 95 110 95 32 95 109 95 105 95 108 95 108 95 105 95 111 95 110 95 32 95 116 95 117 95 32 95 "
       "104 95 117 95 110 95 100 95 114 95 101 95 100 95 32 95 102 95 111 95 117 95 114 95 32 95 116 95 104 "
       "95 111 95 117 95 115 95 97 95 110 95 100 95 32 95 102 95 105 95 118 95 101 95 32 95 104 95 117 95 "
       "110 95 100 95 114 95 101 95 100 95 32 95 115 95 101 95 118 95 101 95 110 95 33 95 32 95 107 95 97 "
       "95 116 95 122 95 32 95 115 95 601 95 110 95 32 95 102 95 108 95 97 95 119 95 36"},
      {"\u00a0cat\u2003sun\t\n\r  ten\u3000",
       "94 95 107 95 97 95 116 95 32 95 115 95 601 95 110 95 32 95 116 95 700 95 110 95 36"},
      {"cat\xffsun\xe2\x80 abc\xc0",
       "94 95 107 95 97 95 116 95 32 95 115 95 601 95 110 95 32 95 101 95 32 95 98 95 105 95 32 95 115 95 "
       "105 95 36"},
      {"Café NAÏVE hello বাংলা world",
       "94 95 99 95 97 95 102 95 605 95 32 95 110 95 97 95 606 95 118 95 101 95 32 95 104 95 600 95 108 95 "
       "111 95 36"},
      {"007 0 1905 1,1 2,000,000,000,000 12345678901234567890123 10.",
       "94 95 115 95 101 95 118 95 101 95 110 95 32 95 122 95 105 95 114 95 111 95 32 95 110 95 105 95 110 "
       "95 101 95 116 95 101 95 101 95 110 95 32 95 102 95 105 95 118 95 101 95 32 95 116 95 117 95 32 95 "
       "122 95 105 95 114 95 111 95 32 95 122 95 105 95 114 95 111 95 32 95 122 95 105 95 114 95 111 95 32 "
       "95 122 95 105 95 114 95 111 95 32 95 122 95 105 95 114 95 111 95 32 95 122 95 105 95 114 95 111 95 "
       "32 95 122 95 105 95 114 95 111 95 32 95 122 95 105 95 114 95 111 95 32 95 122 95 105 95 114 95 111 "
       "95 32 95 122 95 105 95 114 95 111 95 32 95 122 95 105 95 114 95 111 95 32 95 122 95 105 95 114 95 "
       "111 95 32 95 119 95 601 95 110 95 32 95 116 95 117 95 32 95 603 95 114 95 105 95 32 95 102 95 111 "
       "95 117 95 114 95 32 95 102 95 105 95 118 95 101 95 32 95 115 95 105 95 120 95 32 95 115 95 101 95 "
       "118 95 101 95 110 95 32 95 101 95 105 95 103 95 104 95 116 95 32 95 110 95 105 95 110 95 101 95 32 "
       "95 122 95 105 95 114 95 111 95 32 95 119 95 601 95 110 95 32 95 116 95 117 95 32 95 603 95 114 95 "
       "105 95 32 95 102 95 111 95 117 95 114 95 32 95 102 95 105 95 118 95 101 95 32 95 115 95 105 95 120 "
       "95 32 95 115 95 101 95 118 95 101 95 110 95 32 95 101 95 105 95 103 95 104 95 116 95 32 95 110 95 "
       "105 95 110 95 101 95 32 95 122 95 105 95 114 95 111 95 32 95 119 95 601 95 110 95 32 95 116 95 117 "
       "95 32 95 603 95 114 95 105 95 32 95 116 95 700 95 110 95 46 95 36"},
      {"", "94 95 36"},
  };
  for (const auto& [in, ids] : english)
    EXPECT_EQ(ids_text(english_token_ids(normalise_english(lex, in), en)), ids) << in;
}

TEST(LanguageSplit, RunsAndDominance) {
  using L = VoiceLanguage;
  // Characters are counted, not bytes or words: 3 Latin against 2 Bengali is English. A tie, 2
  // against 2, goes to Bengali, and so does text with no letters.
  EXPECT_EQ(dominant_language("abc কখ"), L::English);
  EXPECT_EQ(dominant_language("ab কখ"), L::Bengali);
  EXPECT_EQ(dominant_language("123"), L::Bengali);
  EXPECT_TRUE(split_languages("  \n\t ").empty());
  // Digits belong to no language and stay with the run they follow. At the start of the text they
  // wait for the first word with letters and join its run, as the next two cases show.
  EXPECT_EQ(split_languages("hello বাংলা 42"),
            (std::vector<LanguageRun>{{L::English, "hello"}, {L::Bengali, "বাংলা 42"}}));
  EXPECT_EQ(split_languages("42 বাংলা"), (std::vector<LanguageRun>{{L::Bengali, "42 বাংলা"}}));
  EXPECT_EQ(split_languages("42 hello world"), (std::vector<LanguageRun>{{L::English, "42 hello world"}}));
  // The split falls only between words: "abcকখ" stays whole and counts as Bengali although it has
  // 3 Latin letters against 2. The blanks between two runs belong to neither.
  EXPECT_EQ(split_languages("abcকখ  next"), (std::vector<LanguageRun>{{L::Bengali, "abcকখ"}, {L::English, "next"}}));
}

TEST(TokenFile, Lines) {
  // The id is what follows the last blank of a line, so "x y 9" maps "x y". A line with nothing
  // before that blank stands for the blank itself. A carriage return at the end is ignored. The id
  // may have a sign but must be a whole number to its end, so "1z" and a lone "+" are skipped
  // without failing the file.
  const TokenMap map = read_tokens("a 7\r\n 3\nx y 9\nbad 1z\nnoblank\n+ +5\nm -2\ns +\n");
  EXPECT_EQ(map.at("a"), 7);
  EXPECT_EQ(map.at(" "), 3);
  EXPECT_EQ(map.at("x y"), 9);
  EXPECT_EQ(map.at("+"), 5);
  EXPECT_EQ(map.at("m"), -2);
  EXPECT_EQ(map.count("bad"), 0u);
  EXPECT_EQ(map.count("noblank"), 0u);
  EXPECT_EQ(map.count("s"), 0u);
  // When a symbol is listed twice, the later line wins, as it does in the lexicon.
  EXPECT_EQ(read_tokens("a 1\na 2\n").at("a"), 2);
}

}  // namespace
}  // namespace zq::voice
