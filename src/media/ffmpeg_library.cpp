/*
 * Loads FFmpeg's four shared libraries at run time and fills one table of function pointers from
 * them, with one resolver per library. loaded_ffmpeg does this once per process through a
 * function-local static, and the helper that builds the static also points FFmpeg's log output at
 * the program's own log. Callers receive a pointer into the static's table rather than a copy. A
 * failed load is kept like a successful one, so later calls return the same error without trying
 * again.
 */
#include "media/ffmpeg_library.hpp"

#include <cstdarg>
#include <string_view>

#include "util/log.hpp"

namespace orvel::media {
namespace {

constexpr log::Target kLog{"orvel::media::ffmpeg"};

using util::resolve;

// The chain stops at the first symbol that is not found, so a false result can leave the table
// partly filled; open gives up on the whole table then. A pointer added to FfmpegFunctions needs
// its line in one of these resolvers, or it stays null and no error tells of it.
bool resolve_avutil(void* handle, FfmpegFunctions& av) {
    return resolve(handle, "av_frame_alloc", av.frame_alloc) && resolve(handle, "av_frame_free", av.frame_free) &&
           resolve(handle, "av_frame_unref", av.frame_unref) && resolve(handle, "av_malloc", av.malloc) &&
           resolve(handle, "av_free", av.free) && resolve(handle, "av_strdup", av.strdup) &&
           resolve(handle, "av_strerror", av.strerror) && resolve(handle, "av_buffer_ref", av.buffer_ref) &&
           resolve(handle, "av_buffer_unref", av.buffer_unref) &&
           resolve(handle, "av_hwdevice_ctx_create", av.hwdevice_ctx_create) &&
           resolve(handle, "av_hwframe_transfer_data", av.hwframe_transfer_data) &&
           resolve(handle, "av_log_set_callback", av.log_set_callback) &&
           resolve(handle, "av_log_format_line2", av.log_format_line2) &&
           resolve(handle, "av_pix_fmt_desc_get", av.pix_fmt_desc_get);
}

bool resolve_swscale(void* handle, FfmpegFunctions& av) {
    return resolve(handle, "sws_getCachedContext", av.sws_get_cached_context) &&
           resolve(handle, "sws_scale", av.sws_scale) && resolve(handle, "sws_freeContext", av.sws_free_context) &&
           resolve(handle, "sws_setColorspaceDetails", av.sws_set_colorspace_details) &&
           resolve(handle, "sws_getCoefficients", av.sws_get_coefficients);
}

// The av_packet functions are exported by libavcodec, despite a prefix that suggests libavutil, so
// they are looked up through this handle.
bool resolve_avcodec(void* handle, FfmpegFunctions& av) {
    return resolve(handle, "avcodec_find_decoder", av.find_decoder) &&
           resolve(handle, "avcodec_get_name", av.codec_name) &&
           resolve(handle, "avcodec_alloc_context3", av.codec_alloc_context) &&
           resolve(handle, "avcodec_free_context", av.codec_free_context) &&
           resolve(handle, "avcodec_parameters_to_context", av.parameters_to_context) &&
           resolve(handle, "avcodec_open2", av.codec_open) && resolve(handle, "avcodec_send_packet", av.send_packet) &&
           resolve(handle, "avcodec_receive_frame", av.receive_frame) &&
           resolve(handle, "avcodec_flush_buffers", av.flush_buffers) &&
           resolve(handle, "av_packet_alloc", av.packet_alloc) && resolve(handle, "av_packet_free", av.packet_free) &&
           resolve(handle, "av_packet_unref", av.packet_unref);
}

// av_find_best_stream, av_read_frame and av_seek_frame likewise belong to libavformat.
bool resolve_avformat(void* handle, FfmpegFunctions& av) {
    return resolve(handle, "avformat_alloc_context", av.format_alloc_context) &&
           resolve(handle, "avformat_free_context", av.format_free_context) &&
           resolve(handle, "avformat_open_input", av.open_input) &&
           resolve(handle, "avformat_close_input", av.close_input) &&
           resolve(handle, "avformat_find_stream_info", av.find_stream_info) &&
           resolve(handle, "av_find_best_stream", av.find_best_stream) &&
           resolve(handle, "av_read_frame", av.read_frame) && resolve(handle, "av_seek_frame", av.seek_frame) &&
           resolve(handle, "avio_alloc_context", av.io_alloc_context) &&
           resolve(handle, "avio_context_free", av.io_context_free);
}

// FFmpeg writes its diagnostics (a damaged slice, a guessed time stamp) to
// standard error; a daemon's go to its log, where --verbose shows them.
// Only warnings and worse: FFmpeg's INFO lines are its own chatter.
const FfmpegFunctions* log_functions = nullptr;

void forward_ffmpeg_log(void* object, int level, const char* format, std::va_list arguments) {
    // FFmpeg's level numbers grow with verbosity: AV_LOG_ERROR (16) passes this test, AV_LOG_INFO
    // (32) does not. The cheap tests come before any formatting, since FFmpeg calls this for
    // messages nobody will see.
    if (level > AV_LOG_WARNING || !log::enabled(log::Level::Debug) || log_functions == nullptr) return;
    char line[1024];
    // FFmpeg both reads and updates this flag. Starting from 1 on each call asks for the prefix
    // naming the message's source anew, with no state carried between calls.
    int prefix = 1;
    log_functions->log_format_line2(object, level, format, arguments, line, sizeof line, &prefix);
    // A message longer than the buffer arrives cut but still terminated. Trailing line breaks go,
    // as each message becomes a log entry of its own, and one made of nothing else is skipped.
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (!text.empty()) kLog.debug("{}", text);
}

Result<FfmpegLibrary> load_and_route_log() {
    auto library = FfmpegLibrary::open(kFfmpegSonames);
    if (!library) return library;
    log_functions = &library->functions();
    // Installed after log_functions is set, because the callback formats through that table and
    // drops messages while it is null.
    library->functions().log_set_callback(forward_ffmpeg_log);
    kLog.debug("Loaded {}, {}, {} and {} for videos", kFfmpegSonames[0], kFfmpegSonames[1], kFfmpegSonames[2],
               kFfmpegSonames[3]);
    return library;
}

}  // namespace

Result<FfmpegLibrary> FfmpegLibrary::open(const std::array<const char*, 4>& sonames) {
    using Resolver = bool (*)(void*, FfmpegFunctions&);
    // Matched to `sonames` by index, so both lists must keep the same order; otherwise symbols
    // would be sought in the wrong library.
    constexpr std::array<Resolver, 4> resolvers{resolve_avutil, resolve_swscale, resolve_avcodec, resolve_avformat};
    Handles handles;
    FfmpegFunctions functions;
    for (std::size_t i = 0; i < sonames.size(); ++i) {
        handles[i] = util::load_shared_library(sonames[i]);
        if (!handles[i] || !resolvers[i](handles[i].get(), functions))
            return fail_with_cause(fmt::format("Cannot load {}, needed to play videos", sonames[i]),
                                   util::loader_error());
    }
    return FfmpegLibrary(std::move(handles), functions);
}

Result<const FfmpegFunctions*> loaded_ffmpeg() {
    // A function-local static is built once; threads that arrive meanwhile
    // wait for it, so videos opened at once load the libraries once.
    static const Result<FfmpegLibrary> library = load_and_route_log();
    // The error is copied, not moved: the static is const and must still hold it for the next
    // caller.
    if (!library) return std::unexpected(library.error());
    return &library->functions();
}

std::string ffmpeg_error_text(const FfmpegFunctions& av, int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    // A negative result means FFmpeg has no description for the code, so the number itself is
    // reported.
    if (av.strerror(code, text, sizeof text) < 0) return fmt::format("FFmpeg error {}", code);
    return text;
}

}  // namespace orvel::media
