// settings.json on disk: the first save writes the defaults plus its change, savers keep each
// other's fields, an unreadable file is kept beside before it is replaced, concurrent saves lose
// nothing, and a process killed mid-save leaves a whole file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include "app.h"
#include "commands/settings.h"
#include "lib.h"
#include "zq/base/files.h"
#include "zq/base/json.h"

namespace zarni {
namespace {

class NoDialogs : public Dialogs {
 public:
  std::optional<std::filesystem::path> pick_folder(const std::string&) override { return {}; }
  std::optional<std::filesystem::path> pick_file(const std::string&, const std::vector<FileFilter>&) override {
    return {};
  }
  std::vector<std::filesystem::path> pick_files(const std::string&, const std::vector<FileFilter>&) override {
    return {};
  }
  std::optional<std::filesystem::path> save_file(const std::string&, const std::string&,
                                                 const std::vector<FileFilter>&) override {
    return {};
  }
};

class Shell : public ShellHooks {
 public:
  NoDialogs d;
  void emit(std::string_view, const std::string&, std::string_view) override {}
  Dialogs& dialogs() override { return d; }
  std::expected<void, std::string> open_uri(const std::string&) override { return {}; }
};

class SettingsFile : public testing::Test {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("zarni-settings-" + std::to_string(::getpid()) + "-" +
                               testing::UnitTest::GetInstance()->current_test_info()->name());
  Shell shell;
  App app{shell, Folders{dir / "config" / "app.zarni.desktop", dir / "data", dir / "data", dir / "docs"}};
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file() { return *zq::read_file(settings_path(app)); }
};

TEST_F(SettingsFile, FirstSaveWritesDefaultsWithTheChange) {
  EXPECT_EQ(load_settings(app), Settings::defaults());
  ASSERT_TRUE(save_locale(app, true));
  Settings want;
  want.locale = "en";
  EXPECT_EQ(file(), *want.to_json());
}

TEST_F(SettingsFile, SaversChangeOnlyTheirFields) {
  ASSERT_TRUE(save_locale(app, true));
  ASSERT_TRUE(save_voice_options(app, "openai", std::nullopt, 2, 3.0f));
  ASSERT_TRUE(save_service_voice(app, "openai-en", "alloy"));
  ASSERT_TRUE(save_service_voice(app, "elevenlabs-bn", "v1"));
  ASSERT_TRUE(save_service_voice(app, "openai-en", ""));
  ASSERT_TRUE(save_ai_options(app, false, "claude", "m", ""));
  Settings s = load_settings(app);
  EXPECT_EQ(s.locale, "en");
  EXPECT_EQ(s.voice_engine, "openai");
  EXPECT_EQ(s.voice_speed, 2.0f);
  EXPECT_EQ(s.service_voices, (std::map<std::string, std::string>{{"elevenlabs-bn", "v1"}}));
  EXPECT_FALSE(s.ai_enabled);
  EXPECT_EQ(s.openai_model, "gpt-6.3-astra");
  ASSERT_TRUE(save_voice_options(app, "local", std::nullopt, 0, 0.1f));
  EXPECT_EQ(load_settings(app).voice_speed, 0.5f);
}

TEST_F(SettingsFile, UnreadableFileIsKeptBesideBeforeTheNextSave) {
  std::filesystem::create_directories(settings_path(app).parent_path());
  auto kept = [&](const char* suffix) {
    auto p = settings_path(app);
    p += suffix;
    return p;
  };
  // Each damaged file in turn: read as defaults, then kept byte for byte under the next free name.
  struct Case {
    std::string bytes;
    const char* kept_as;
  } cases[] = {
      {R"({"locale": "en", "voice_speaker": "x", "junk": 1})", ".unreadable"},
      {"{\"locale\": \"\xff\xfe\"}", ".unreadable-2"},
      {"{\"locale\": \"en\"", ".unreadable-3"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(zq::write_file_atomic(settings_path(app), c.bytes));
    EXPECT_EQ(load_settings(app), Settings::defaults()) << c.kept_as;
    ASSERT_TRUE(save_tour_seen(app));
    Settings want;
    want.tour_seen = true;
    EXPECT_EQ(file(), *want.to_json()) << c.kept_as;
    auto k = zq::read_file(kept(c.kept_as));
    ASSERT_TRUE(k) << c.kept_as;
    EXPECT_EQ(*k, c.bytes);
  }
  // A readable file is simply updated: nothing more is set aside.
  ASSERT_TRUE(save_locale(app, true));
  EXPECT_FALSE(std::filesystem::exists(kept(".unreadable-4")));
  EXPECT_EQ(zq::read_file(kept(".unreadable")).value(), cases[0].bytes);
}

TEST_F(SettingsFile, ConcurrentSaversLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(save_service_voice(app, "k" + std::to_string(t * 100 + i), "v"));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_settings(app).service_voices.size(), 160u);
}

TEST_F(SettingsFile, KilledMidSaveLeavesOldOrNewFile) {
  ASSERT_TRUE(save_vault(app, "/v/" + std::string(20000, 'x')));
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0;; ++i) (void)save_vault(app, "/v/" + std::string(20000 + i % 7, 'a' + i % 26));
    }
    ::usleep(std::uniform_int_distribution<int>(200, 5000)(rng));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    auto text = zq::read_file(settings_path(app));
    ASSERT_TRUE(text);
    auto s = Settings::from_json(*text);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error();
    ASSERT_TRUE(s->vault.has_value());
  }
  // No temp files are left behind by a finished save (a killed one may leave its own).
  ASSERT_TRUE(save_locale(app, false));
  // The next start removes what the killed saves left (one such file made here for certain), but
  // not a temp file a writer still holds, nor a name that only looks like ours.
  const auto config = settings_path(app).parent_path();
  std::ofstream(config / ".zq-0123456789ab.tmp") << "left by a killed save";
  std::ofstream(config / ".zq-0123456789ab.tmp~") << "not ours";
  auto busy = zq::make_temp_file(config);
  ASSERT_TRUE(busy);
  ASSERT_TRUE(save_vault(app, (dir / "vault").string()));
  setup_state(app);
  std::vector<std::string> temps;
  for (const auto& e : std::filesystem::directory_iterator(config))
    if (zq::is_temp_file_name(e.path().filename().string())) temps.push_back(e.path().filename().string());
  EXPECT_EQ(temps, std::vector<std::string>{busy->path.filename().string()});
  EXPECT_TRUE(std::filesystem::exists(config / ".zq-0123456789ab.tmp~"));
  EXPECT_EQ(load_settings(app).vault, dir / "vault");
  ::close(busy->fd);
}

}  // namespace
}  // namespace zarni
