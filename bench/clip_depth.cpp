// The clipper's conversion (parse, readable text, Markdown) of pages nested ever deeper, beside a
// flat page of the same number of elements. Within the depth bound the parser's cost per element
// grows with the number of open elements; past it a page fails early, so a page nested 200,000
// deep costs about what one at the bound costs instead of growing with the square of its depth.
#include <benchmark/benchmark.h>

#include <string>

#include "zq/capture/clip.h"

namespace {

std::string nested(int depth) {
  std::string html = "<html><head><title>Deep</title></head><body><p>Words at the top of the page, long enough.</p>";
  for (int i = 0; i < depth; ++i) html += "<div>";
  return html + "deep text";
}

std::string flat(int count) {
  std::string html = "<html><head><title>Flat</title></head><body><p>Words at the top of the page, long enough.</p>";
  for (int i = 0; i < count; ++i) html += "<div>x</div>";
  return html;
}

void convert(benchmark::State& state, const std::string& html) {
  bool ok = false;
  for (auto _ : state) {
    auto page = zq::capture::page_to_markdown(html, "http://h/");
    ok = page.has_value();
    benchmark::DoNotOptimize(page);
  }
  state.counters["converted"] = ok ? 1 : 0;
}

void BM_Nested(benchmark::State& state) { convert(state, nested(int(state.range(0)))); }
void BM_Flat(benchmark::State& state) { convert(state, flat(int(state.range(0)))); }

BENCHMARK(BM_Nested)->Arg(1'000)->Arg(4'000)->Arg(9'000)->Arg(200'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Flat)->Arg(1'000)->Arg(4'000)->Arg(10'000)->Arg(200'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
