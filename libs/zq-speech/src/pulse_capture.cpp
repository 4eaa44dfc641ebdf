// Capture on PulseAudio: the default source (microphone) or the default sink's monitor (what is
// playing), in the device's own channel count, rate and sample format, through a threaded main
// loop whose thread runs the read callback.
// Invariants: the main loop, context and stream are owned by one Impl and torn down in reverse
// order under the loop's lock; the sender is released when the stream fails or the Impl ends.
// The PulseAudio client library is opened on the first capture (zq/base/shared_library.h): with
// the codec libraries it brings along, linking it would load some dozen libraries at every start.
#include <pulse/pulseaudio.h>

#include <functional>
#include <mutex>

#include "zq/base/shared_library.h"
#include "zq/speech/audio.h"

namespace zq::speech {

namespace {

// Holds one pointer per library function. decltype takes the exact signature from the header
// without evaluating the name, so the compiler checks the calls while the program keeps no
// link-time reference to the library.
struct PulseTable {
  decltype(&::pa_context_connect) pa_context_connect;
  decltype(&::pa_context_disconnect) pa_context_disconnect;
  decltype(&::pa_context_errno) pa_context_errno;
  decltype(&::pa_context_get_server_info) pa_context_get_server_info;
  decltype(&::pa_context_get_sink_info_by_name) pa_context_get_sink_info_by_name;
  decltype(&::pa_context_get_source_info_by_name) pa_context_get_source_info_by_name;
  decltype(&::pa_context_get_state) pa_context_get_state;
  decltype(&::pa_context_new) pa_context_new;
  decltype(&::pa_context_set_state_callback) pa_context_set_state_callback;
  decltype(&::pa_context_unref) pa_context_unref;
  decltype(&::pa_operation_get_state) pa_operation_get_state;
  decltype(&::pa_operation_unref) pa_operation_unref;
  decltype(&::pa_sample_format_to_string) pa_sample_format_to_string;
  decltype(&::pa_stream_connect_record) pa_stream_connect_record;
  decltype(&::pa_stream_disconnect) pa_stream_disconnect;
  decltype(&::pa_stream_drop) pa_stream_drop;
  decltype(&::pa_stream_get_state) pa_stream_get_state;
  decltype(&::pa_stream_new) pa_stream_new;
  decltype(&::pa_stream_peek) pa_stream_peek;
  decltype(&::pa_stream_readable_size) pa_stream_readable_size;
  decltype(&::pa_stream_set_read_callback) pa_stream_set_read_callback;
  decltype(&::pa_stream_set_state_callback) pa_stream_set_state_callback;
  decltype(&::pa_stream_unref) pa_stream_unref;
  decltype(&::pa_strerror) pa_strerror;
  decltype(&::pa_threaded_mainloop_free) pa_threaded_mainloop_free;
  decltype(&::pa_threaded_mainloop_get_api) pa_threaded_mainloop_get_api;
  decltype(&::pa_threaded_mainloop_lock) pa_threaded_mainloop_lock;
  decltype(&::pa_threaded_mainloop_new) pa_threaded_mainloop_new;
  decltype(&::pa_threaded_mainloop_signal) pa_threaded_mainloop_signal;
  decltype(&::pa_threaded_mainloop_start) pa_threaded_mainloop_start;
  decltype(&::pa_threaded_mainloop_stop) pa_threaded_mainloop_stop;
  decltype(&::pa_threaded_mainloop_unlock) pa_threaded_mainloop_unlock;
  decltype(&::pa_threaded_mainloop_wait) pa_threaded_mainloop_wait;
  decltype(&::pa_usec_to_bytes) pa_usec_to_bytes;
};

// Each member of PulseTable needs its ZQ_BIND line here, since the rest of the code calls the
// library through this table alone. libs[0] is the single library named in the array below.
const EngineTable<PulseTable>& pulse_slot() {
  auto bind = [](const std::vector<SharedLibrary>& libs, PulseTable& t, std::string& error) {
    ZQ_BIND(libs[0], t, pa_context_connect, error);
    ZQ_BIND(libs[0], t, pa_context_disconnect, error);
    ZQ_BIND(libs[0], t, pa_context_errno, error);
    ZQ_BIND(libs[0], t, pa_context_get_server_info, error);
    ZQ_BIND(libs[0], t, pa_context_get_sink_info_by_name, error);
    ZQ_BIND(libs[0], t, pa_context_get_source_info_by_name, error);
    ZQ_BIND(libs[0], t, pa_context_get_state, error);
    ZQ_BIND(libs[0], t, pa_context_new, error);
    ZQ_BIND(libs[0], t, pa_context_set_state_callback, error);
    ZQ_BIND(libs[0], t, pa_context_unref, error);
    ZQ_BIND(libs[0], t, pa_operation_get_state, error);
    ZQ_BIND(libs[0], t, pa_operation_unref, error);
    ZQ_BIND(libs[0], t, pa_sample_format_to_string, error);
    ZQ_BIND(libs[0], t, pa_stream_connect_record, error);
    ZQ_BIND(libs[0], t, pa_stream_disconnect, error);
    ZQ_BIND(libs[0], t, pa_stream_drop, error);
    ZQ_BIND(libs[0], t, pa_stream_get_state, error);
    ZQ_BIND(libs[0], t, pa_stream_new, error);
    ZQ_BIND(libs[0], t, pa_stream_peek, error);
    ZQ_BIND(libs[0], t, pa_stream_readable_size, error);
    ZQ_BIND(libs[0], t, pa_stream_set_read_callback, error);
    ZQ_BIND(libs[0], t, pa_stream_set_state_callback, error);
    ZQ_BIND(libs[0], t, pa_stream_unref, error);
    ZQ_BIND(libs[0], t, pa_strerror, error);
    ZQ_BIND(libs[0], t, pa_threaded_mainloop_free, error);
    ZQ_BIND(libs[0], t, pa_threaded_mainloop_get_api, error);
    ZQ_BIND(libs[0], t, pa_threaded_mainloop_lock, error);
    ZQ_BIND(libs[0], t, pa_threaded_mainloop_new, error);
    ZQ_BIND(libs[0], t, pa_threaded_mainloop_signal, error);
    ZQ_BIND(libs[0], t, pa_threaded_mainloop_start, error);
    ZQ_BIND(libs[0], t, pa_threaded_mainloop_stop, error);
    ZQ_BIND(libs[0], t, pa_threaded_mainloop_unlock, error);
    ZQ_BIND(libs[0], t, pa_threaded_mainloop_wait, error);
    ZQ_BIND(libs[0], t, pa_usec_to_bytes, error);
  };
  return engine_table<PulseTable>(std::array<std::string, 1>{ZARNI_PULSE_SONAME}, bind);
}

// The table once open_capture found it loaded: no loop, context or stream exists before that.
const PulseTable& pa() { return pulse_slot().fns; }

// Maps the device's format to the converter's and may rewrite the format to ask the server for.
// The 16-bit, 32-bit and float forms are requested in the machine's own byte order, so S16BE on a
// little-endian machine is recorded as S16LE. The 24-bit forms leave the request as it was.
std::optional<SampleFormat> format_of(pa_sample_format_t f, pa_sample_format_t& request) {
  switch (f) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      request = PA_SAMPLE_S16NE;
      return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      request = PA_SAMPLE_S32NE;
      return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      request = PA_SAMPLE_FLOAT32NE;
      return SampleFormat::F32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::I24;
    default:
      return std::nullopt;
  }
}

// The error keys of one kind of capture, so that open_capture can serve both the microphone and
// the system sound.
struct Keys {
  std::string_view none;  // no device
  std::string_view fail;  // every other failure, with reason
};
constexpr Keys MIC{"err.dictation.no_mic", "err.dictation.mic"};
constexpr Keys SYSTEM{"err.record.no_system", "err.record.system"};

}  // namespace

// The library's callbacks keep a raw pointer to this object, so it must not change its address.
// CaptureStream holds it by unique_ptr, and moving the stream moves only that pointer.
struct CaptureStream::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  // While the loop's thread runs, the callbacks use the sender under the loop's lock; the
  // destructor lets it go only after that thread has ended.
  ChunkSender sender;
  SampleFormat format = SampleFormat::F32;
  std::size_t channels = 1;
  std::uint32_t rate = 0;

  // Also serves a half-finished open_capture: members that are still null are skipped, and with no
  // loop the library is not called at all, which matters when it failed to load.
  ~Impl() {
    if (loop) {
      pa().pa_threaded_mainloop_lock(loop);
      if (stream) {
        // The callbacks are taken off first, because disconnecting changes the state and would
        // otherwise call back into an object that is being destroyed.
        pa().pa_stream_set_read_callback(stream, nullptr, nullptr);
        pa().pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa().pa_stream_disconnect(stream);
        pa().pa_stream_unref(stream);
      }
      if (context) {
        pa().pa_context_set_state_callback(context, nullptr, nullptr);
        pa().pa_context_disconnect(context);
        pa().pa_context_unref(context);
      }
      pa().pa_threaded_mainloop_unlock(loop);
      // Stopping waits for the loop's thread to end, and that thread may need the lock, so the
      // lock must be given back first.
      pa().pa_threaded_mainloop_stop(loop);
      pa().pa_threaded_mainloop_free(loop);
    }
    sender.reset();
  }

  std::string context_error() const { return pa().pa_strerror(pa().pa_context_errno(context)); }

  // Runs an operation and waits (the loop's lock held) until its callback signals.
  template <class Start>
  void wait_for(Start start) {
    // The lock is held from the start of the operation to the wait, so its callback cannot signal
    // before anyone waits. An operation that could not start leaves the Lookup untouched, and
    // open_capture then reads the empty field as no device.
    pa_operation* op = start();
    if (!op) return;
    while (pa().pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa().pa_threaded_mainloop_wait(loop);
    pa().pa_operation_unref(op);
  }

  // Runs on the loop's thread with the lock held, and empties all that is readable before it
  // returns. Each fragment is converted, mixed down to one channel if it has more, and sent on as
  // one chunk.
  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<Impl*>(user);
    const void* data = nullptr;
    std::size_t n = 0;
    while (pa().pa_stream_readable_size(s) > 0) {
      if (pa().pa_stream_peek(s, &data, &n) < 0) return;
      // A size of 0 means the buffer is empty; nothing was peeked then, so nothing may be dropped.
      if (n == 0) break;
      // A size without data is a hole in the recording. No chunk is sent for it, but it must still
      // be dropped or the loop would meet it again.
      if (data) {
        auto raw = convert_samples(self->format, {static_cast<const std::byte*>(data), n});
        self->sender.send(self->channels > 1 ? downmix_to_mono(raw, self->channels) : std::move(raw));
      }
      pa().pa_stream_drop(s);
    }
  }
  static void on_stream_state(pa_stream* s, void* user) {
    auto* self = static_cast<Impl*>(user);
    auto st = pa().pa_stream_get_state(s);
    // A device that goes away ends the stream: the consumer sees the queue close.
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) self->sender.reset();
    // Signals on each change, as open_capture waits for this stream to become ready or fail.
    pa().pa_threaded_mainloop_signal(self->loop, 0);
  }
  // Wakes open_capture's wait for the connection, and also wait_for: when the connection breaks,
  // its operation stops running and the wait can end.
  static void on_context_state(pa_context*, void* user) {
    pa().pa_threaded_mainloop_signal(static_cast<Impl*>(user)->loop, 0);
  }
};

CaptureStream::CaptureStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CaptureStream::CaptureStream(CaptureStream&&) noexcept = default;
CaptureStream& CaptureStream::operator=(CaptureStream&&) noexcept = default;
CaptureStream::~CaptureStream() = default;
std::uint32_t CaptureStream::rate() const { return impl_->rate; }

namespace {

// Carries the answers from the loop's thread back to open_capture. It lives on that function's
// stack, so wait_for must not return while an operation that holds its address is still running.
struct Lookup {
  pa_threaded_mainloop* loop;
  bool want_sink = false;  // the server info: read the default sink's name instead of the source's
  std::string name;        // the default device's name
  std::string monitor;     // the sink's monitor source
  std::optional<pa_sample_spec> sample_spec;
};

void on_server_info(pa_context*, const pa_server_info* i, void* u) {
  auto* l = static_cast<Lookup*>(u);
  if (i) {
    const char* n = l->want_sink ? i->default_sink_name : i->default_source_name;
    if (n) l->name = n;
  }
  pa().pa_threaded_mainloop_signal(l->loop, 0);
}
// The server calls this once per sink and then once more with eol set and no info; a failed lookup
// also comes with no info. Signalling each time is harmless, since wait_for checks the operation's
// state again after waking.
void on_sink_info(pa_context*, const pa_sink_info* i, int eol, void* u) {
  auto* l = static_cast<Lookup*>(u);
  if (i && eol == 0 && i->monitor_source_name) l->monitor = i->monitor_source_name;
  pa().pa_threaded_mainloop_signal(l->loop, 0);
}
void on_source_info(pa_context*, const pa_source_info* i, int eol, void* u) {
  auto* l = static_cast<Lookup*>(u);
  if (i && eol == 0) l->sample_spec = i->sample_spec;
  pa().pa_threaded_mainloop_signal(l->loop, 0);
}

// Connects to the server, finds the source to record, then opens a stream on it, waiting at each
// step for the loop's thread. Each early return destroys the Impl, which undoes what was built so
// far and releases the sender.
Result<CaptureStream> open_capture(ChunkSender sender, bool system, Keys keys) {
  using Impl = CaptureStream::Impl;
  auto impl = std::make_unique<Impl>();
  impl->sender = std::move(sender);
  auto fail = [&](std::string reason) { return std::unexpected(capture_error(keys.fail, std::move(reason))); };
  // Must come before the first use of pa(), whose pointers can be called only once the library is
  // loaded.
  if (const auto& engine = pulse_slot().state; !engine) return fail(engine.error());
  impl->loop = pa().pa_threaded_mainloop_new();
  if (!impl->loop) return fail("the sound server's loop could not be made");
  impl->context = pa().pa_context_new(pa().pa_threaded_mainloop_get_api(impl->loop), "Zarni");
  if (!impl->context) return fail("the sound server could not be reached");
  // Set before the loop's thread starts, so no lock is needed yet and no change of state is
  // missed.
  pa().pa_context_set_state_callback(impl->context, &Impl::on_context_state, impl.get());
  // The null server name means the user's default server, and the flag keeps the library from
  // starting one when none is running.
  if (pa().pa_context_connect(impl->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return fail(impl->context_error());
  if (pa().pa_threaded_mainloop_start(impl->loop) < 0) return fail("the sound server's loop could not be started");

  // Everything below runs under the loop's lock; the Impl's end takes it again itself.
  struct Guard {
    pa_threaded_mainloop* l;
    explicit Guard(pa_threaded_mainloop* loop) : l(loop) { pa().pa_threaded_mainloop_lock(l); }
    ~Guard() { pa().pa_threaded_mainloop_unlock(l); }
  };
  // Declared after impl, so it is destroyed before it and the lock is free when the Impl stops the
  // thread. The optional lets the code below unlock earlier.
  std::optional<Guard> guard(std::in_place, impl->loop);
  auto failed = [&](std::string reason) {
    guard.reset();
    return std::unexpected(capture_error(keys.fail, std::move(reason)));
  };
  auto none = [&] {
    guard.reset();
    return std::unexpected(AppError(keys.none));
  };
  // The state is read before the first wait, because the connection may have become ready before
  // the lock was taken. Waiting gives the lock up, so the callbacks can run meanwhile.
  for (;;) {
    auto st = pa().pa_context_get_state(impl->context);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return failed(impl->context_error());
    pa().pa_threaded_mainloop_wait(impl->loop);
  }

  Lookup look{impl->loop, system, {}, {}, {}};
  impl->wait_for([&] { return pa().pa_context_get_server_info(impl->context, on_server_info, &look); });
  if (look.name.empty()) return none();
  // A microphone is recorded from the default source directly. For system sound the name found is
  // a sink, which cannot be recorded, so its monitor source is looked up and takes its place; from
  // there both go the same way.
  std::string source = look.name;
  if (system) {
    impl->wait_for(
        [&] { return pa().pa_context_get_sink_info_by_name(impl->context, look.name.c_str(), on_sink_info, &look); });
    if (look.monitor.empty()) return none();
    source = look.monitor;
  }
  impl->wait_for(
      [&] { return pa().pa_context_get_source_info_by_name(impl->context, source.c_str(), on_source_info, &look); });
  if (!look.sample_spec) return none();

  pa_sample_spec sample_spec = *look.sample_spec;
  // The format is passed twice: by value to be judged and by reference to be replaced. The
  // device's original stays in look.sample_spec, which the error text below uses.
  auto format = format_of(sample_spec.format, sample_spec.format);
  if (!format)
    return failed("sample format " + std::string(pa().pa_sample_format_to_string(look.sample_spec->format)) +
                  " is not supported");
  if (!sample_format_supported(*format))
    return failed("sample format " + std::string(sample_format_name(*format)) + " is not supported");
  // These are filled in before the read callback is set, since on_read uses the format and the
  // channel count from its first fragment on.
  impl->format = *format;
  impl->channels = sample_spec.channels;
  impl->rate = sample_spec.rate;

  impl->stream = pa().pa_stream_new(impl->context, "Zarni capture", &sample_spec, nullptr);
  if (!impl->stream) return failed(impl->context_error());
  pa().pa_stream_set_read_callback(impl->stream, &Impl::on_read, impl.get());
  pa().pa_stream_set_state_callback(impl->stream, &Impl::on_stream_state, impl.get());
  // Fragments of about 20 ms keep the level and the segmenter current.
  pa_buffer_attr attr{};
  attr.maxlength = std::uint32_t(-1);
  // For 48000 Hz, two channels and 32-bit float, 20000 microseconds are 960 frames of 8 bytes, so
  // 7680 bytes. The value -1 leaves a field to the server; tlength, prebuf and minreq matter only
  // for playback.
  attr.fragsize = std::uint32_t(pa().pa_usec_to_bytes(20000, &sample_spec));
  attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
  // PA_STREAM_ADJUST_LATENCY asks the server to fit the device's own latency to the fragment size;
  // without it the source could deliver in larger, later blocks.
  if (pa().pa_stream_connect_record(impl->stream, source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
    return failed(impl->context_error());
  for (;;) {
    auto st = pa().pa_stream_get_state(impl->stream);
    if (st == PA_STREAM_READY) break;
    if (!PA_STREAM_IS_GOOD(st)) return failed(impl->context_error());
    pa().pa_threaded_mainloop_wait(impl->loop);
  }
  // Unlocks before the stream is handed over, so the loop's thread can go on delivering while the
  // caller holds it.
  guard.reset();
  return CaptureStream(std::move(impl));
}

}  // namespace

// The sender is used up even when opening fails. On success the capture is already running, and it
// lasts until the returned stream is destroyed or the device goes away.
Result<CaptureStream> open_microphone(ChunkSender sender) { return open_capture(std::move(sender), false, MIC); }
Result<CaptureStream> open_system_audio(ChunkSender sender) { return open_capture(std::move(sender), true, SYSTEM); }

}  // namespace zq::speech
