// Opening FFmpeg's four libraries, LAME and Leptonica on first need, see media_engines.h.
#include "zq/platform/media_engines.h"

#include "zq/base/shared_library.h"

namespace zq::platform {
namespace {

// The sonames of the FFmpeg the program was built against, from its own headers.
std::string soname(const char* base, int major) { return std::string(base) + ".so." + std::to_string(major); }

// The table of a loaded engine, or why it could not be loaded.
template <class Table>
std::expected<const Table*, std::string> loaded(const EngineTable<Table>& engine) {
  // The slot is const, so the reason is copied out and the slot keeps its own text.
  if (!engine.state) return std::unexpected(engine.state.error());
  // This points into the slot itself; the caller neither owns nor frees it.
  return &engine.fns;
}

// Fills one table from four libraries. The index of a library in `libs` is its place in the array
// passed at the end, so the two change together: a fifth library needs a larger array, a new entry
// there and a matching reference here.
const EngineTable<FfmpegTable>& ffmpeg_slot() {
  auto bind = [](const std::vector<SharedLibrary>& libs, FfmpegTable& t, std::string& error) {
    const SharedLibrary &util = libs[0], &resample = libs[1], &codec = libs[2], &format = libs[3];
    ZQ_BIND(format, t, avformat_open_input, error);
    ZQ_BIND(format, t, avformat_find_stream_info, error);
    // A context from avformat_open_input is ended by this call, one made for output by
    // avformat_free_context, so both are bound.
    ZQ_BIND(format, t, avformat_close_input, error);
    ZQ_BIND(format, t, avformat_alloc_context, error);
    ZQ_BIND(format, t, avformat_alloc_output_context2, error);
    ZQ_BIND(format, t, avformat_new_stream, error);
    ZQ_BIND(format, t, avformat_free_context, error);
    ZQ_BIND(format, t, avformat_write_header, error);
    ZQ_BIND(format, t, av_write_trailer, error);
    ZQ_BIND(format, t, av_read_frame, error);
    ZQ_BIND(format, t, av_interleaved_write_frame, error);
    ZQ_BIND(format, t, av_find_input_format, error);
    ZQ_BIND(format, t, av_find_best_stream, error);
    ZQ_BIND(format, t, avio_open, error);
    // Ends what avio_open began; a context over the program's own callbacks, from
    // avio_alloc_context, is ended by avio_context_free instead.
    ZQ_BIND(format, t, avio_closep, error);
    ZQ_BIND(format, t, avio_alloc_context, error);
    ZQ_BIND(format, t, avio_context_free, error);
    ZQ_BIND(codec, t, avcodec_find_decoder, error);
    ZQ_BIND(codec, t, avcodec_find_encoder, error);
    ZQ_BIND(codec, t, avcodec_alloc_context3, error);
    ZQ_BIND(codec, t, avcodec_free_context, error);
    ZQ_BIND(codec, t, avcodec_parameters_to_context, error);
    ZQ_BIND(codec, t, avcodec_parameters_from_context, error);
    ZQ_BIND(codec, t, avcodec_open2, error);
    ZQ_BIND(codec, t, avcodec_send_packet, error);
    ZQ_BIND(codec, t, avcodec_receive_frame, error);
    ZQ_BIND(codec, t, avcodec_send_frame, error);
    ZQ_BIND(codec, t, avcodec_receive_packet, error);
    // The packet functions are exported by libavcodec, while the frame functions further down come
    // from libavutil.
    ZQ_BIND(codec, t, av_packet_alloc, error);
    ZQ_BIND(codec, t, av_packet_free, error);
    ZQ_BIND(codec, t, av_packet_unref, error);
    ZQ_BIND(codec, t, av_packet_rescale_ts, error);
    ZQ_BIND(util, t, av_strerror, error);
    ZQ_BIND(util, t, av_frame_alloc, error);
    ZQ_BIND(util, t, av_frame_free, error);
    ZQ_BIND(util, t, av_frame_unref, error);
    ZQ_BIND(util, t, av_frame_get_buffer, error);
    ZQ_BIND(util, t, av_channel_layout_default, error);
    ZQ_BIND(util, t, av_channel_layout_copy, error);
    // The buffer handed to avio_alloc_context has to come from av_malloc, because FFmpeg may free
    // and replace it.
    ZQ_BIND(util, t, av_malloc, error);
    ZQ_BIND(util, t, av_free, error);
    ZQ_BIND(util, t, av_freep, error);
    // The level is one setting for the process: the other three libraries log through libavutil
    // too.
    ZQ_BIND(util, t, av_log_set_level, error);
    ZQ_BIND(util, t, av_sample_fmt_is_planar, error);
    ZQ_BIND(resample, t, swr_alloc_set_opts2, error);
    ZQ_BIND(resample, t, swr_init, error);
    ZQ_BIND(resample, t, swr_convert, error);
    ZQ_BIND(resample, t, swr_free, error);
  };
  // A library stands after the ones it depends on: libavutil needs none of the others, and
  // libavformat builds on libavcodec. The major number is taken from the headers because struct
  // layouts and signatures can change between majors; with a header major of 60, for instance,
  // libavcodec.so.60 is asked for.
  return engine_table<FfmpegTable>(std::array<std::string, 4>{soname("libavutil", LIBAVUTIL_VERSION_MAJOR),
                                                              soname("libswresample", LIBSWRESAMPLE_VERSION_MAJOR),
                                                              soname("libavcodec", LIBAVCODEC_VERSION_MAJOR),
                                                              soname("libavformat", LIBAVFORMAT_VERSION_MAJOR)},
                                   bind);
}

// LAME is a single library, so its functions are all looked up in libs[0].
const EngineTable<LameTable>& lame_slot() {
  auto bind = [](const std::vector<SharedLibrary>& libs, LameTable& t, std::string& error) {
    ZQ_BIND(libs[0], t, lame_init, error);
    ZQ_BIND(libs[0], t, lame_close, error);
    ZQ_BIND(libs[0], t, lame_set_in_samplerate, error);
    ZQ_BIND(libs[0], t, lame_set_out_samplerate, error);
    ZQ_BIND(libs[0], t, lame_set_num_channels, error);
    ZQ_BIND(libs[0], t, lame_set_mode, error);
    ZQ_BIND(libs[0], t, lame_set_brate, error);
    ZQ_BIND(libs[0], t, lame_set_VBR, error);
    ZQ_BIND(libs[0], t, lame_set_bWriteVbrTag, error);
    ZQ_BIND(libs[0], t, lame_set_write_id3tag_automatic, error);
    // Puts the values given to the setters above into effect, so users of the table call it after
    // them and before encoding.
    ZQ_BIND(libs[0], t, lame_init_params, error);
    ZQ_BIND(libs[0], t, lame_encode_buffer, error);
    ZQ_BIND(libs[0], t, lame_encode_buffer_interleaved, error);
    // LAME holds samples back between encode calls; the tail of the sound comes out through this
    // one.
    ZQ_BIND(libs[0], t, lame_encode_flush, error);
  };
  // The soname is spelled out, so unlike FFmpeg's it does not follow a change of headers.
  return engine_table<LameTable>(std::array<std::string, 1>{"libmp3lame.so.0"}, bind);
}

const EngineTable<LeptonicaTable>& leptonica_slot() {
  auto bind = [](const std::vector<SharedLibrary>& libs, LeptonicaTable& t, std::string& error) {
    ZQ_BIND(libs[0], t, pixDestroy, error);
    ZQ_BIND(libs[0], t, setMsgSeverity, error);
    ZQ_BIND(libs[0], t, pixGetData, error);
    ZQ_BIND(libs[0], t, pixGetWpl, error);
    ZQ_BIND(libs[0], t, pixCreate, error);
    ZQ_BIND(libs[0], t, pixWriteMem, error);
    ZQ_BIND(libs[0], t, pixWriteMemJpeg, error);
    // Buffers that pixWriteMem and pixWriteMemJpeg hand out were allocated by Leptonica, so they
    // are released through Leptonica as well.
    ZQ_BIND(libs[0], t, lept_free, error);
    ZQ_BIND(libs[0], t, pixReadHeaderMem, error);
    ZQ_BIND(libs[0], t, pixReadMem, error);
    ZQ_BIND(libs[0], t, pixGetSpp, error);
    ZQ_BIND(libs[0], t, pixAlphaBlendUniform, error);
    ZQ_BIND(libs[0], t, pixConvertTo8, error);
    ZQ_BIND(libs[0], t, pixConvertTo32, error);
    ZQ_BIND(libs[0], t, pixGetDepth, error);
    ZQ_BIND(libs[0], t, pixGetColormap, error);
    ZQ_BIND(libs[0], t, pixRemoveColormap, error);
    ZQ_BIND(libs[0], t, pixGetWidth, error);
    ZQ_BIND(libs[0], t, pixGetHeight, error);
    ZQ_BIND(libs[0], t, pixGetRGBPixel, error);
    ZQ_BIND(libs[0], t, pixSetRGBPixel, error);
  };
  return engine_table<LeptonicaTable>(std::array<std::string, 1>{ZARNI_LEPTONICA_SONAME}, bind);
}

}  // namespace

std::expected<const FfmpegTable*, std::string> ffmpeg() { return loaded(ffmpeg_slot()); }
std::expected<const LameTable*, std::string> lame() { return loaded(lame_slot()); }
// Skips the state check, so a failed load goes unreported here: ffmpeg() must have succeeded
// before the table is used.
const FfmpegTable& ffmpeg_table() { return ffmpeg_slot().fns; }
const LameTable& lame_table() { return lame_slot().fns; }
std::expected<const LeptonicaTable*, std::string> leptonica() { return loaded(leptonica_slot()); }
// Unchecked like the two getters above, so leptonica() comes first.
const LeptonicaTable& leptonica_table() { return leptonica_slot().fns; }

}  // namespace zq::platform
