// The speech engine and the running dictation: listener, transcriber and the WAV feeder.
#include "zq/speech/session.h"

#include <cmath>
#include <optional>
#include <system_error>

namespace zq::speech {

namespace {
// Dictation runs on two threads started by start_dictation_session. The listener takes chunks from
// the microphone or from feed_wav_file, resamples them, cuts them into utterances and queues
// those; the transcriber turns each into text through SpeechEngine. Both threads call the same
// callback, so it must bear concurrent calls. Closing the utterance queue is what ends the
// transcriber, so whoever joins it must reset the sender first. The stop and alive flags are
// shared with the DictationSession that the caller holds.
AppError model_error(const std::string& reason) { return err_reason("err.dictation.model", reason); }

// Starts a thread; a system that refuses one answers "err.dictation.mic" {reason}.
template <class F>
Result<std::thread> start_thread(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return std::unexpected(err_reason("err.dictation.mic", std::string("a thread could not be started: ") + e.what()));
  }
}
}  // namespace

Result<OpenedSource> open_microphone_source(ChunkSender sender) {
  auto s = open_microphone(std::move(sender));
  if (!s) return std::unexpected(s.error());
  std::uint32_t rate = s->rate();
  // The stream is kept behind a shared pointer so that the listener can hold any source without
  // knowing its type; dropping the last reference closes it. The rate is read beforehand because
  // the stream is moved here.
  return OpenedSource{rate, std::make_shared<CaptureStream>(std::move(*s))};
}

// Loads one model per configured language, or just the Bengali one for LocalThenOnline. A purely
// online engine gets an empty list, and the first model that fails to load fails the whole call.
Result<ModelList> SpeechEngine::load_models() const {
  ModelList list;
  if (auto* local = std::get_if<Local>(&kind)) {
    for (const auto& [lang, path] : local->models) {
      auto m = load_whisper_model(path);
      if (!m) return std::unexpected(m.error());
      list.emplace_back(lang, *m);
    }
  } else if (auto* lto = std::get_if<LocalThenOnline>(&kind)) {
    auto m = load_whisper_model(lto->bengali);
    if (!m) return std::unexpected(m.error());
    list.emplace_back(Language::Bengali, *m);
  }
  return list;
}

Result<std::string> SpeechEngine::transcribe(const ModelList& models, std::span<const float> samples,
                                             const PassFn& pass) const {
  if (std::holds_alternative<Local>(kind)) {
    auto r = transcribe_local(models, samples, pass);
    if (!r) return std::unexpected(model_error(r.error()));
    return *r;
  }
  if (auto* on = std::get_if<Online>(&kind)) return on->client->transcribe_phrase(samples);
  // The two other kinds have returned by now; std::get would throw on anything but
  // LocalThenOnline.
  const auto& lto = std::get<LocalThenOnline>(kind);
  // Guards front() below. The empty text makes the transcriber send no phrase.
  if (models.empty()) return std::string();
  auto b = pass(models.front().second, Language::Bengali, samples);
  if (!b) return std::unexpected(model_error(b.error()));
  // A confident local Bengali result is final. Otherwise its text is dropped and the same samples
  // go to the online client, so an unsure phrase costs both passes.
  if (b->confidence >= BENGALI_SURE) return b->text;
  return lto.client->transcribe_phrase(samples);
}

Json dictation_event_json(const DictationEvent& e) {
  Json j = Json::object();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::Level>) {
          j["kind"] = "level";
          j["level"] = double(v.level);
          j["speaking"] = v.speaking;
        } else if constexpr (std::is_same_v<T, event::Pending>) {
          j["kind"] = "pending";
          j["count"] = v.count;
        } else if constexpr (std::is_same_v<T, event::Phrase>) {
          j["kind"] = "phrase";
          j["text"] = v.text;
        } else if constexpr (std::is_same_v<T, event::Silent>) {
          j["kind"] = "silent";
        } else if constexpr (std::is_same_v<T, event::Failed>) {
          j["kind"] = "failed";
          j["error"] = error_in_event(v.error);
        } else {
          // The branch for whatever is not named above, which is Stopped. A new event type needs
          // its own branch, or it lands here and must have an idle member to compile.
          j["kind"] = "stopped";
          j["idle"] = v.idle;
        }
      },
      e);
  return j;
}

DictationSession::DictationSession(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<std::atomic<bool>> alive,
                                   std::thread listener)
    : stop_(std::move(stop)), alive_(std::move(alive)), listener_(std::move(listener)) {}

// Destroying a joinable std::thread terminates the program, so it is detached. That does not stop
// the dictation: the listener owns what it uses and runs on until a stop, a closed source or the
// idle limit.
DictationSession::~DictationSession() {
  if (listener_.joinable()) listener_.detach();
}
// Only raises the flag. The listener sees it on its next turn, then still transcribes what it has
// heard; join() waits for that.
void DictationSession::stop() const {
  if (stop_) stop_->store(true);
}
// Stays true while the last utterances are being transcribed, because alive is cleared only after
// the Stopped event.
bool DictationSession::is_running() const { return alive_ && alive_->load(); }
void DictationSession::join() {
  if (listener_.joinable()) listener_.join();
}

namespace {

// pending counts utterances queued or in work: the listener raises it and the transcriber lowers
// it. The callback is set before either thread starts and is not changed afterwards.
struct Shared {
  DictationCallback callback;
  std::atomic<std::uint64_t> pending{0};
};

void transcriber(Receiver<std::vector<float>> utterances, SpeechEngine engine, ModelList models,
                 std::shared_ptr<Shared> shared, PassFn pass) {
  // recv yields nothing once the sender is reset and the queue is used up, which ends the thread.
  // A failed utterance is reported and the loop goes on with the next.
  while (auto u = utterances.recv()) {
    auto r = engine.transcribe(models, *u, pass);
    if (!r) {
      shared->callback(event::Failed{r.error()});
    } else if (!r->empty()) {
      shared->callback(event::Phrase{*r});
    }
    // fetch_sub returns the old value, so 3 waiting is reported as 2. The count goes out after the
    // phrase or failure, so a listener of events seeing 0 already has the text.
    std::uint64_t n = shared->pending.fetch_sub(1) - 1;
    shared->callback(event::Pending{n});
  }
}

// The loudest 480-sample block's rms; blocks whose rms is not a number are passed over.
float loudest_block(const std::vector<float>& buf) {
  float best = 0;
  for (std::size_t off = 0; off < buf.size(); off += FRAME) {
    float r = block_rms(std::span<const float>(buf).subspan(off, std::min(FRAME, buf.size() - off)));
    if (!std::isnan(r) && r > best) best = r;
  }
  return best;
}

// Everything the listener thread owns, including the transcriber's handle, which it must join.
// With wav set, the file is played in place of the microphone.
struct ListenerArgs {
  std::optional<std::filesystem::path> wav;
  Sender<Result<void>> ready;
  Sender<std::vector<float>> utterances;
  std::thread transcriber;
  std::shared_ptr<Shared> shared;
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<std::atomic<bool>> alive;
  SessionOptions options;
};

// Opens the source, tells the starter through ready whether that worked, then segments sound until
// stopped, and finally empties every stage in order before the Stopped event.
void listener(ListenerArgs a) {
  auto [chunk_tx, chunks] = make_channel<Chunk>();
  std::shared_ptr<void> stream;
  std::uint32_t rate = 0;
  AppError failure("err.dictation.mic");
  bool opened = false;
  if (a.wav) {
    auto r = feed_wav_file(*a.wav, std::move(chunk_tx));
    if (r) {
      rate = *r;
      opened = true;
    } else {
      failure = r.error();
    }
  } else {
    auto r = a.options.open_source(std::move(chunk_tx));
    if (r) {
      rate = r->rate;
      stream = std::move(r->keep);
      opened = true;
    } else {
      failure = r.error();
    }
  }
  // A source that reports a rate of 0 would make the resampler loop without end.
  if (opened && rate == 0) {
    opened = false;
    stream.reset();
    failure = err_reason("err.dictation.mic", "the sound source reports a rate of 0 Hz");
  }
  std::optional<Resampler16k> resampler;
  if (opened) {
    if (auto r = Resampler16k::open(rate, "err.dictation.mic")) {
      resampler.emplace(std::move(*r));
    } else {
      opened = false;
      stream.reset();
      failure = r.error();
    }
  }
  auto queue_utterance = [&](Utterance&& u) {
    // The count is raised before the utterance is sent. The other way round, a quick transcriber
    // could lower it first and wrap the unsigned number below zero.
    std::uint64_t n = a.shared->pending.fetch_add(1) + 1;
    a.shared->callback(event::Pending{n});
    a.utterances.send(std::move(u.samples));
  };
  if (!opened) {
    // The error goes out before the join, so the caller is not kept waiting while the transcriber
    // winds down.
    a.ready.send(std::unexpected(failure));
    a.ready.reset();
    a.utterances.reset();
    if (a.transcriber.joinable()) a.transcriber.join();
    a.alive->store(false);
    return;
  }
  a.ready.send({});
  a.ready.reset();

  SpeechSegmenter segmenter;
  std::vector<float> level_buf, silence_buf;
  bool silence_tested = false;
  // The idle limit runs from the opening of the source, so a session in which nobody speaks ends
  // too.
  auto last_speech = a.options.now();
  bool idle = false;
  Chunk chunk;
  for (;;) {
    if (a.stop->load()) break;
    // The timeout lets the loop look at the stop flag and the idle limit even when the source
    // delivers nothing.
    auto st = chunks.recv_for(std::chrono::milliseconds(100), chunk);
    if (st == RecvStatus::Closed) break;
    if (st == RecvStatus::Item) {
      auto s16 = resampler->push(chunk);
      level_buf.insert(level_buf.end(), s16.begin(), s16.end());
      if (!silence_tested && silence_buf.size() < 32000) silence_buf.insert(silence_buf.end(), s16.begin(), s16.end());
      for (auto& u : segmenter.push(s16)) queue_utterance(std::move(u));
      if (level_buf.size() >= 1600) {
        // Levels go out about every 1600 samples (0.1 s). A pause still counts as speaking until
        // the segmenter has seen 11 quiet frames, which keeps the indicator from flickering and
        // holds off the idle limit.
        bool speaking = segmenter.in_speech() && segmenter.quiet_frames() < 11;
        if (speaking) last_speech = a.options.now();
        a.shared->callback(event::Level{loudest_block(level_buf), speaking});
        level_buf.clear();
      }
      if (!silence_tested && silence_buf.size() >= 32000) {
        // The first 4800 samples (0.3 s) are left out so that the start does not sway the verdict.
        // With exactly 32000 gathered, 27200 are counted and more than 25840 must be exactly zero.
        std::size_t zeros = 0, counted = silence_buf.size() - 4800;
        for (std::size_t i = 4800; i < silence_buf.size(); ++i)
          if (silence_buf[i] == 0.0f) ++zeros;
        if (double(zeros) / double(counted) > 0.95) a.shared->callback(event::Silent{});
        silence_buf = {};
        silence_tested = true;
      }
    }
    if (a.options.now() - last_speech >= a.options.idle_limit) {
      idle = true;
      break;
    }
  }
  // Capture is closed first so that a live source adds nothing more, then the chunks still in the
  // channel are collected.
  stream.reset();
  std::vector<float> rest;
  while (chunks.try_recv(chunk) == RecvStatus::Item) rest.insert(rest.end(), chunk.begin(), chunk.end());
  // The order matters: the leftover chunks pass through the same resampler, finish() gives up the
  // samples it still held, and only then does flush() release an utterance cut off by the stop.
  auto s16 = resampler->push(rest);
  const auto held = resampler->finish();
  s16.insert(s16.end(), held.begin(), held.end());
  for (auto& u : segmenter.push(s16)) queue_utterance(std::move(u));
  if (auto u = segmenter.flush()) queue_utterance(std::move(*u));
  // Closing the queue lets the transcriber finish its work and return. Joining it here makes
  // Stopped the last event of the session.
  a.utterances.reset();
  if (a.transcriber.joinable()) a.transcriber.join();
  a.shared->callback(event::Stopped{idle});
  a.alive->store(false);
}

}  // namespace

// Blocks while the models load and until the listener reports an open source, so a returned
// session is already listening. A failure at any step comes back as an error.
Result<DictationSession> start_dictation_session(SpeechEngine engine, std::optional<std::filesystem::path> wav,
                                                 DictationCallback callback, SessionOptions options) {
  auto models = engine.load_models();
  if (!models) return std::unexpected(models.error());
  auto shared = std::make_shared<Shared>();
  shared->callback = std::move(callback);
  auto [utt_tx, utt_rx] = make_channel<std::vector<float>>();
  // Takes its own copy of the pass function, since options is moved into the listener's arguments
  // further down.
  auto trans = start_thread([rx = std::move(utt_rx), engine = std::move(engine), models = std::move(*models), shared,
                             pass = options.pass]() mutable {
    transcriber(std::move(rx), std::move(engine), std::move(models), shared, std::move(pass));
  });
  if (!trans) return std::unexpected(trans.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto alive = std::make_shared<std::atomic<bool>>(true);
  auto [ready_tx, ready_rx] = make_channel<Result<void>>();
  // Filled by position, so the order must match the fields of ListenerArgs.
  ListenerArgs args{std::move(wav), std::move(ready_tx), std::move(utt_tx), std::move(*trans), shared, stop, alive,
                    std::move(options)};
  // The arguments live in a shared box so that a refused thread leaves them here, where the
  // closing utterance queue ends the transcriber.
  auto box = std::make_shared<ListenerArgs>(std::move(args));
  auto listen = start_thread([box] { listener(std::move(*box)); });
  // With no listener to do it, the queue is closed and the transcriber joined here; destroying its
  // joinable handle would terminate the program.
  if (!listen) {
    box->utterances.reset();
    if (box->transcriber.joinable()) box->transcriber.join();
    return std::unexpected(listen.error());
  }
  // An empty answer means the listener dropped its sender without reporting.
  auto msg = ready_rx.recv();
  if (!msg) {
    listen->detach();
    return std::unexpected(err_reason("err.dictation.mic", "the listener stopped unexpectedly"));
  }
  if (!*msg) {
    // The listener has reported its error and is ending by itself, so it is detached rather than
    // waited for.
    listen->detach();
    return std::unexpected(msg->error());
  }
  return DictationSession(stop, alive, std::move(*listen));
}

// Returns the rate at once while a detached thread plays the file at its natural speed, so the
// listener handles it like live sound. That thread owns the samples and the sender.
Result<std::uint32_t> feed_wav_file(const std::filesystem::path& path, ChunkSender sender) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(err_reason("err.dictation.mic", bytes.error()));
  auto wav = parse_wav(*bytes);
  if (!wav) return std::unexpected(err_reason("err.dictation.mic", "not a 16-bit WAV file"));
  // Below 10 Hz a 100 ms chunk would hold no sample and the feeder would never end; the
  // resampler would make samples out of nothing at a rate of 0.
  if (wav->rate < 10)
    return std::unexpected(
        err_reason("err.dictation.mic", "the WAV file's rate of " + std::to_string(wav->rate) + " Hz is too low"));
  std::uint32_t rate = wav->rate;
  auto feed = start_thread([samples = std::move(wav->samples), rate, tx = std::move(sender)]() mutable {
    // A tenth of a second of samples, matched by the 100 ms sleep: 1600 at 16000 Hz. The last
    // chunk may be shorter.
    std::size_t step = rate / 10;
    for (std::size_t off = 0; off < samples.size(); off += step) {
      std::size_t n = std::min(step, samples.size() - off);
      // A failed send means the listener has gone, which ends the feeder early.
      if (!tx.send(Chunk(samples.begin() + std::ptrdiff_t(off), samples.begin() + std::ptrdiff_t(off + n)))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Adds one second of silence, as rate samples of zero, so the segmenter gets a quiet stretch
    // after the last words. The sleep below holds the channel open a little longer before its
    // closing ends the listener's loop.
    if (!tx.send(Chunk(rate, 0.0f))) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  if (!feed) return std::unexpected(feed.error());
  feed->detach();
  return rate;
}

}  // namespace zq::speech
