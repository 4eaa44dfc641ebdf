// The model commands through the real dispatcher: the nine rows of models_info, the download job
// against a loopback server serving a catalogue of small files, stop races and deletion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "../libs/zq-models/tests/support/files.h"
#include "../libs/zq-models/tests/support/loopback_server.h"
#include "commands/models.h"
#include "commands/notes.h"
#include "support/test_app.h"
#include "zq/index/job.h"
#include "zq/models/catalogue.h"

namespace zarni {
namespace {
namespace fs = std::filesystem;
namespace models = zq::models;
using zq::Json;
using zq::test::LoopbackServer;

// Json::array() makes the value a list from the start, so an empty initializer still gives a list
// and not null.
Json ids(std::initializer_list<const char*> names) {
  Json a = Json::array();
  for (auto* n : names) a.push_back(n);
  return a;
}

// Unsets variables that could point the app at other folders or at another download address, so
// the run does not depend on the machine's own settings. The change holds for the whole process
// and is not undone afterwards.
void clear_model_env() {
  for (const char* n : {"ZARNI_GEMMA", "ZARNI_SPEECH", "ZARNI_OCR", "ZARNI_VOICE", "HF_HOME", "ZARNI_MODELS",
                        "ZARNI_TEST_DOWNLOAD_BASE"})
    ::unsetenv(n);
}

// The reply is compared as one string, so the order of the rows, the order of the keys, the null
// languages and the totals are all fixed together. A change to the real catalogue has to be
// repeated here.
TEST(ModelsInfo, NineMissingRowsWithTheCatalogueTotals) {
  clear_model_env();
  test::TestApp t;
  auto r = t.invoke("models_info");
  ASSERT_TRUE(r.ok) << r.json;
  const std::string expected =
      R"j({"models":[)j"
      R"j({"id":"search","kind":"search","language":null,"name":"multilingual-e5-small","present":0,"total":487352505,"state":"missing"},)j"
      R"j({"id":"scan-bn","kind":"scan","language":"bn","name":"Tesseract (Bengali)","present":0,"total":11045427,"state":"missing"},)j"
      R"j({"id":"scan-en","kind":"scan","language":"en","name":"Tesseract (English)","present":0,"total":15400601,"state":"missing"},)j"
      R"j({"id":"voice-en","kind":"voice","language":"en","name":"Piper LibriTTS-R English","present":0,"total":84887774,"state":"missing"},)j"
      R"j({"id":"voice-bn","kind":"voice","language":"bn","name":"Coqui VITS Bengali","present":0,"total":114287914,"state":"missing"},)j"
      R"j({"id":"handwriting","kind":"handwriting","language":null,"name":"Gemma 3 4B (vision)","present":0,"total":441588692,"state":"missing"},)j"
      R"j({"id":"dictation-bn","kind":"dictation","language":"bn","name":"Whisper medium (Bengali)","present":0,"total":444538567,"state":"missing"},)j"
      R"j({"id":"dictation-en","kind":"dictation","language":"en","name":"Whisper small (English)","present":0,"total":487614201,"state":"missing"},)j"
      R"j({"id":"ai","kind":"ai","language":null,"name":"Gemma 3 4B","present":0,"total":3206278500,"state":"missing"}]})j";
  EXPECT_EQ(r.json, expected);
}

// A catalogue of small files for every kind, served under "/<kind id>/<file name>".
class ModelJobTest : public ::testing::Test {
 protected:
  // The first part of a key is a source's id, not a model's id: both scan models use "scan", and
  // ai and handwriting both use "ai". The server's handler reads this map without a lock, so
  // entries are added or replaced before a download is asked for.
  std::map<std::string, std::string> bytes;  // "<id>/<name>" -> content
  // Guards tweak, which a test may replace while the server is answering.
  std::mutex tweak_lock;
  // Changes a finished reply before it goes out: its status, body or pace. It runs with tweak_lock
  // held, so it must not call set_tweak itself.
  std::function<void(LoopbackServer::Reply&, const LoopbackServer::Request&)> tweak;
  // The handler uses bytes, tweak_lock and tweak through this. Declaring the server after them
  // means it is destroyed first, so no request can reach a member that is already gone.
  LoopbackServer server{[this](const LoopbackServer::Request& r) {
    // Drops the leading slash to get the map's key: "/scan/eng.traineddata" looks up
    // "scan/eng.traineddata".
    auto it = bytes.find(r.path.substr(1));
    if (it == bytes.end()) return LoopbackServer::status_only(404);
    auto rep = LoopbackServer::serve_file(r, it->second);
    std::lock_guard l(tweak_lock);
    if (tweak) tweak(rep, r);
    return rep;
  }};
  // The app keeps a pointer to this catalogue, so it must outlive t, and a later change to it is
  // seen by the running app.
  models::Catalogue cat;
  std::unique_ptr<test::TestApp> t;

  // The environment is cleared before the app is built, and the small catalogue is put in place
  // before a test can send a command, so no test reaches for the real model files.
  void SetUp() override {
    clear_model_env();
    unsigned seed = 1;
    // Makes the files of one source, publishes them in bytes and describes them in the catalogue
    // from the same content, so what the server sends agrees with what the catalogue expects. Two
    // sources with the same id share a folder on the server, so their file names must differ or
    // the later one replaces the earlier.
    auto source = [&](const std::string& id, std::vector<std::pair<std::string, std::size_t>> files) {
      models::Source s{server.base() + "/" + id, {}};
      for (auto& [name, size] : files) {
        // The seed goes up with each file, so files do not share one seed's content.
        bytes[id + "/" + name] = zq::test::bytes_of(size, seed++);
        s.files.push_back(zq::test::model_file(name, bytes[id + "/" + name]));
      }
      return s;
    };
    // The sources are indexed by the numeric value of the kind, and a second call for the same
    // kind replaces the first.
    auto set = [&](ModelKind k, std::vector<models::Source> s) { cat.sources[std::size_t(k)] = std::move(s); };
    set(ModelKind::Search, {source("search", {{"config.json", 655}, {"tokenizer.json", 4000}, {"onnx/model.onnx", 9000}})});
    set(ModelKind::Ai, {source("ai", {{"tokenizer.json", 3000}, {"onnx/decoder.onnx_data", 3 * 1024 * 1024 + 5}})});
    set(ModelKind::Handwriting, {source("ai", {{"onnx/vision.onnx", 2000}})});
    set(ModelKind::DictationBn, {source("dictation-bn", {{"ggml-model-q4_0.bin", 5000}})});
    set(ModelKind::DictationEn, {source("dictation-en", {{"ggml-small.en.bin", 5000}})});
    set(ModelKind::ScanBn, {source("scan", {{"ben.traineddata", 2 * 1024 * 1024}})});
    set(ModelKind::ScanEn, {source("scan", {{"eng.traineddata", 3000}})});
    set(ModelKind::VoiceBn, {source("voice-bn", {{"model.onnx", 4000}, {"tokens.txt", 585}})});
    set(ModelKind::VoiceEn, {source("voice-en", {{"en_US.onnx", 1024 * 1024 + 1}, {"tokens.txt", 954}}),
                             source("lexicon", {{"lexicon-en-us.txt", 6000}})});
    // The revision is both the name of the snapshot folder and the content of refs/main, which the
    // tests below check on disk.
    cat.search_revision = "614241f622f53c4eeff9890bdc4f31cfecc418b3";
    cat.search_cache_folder = "models--acct--multilingual-e5-small";
    t = std::make_unique<test::TestApp>();
    t->app.models().catalogue = &cat;
  }
  // Ends the app while the server and the catalogue it uses still exist.
  void TearDown() override { t.reset(); }

  void set_tweak(std::function<void(LoopbackServer::Reply&, const LoopbackServer::Request&)> f) {
    std::lock_guard l(tweak_lock);
    tweak = std::move(f);
  }
  // The search model lives under the data folder and the other models under local_data, so the two
  // helpers start from different roots.
  fs::path local_models() const { return t->app.folders.local_data / "models"; }
  fs::path search_repo() const { return t->app.folders.data / "models" / cat.search_cache_folder; }

  // Shortens the events to "kind:id" and folds a run of progress events for one model into one
  // entry, because how many arrive depends on timing. Three progress events of search and its done
  // become "progress:search", "done:search". A progress after some other event starts a new entry,
  // which shows a resumed download.
  std::vector<std::string> kinds_of(const std::vector<test::Event>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      std::string k = e.payload["kind"];
      // Events without an id, such as finished and stopped, are listed by their bare kind.
      if (k != "progress") out.push_back(e.payload.contains("id") ? k + ":" + e.payload["id"].get<std::string>() : k);
      else if (out.empty() || out.back() != "progress:" + e.payload["id"].get<std::string>())
        out.push_back("progress:" + e.payload["id"].get<std::string>());
    }
    return out;
  }
  bool wait_kind(const std::string& kind) {
    return t->shell.wait_for([&](const test::Event& e) { return e.name == "models" && e.payload["kind"] == kind; });
  }
  // Asks models_info afresh on every call, so the answer is the state at that moment and not one
  // remembered from an earlier event.
  std::map<std::string, std::string> states() {
    auto r = t->invoke("models_info");
    std::map<std::string, std::string> out;
    for (const auto& m : r.value()["models"]) out[m["id"]] = m["state"];
    return out;
  }
};

TEST_F(ModelJobTest, DownloadsQueuedModelsInCatalogueOrderWithTheirEvents) {
  // The request is out of catalogue order, names search twice and holds an unknown id. The events
  // below show search first and once, and nothing for the unknown id.
  auto r = t->invoke("download_models", {{"ids", ids({"voice-en", "search", "nonsense", "search"})}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "null");
  ASSERT_TRUE(wait_kind("finished"));
  auto events = t->shell.events("models");
  EXPECT_EQ(kinds_of(events), (std::vector<std::string>{"progress:search", "done:search", "progress:voice-en",
                                                        "done:voice-en", "finished"}));
  // voice-en's progress runs across both sources to the voice's whole total.
  std::uint64_t last = 0;
  // The total must stay at 1048577 + 954 + 6000 = 1055531 in each progress event of the voice, and
  // present must not fall. A count that began again at zero for the second file or the second
  // source would fail here.
  for (const auto& e : events) {
    if (e.payload["kind"] != "progress" || e.payload["id"] != "voice-en") continue;
    EXPECT_EQ(e.payload["total"], 1024u * 1024u + 1 + 954 + 6000);
    EXPECT_GE(e.payload["present"].get<std::uint64_t>(), last);
    last = e.payload["present"];
  }
  EXPECT_EQ(last, 1024u * 1024u + 1 + 954 + 6000);
  // The first report comes when config.json is complete: 655 of 655 + 4000 + 9000 = 13655 bytes.
  // Comparing the dumped text fixes the order of the keys as well.
  const std::string first = R"({"kind":"progress","id":"search","present":655,"total":13655})";
  const std::string finished = R"({"kind":"finished"})";
  EXPECT_EQ(events[0].payload.dump(), first);
  EXPECT_EQ(events.back().payload.dump(), finished);

  // The search model is stored as a repository: refs/main names the revision, and the files lie in
  // the snapshot folder of that name.
  EXPECT_EQ(zq::test::read_bytes(search_repo() / "refs/main"), cat.search_revision);
  EXPECT_EQ(zq::test::read_bytes(search_repo() / "snapshots" / cat.search_revision / "onnx/model.onnx"),
            bytes["search/onnx/model.onnx"]);
  // The lexicon comes from the voice's second source, under another address, yet lands in the same
  // folder as the voice's own files.
  EXPECT_EQ(zq::test::read_bytes(local_models() / "voice/en/lexicon-en-us.txt"), bytes["lexicon/lexicon-en-us.txt"]);
  auto s = states();
  EXPECT_EQ(s["search"], "installed");
  EXPECT_EQ(s["voice-en"], "installed");
  EXPECT_EQ(s["voice-bn"], "missing");

  // Installed or unknown ids start nothing.
  t->shell.clear_events();
  // The finished event can be seen while the job is still winding down. Waiting for its end makes
  // the busy check below speak of the new request alone.
  t->app.models().wait_for_job();
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"search", "x"})}}).ok);
  EXPECT_FALSE(t->app.models().is_any_busy()) << "nothing was queued, so no job started";
  t->app.models().wait_for_job();
  EXPECT_TRUE(t->shell.events("models").empty());
  EXPECT_FALSE(t->invoke("download_models", {{"ids", "search"}}).ok) << "ids must be a list";
}

TEST_F(ModelJobTest, AnInterruptedDownloadResumesWithARangeRequest) {
  const std::string& whole = bytes["scan/ben.traineddata"];
  // The file is 2 MiB, so the partial file holds 1048576 bytes and the request must ask for
  // "bytes=1048576-".
  zq::test::write_bytes(local_models() / "ocr/ben.traineddata.part", whole.substr(0, whole.size() / 2));
  // A partial file does not count towards an installed model.
  EXPECT_EQ(states()["scan-bn"], "missing");
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"scan-bn"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  auto reqs = server.requests();
  // Exactly one request also means that the size is not asked for separately before the resume.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("range"), "bytes=" + std::to_string(whole.size() / 2) + "-");
  EXPECT_EQ(zq::test::read_bytes(local_models() / "ocr/ben.traineddata"), whole);
  EXPECT_EQ(kinds_of(t->shell.events("models")),
            (std::vector<std::string>{"progress:scan-bn", "done:scan-bn", "finished"}));
  // Progress starts from the half already on disk and reports at most once per MiB.
  auto events = t->shell.events("models");
  EXPECT_GE(events[0].payload["present"].get<std::uint64_t>(), whole.size() / 2);
  // One done and one finished leave room for at most two progress events for the 1 MiB still to
  // fetch.
  EXPECT_LE(events.size(), 4u);
}

TEST_F(ModelJobTest, ADamagedFileFailsItsModelAndTheQueueGoesOn) {
  set_tweak([](LoopbackServer::Reply& rep, const LoopbackServer::Request& req) {
    // Flips one bit and keeps the length, so a check of the size alone would accept the file.
    if (req.path == "/scan/eng.traineddata") rep.body[10] ^= 0x20;
  });
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"dictation-en", "scan-en"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  auto events = t->shell.events("models");
  auto kinds = kinds_of(events);
  // scan-en is tried first although it was asked for second, and it fails without a progress
  // event. The failure does not keep dictation-en from being downloaded.
  EXPECT_EQ(kinds, (std::vector<std::string>{"failed:scan-en", "progress:dictation-en", "done:dictation-en", "finished"}));
  const auto& failed = events[0].payload;
  EXPECT_EQ(failed["error"]["code"], "err.ai.download_damaged");
  EXPECT_EQ(failed["error"].begin().key(), "code");
  // The damaged partial file is removed too. If it stayed, the next download would resume on top
  // of wrong bytes.
  EXPECT_FALSE(fs::exists(local_models() / "ocr/eng.traineddata.part"));
  EXPECT_FALSE(fs::exists(local_models() / "ocr/eng.traineddata"));
}

TEST_F(ModelJobTest, StopSendsOneStoppedAndDropsTheWaitingModels) {
  set_tweak([](LoopbackServer::Reply& rep, const LoopbackServer::Request& req) {
    // Slows the reply so that the download is still under way when the states are read and the
    // stop is sent.
    if (req.path == "/scan/ben.traineddata") rep.pace = std::chrono::milliseconds(10);
  });
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"scan-bn", "voice-bn", "ai"})}}).ok);
  // The states are already set when the command returns: the first model in catalogue order is
  // downloading and the others wait behind it.
  EXPECT_EQ(states()["scan-bn"], "downloading");
  EXPECT_EQ(states()["voice-bn"], "waiting");
  EXPECT_EQ(states()["ai"], "waiting");
  // Stopping after the first progress event means some bytes have arrived, so there is a partial
  // file to find at the end.
  ASSERT_TRUE(wait_kind("progress"));
  ASSERT_TRUE(t->invoke("stop_models_download").ok);
  ASSERT_TRUE(wait_kind("stopped"));
  t->app.models().wait_for_job();  // the job has ended: anything it would still send is in
  auto kinds = kinds_of(t->shell.events("models"));
  EXPECT_EQ(kinds, (std::vector<std::string>{"progress:scan-bn", "stopped"}));
  auto s = states();
  EXPECT_EQ(s["scan-bn"], "missing");
  EXPECT_EQ(s["voice-bn"], "missing");
  EXPECT_EQ(s["ai"], "missing");
  EXPECT_TRUE(fs::exists(local_models() / "ocr/ben.traineddata.part")) << "the partial file stays for a resume";
  // Stopping when idle changes nothing.
  ASSERT_TRUE(t->invoke("stop_models_download").ok);
}

TEST_F(ModelJobTest, ARequestDuringTheStopIsServedAfterIt) {
  set_tweak([](LoopbackServer::Reply& rep, const LoopbackServer::Request& req) {
    // Slows just the request without a range. The resumed one carries a range and runs at full
    // speed, so the second half of the test is quick.
    if (req.path == "/scan/ben.traineddata" && req.header("range").empty()) rep.pace = std::chrono::milliseconds(10);
  });
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"scan-bn", "voice-bn"})}}).ok);
  ASSERT_TRUE(wait_kind("progress"));
  // The stop and the new request arrive before the job has seen the stop.
  ASSERT_TRUE(t->invoke("stop_models_download").ok);
  // This request must survive the stop sent just before it, while voice-bn, queued before the
  // stop, is dropped.
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"scan-bn"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  auto kinds = kinds_of(t->shell.events("models"));
  // The stop is reported before the new download begins, and one finished closes both. The second
  // progress:scan-bn is listed separately because stopped lies between the two runs.
  EXPECT_EQ(kinds, (std::vector<std::string>{"progress:scan-bn", "stopped", "progress:scan-bn", "done:scan-bn", "finished"}));
  EXPECT_EQ(zq::test::read_bytes(local_models() / "ocr/ben.traineddata"), bytes["scan/ben.traineddata"]);
  EXPECT_EQ(states()["voice-bn"], "missing");
}

TEST_F(ModelJobTest, DeletionRefusesBusyModelsAndKeepsTheSharedFolderApart) {
  set_tweak([](LoopbackServer::Reply& rep, const LoopbackServer::Request& req) {
    // The picture model's file has 2000 bytes, so chunks of 500 make four paced pieces and leave
    // time to try the deletion while ai still waits.
    if (req.path == "/ai/onnx/vision.onnx") {
      rep.chunk = 500;
      rep.pace = std::chrono::milliseconds(100);
    }
  });
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"ai", "handwriting"})}}).ok);
  // "ai" waits behind "handwriting" (catalogue order), so it cannot be deleted now.
  auto busy = t->invoke("delete_model", {{"id", "ai"}});
  ASSERT_FALSE(busy.ok);
  EXPECT_EQ(busy.value()["code"], "err.ai.download");
  EXPECT_EQ(busy.value()["params"]["reason"], "the download is still running");
  ASSERT_TRUE(wait_kind("finished"));
  // Both Gemma models keep their files in this one folder, so deleting ai has to pick out its own
  // files and cannot remove the folder whole.
  const fs::path gemma = local_models() / "gemma-3-4b-it";
  ASSERT_TRUE(fs::exists(gemma / "onnx/decoder.onnx_data"));
  // A partial file of one of ai's own files, placed by hand, which the deletion must clear away
  // along with the complete ones.
  zq::test::write_bytes(gemma / "tokenizer.json.part", "left over");

  bool unloaded = false;
  // Records that the deletion asks for the loaded model to be let go.
  t->app.models().hooks.unload_local_model = [&] { unloaded = true; };
  auto r = t->invoke("delete_model", {{"id", "ai"}});
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(unloaded);
  EXPECT_FALSE(fs::exists(gemma / "onnx/decoder.onnx_data"));
  EXPECT_FALSE(fs::exists(gemma / "tokenizer.json.part"));
  EXPECT_TRUE(fs::exists(gemma / "onnx/vision.onnx")) << "the picture model's files stay";
  // The states are taken from the deletion's own reply, which must already show the result without
  // a second models_info.
  std::map<std::string, std::string> s;
  for (const auto& m : r.value()["models"]) s[m["id"]] = m["state"];
  EXPECT_EQ(s["ai"], "missing");
  EXPECT_EQ(s["handwriting"], "installed");

  // With a scan reported as running, the handwriting model must be kept, and the refusal carries
  // the scan's code instead of the download's.
  t->app.models().hooks.scan_busy = [] { return true; };
  auto refused = t->invoke("delete_model", {{"id", "handwriting"}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value()["code"], "err.scan.busy");
  EXPECT_TRUE(fs::exists(gemma / "onnx/vision.onnx"));

  // Unknown ids and the search model change nothing and answer the list.
  for (const char* id : {"nothing", "search"}) {
    auto same = t->invoke("delete_model", {{"id", id}});
    ASSERT_TRUE(same.ok) << same.json;
    EXPECT_EQ(same.value()["models"].size(), 9u);
  }
}

TEST_F(ModelJobTest, ASearchModelFileOfTheWrongSizeIsRepairedByDownloadingAgain) {
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"search"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  const fs::path file = search_repo() / "snapshots" / cat.search_revision / "tokenizer.json";
  // Nine bytes in place of 4000: the size alone is enough to turn the model back to missing.
  zq::test::write_bytes(file, "truncated");
  EXPECT_EQ(states()["search"], "missing");
  t->shell.clear_events();
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"search"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  EXPECT_EQ(zq::test::read_bytes(file), bytes["search/tokenizer.json"]);
  EXPECT_EQ(states()["search"], "installed");
}

TEST_F(ModelJobTest, ASearchModelThatFailsToLoadCanBeDeletedAndDownloadedAgain) {
  // Right sizes, wrong bytes: the files look complete, but the model does not load.
  const fs::path snap = search_repo() / "snapshots" / cat.search_revision;
  for (const auto& f : cat.files(ModelKind::Search)) zq::test::write_bytes(snap / f.name, std::string(f.size, '?'));
  // Together with the snapshot files this gives the layout a real download leaves, so the model
  // counts as installed before a load is tried.
  zq::test::write_bytes(search_repo() / "refs/main", cat.search_revision);
  ASSERT_EQ(states()["search"], "installed");

  // The index job's hooks, guarded by the models area; the load fails as the embedder would.
  zq::index::SearchModelHooks hooks;
  int loads = 0;
  hooks.load = [&](const fs::path&) -> std::expected<std::shared_ptr<zq::EmbedderOps>, std::string> {
    ++loads;
    return std::unexpected(std::string("protobuf parsing failed"));
  };
  // Changes hooks in place. The calls below go through the guard, which still reaches the failing
  // load above, as loads becoming 1 shows, and remembers the failure for present and for
  // models_info.
  guard_search_model(t->app, hooks);
  const fs::path folder = t->app.folders.data / "models";
  ASSERT_TRUE(hooks.present(folder));
  EXPECT_FALSE(hooks.load(folder));
  EXPECT_EQ(loads, 1);
  EXPECT_FALSE(hooks.present(folder)) << "the job does not try the same files again";
  EXPECT_EQ(states()["search"], "missing") << "a model that does not load is not offered as usable";

  // It can be deleted (its pinned snapshot goes) ...
  auto del = t->invoke("delete_model", {{"id", "search"}});
  ASSERT_TRUE(del.ok) << del.json;
  EXPECT_FALSE(fs::exists(snap / "onnx/model.onnx"));
  // ... and downloaded again, which brings the right bytes.
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"search"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  EXPECT_EQ(zq::test::read_bytes(snap / "onnx/model.onnx"), bytes["search/onnx/model.onnx"]);
  EXPECT_EQ(states()["search"], "installed");
  // The new download has also cleared the remembered failure; otherwise present would still refuse
  // the good files.
  EXPECT_TRUE(hooks.present(folder));

  // A download without deleting first also fetches a model that failed to load afresh.
  for (const auto& f : cat.files(ModelKind::Search)) zq::test::write_bytes(snap / f.name, std::string(f.size, '?'));
  EXPECT_FALSE(hooks.load(folder));
  t->shell.clear_events();
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"search"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  EXPECT_EQ(zq::test::read_bytes(snap / "tokenizer.json"), bytes["search/tokenizer.json"]);
  EXPECT_EQ(states()["search"], "installed");
}

TEST_F(ModelJobTest, AfterADamagedSearchModelIsDownloadedAgainSearchByMeaningStarts) {
  // The build's tiny embedding model stands in for the search model, served by the loopback hub.
  const fs::path model = fs::path(ZARNI_BUILD_DIR) / "fixtures/embed/model";
  if (!fs::exists(model / "onnx/model.onnx")) GTEST_SKIP() << "the embedding fixtures are not built";
  models::Source src{server.base() + "/search", {}};
  for (const char* name : {"config.json", "special_tokens_map.json", "tokenizer_config.json", "tokenizer.json",
                           "onnx/model.onnx"}) {
    bytes[std::string("search/") + name] = zq::test::read_bytes(model / name);
    src.files.push_back(zq::test::model_file(name, bytes[std::string("search/") + name]));
  }
  // Replaces the small files set up for search. The app sees the change through its pointer to the
  // catalogue.
  cat.sources[std::size_t(ModelKind::Search)] = {src};
  // On disk: every file with its right size, every byte wrong.
  const fs::path snap = search_repo() / "snapshots" / cat.search_revision;
  for (const auto& f : src.files) zq::test::write_bytes(snap / f.name, std::string(f.size, '?'));
  zq::test::write_bytes(search_repo() / "refs/main", cat.search_revision);

  auto index_state = [&](const char* state) {
    return t->shell.wait_for([&](const test::Event& e) { return e.name == "index-status" && e.payload["state"] == state; });
  };
  // Opening the vault starts the real index, which cannot load the wrong bytes and falls back to
  // keywords. That failed load is also why the state below is missing although the sizes are
  // right.
  ASSERT_TRUE(switch_vault(t->app, t->root.path() / "Notes"));
  ASSERT_TRUE(index_state("keyword_only"));
  EXPECT_EQ(states()["search"], "missing");

  t->shell.clear_events();
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"search"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  EXPECT_EQ(zq::test::read_bytes(snap / "onnx/model.onnx"), bytes["search/onnx/model.onnx"]);
  ASSERT_TRUE(index_state("ready")) << "the index loads the model it could not load before";
  EXPECT_EQ(states()["search"], "installed");
}

// The counterpart of the tests with a failed load: the command succeeds, but a search model
// without such a failure stays on disk.
TEST_F(ModelJobTest, AnUntouchedSearchModelIsNotDeleted) {
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"search"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  ASSERT_TRUE(t->invoke("delete_model", {{"id", "search"}}).ok);
  EXPECT_EQ(states()["search"], "installed") << "the index's model stays unless it failed to load";
}

TEST_F(ModelJobTest, ServerFailuresAreReportedPerModel) {
  set_tweak([](LoopbackServer::Reply& rep, const LoopbackServer::Request&) {
    rep.status = 503;
    rep.body.clear();
  });
  ASSERT_TRUE(t->invoke("download_models", {{"ids", ids({"dictation-bn"})}}).ok);
  ASSERT_TRUE(wait_kind("finished"));
  auto events = t->shell.events("models");
  // Just failed and finished: no progress is sent for a model whose file brought no bytes, and the
  // job still ends normally.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].payload["kind"], "failed");
  EXPECT_EQ(events[0].payload["error"]["params"]["reason"], "ggml-model-q4_0.bin answered 503");
}

TEST_F(ModelJobTest, ADownloadAskedForDuringAModelsMoveWaitsAndLandsInTheNewFolder) {
  const fs::path target = t->root.path() / "moved-models";
  // The move calls this hook midway, which lets the test ask for a download at a moment when the
  // folders are being moved.
  t->app.models().hooks.unload_local_model = [&] {
    ASSERT_TRUE(download_models(t->app, {"scan-en"}));
    std::lock_guard l(t->app.models().lock);
    EXPECT_FALSE(t->app.models().running) << "nothing starts while the folders move";
    EXPECT_EQ(t->app.models().queue.size(), 1u);
  };
  // The command carries toDefault and no path, so the target folder is queued in the test shell
  // beforehand.
  t->shell.queue.push(target);
  auto r = t->invoke("move_models", {{"toDefault", false}});
  ASSERT_TRUE(r.ok) << r.json;
  // The waiting download starts once the move is over, without a second request, and its file must
  // be in the new folder and not in the old one.
  ASSERT_TRUE(wait_kind("finished"));
  EXPECT_EQ(zq::test::read_bytes(target / "ocr/eng.traineddata"), bytes["scan/eng.traineddata"]);
  EXPECT_FALSE(fs::exists(local_models() / "ocr/eng.traineddata"));

  // While a download waits, the move is refused.
  {
    std::lock_guard l(t->app.models().lock);
    // Filling the queue directly, without starting a job, keeps the model waiting for as long as
    // the check needs.
    t->app.models().queue.push_back(ModelKind::VoiceBn);
  }
  auto busy = t->invoke("move_models", {{"toDefault", true}});
  EXPECT_EQ(busy.value()["code"], "err.folder.busy");
  // Empties the queue again before the app is torn down. The lock is released at the end of the
  // body, before TearDown destroys the app that owns it.
  std::lock_guard l(t->app.models().lock);
  t->app.models().queue.clear();
}

TEST_F(ModelJobTest, SlicesForTheEngineAreas) {
  auto folders = voice_model_folders(t->app);
  ASSERT_TRUE(folders);
  EXPECT_EQ(folders->first, local_models() / "voice/bn");
  EXPECT_EQ(folders->second, local_models() / "voice/en");
  std::atomic<bool> stop{false};
  // Called directly and not through the job, so the download is complete on return and the status
  // can be read at once.
  auto r = download_ocr_model(t->app, "en", stop, nullptr);
  ASSERT_TRUE(r) << r.error().code();
  auto en = ocr_model_status(t->app, "en");
  ASSERT_TRUE(en);
  EXPECT_TRUE(en->installed);
  EXPECT_EQ(en->name, "Tesseract (English)");
  // A language other than "en", here one that does not exist, is answered with the Bengali model
  // and not with an error.
  auto bn = ocr_model_status(t->app, "anything");
  EXPECT_FALSE(bn->installed);
  EXPECT_EQ(bn->name, "Tesseract (Bengali)");
  // 2000 is the size of vision.onnx alone: the ai model's files in the shared folder are not
  // counted.
  EXPECT_EQ(vision_model_status(t->app)->total, 2000u);
}

}  // namespace
}  // namespace zarni
