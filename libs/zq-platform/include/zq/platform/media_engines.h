// FFmpeg, LAME and Leptonica, opened on first need (see zq/base/shared_library.h): only
// recording, transcribing a file, reading aloud to MP3, scanning and pictures for the AI use them.
// Ask for a table with `ffmpeg()`, `lame()` or `leptonica()` where the engine is first needed and
// answer its text as that command's error; once one has answered a table, `ffmpeg_table()`,
// `lame_table()` and `leptonica_table()` give it without a check (deleters and helpers that run
// only after an engine handle was made).
#pragma once
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}
#include <lame/lame.h>
#include <leptonica/allheaders.h>

#include <expected>
#include <string>

namespace zq::platform {

struct FfmpegTable {
  // libavformat
  decltype(&::avformat_open_input) avformat_open_input;
  decltype(&::avformat_find_stream_info) avformat_find_stream_info;
  decltype(&::avformat_close_input) avformat_close_input;
  decltype(&::avformat_alloc_context) avformat_alloc_context;
  decltype(&::avformat_alloc_output_context2) avformat_alloc_output_context2;
  decltype(&::avformat_new_stream) avformat_new_stream;
  decltype(&::avformat_free_context) avformat_free_context;
  decltype(&::avformat_write_header) avformat_write_header;
  decltype(&::av_write_trailer) av_write_trailer;
  decltype(&::av_read_frame) av_read_frame;
  decltype(&::av_interleaved_write_frame) av_interleaved_write_frame;
  decltype(&::av_find_input_format) av_find_input_format;
  decltype(&::av_find_best_stream) av_find_best_stream;
  decltype(&::avio_open) avio_open;
  decltype(&::avio_closep) avio_closep;
  decltype(&::avio_alloc_context) avio_alloc_context;
  decltype(&::avio_context_free) avio_context_free;
  // libavcodec
  decltype(&::avcodec_find_decoder) avcodec_find_decoder;
  decltype(&::avcodec_find_encoder) avcodec_find_encoder;
  decltype(&::avcodec_alloc_context3) avcodec_alloc_context3;
  decltype(&::avcodec_free_context) avcodec_free_context;
  decltype(&::avcodec_parameters_to_context) avcodec_parameters_to_context;
  decltype(&::avcodec_parameters_from_context) avcodec_parameters_from_context;
  decltype(&::avcodec_open2) avcodec_open2;
  decltype(&::avcodec_send_packet) avcodec_send_packet;
  decltype(&::avcodec_receive_frame) avcodec_receive_frame;
  decltype(&::avcodec_send_frame) avcodec_send_frame;
  decltype(&::avcodec_receive_packet) avcodec_receive_packet;
  decltype(&::av_packet_alloc) av_packet_alloc;
  decltype(&::av_packet_free) av_packet_free;
  decltype(&::av_packet_unref) av_packet_unref;
  decltype(&::av_packet_rescale_ts) av_packet_rescale_ts;
  // libavutil
  decltype(&::av_strerror) av_strerror;
  decltype(&::av_frame_alloc) av_frame_alloc;
  decltype(&::av_frame_free) av_frame_free;
  decltype(&::av_frame_unref) av_frame_unref;
  decltype(&::av_frame_get_buffer) av_frame_get_buffer;
  decltype(&::av_channel_layout_default) av_channel_layout_default;
  decltype(&::av_channel_layout_copy) av_channel_layout_copy;
  decltype(&::av_malloc) av_malloc;
  decltype(&::av_free) av_free;
  decltype(&::av_freep) av_freep;
  decltype(&::av_log_set_level) av_log_set_level;
  decltype(&::av_sample_fmt_is_planar) av_sample_fmt_is_planar;
  // libswresample
  decltype(&::swr_alloc_set_opts2) swr_alloc_set_opts2;
  decltype(&::swr_init) swr_init;
  decltype(&::swr_convert) swr_convert;
  decltype(&::swr_free) swr_free;
};

struct LameTable {
  decltype(&::lame_init) lame_init;
  decltype(&::lame_close) lame_close;
  decltype(&::lame_set_in_samplerate) lame_set_in_samplerate;
  decltype(&::lame_set_out_samplerate) lame_set_out_samplerate;
  decltype(&::lame_set_num_channels) lame_set_num_channels;
  decltype(&::lame_set_mode) lame_set_mode;
  decltype(&::lame_set_brate) lame_set_brate;
  decltype(&::lame_set_VBR) lame_set_VBR;
  decltype(&::lame_set_bWriteVbrTag) lame_set_bWriteVbrTag;
  decltype(&::lame_set_write_id3tag_automatic) lame_set_write_id3tag_automatic;
  decltype(&::lame_init_params) lame_init_params;
  decltype(&::lame_encode_buffer) lame_encode_buffer;
  decltype(&::lame_encode_buffer_interleaved) lame_encode_buffer_interleaved;
  decltype(&::lame_encode_flush) lame_encode_flush;
};

struct LeptonicaTable {
  decltype(&::pixDestroy) pixDestroy;
  decltype(&::setMsgSeverity) setMsgSeverity;
  decltype(&::pixGetData) pixGetData;
  decltype(&::pixGetWpl) pixGetWpl;
  decltype(&::pixCreate) pixCreate;
  decltype(&::pixWriteMem) pixWriteMem;
  decltype(&::pixWriteMemJpeg) pixWriteMemJpeg;
  decltype(&::lept_free) lept_free;
  decltype(&::pixReadHeaderMem) pixReadHeaderMem;
  decltype(&::pixReadMem) pixReadMem;
  decltype(&::pixGetSpp) pixGetSpp;
  decltype(&::pixAlphaBlendUniform) pixAlphaBlendUniform;
  decltype(&::pixConvertTo8) pixConvertTo8;
  decltype(&::pixConvertTo32) pixConvertTo32;
  decltype(&::pixGetDepth) pixGetDepth;
  decltype(&::pixGetColormap) pixGetColormap;
  decltype(&::pixRemoveColormap) pixRemoveColormap;
  decltype(&::pixGetWidth) pixGetWidth;
  decltype(&::pixGetHeight) pixGetHeight;
  decltype(&::pixGetRGBPixel) pixGetRGBPixel;
  decltype(&::pixSetRGBPixel) pixSetRGBPixel;
};

// The loaded table, or the loader's text (the library or function that is missing). Opened once
// per process; later calls answer the same.
std::expected<const FfmpegTable*, std::string> ffmpeg();
std::expected<const LameTable*, std::string> lame();
std::expected<const LeptonicaTable*, std::string> leptonica();

// The table after ffmpeg() / lame() answered it.
const FfmpegTable& ffmpeg_table();
const LameTable& lame_table();
const LeptonicaTable& leptonica_table();

}  // namespace zq::platform
