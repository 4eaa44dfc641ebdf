// Generation loop speed on the tiny stand-in decoder: time per generated token at a context of 64
// and of 4,096 prompt tokens, and the loop against bare runtime calls of the same sessions with
// the same inputs (embedder, then decoder with the cache handed on; no decoding or streaming).
// Goals: the loop adds at most 10% over the bare runs; the cache is handed from step to step
// (moved, never copied), so the per-token time grows only with what the model itself does.
#include <benchmark/benchmark.h>
#include <onnxruntime_cxx_api.h>

#include <filesystem>

#include "zq/ai/local_engine.h"
#include "zq/ml/local_session.h"
#include "zq/ml/runtime.h"

namespace {

namespace fs = std::filesystem;
using namespace zq::ai;

constexpr std::size_t NEW_TOKENS = 64;

fs::path folder() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "fixtures" / "local" / "models" / "loop25";
}

std::string prompt_of(std::size_t tokens) {
  // One token per letter in the stand-in's vocabulary; the template adds a few more.
  std::string p;
  for (std::size_t i = 0; i < tokens; ++i) p += static_cast<char>('a' + i % 25);
  return p;
}

void BM_Loop(benchmark::State& state) {
  const auto env = *zq::ml::runtime_environment();
  const std::string prompt = prompt_of(static_cast<std::size_t>(state.range(0)));
  CancelFlag cancel{false};
  const TextSink sink = [](std::string_view) {};
  for (auto _ : state) {
    auto end = generate_text(env, folder(), TextRequest{prompt, NEW_TOKENS, cancel, sink});
    if (!end) state.SkipWithError(end.error().c_str());
  }
  state.counters["per_token"] =
      benchmark::Counter(static_cast<double>(state.iterations() * NEW_TOKENS), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Loop)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

Ort::Value ints(const std::vector<std::int64_t>& v, const std::vector<std::int64_t>& shape) {
  Ort::AllocatorWithDefaultOptions alloc;
  Ort::Value t = Ort::Value::CreateTensor<std::int64_t>(alloc, shape.data(), shape.size());
  std::copy(v.begin(), v.end(), t.GetTensorMutableData<std::int64_t>());
  return t;
}

// The same model runs without the loop's work around them.
void BM_BareRuns(benchmark::State& state) {
  const auto env = *zq::ml::runtime_environment();
  const std::string prompt = prompt_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = with_local_engine(env, folder(), [&](LocalEngine& e) -> Local<GenerationEnd> {
      std::vector<std::int64_t> feed = e.tokenizer.encode(prompt, false)->ids;
      Ort::AllocatorWithDefaultOptions alloc;
      std::vector<Ort::Value> cache;
      for (const auto& c : e.cache_inputs)
        cache.push_back(Ort::Value::CreateTensor(alloc, c.dims.data(), c.dims.size(),
                                                 c.half ? ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16 : ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT));
      std::vector<std::string> present;
      std::vector<const char*> outs{"logits"};
      for (const auto& c : e.cache_inputs) present.push_back("present" + c.name.substr(std::string("past_key_values").size()));
      for (const auto& p : present) outs.push_back(p.c_str());
      std::int64_t past = 0;
      for (std::size_t step = 0; step < NEW_TOKENS; ++step) {
        const auto n = static_cast<std::int64_t>(feed.size());
        const char* in_name = "input_ids";
        const char* emb_name = "inputs_embeds";
        Ort::Value ids = ints(feed, {1, n});
        auto embedded = e.embedder->Run(Ort::RunOptions{nullptr}, &in_name, &ids, 1, &emb_name, 1);
        std::vector<const char*> names{"inputs_embeds", "attention_mask", "position_ids", "num_logits_to_keep"};
        std::vector<Ort::Value> inputs;
        inputs.push_back(std::move(embedded[0]));
        inputs.push_back(ints(std::vector<std::int64_t>(static_cast<std::size_t>(past + n), 1), {1, past + n}));
        std::vector<std::int64_t> pos(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) pos[static_cast<std::size_t>(i)] = past + i;
        inputs.push_back(ints(pos, {1, n}));
        inputs.push_back(ints({1}, {}));
        for (std::size_t k = 0; k < e.cache_inputs.size(); ++k) {
          names.push_back(e.cache_inputs[k].name.c_str());
          inputs.push_back(std::move(cache[k]));
        }
        auto out = e.decoder->Run(Ort::RunOptions{nullptr}, names.data(), inputs.data(), inputs.size(), outs.data(), outs.size());
        const auto count = out[0].GetTensorTypeAndShapeInfo().GetElementCount();
        const auto* scores = static_cast<const std::uint16_t*>(out[0].GetTensorRawData());
        std::size_t best = 0;
        for (std::size_t i = 1; i < count; ++i)
          if (zq::ml::half_to_float(scores[i]) > zq::ml::half_to_float(scores[best])) best = i;
        for (std::size_t k = 0; k < e.cache_inputs.size(); ++k) cache[k] = std::move(out[k + 1]);
        past += n;
        feed.assign(1, static_cast<std::int64_t>(best));
      }
      return GenerationEnd::Truncated;
    });
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.counters["per_token"] =
      benchmark::Counter(static_cast<double>(state.iterations() * NEW_TOKENS), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BareRuns)->Arg(64)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
