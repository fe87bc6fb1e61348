#pragma once

// FFmpeg's libraries are loaded through the dynamic loader when the first
// video is opened, not linked into the executable: together with what they
// pull in (codecs, VA-API, the GPU drivers' loaders) they are several times
// the rest of the program, and every command but the one that plays a video
// would pay for mapping and relocating them at start. The headers still give
// the types, constants and inline helpers.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/hwcontext.h>
#include <libavutil/macros.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <array>
#include <string>

#include "util/error.hpp"
#include "util/shared_library.hpp"

namespace orvel::media {

// The versioned names of the libraries we are built against (Debian 12:
// libavutil57, libswscale6, libavcodec59, libavformat59), in the order they
// are loaded, each after those it needs.
inline constexpr std::array<const char*, 4> kFfmpegSonames{
    "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR), "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR),
    "libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR), "libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR)};

// Every FFmpeg function this program calls; nothing else is resolved.
struct FfmpegFunctions {
    // libavutil
    decltype(&::av_frame_alloc) frame_alloc = nullptr;
    decltype(&::av_frame_free) frame_free = nullptr;
    decltype(&::av_frame_unref) frame_unref = nullptr;
    decltype(&::av_malloc) malloc = nullptr;
    decltype(&::av_free) free = nullptr;
    decltype(&::av_strdup) strdup = nullptr;
    decltype(&::av_strerror) strerror = nullptr;
    decltype(&::av_buffer_ref) buffer_ref = nullptr;
    decltype(&::av_buffer_unref) buffer_unref = nullptr;
    decltype(&::av_hwdevice_ctx_create) hwdevice_ctx_create = nullptr;
    decltype(&::av_hwframe_transfer_data) hwframe_transfer_data = nullptr;
    decltype(&::av_log_set_callback) log_set_callback = nullptr;
    decltype(&::av_log_format_line2) log_format_line2 = nullptr;
    decltype(&::av_pix_fmt_desc_get) pix_fmt_desc_get = nullptr;
    // libswscale
    decltype(&::sws_getCachedContext) sws_get_cached_context = nullptr;
    decltype(&::sws_scale) sws_scale = nullptr;
    decltype(&::sws_freeContext) sws_free_context = nullptr;
    decltype(&::sws_setColorspaceDetails) sws_set_colorspace_details = nullptr;
    decltype(&::sws_getCoefficients) sws_get_coefficients = nullptr;
    // libavcodec
    decltype(&::avcodec_find_decoder) find_decoder = nullptr;
    decltype(&::avcodec_get_name) codec_name = nullptr;
    decltype(&::avcodec_alloc_context3) codec_alloc_context = nullptr;
    decltype(&::avcodec_free_context) codec_free_context = nullptr;
    decltype(&::avcodec_parameters_to_context) parameters_to_context = nullptr;
    decltype(&::avcodec_open2) codec_open = nullptr;
    decltype(&::avcodec_send_packet) send_packet = nullptr;
    decltype(&::avcodec_receive_frame) receive_frame = nullptr;
    decltype(&::avcodec_flush_buffers) flush_buffers = nullptr;
    decltype(&::av_packet_alloc) packet_alloc = nullptr;
    decltype(&::av_packet_free) packet_free = nullptr;
    decltype(&::av_packet_unref) packet_unref = nullptr;
    // libavformat
    decltype(&::avformat_alloc_context) format_alloc_context = nullptr;
    decltype(&::avformat_free_context) format_free_context = nullptr;
    decltype(&::avformat_open_input) open_input = nullptr;
    decltype(&::avformat_close_input) close_input = nullptr;
    decltype(&::avformat_find_stream_info) find_stream_info = nullptr;
    decltype(&::av_find_best_stream) find_best_stream = nullptr;
    decltype(&::av_read_frame) read_frame = nullptr;
    decltype(&::av_seek_frame) seek_frame = nullptr;
    decltype(&::avio_alloc_context) io_alloc_context = nullptr;
    decltype(&::avio_context_free) io_context_free = nullptr;
};

// References to the loaded libraries and the functions resolved from them.
// Owns the loader's handles; the functions are valid while it lives.
class FfmpegLibrary {
public:
    // Loads the libraries named by `sonames` (libavutil, libswscale,
    // libavcodec, libavformat) and resolves every function of
    // FfmpegFunctions. A library that cannot be loaded, or lacks one of them,
    // is "Cannot load {soname}, needed to play videos" over the loader's text.
    static Result<FfmpegLibrary> open(const std::array<const char*, 4>& sonames);

    const FfmpegFunctions& functions() const { return functions_; }

private:
    using Handles = std::array<util::SharedLibrary, 4>;

    FfmpegLibrary(Handles handles, const FfmpegFunctions& functions)
        : handles_(std::move(handles)), functions_(functions) {}

    Handles handles_;
    FfmpegFunctions functions_;
};

// The process's FFmpeg: the first call, on whichever thread, loads
// kFfmpegSonames and sends FFmpeg's own log lines to ours at DEBUG; later
// calls return the same functions, or the same error when loading failed.
// The table belongs to this module and lives until the program's statics are
// destroyed at exit.
Result<const FfmpegFunctions*> loaded_ffmpeg();

// FFmpeg's text for one of its error codes (AVERROR(EAGAIN), AVERROR_EOF, ...).
std::string ffmpeg_error_text(const FfmpegFunctions& av, int code);

}  // namespace orvel::media
