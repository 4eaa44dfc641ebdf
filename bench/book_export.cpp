// A generated book of 60 chapters (about 400,000 words, half of them Bengali, with headings,
// lists, tables and 30 pictures) exported as EPUB and Word, against pandoc converting the same
// Markdown to the same formats; and the book's print view printed to PDF, against headless
// Chromium printing the same HTML. Prints each ratio of mean times (goals: EPUB and Word at most
// 0.5 of pandoc, PDF at most 1.5 of Chromium). The PDF pair needs a display (tools/test-env).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "zq/base/json.h"
#include "zq/export/book.h"
#include "zq/export/export.h"
#include "zq/export/html.h"
#include "zq/export/pdf.h"
#include "zq/vault/book_file.h"
#include "zq/vault/vault.h"

namespace fs = std::filesystem;

namespace {

// Times this program's book exports against outside tools on one generated book. `make_book`
// writes the vault under `g_root` and, beside it in `g_base`, the same text as one Markdown and
// one HTML file for the peers; the benchmarks read those globals, so it must run before them.
// MeanReporter gathers mean times in `g_mean` during the run, and `ratio` divides them afterwards.
// A missing peer tool or display skips its benchmark, and the ratio that needs it is not printed.
constexpr int CHAPTERS = 60;
// Must stay half of CHAPTERS: chapters with an even index c use picture c / 2, so indices 0 to 58
// use pictures 0 to 29.
constexpr int PICTURES = 30;

fs::path g_base, g_root;
std::optional<zq::Vault> g_vault;
std::map<std::string, double> g_mean;
bool g_display = false;

bool tool(const char* name) { return std::system(("command -v " + std::string(name) + " >/dev/null").c_str()) == 0; }

void make_book() {
  // The fixed seed gives the same text in every run; only the folder's name is random.
  std::mt19937_64 rng{42};
  g_base = fs::temp_directory_path() / ("zarni-bench-book-" + std::to_string(std::random_device{}()));
  g_root = g_base / "vault";
  auto v = zq::Vault::open(g_root);
  if (!v) std::abort();
  g_vault.emplace(*v);
  fs::create_directories(g_root / "03-projects/book");
  fs::create_directories(g_root / "attachments");
  for (int p = 0; p < PICTURES; ++p) {
    // Picture 0 is 200x150 in colour #100000 and picture 29 is 780x150 in #132219, so the number
    // keeps the six digits a colour needs.
    std::string cmd = "convert -size " + std::to_string(200 + p * 20) + "x150 xc:#" + std::to_string(100000 + p * 1111) +
                      " '" + (g_root / ("attachments/pic" + std::to_string(p) + ".png")).string() + "'";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  const char* en[] = {"river", "light", "evening", "village", "market", "letter", "window", "season", "garden", "road"};
  const char* bn[] = {"নদী", "আলো", "সন্ধ্যা", "গ্রাম", "বাজার", "চিঠি", "জানালা", "ঋতু", "বাগান", "পথ"};
  std::string all;  // the same Markdown for pandoc
  for (int c = 0; c < CHAPTERS; ++c) {
    std::string body = "# Part " + std::to_string(c + 1) + "\n\n";
    int words = 0;
    // Only paragraph words count: 111 paragraphs give 6,660, still under the limit, so the loop
    // ends after 112 with 6,720, or 403,200 over 60 chapters.
    for (int s = 0; words < 6700; ++s) {
      if (s % 12 == 0) body += "## Section " + std::to_string(s) + "\n\n";
      std::string para;
      for (int w = 0; w < 60; ++w, ++words) para += std::string(w % 2 ? bn[rng() % 10] : en[rng() % 10]) + " ";
      body += para + "\n\n";
      if (s % 9 == 3) body += "- " + std::string(en[s % 10]) + " item\n- " + bn[s % 10] + " আইটেম\n  - nested\n\n";
      if (s % 15 == 7) body += "| a | b |\n|---|---|\n| " + std::string(bn[s % 10]) + " | 2 |\n| x | y |\n\n";
    }
    if (c % 2 == 0) body += "![picture](attachments/pic" + std::to_string(c / 2) + ".png)\n\n";
    char name[32];
    // Zero padding makes the names sort in chapter order, 02 before 10.
    std::snprintf(name, sizeof name, "%02d chapter.md", c + 1);
    if (!zq::write_file_atomic(g_root / "03-projects/book" / name, "---\n{}\n---\n\n" + body)) std::abort();
    // pandoc's copy has the file name as a heading and no front matter, which stands in the
    // vault's note only.
    all += "# " + std::string(name) + "\n\n" + body;
  }
  zq::BookFile f;
  f.title = "Bench";
  if (!zq::write_book_file(g_root, "03-projects/book", f)) std::abort();
  if (!zq::write_file_atomic(g_base / "book.md", all)) std::abort();
  // Chromium gets HTML made here, outside the timing, while BM_PrintPdf makes its HTML inside the
  // timed loop.
  auto html = zq::book::book_html(*g_vault, "03-projects/book", zq::book::file_image_source);
  if (!html || !zq::write_file_atomic(g_base / "book.html", zq::book::print_document("bn", "Bench", *html))) std::abort();
}

// The measured time includes starting a shell and the tool, once for each iteration.
void shell(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_EpubExport(benchmark::State& state) {
  for (auto _ : state)
    if (!zq::book::export_epub(*g_vault, "03-projects/book", g_base / "out.epub")) state.SkipWithError("export failed");
}
void BM_PandocEpub(benchmark::State& state) {
  if (!tool("pandoc")) return state.SkipWithError("pandoc is not in the root");
  // pandoc runs from the vault root because the picture links, such as attachments/pic0.png, are
  // relative to it.
  shell(state, "cd '" + g_root.string() + "' && pandoc -f gfm -o '" + (g_base / "pandoc.epub").string() + "' '" +
                   (g_base / "book.md").string() + "'");
}
void BM_WordExport(benchmark::State& state) {
  for (auto _ : state)
    if (!zq::book::export_book_docx(*g_vault, "03-projects/book", g_base / "out.docx")) state.SkipWithError("export failed");
}
void BM_PandocWord(benchmark::State& state) {
  if (!tool("pandoc")) return state.SkipWithError("pandoc is not in the root");
  shell(state, "cd '" + g_root.string() + "' && pandoc -f gfm -o '" + (g_base / "pandoc.docx").string() + "' '" +
                   (g_base / "book.md").string() + "'");
}
void BM_PrintPdf(benchmark::State& state) {
  if (!g_display) return state.SkipWithError("no display");
  for (auto _ : state) {
    auto html = zq::book::book_html(*g_vault, "03-projects/book", zq::book::file_image_source);
    if (!html) return state.SkipWithError("book_html failed");
    // The trailing slash of the base address makes relative addresses resolve below the vault
    // folder instead of beside it.
    auto r = zq::book::print_pdf(zq::book::print_document("bn", "Bench", *html),
                                   "file://" + g_root.string() + "/", g_base / "out.pdf");
    if (!r) return state.SkipWithError(r.error().c_str());
  }
}
void BM_ChromiumPdf(benchmark::State& state) {
  if (!tool("chromium")) return state.SkipWithError("chromium is not in the root");
  shell(state, "chromium --headless --no-sandbox --disable-gpu --password-store=basic --no-pdf-header-footer --print-to-pdf='" +
                   (g_base / "chromium.pdf").string() + "' 'file://" + (g_base / "book.html").string() +
                   "' >/dev/null 2>&1");
}

class MeanReporter : public benchmark::ConsoleReporter {
 public:
  // `real_accumulated_time` is the sum over a run's iterations in seconds, hence the division.
  // `function_name` leaves out suffixes such as /iterations:3, so `ratio` can look up the plain
  // name.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (!r.skipped && r.iterations > 0)
        g_mean[r.run_name.function_name] = r.real_accumulated_time / static_cast<double>(r.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
};

void ratio(const char* what, const char* ours, const char* theirs, double goal) {
  // Tested first because `operator[]` on the map would add a zero for a missing name. Means of 0.2
  // s and 0.5 s print as 200 ms, 500 ms and ratio 0.40.
  if (!g_mean.contains(ours) || !g_mean.contains(theirs)) return;
  std::printf("%s: ours %.0f ms, peer %.0f ms, ratio %.2f (goal: at most %.1f)\n", what, g_mean[ours] * 1e3,
              g_mean[theirs] * 1e3, g_mean[ours] / g_mean[theirs], goal);
}

}  // namespace

BENCHMARK(BM_EpubExport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PandocEpub)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WordExport)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PandocWord)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PrintPdf)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_ChromiumPdf)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // GTK is tried only when DISPLAY is set; a failed start leaves the flag false, and BM_PrintPdf
  // is skipped rather than ending the program.
  g_display = std::getenv("DISPLAY") && gtk_init_check(nullptr, nullptr);
  make_book();
  MeanReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  ratio("EPUB against pandoc", "BM_EpubExport", "BM_PandocEpub", 0.5);
  ratio("Word against pandoc", "BM_WordExport", "BM_PandocWord", 0.5);
  ratio("book_html + PDF against Chromium", "BM_PrintPdf", "BM_ChromiumPdf", 1.5);
  // The vault object is released before its folder is deleted, and the error code keeps a failed
  // deletion from throwing.
  g_vault.reset();
  std::error_code ec;
  fs::remove_all(g_base, ec);
  benchmark::Shutdown();
}
