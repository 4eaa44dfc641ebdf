// Scanned pages against the peer programs on the same ten-page Bengali and English PDF (drawn by
// the build, fixtures/ocr/ten.pdf): our PDF reading with the Tesseract engine against pdftoppm
// followed by the tesseract program at the same 300 dpi, and our page drawing against
// pdftoppm -gray. Prints the time ratios (goals: OCR at most 1.1, drawing at most 1.2) and the
// character error rate of both recognitions against the text the pages were drawn from.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "zq/base/json.h"
#include "zq/ocr/engine.h"
#include "zq/ocr/read.h"
#include "zq/ocr/tidy.h"

namespace {
namespace fs = std::filesystem;
namespace ocr = zq::ocr;

fs::path fixtures() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  fs::path exe = n > 0 ? fs::path(std::string(buf, std::size_t(n))) : fs::path("bin/x");
  return exe.parent_path().parent_path() / "fixtures/ocr";
}

// Returns the first version folder's tessdata that holds the Bengali model, or an empty path when
// none does. Both the library engine and the tesseract program are given this folder, so they
// recognise with the same models.
fs::path tessdata() {
  for (const auto& e : fs::directory_iterator("/usr/share/tesseract-ocr"))
    if (fs::exists(e.path() / "tessdata/ben.traineddata")) return e.path() / "tessdata";
  return {};
}

// The sizes are read from disk, so the list agrees with whichever models are installed. file_size
// throws when a model is absent.
ocr::OcrFiles root_files() {
  const fs::path d = tessdata();
  return {{"ben.traineddata", "", fs::file_size(d / "ben.traineddata")},
          {"eng.traineddata", "", fs::file_size(d / "eng.traineddata")}};
}

// Collects standard output only; error output goes to the terminal unless the command redirects
// it. Reading to end of file and then pclose wait for the program, so its whole run falls inside
// the caller's timing. An empty result can also mean that the command failed, since the exit
// status is not kept.
std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Decodes UTF-8 so that error_rate counts characters: a wrong Bengali letter is one error, not up
// to three. The lead byte gives the length and the top bits, and following bytes add six bits
// apiece. For example E0 A6 AC has length 3 and goes 0, 0x26, 0x9AC.
std::u32string code_points(const std::string& s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out.push_back(cp);
    i += std::size_t(len);
  }
  return out;
}

// Edit distance over code points divided by the length of the wanted text, keeping a single row of
// the table. "cat" against "cart" needs one insertion, so 1 / 4 = 0.25. An empty reading gives 1,
// and a reading much longer than the source can exceed 1.
double error_rate(const std::string& got, const std::string& want) {
  auto a = code_points(got), b = code_points(want);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // diag holds the previous row's value one column to the left, which the update below
    // overwrites before it is needed.
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      // Here row[j] is still the previous row's value while row[j - 1] already belongs to this
      // row, so the loop must run from left to right.
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return b.empty() ? 0.0 : double(row[b.size()]) / double(b.size());
}

// The text of one page as drawn: the Bengali lines, then the English ones, as one paragraph.
std::string source_page() {
  const fs::path f = fixtures();
  // The peer's text goes through tidy_text with the same flag, so differences that it evens out do
  // not count as recognition errors.
  return ocr::tidy_text(*zq::read_file(f / "bn.txt") + *zq::read_file(f / "en.txt"), false);
}

// Page one as read in the latest iteration, left here for main to score once the runs are over.
std::string ours_text, peer_text;

void BM_OursReadAndRecognise(benchmark::State& state) {
  const fs::path pdf = fixtures() / "ten.pdf";
  for (auto _ : state) {
    // Created inside the timed loop because the tesseract program also pays for its start, once
    // per page.
    auto engine = ocr::OcrEngine::create(tessdata(), {ocr::OcrLanguage::Bengali, ocr::OcrLanguage::English}, root_files());
    if (!engine) {
      state.SkipWithError("no engine");
      return;
    }
    std::vector<std::string> pages;
    auto r = ocr::read_scan_file(pdf, [&](std::uint32_t, std::uint32_t, ocr::ScanPage p) -> zq::Result<bool> {
      auto reading = (*engine)->read_page(p.grey, p.width, p.height);
      if (!reading) return std::unexpected(reading.error());
      pages.push_back(reading->text);
      return true;
    });
    if (!r) {
      state.SkipWithError("read failed");
      return;
    }
    ours_text = pages.empty() ? "" : pages.front();
  }
}

void BM_PeerPdftoppmAndTesseract(benchmark::State& state) {
  const fs::path pdf = fixtures() / "ten.pdf";
  const fs::path dir = fs::temp_directory_path() / ("zarni-bench-" + std::to_string(::getpid()));
  for (auto _ : state) {
    // Leftover files would be picked up by the directory listing below and recognised as extra
    // pages.
    fs::remove_all(dir);
    fs::create_directories(dir);
    run("pdftoppm -r 300 -gray '" + pdf.string() + "' '" + (dir / "p").string() + "'");
    std::vector<fs::path> pages;
    for (const auto& e : fs::directory_iterator(dir)) pages.push_back(e.path());
    // directory_iterator gives no particular order. pdftoppm pads page numbers to equal width, so
    // sorting by name puts page one first.
    std::sort(pages.begin(), pages.end());
    std::string first;
    for (const auto& p : pages) {
      std::string text = run("tesseract '" + p.string() + "' stdout -l ben+eng --psm 3 --dpi 300 --tessdata-dir '" +
                             tessdata().string() + "' 2>/dev/null");
      if (first.empty()) first = text;
    }
    peer_text = ocr::tidy_text(first, false);
  }
  fs::remove_all(dir);
}

void BM_OursDrawPages(benchmark::State& state) {
  const fs::path pdf = fixtures() / "ten.pdf";
  for (auto _ : state) {
    std::size_t bytes = 0;
    auto r = ocr::read_scan_file(pdf, [&](std::uint32_t, std::uint32_t, ocr::ScanPage p) -> zq::Result<bool> {
      // Only the size is used, with no recognition, so the time is that of reading and drawing the
      // pages.
      bytes += p.picture.size();
      return true;
    });
    benchmark::DoNotOptimize(bytes);
    if (!r) state.SkipWithError("read failed");
  }
}

void BM_PeerPdftoppmGray(benchmark::State& state) {
  const fs::path pdf = fixtures() / "ten.pdf";
  const fs::path dir = fs::temp_directory_path() / ("zarni-bench-draw-" + std::to_string(::getpid()));
  for (auto _ : state) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // With -png the peer's time includes PNG encoding, unlike the plain grey files made for the
    // recognition run.
    run("pdftoppm -r 300 -gray -png '" + pdf.string() + "' '" + (dir / "p").string() + "'");
  }
  fs::remove_all(dir);
}

// A fixed iteration count adds "/iterations:N" to the reported name. The lookups in main spell out
// that suffix, so a count changed here must be changed there too.
BENCHMARK(BM_OursReadAndRecognise)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_PeerPdftoppmAndTesseract)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_OursDrawPages)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeerPdftoppmGray)->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each run's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> times;
  void ReportRuns(const std::vector<Run>& runs) override {
    // The time is in the benchmark's own unit. Both sides of a ratio use milliseconds, so the unit
    // cancels out.
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const char* ours, const char* peer) {
    auto a = reporter.times.find(ours), b = reporter.times.find(peer);
    // A benchmark left out by a command-line filter has no entry, and its ratio is then not
    // printed.
    if (a == reporter.times.end() || b == reporter.times.end() || b->second <= 0) return;
    std::printf("%s / %s = %.2f\n", ours, peer, a->second / b->second);
  };
  ratio("BM_OursReadAndRecognise/iterations:2", "BM_PeerPdftoppmAndTesseract/iterations:2");
  ratio("BM_OursDrawPages/iterations:3", "BM_PeerPdftoppmGray/iterations:3");
  const std::string want = source_page();
  // When only one of the two recognitions ran, the other's text is empty and its rate prints as 1.
  if (!ours_text.empty() || !peer_text.empty())
    std::printf("character error rate of page 1: ours %.4f, tesseract program %.4f\n", error_rate(ours_text, want),
                error_rate(peer_text, want));
  benchmark::Shutdown();
  return 0;
}
