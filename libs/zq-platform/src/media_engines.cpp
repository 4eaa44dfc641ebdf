// Opening FFmpeg's four libraries, LAME and Leptonica on first need, see media_engines.h.
#include "zq/platform/media_engines.h"

#include <mutex>

#include "zq/base/shared_library.h"

namespace zq::platform {
namespace {

// The sonames of the FFmpeg the program was built against, from its own headers.
std::string soname(const char* base, int major) { return std::string(base) + ".so." + std::to_string(major); }

struct FfmpegSlot {
  FfmpegTable table{};
  std::expected<const FfmpegTable*, std::string> state = std::unexpected(std::string());
};

FfmpegSlot& ffmpeg_slot() {
  static FfmpegSlot slot;
  static std::once_flag once;
  std::call_once(once, [] {
    std::string error;
    FfmpegTable& t = slot.table;
    auto util = SharedLibrary::open(soname("libavutil", LIBAVUTIL_VERSION_MAJOR));
    auto resample = SharedLibrary::open(soname("libswresample", LIBSWRESAMPLE_VERSION_MAJOR));
    auto codec = SharedLibrary::open(soname("libavcodec", LIBAVCODEC_VERSION_MAJOR));
    auto format = SharedLibrary::open(soname("libavformat", LIBAVFORMAT_VERSION_MAJOR));
    for (const auto* lib : {&util, &resample, &codec, &format})
      if (!*lib) {
        slot.state = std::unexpected(lib->error());
        return;
      }
    ZQ_BIND(*format, t, avformat_open_input, error);
    ZQ_BIND(*format, t, avformat_find_stream_info, error);
    ZQ_BIND(*format, t, avformat_close_input, error);
    ZQ_BIND(*format, t, avformat_alloc_context, error);
    ZQ_BIND(*format, t, avformat_alloc_output_context2, error);
    ZQ_BIND(*format, t, avformat_new_stream, error);
    ZQ_BIND(*format, t, avformat_free_context, error);
    ZQ_BIND(*format, t, avformat_write_header, error);
    ZQ_BIND(*format, t, av_write_trailer, error);
    ZQ_BIND(*format, t, av_read_frame, error);
    ZQ_BIND(*format, t, av_interleaved_write_frame, error);
    ZQ_BIND(*format, t, av_find_input_format, error);
    ZQ_BIND(*format, t, av_find_best_stream, error);
    ZQ_BIND(*format, t, avio_open, error);
    ZQ_BIND(*format, t, avio_closep, error);
    ZQ_BIND(*format, t, avio_alloc_context, error);
    ZQ_BIND(*format, t, avio_context_free, error);
    ZQ_BIND(*codec, t, avcodec_find_decoder, error);
    ZQ_BIND(*codec, t, avcodec_find_encoder, error);
    ZQ_BIND(*codec, t, avcodec_alloc_context3, error);
    ZQ_BIND(*codec, t, avcodec_free_context, error);
    ZQ_BIND(*codec, t, avcodec_parameters_to_context, error);
    ZQ_BIND(*codec, t, avcodec_parameters_from_context, error);
    ZQ_BIND(*codec, t, avcodec_open2, error);
    ZQ_BIND(*codec, t, avcodec_send_packet, error);
    ZQ_BIND(*codec, t, avcodec_receive_frame, error);
    ZQ_BIND(*codec, t, avcodec_send_frame, error);
    ZQ_BIND(*codec, t, avcodec_receive_packet, error);
    ZQ_BIND(*codec, t, av_packet_alloc, error);
    ZQ_BIND(*codec, t, av_packet_free, error);
    ZQ_BIND(*codec, t, av_packet_unref, error);
    ZQ_BIND(*codec, t, av_packet_rescale_ts, error);
    ZQ_BIND(*util, t, av_strerror, error);
    ZQ_BIND(*util, t, av_frame_alloc, error);
    ZQ_BIND(*util, t, av_frame_free, error);
    ZQ_BIND(*util, t, av_frame_unref, error);
    ZQ_BIND(*util, t, av_frame_get_buffer, error);
    ZQ_BIND(*util, t, av_channel_layout_default, error);
    ZQ_BIND(*util, t, av_channel_layout_copy, error);
    ZQ_BIND(*util, t, av_malloc, error);
    ZQ_BIND(*util, t, av_free, error);
    ZQ_BIND(*util, t, av_freep, error);
    ZQ_BIND(*util, t, av_log_set_level, error);
    ZQ_BIND(*util, t, av_sample_fmt_is_planar, error);
    ZQ_BIND(*resample, t, swr_alloc_set_opts2, error);
    ZQ_BIND(*resample, t, swr_init, error);
    ZQ_BIND(*resample, t, swr_convert, error);
    ZQ_BIND(*resample, t, swr_free, error);
    if (!error.empty()) {
      slot.state = std::unexpected(error);
      return;
    }
    slot.state = &slot.table;
  });
  return slot;
}

struct LameSlot {
  LameTable table{};
  std::expected<const LameTable*, std::string> state = std::unexpected(std::string());
};

LameSlot& lame_slot() {
  static LameSlot slot;
  static std::once_flag once;
  std::call_once(once, [] {
    auto lib = SharedLibrary::open("libmp3lame.so.0");
    if (!lib) {
      slot.state = std::unexpected(lib.error());
      return;
    }
    std::string error;
    LameTable& t = slot.table;
    ZQ_BIND(*lib, t, lame_init, error);
    ZQ_BIND(*lib, t, lame_close, error);
    ZQ_BIND(*lib, t, lame_set_in_samplerate, error);
    ZQ_BIND(*lib, t, lame_set_out_samplerate, error);
    ZQ_BIND(*lib, t, lame_set_num_channels, error);
    ZQ_BIND(*lib, t, lame_set_mode, error);
    ZQ_BIND(*lib, t, lame_set_brate, error);
    ZQ_BIND(*lib, t, lame_set_VBR, error);
    ZQ_BIND(*lib, t, lame_set_bWriteVbrTag, error);
    ZQ_BIND(*lib, t, lame_set_write_id3tag_automatic, error);
    ZQ_BIND(*lib, t, lame_init_params, error);
    ZQ_BIND(*lib, t, lame_encode_buffer, error);
    ZQ_BIND(*lib, t, lame_encode_buffer_interleaved, error);
    ZQ_BIND(*lib, t, lame_encode_flush, error);
    if (!error.empty()) {
      slot.state = std::unexpected(error);
      return;
    }
    slot.state = &slot.table;
  });
  return slot;
}

struct LeptonicaSlot {
  LeptonicaTable table{};
  std::expected<const LeptonicaTable*, std::string> state = std::unexpected(std::string());
};

LeptonicaSlot& leptonica_slot() {
  static LeptonicaSlot slot;
  static std::once_flag once;
  std::call_once(once, [] {
    auto lib = SharedLibrary::open(ZARNI_LEPTONICA_SONAME);
    if (!lib) {
      slot.state = std::unexpected(lib.error());
      return;
    }
    std::string error;
    LeptonicaTable& t = slot.table;
    ZQ_BIND(*lib, t, pixDestroy, error);
    ZQ_BIND(*lib, t, setMsgSeverity, error);
    ZQ_BIND(*lib, t, pixGetData, error);
    ZQ_BIND(*lib, t, pixGetWpl, error);
    ZQ_BIND(*lib, t, pixCreate, error);
    ZQ_BIND(*lib, t, pixWriteMem, error);
    ZQ_BIND(*lib, t, pixWriteMemJpeg, error);
    ZQ_BIND(*lib, t, lept_free, error);
    ZQ_BIND(*lib, t, pixReadHeaderMem, error);
    ZQ_BIND(*lib, t, pixReadMem, error);
    ZQ_BIND(*lib, t, pixGetSpp, error);
    ZQ_BIND(*lib, t, pixAlphaBlendUniform, error);
    ZQ_BIND(*lib, t, pixConvertTo8, error);
    ZQ_BIND(*lib, t, pixConvertTo32, error);
    ZQ_BIND(*lib, t, pixGetDepth, error);
    ZQ_BIND(*lib, t, pixGetColormap, error);
    ZQ_BIND(*lib, t, pixRemoveColormap, error);
    ZQ_BIND(*lib, t, pixGetWidth, error);
    ZQ_BIND(*lib, t, pixGetHeight, error);
    ZQ_BIND(*lib, t, pixGetRGBPixel, error);
    ZQ_BIND(*lib, t, pixSetRGBPixel, error);
    if (!error.empty()) {
      slot.state = std::unexpected(error);
      return;
    }
    slot.state = &slot.table;
  });
  return slot;
}

}  // namespace

std::expected<const FfmpegTable*, std::string> ffmpeg() { return ffmpeg_slot().state; }
std::expected<const LameTable*, std::string> lame() { return lame_slot().state; }
const FfmpegTable& ffmpeg_table() { return ffmpeg_slot().table; }
const LameTable& lame_table() { return lame_slot().table; }
std::expected<const LeptonicaTable*, std::string> leptonica() { return leptonica_slot().state; }
const LeptonicaTable& leptonica_table() { return leptonica_slot().table; }

}  // namespace zq::platform
