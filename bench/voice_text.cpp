// The text rules of the local voices over a vault's worth of text (10,000 notes of Bengali and
// English prose with numbers and marks, made in memory): normalise_bengali + bengali_token_ids
// and normalise_english + english_token_ids. Prints characters (bytes) per second; the goal is at
// least 50 MB/s for each pair, so that the rules are never the slow part of speaking.
#include <benchmark/benchmark.h>

#include <string>

#include "zq/voice/bengali.h"
#include "zq/voice/english.h"

namespace {
namespace v = zq::voice;

constexpr int NOTES = 10000;

// Repeats one passage NOTES times, so the work grows evenly with the text. Sizes are in UTF-8
// bytes, where a Bengali letter takes three and an English one takes one.
std::string vault_text(bool bengali) {
  const std::string bn = "আমাদের গ্রামের নদীর ধারে ১৯৭১ সালে একটি স্কুল তৈরি হয়েছিল। ডাঃ রহিম সেখানে ৩.৫ বছর পড়িয়েছেন; "
                         "মোট খরচ ৳১,২৩,৪৫৬ আর ৫০% অনুদান এসেছিল। ";
  const std::string en = "The river near our village had a school built in 1971. Doctor Rahim taught there for 3.5 "
                         "years; the cost was 123,456 and 50% came as a grant. ";
  std::string out;
  for (int i = 0; i < NOTES; ++i) out += bengali ? bn : en;
  return out;
}

// Ids run from 1 in list order, so the 42 entries get 1 to 42.
v::TokenMap bengali_tokens() {
  v::TokenMap m;
  std::int64_t id = 1;
  for (const char* s : {"অ", "আ", "ই", "উ", "এ", "ও", "ক", "খ", "গ", "চ", "ছ", "জ", "ট", "ড", "ত", "থ", "দ", "ধ", "ন",
                        "প", "ব", "ভ", "ম", "য", "র", "ল", "শ", "ষ", "স", "হ", "া", "ি", "ী", "ু", "ূ", "ে", "ো", "্",
                        "ং", "।", " ", ","})
    m[s] = id++;
  return m;
}

// Each word's pronunciation is its own spelling, which keeps it within the letters a to z that
// BM_EnglishRules gives ids to. The list holds every word of the English passage in lower case,
// and number words besides.
v::Lexicon lexicon() {
  v::Lexicon lex;
  for (const char* w : {"the", "river", "near", "our", "village", "had", "a", "school", "built", "in", "doctor", "rahim",
                        "taught", "there", "for", "years", "cost", "was", "and", "came", "as", "grant", "nineteen",
                        "seventy", "one", "three", "point", "five", "hundred", "twenty", "thousand", "four", "fifty",
                        "six", "percent", "two"})
    lex[w] = std::string(w);
  return lex;
}

void BM_BengaliRules(benchmark::State& state) {
  const std::string text = vault_text(true);
  const v::TokenMap tokens = bengali_tokens();
  for (auto _ : state) {
    // 99 is passed as the blank's id; it lies outside 1 to 42, so it cannot be mistaken for a
    // character of the map.
    auto ids = v::bengali_token_ids(v::normalise_bengali(text), tokens, 99);
    benchmark::DoNotOptimize(ids.data());
  }
  // Counts the input's bytes once per iteration, whatever the length of the ids made from it: a
  // text of 1.5 MB done in 30 ms shows as 50 MB/s.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

void BM_EnglishRules(benchmark::State& state) {
  const std::string text = vault_text(false);
  const v::Lexicon lex = lexicon();
  v::TokenMap tokens;
  // A letter's id is its character code, 97 for a to 122 for z.
  for (char c = 'a'; c <= 'z'; ++c) tokens[std::string(1, c)] = c;
  for (auto _ : state) {
    auto ids = v::english_token_ids(v::normalise_english(lex, text), tokens);
    benchmark::DoNotOptimize(ids.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}

BENCHMARK(BM_BengaliRules)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EnglishRules)->Unit(benchmark::kMillisecond);

}  // namespace


namespace {
// Same text and lexicon as BM_EnglishRules but without english_token_ids, so the difference
// between the two times is roughly the cost of the token step.
void BM_EnglishNormaliseOnly(benchmark::State& state) {
  const std::string text = vault_text(false);
  const v::Lexicon lex = lexicon();
  for (auto _ : state) {
    auto p = v::normalise_english(lex, text);
    benchmark::DoNotOptimize(p.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(BM_EnglishNormaliseOnly)->Unit(benchmark::kMillisecond);
}  // namespace
// The stock main is enough here because the library prints the bytes per second itself and no
// ratio between benchmarks is needed.
BENCHMARK_MAIN();
