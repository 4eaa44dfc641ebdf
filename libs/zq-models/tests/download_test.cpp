// The downloader against a loopback HTTP server: resumption, checks, progress, stop, redirects,
// error statuses, stalls and over-long bodies.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <map>
#include <thread>

#include "support/files.h"
#include "support/loopback_server.h"
#include "zq/i18n.h"
#include "zq/models/download.h"

namespace zq::models {
namespace {
namespace fs = std::filesystem;
using test::LoopbackServer;
using Reply = LoopbackServer::Reply;
using Req = LoopbackServer::Request;

// Runs the downloader against a local HTTP server and checks the files on disk, the requests that
// arrived, the progress calls and the error codes. FileServer serves the fixture's two files, and
// a test bends the answers through ranges and tweak before it calls download_files(). Progress
// collects the reports, which the tests read without its lock once the call has returned. Tests
// that need several independent downloads give each a fresh folder, because a final or partial
// file left by one call changes what the next one requests.
struct Progress {
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  ProgressFn fn() {
    return [this](std::uint64_t a, std::uint64_t b) {
      std::lock_guard l(lock);
      calls.push_back({a, b});
    };
  }
};

// Serves a fixed set of files under "/m/<name>" with the chosen range behaviour.
struct FileServer {
  std::map<std::string, std::string> files;
  LoopbackServer::Ranges ranges = LoopbackServer::Ranges::Honour;
  // Runs after the range has been applied, so it can override the status, headers, body and timing
  // of the finished reply. It is not run for an unknown name, which is answered with 404 first.
  std::function<void(Reply&, const Req&)> tweak;
  // Declared last so that the members its handler reads are built before the server and destroyed
  // after it.
  LoopbackServer server{[this](const Req& r) {
    // Cuts off the three characters of "/m/", so "/m/config.json" looks up "config.json".
    auto it = files.find(r.path.substr(3));
    if (r.path.rfind("/m/", 0) != 0 || it == files.end()) return LoopbackServer::status_only(404);
    Reply rep = LoopbackServer::serve_file(r, it->second, ranges);
    if (tweak) tweak(rep, r);
    return rep;
  }};
  std::string base() const { return server.base() + "/m"; }
};

class DownloadTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  FileServer fs_;
  std::atomic<bool> stop{false};
  Progress progress;
  // 2 MiB and 123 bytes, 2097275 in all: large enough to cross two MiB marks and to be cut off in
  // the middle. The small file stays under one mark. Both must be declared before list, which is
  // built from them.
  const std::string big = test::bytes_of(2 * 1024 * 1024 + 123, 7);
  const std::string small = test::bytes_of(1000, 8);
  std::vector<ModelFile> list{test::model_file("onnx/model.onnx", big), test::model_file("config.json", small)};

  void SetUp() override {
    fs_.files["onnx/model.onnx"] = big;
    fs_.files["config.json"] = small;
  }
  // Uses the fixture's folder, list, stop flag and progress record, so a second call in one test
  // goes on from what the first left on disk.
  Result<DownloadOutcome> run(const DownloadOptions& o = {}) {
    return download_files(fs_.base(), dir.path(), list, stop, progress.fn(), o);
  }
};

TEST_F(DownloadTest, FetchesEveryFileChecksItAndReportsAtMostOncePerMiB) {
  auto r = run();
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(*r, DownloadOutcome::Completed);
  EXPECT_EQ(test::read_bytes(dir / "onnx/model.onnx"), big);
  EXPECT_EQ(test::read_bytes(dir / "config.json"), small);
  EXPECT_FALSE(fs::exists(dir / "onnx/model.onnx.part"));

  // 2097275 + 1000 = 2098275 bytes. Each report must carry this sum over the whole list, not the
  // size of the file being fetched, and the count of finished bytes may not fall when the next
  // file begins.
  const std::uint64_t total = big.size() + small.size();
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_LE(progress.calls.size(), 4u);  // two MiB marks, then one per finished file
  std::uint64_t last = 0;
  for (auto [done, all] : progress.calls) {
    EXPECT_EQ(all, total);
    EXPECT_GE(done, last);
    last = done;
  }
  EXPECT_EQ(progress.calls.back().first, total);

  // Everything present: no request and no progress.
  fs_.server.clear_requests();
  progress.calls.clear();
  ASSERT_TRUE(run());
  EXPECT_TRUE(fs_.server.requests().empty());
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_TRUE(files_complete(dir.path(), list));
}

TEST_F(DownloadTest, ResumesAPartialFileWithARangeRequest) {
  // 2097275 / 2 rounds down to 1048637, so the request must ask for "bytes=1048637-". The partial
  // bytes are a true prefix, which lets the joined file match the original.
  const std::size_t half = big.size() / 2;
  test::write_bytes(dir / "onnx/model.onnx.part", big.substr(0, half));
  auto r = run();
  ASSERT_TRUE(r) << r.error().code();
  auto reqs = fs_.server.requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/m/onnx/model.onnx");
  EXPECT_EQ(reqs[0].header("range"), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(reqs[0].header("user-agent"), "Zarni");
  EXPECT_EQ(test::read_bytes(dir / "onnx/model.onnx"), big);
  // The first report counts the bytes that were already there.
  ASSERT_FALSE(progress.calls.empty());
  EXPECT_GE(progress.calls.front().first, half);
}

// A resumed download may append only if the answer starts where the partial file ends. A whole
// body sent in answer to the range is used as it is, with one request; an answer with the wrong
// start costs a second request without a range.
TEST_F(DownloadTest, ServersThatIgnoreOrMisanswerTheRangeGiveTheWholeFile) {
  for (auto mode : {LoopbackServer::Ranges::Ignore, LoopbackServer::Ranges::WrongStart}) {
    test::TempDir d;
    fs_.ranges = mode;
    fs_.server.clear_requests();
    // A partial file whose bytes are wrong: only a whole fetch can mend it.
    test::write_bytes(d / "config.json.part", std::string(300, 'x'));
    std::vector<ModelFile> one{list[1]};
    auto r = download_files(fs_.base(), d.path(), one, stop, nullptr);
    ASSERT_TRUE(r) << r.error().code() << " mode " << int(mode);
    EXPECT_EQ(test::read_bytes(d / "config.json"), small);
    auto reqs = fs_.server.requests();
    if (mode == LoopbackServer::Ranges::WrongStart) {
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[0].header("range"), "bytes=300-");
      EXPECT_EQ(reqs[1].header("range"), "");
    } else {
      ASSERT_EQ(reqs.size(), 1u);
    }
  }
}

TEST_F(DownloadTest, PartialFilesLongerOrExactlyComplete) {
  // Longer than the file: fetched whole without a range.
  test::write_bytes(dir / "config.json.part", small + "extra");
  std::vector<ModelFile> one{list[1]};
  ASSERT_TRUE(download_files(fs_.base(), dir.path(), one, stop, nullptr));
  ASSERT_EQ(fs_.server.requests().size(), 1u);
  EXPECT_EQ(fs_.server.requests()[0].header("range"), "");
  EXPECT_EQ(test::read_bytes(dir / "config.json"), small);

  // Exactly complete and right: no request, renamed, progress reported once.
  fs::remove(dir / "config.json");
  // The earlier final file was removed, so the finished partial file is the only source; its 1000
  // bytes still count in one progress report.
  test::write_bytes(dir / "config.json.part", small);
  fs_.server.clear_requests();
  ASSERT_TRUE(download_files(fs_.base(), dir.path(), one, stop, progress.fn()));
  EXPECT_TRUE(fs_.server.requests().empty());
  EXPECT_EQ(test::read_bytes(dir / "config.json"), small);
  ASSERT_EQ(progress.calls.size(), 1u);
  EXPECT_EQ(progress.calls[0].first, small.size());
}

TEST_F(DownloadTest, AFinalFileOfTheWrongSizeIsReplaced) {
  test::write_bytes(dir / "config.json", "short");
  // The five bytes of a final file with the wrong size count as 0, not as 5, because they cannot
  // be built upon.
  EXPECT_EQ(bytes_present(dir.path(), {list[1]}), 0u);
  ASSERT_TRUE(download_files(fs_.base(), dir.path(), {list[1]}, stop, nullptr));
  EXPECT_EQ(test::read_bytes(dir / "config.json"), small);
}

TEST_F(DownloadTest, ErrorStatusesNameTheFile) {
  for (int status : {404, 500, 403}) {
    test::TempDir d;
    // The status is captured by value, since the server calls the tweak later than this statement
    // runs.
    fs_.tweak = [status](Reply& r, const Req&) {
      r.status = status;
      r.body = "no";
    };
    auto r = download_files(fs_.base(), d.path(), {list[0]}, stop, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "err.ai.download");
    ASSERT_TRUE(r.error().param("reason"));
    EXPECT_EQ(*r.error().param("reason"), "onnx/model.onnx answered " + std::to_string(status));
    EXPECT_FALSE(fs::exists(d / "onnx/model.onnx"));
  }
  // A file the server does not have.
  auto r = download_files(fs_.base(), dir.path(), {{"missing.bin", "", 4}}, stop, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(*r.error().param("reason"), "missing.bin answered 404");
}

// Each kind of damage must give the same code and leave neither the final nor the partial file. A
// partial file kept here would be resumed by the next call, which would then build on wrong bytes;
// a time-out or a stop does keep it.
TEST_F(DownloadTest, DamagedBodiesDeleteThePartialFile) {
  struct Case {
    const char* what;
    std::function<void(Reply&)> damage;
  };
  std::vector<Case> cases = {
      {"one byte changed", [](Reply& r) { r.body[r.body.size() / 2] ^= 0x01; }},
      {"one byte short", [](Reply& r) { r.body.pop_back(); }},
      {"one byte long", [](Reply& r) { r.body.push_back('!'); }},
      {"far too long", [](Reply& r) { r.body += std::string(5 * 1024 * 1024, 'z'); }},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    fs_.tweak = [&](Reply& r, const Req&) { c.damage(r); };
    auto r = download_files(fs_.base(), d.path(), {list[0]}, stop, nullptr);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().code(), "err.ai.download_damaged") << c.what;
    EXPECT_FALSE(fs::exists(d / "onnx/model.onnx.part")) << c.what;
    EXPECT_FALSE(fs::exists(d / "onnx/model.onnx")) << c.what;
  }
}

// The git blob id by which the model hub names a small file: SHA-1 of "blob <size>\0" + bytes.
std::string git_blob_sha1(const std::string& data) {
  // The zero byte is added as a string of length 1, because a "\0" literal would end at once and
  // add nothing. For 1000 bytes the header is "blob 1000" and the zero, 10 bytes, so 1010 bytes
  // are hashed.
  const std::string blob = "blob " + std::to_string(data.size()) + std::string(1, '\0') + data;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(blob.data(), blob.size(), out, &n, EVP_sha1(), nullptr);
  // SHA-1 sets n to 20, which gives 40 hex digits; the rest of the buffer is not used.
  return zq::hex_text(std::string_view(reinterpret_cast<const char*>(out), n));
}

TEST_F(DownloadTest, WithoutAPinnedDigestTheHubsDigestIsChecked) {
  // The same length as small, so the size check passes and a refusal can come only from the
  // digest.
  const std::string other = test::bytes_of(small.size(), 99);
  struct Case {
    const char* what;
    bool hub;
    std::function<void(Reply&)> headers;
    bool installs;
  };
  const std::vector<Case> cases = {
      {"a large file's SHA-256 that matches", true, [&](Reply& r) { LoopbackServer::hub_digest(r, test::sha256_of(small)); }, true},
      {"a large file's SHA-256 that differs", true, [&](Reply& r) { LoopbackServer::hub_digest(r, test::sha256_of(other)); }, false},
      {"a small file's git blob id that matches", true, [&](Reply& r) { LoopbackServer::hub_git_etag(r, git_blob_sha1(small)); }, true},
      {"a small file's git blob id that differs", true, [&](Reply& r) { LoopbackServer::hub_git_etag(r, git_blob_sha1(other)); }, false},
      {"a weak tag names no content", true, [&](Reply& r) { r.headers.push_back({"ETag", "W/\"" + git_blob_sha1(other) + "\""}); }, true},
      {"no digest named: the size alone", true, [](Reply&) {}, true},
      {"a host that is not the hub: its tags are not digests", false, [&](Reply& r) { LoopbackServer::hub_digest(r, test::sha256_of(other)); }, true},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    fs_.tweak = [&](Reply& r, const Req&) { c.headers(r); };
    DownloadOptions o;
    // Switches the reading of digests from the headers on or off. The last case sends a digest
    // that does not match and must still install, because the switch is off.
    o.hub_digests = c.hub;
    auto r = download_files(fs_.base(), d.path(), {{"config.json", "", small.size()}}, stop, nullptr, o);
    // The file must be there exactly when the call succeeds, and the partial file must be gone
    // either way.
    EXPECT_EQ(bool(r), c.installs) << c.what;
    EXPECT_EQ(fs::exists(d / "config.json"), c.installs) << c.what;
    EXPECT_FALSE(fs::exists(d / "config.json.part")) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().code(), "err.ai.download_damaged") << c.what;
    }
  }
}

TEST_F(DownloadTest, TheHubsOwnAnswerNamesTheDigestNotItsStorage) {
  // The hub answers with a redirect that names the digest; its storage names something else.
  LoopbackServer hub([&](const Req& r) {
    Reply rep;
    rep.status = 302;
    // Drops the four characters of "/hub", so "/hub/onnx/model.onnx" leads to "/m/onnx/model.onnx"
    // on the file server.
    rep.headers.push_back({"Location", fs_.base() + r.path.substr(4)});
    LoopbackServer::hub_digest(rep, test::sha256_of(big));
    return rep;
  });
  // 64 hex digits have the shape of a SHA-256 but do not match the file. If the tag of the
  // redirect's target were checked instead of the hub's, this download would fail.
  fs_.tweak = [](Reply& r, const Req&) { r.headers.push_back({"ETag", "\"" + std::string(64, 'a') + "\""}); };
  DownloadOptions o;
  o.hub_digests = true;
  std::vector<ModelFile> unpinned{{"onnx/model.onnx", "", big.size()}};
  auto r = download_files(hub.base() + "/hub", dir.path(), unpinned, stop, nullptr, o);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(test::read_bytes(dir / "onnx/model.onnx"), big);

  // A partial file that is already whole is checked against the digest of a HEAD request.
  test::TempDir d;
  // The right size with another last byte: the size alone would accept it, so the digest has to be
  // fetched before the file may be renamed.
  test::write_bytes(d / "onnx/model.onnx.part", big.substr(0, big.size() - 1) + "!");
  hub.clear_requests();
  auto damaged = download_files(hub.base() + "/hub", d.path(), unpinned, stop, nullptr, o);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), "err.ai.download_damaged");
  ASSERT_FALSE(hub.requests().empty());
  EXPECT_EQ(hub.requests()[0].method, "HEAD");
  EXPECT_FALSE(fs::exists(d / "onnx/model.onnx.part"));
}

TEST_F(DownloadTest, AnOverLongBodyFailsBeforeItIsWritten) {
  // The declared length already shows the body cannot fit. The server then goes silent for good,
  // so only the check of the declared length can end the call with "damaged" (a stall would end
  // it with another error).
  fs_.tweak = [](Reply& r, const Req&) {
    r.body += std::string(8 * 1024 * 1024, 'z');
    // 16 KiB is far below the expected 2097275 bytes, so counting the bytes received could not
    // show that the body is too long.
    r.stall_after = 16 * 1024;
    r.stall_for = std::chrono::hours(1);
  };
  auto r = download_files(fs_.base(), dir.path(), {list[0]}, stop, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.ai.download_damaged");
  EXPECT_FALSE(fs::exists(dir / "onnx/model.onnx.part"));
}

TEST_F(DownloadTest, FollowsRedirectsButNotEndlessly) {
  LoopbackServer hop([&](const Req& r) {
    Reply rep;
    if (r.path.rfind("/loop", 0) == 0) {
      rep.status = 302;
      // The target is built from the length of the path and settles into a loop:
      // "/loop/config.json" has 17 characters and leads to "/loop17", then "/loop7", then
      // "/loop6", which leads to itself.
      rep.headers.push_back({"Location", "/loop" + std::to_string(r.path.size())});
      return rep;
    }
    rep.status = 302;
    rep.headers.push_back({"Location", fs_.base() + r.path.substr(4)});
    return rep;
  });
  auto r = download_files(hop.base() + "/hop", dir.path(), {list[1]}, stop, nullptr);
  ASSERT_TRUE(r) << r.error().code();
  EXPECT_EQ(test::read_bytes(dir / "config.json"), small);

  test::TempDir d;
  auto loop = download_files(hop.base() + "/loop", d.path(), {list[1]}, stop, nullptr);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().code(), "err.ai.download");
}

TEST_F(DownloadTest, AStopDuringTheBodyKeepsThePartialFileForTheNextCall) {
  // The pause between pieces of the body leaves time for the stop to take effect before the file
  // is complete.
  fs_.tweak = [](Reply& r, const Req&) { r.pace = std::chrono::milliseconds(5); };
  // The first report comes once a MiB has arrived, hence the lower bound of 1048576 on the kept
  // bytes below. The stop is a result of its own, not an error.
  auto stop_at_first_mib = [&](std::uint64_t, std::uint64_t) { stop = true; };
  auto r = download_files(fs_.base(), dir.path(), list, stop, stop_at_first_mib);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DownloadOutcome::Stopped);
  auto kept = fs::file_size(dir / "onnx/model.onnx.part");
  EXPECT_GE(kept, 1024u * 1024u);
  EXPECT_LT(kept, big.size());
  EXPECT_FALSE(fs::exists(dir / "config.json")) << "files after a stop are not touched";

  stop = false;
  fs_.tweak = nullptr;
  fs_.server.clear_requests();
  ASSERT_TRUE(run());
  // The next call asks for exactly the bytes after the kept ones, so nothing already on disk is
  // fetched twice.
  EXPECT_EQ(fs_.server.requests()[0].header("range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(test::read_bytes(dir / "onnx/model.onnx"), big);
}

// The servers below stay silent until they are stopped, so a call can only end through the
// time-out or the stop under test; nothing here depends on how long anything takes.
TEST_F(DownloadTest, AStalledServerTimesOutAndAStopEndsAStall) {
  fs_.tweak = [](Reply& r, const Req&) {
    // Less than one MiB, so the server falls silent in the middle of the body, after the head has
    // been answered. The time-out of 300 ms shows up as "0.3 s" in the reason.
    r.stall_after = 100'000;
    r.stall_for = std::chrono::hours(1);
  };
  DownloadOptions quick;
  quick.stall_timeout = std::chrono::milliseconds(300);
  auto r = download_files(fs_.base(), dir.path(), {list[0]}, stop, nullptr, quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.ai.download");
  EXPECT_EQ(*r.error().param("reason"), i18n::translate("native.net.timeout") + " (the server sent nothing for 0.3 s)");
  EXPECT_EQ(fs::file_size(dir / "onnx/model.onnx.part"), 100'000u) << "a time-out keeps the partial file";

  // With the default (long) stall time-out, a stop from another thread still ends the transfer.
  fs::remove(dir / "onnx/model.onnx.part");
  std::thread stopper([&] {
    // The first call has already caused one stall, so the count of 2 means that the second
    // transfer is now the one that hangs.
    if (fs_.server.wait_stalls(2)) stop = true;
  });
  auto s = download_files(fs_.base(), dir.path(), {list[0]}, stop, nullptr);
  // Joined before the first ASSERT, which returns from the test when it fails; destroying a thread
  // that is still joinable would end the whole program.
  stopper.join();
  ASSERT_TRUE(s) << s.error().code();
  EXPECT_EQ(*s, DownloadOutcome::Stopped);
}

TEST_F(DownloadTest, AServerThatNeverAnswersTimesOut) {
  LoopbackServer silent([](const Req&) {
    Reply r;
    // Not even the head of the answer is sent, so head_timeout has to end the call here and not
    // stall_timeout.
    r.hold_head = true;
    return r;
  });
  DownloadOptions quick;
  quick.head_timeout = std::chrono::milliseconds(300);
  auto r = download_files(silent.base(), dir.path(), {list[1]}, stop, nullptr, quick);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.ai.download");
  EXPECT_EQ(*r.error().param("reason"),
            i18n::translate("native.net.timeout") + " (no answer from the server within 0.3 s)");
}

TEST_F(DownloadTest, ATrailingSlashOnTheBaseChangesNothing) {
  // Two slashes at the end of the base must not lead to empty parts in the requested path.
  ASSERT_TRUE(download_files(fs_.base() + "//", dir.path(), {list[1]}, stop, nullptr));
  EXPECT_EQ(fs_.server.requests()[0].path, "/m/config.json");
}

// The reason reads in the interface's language, curl's English only as the detail in brackets.
TEST_F(DownloadTest, AnUnreachableServerIsADownloadErrorToldInTheInterfacesLanguage) {
  const bool was_english = i18n::is_english();
  i18n::set_language(false);
  auto r = download_files("http://127.0.0.1:1", dir.path(), {list[1]}, stop, nullptr);
  // The language is shared by the whole process, so it is put back before any ASSERT can leave the
  // test.
  i18n::set_language(was_english);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "err.ai.download");
  const std::string& reason = *r.error().param("reason");
  EXPECT_TRUE(reason.starts_with(i18n::translate_in(false, "native.net.connect") + " (") && reason.ends_with(")"))
      << reason;
}

TEST(DownloadCompanions, PresenceCompletenessAndDeletion) {
  test::TempDir d;
  std::vector<ModelFile> l{{"a.bin", "", 10}, {"sub/b.bin", "", 20}};
  // An empty list counts as complete, and deleting files that do not exist is a success.
  EXPECT_TRUE(files_complete(d.path(), {}));
  EXPECT_FALSE(files_complete(d.path(), l));
  EXPECT_EQ(bytes_present(d.path(), l), 0u);
  EXPECT_TRUE(delete_model_files(d.path(), l));

  test::write_bytes(d / "a.bin", std::string(10, 'a'));
  test::write_bytes(d / "sub/b.bin.part", std::string(25, 'b'));  // longer than the file: capped
  // 10 bytes of the final file plus the partial one capped at 20 give 30. That equals the total,
  // yet the model is not complete, because a partial file does not stand for the final one.
  EXPECT_EQ(bytes_present(d.path(), l), 30u);
  EXPECT_FALSE(files_complete(d.path(), l));
  test::write_bytes(d / "sub/b.bin", std::string(20, 'b'));
  EXPECT_TRUE(files_complete(d.path(), l));

  // At this point "sub/b.bin" exists both as a final and as a partial file, and one call must
  // remove both.
  ASSERT_TRUE(delete_model_files(d.path(), l));
  EXPECT_FALSE(fs::exists(d / "a.bin"));
  EXPECT_FALSE(fs::exists(d / "sub/b.bin"));
  EXPECT_FALSE(fs::exists(d / "sub/b.bin.part"));
  // The ending is added to the whole name; replacing ".json" would let two files that differ only
  // in their extension share a partial file.
  EXPECT_EQ(part_path("x/tokenizer.json"), fs::path("x/tokenizer.json.part"));
}

}  // namespace
}  // namespace zq::models
