// A fresh vault in a temp folder per test, with helpers to write notes and pictures and to read
// the entries of a written ZIP back with libzip.
#pragma once
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "zq/base/json.h"
#include "zq/vault/vault.h"

namespace export_test {

namespace fs = std::filesystem;

struct Entry {
  std::string name;
  std::string bytes;
  zip_uint16_t method = 0;
  time_t mtime = 0;
};

inline std::vector<Entry> zip_entries(const fs::path& file) {
  std::vector<Entry> out;
  int e = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_RDONLY, &e);
  if (!z) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(z, static_cast<zip_uint64_t>(i), 0, &st);
    Entry en{st.name, std::string(st.size, '\0'), st.comp_method, st.mtime};
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, en.bytes.data(), en.bytes.size());
    zip_fclose(f);
    out.push_back(std::move(en));
  }
  zip_close(z);
  return out;
}

inline const Entry* find_entry(const std::vector<Entry>& es, std::string_view name) {
  for (const auto& e : es)
    if (e.name == name) return &e;
  return nullptr;
}

class ExportTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::mt19937_64 rng{std::random_device{}()};
    base = fs::temp_directory_path() / ("zarni-export-" + std::to_string(rng()));
    fs::create_directories(base);
    root = base / "vault";
    auto v = zq::Vault::open(root);
    ASSERT_TRUE(v) << v.error().code();
    vault.emplace(*v);
  }
  void TearDown() override { fs::remove_all(base); }

  void note(const std::string& path, std::string_view body, std::string_view front = "") {
    fs::create_directories((root / path).parent_path());
    std::string text = "---\n" + std::string(front.empty() ? "{}\n" : front) + "---\n\n" + std::string(body);
    ASSERT_TRUE(zq::write_file_atomic(root / path, text));
  }
  void file(const std::string& path, std::string_view bytes) {
    fs::create_directories((root / path).parent_path());
    ASSERT_TRUE(zq::write_file_atomic(root / path, bytes));
  }
  // A real PNG of the given size, made by ImageMagick in the root.
  void png(const std::string& path, int w, int h) {
    fs::create_directories((root / path).parent_path());
    std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) + " xc:#3366aa '" +
                      (root / path).string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  fs::path base, root;
  std::optional<zq::Vault> vault;
};

// Notes nested far deeper than a recursion over their tree could follow: block quotes opened on
// one line, and emphasis marks on each side of the words.
inline std::string deep_quotes(std::size_t levels, std::string_view words) {
  return std::string(levels, '>') + " " + std::string(words) + "\n";
}
inline std::string deep_emphasis(std::size_t marks, std::string_view words) {
  return std::string(marks, '*') + std::string(words) + std::string(marks, '*') + "\n";
}

inline std::size_t count_of(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Runs a command line; its exit status and what it printed.
inline std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return {-1, ""};
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  int rc = pclose(p);
  return {WEXITSTATUS(rc), out};
}

}  // namespace export_test
