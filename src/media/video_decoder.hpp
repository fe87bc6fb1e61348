#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "media/ffmpeg_objects.hpp"
#include "util/error.hpp"
#include "util/fd.hpp"

namespace orvel::media {

enum class HardwareDecoding {
    // VA-API where a device opens, software otherwise.
    Auto,
    None,
};

struct DecoderSettings {
    // The codec's own threads. Automatic threading (0) starts one thread per
    // core, each with frames of its own: measured on a 1080p H.264 clip on
    // two cores it took the decode from 78 MB to 185 MB for no gain, so one
    // thread is the default (see docs/video.md for the figures).
    int codec_threads = 1;
    HardwareDecoding hardware = HardwareDecoding::Auto;
};

// One decoded picture, still in the codec's pixel format, with the time it
// is shown at: from the first frame of the first pass, growing across
// passes. Borrowed from the decoder until its next call.
struct DecodedPicture {
    const AVFrame* frame = nullptr;
    std::chrono::nanoseconds time{0};
    std::uint64_t pass = 0;
};

// Reads a video file's best video stream and decodes it frame by frame,
// endlessly: at the end it seeks back to the start and the time stamps go
// on from the last frame's end. Sound and every other stream are never
// decoded. Damaged packets and frames are passed over. Not thread-safe: one
// thread drives it.
class VideoDecoder {
public:
    // Opens `path` (a regular file only: a pipe is refused before it is
    // read) and its decoder. Fails with "Not a video: {path} ..." when the
    // bytes are no container this program plays, "No video stream in
    // {path}", or "Cannot decode {codec} video in {path}" when FFmpeg has no
    // decoder for it, each under the library's cause where it gave one.
    static Result<std::unique_ptr<VideoDecoder>> open(const std::filesystem::path& path,
                                                      const DecoderSettings& settings);
    ~VideoDecoder();
    VideoDecoder(const VideoDecoder&) = delete;
    VideoDecoder& operator=(const VideoDecoder&) = delete;

    // The next picture. Fails when a whole pass through the file gives none
    // ("No frame of {path} could be decoded"), or when it cannot go back to
    // the start.
    Result<DecodedPicture> next();

    const std::filesystem::path& path() const { return path_; }
    const FfmpegFunctions& functions() const { return *av_; }
    std::uint32_t width() const;
    std::uint32_t height() const;
    // The name of the codec decoding it ("h264", "vp9", ...).
    const char* codec_name() const;
    // Whether frames come from a VA-API device.
    bool hardware_decoding() const { return static_cast<bool>(hardware_device_); }

private:
    explicit VideoDecoder(const FfmpegFunctions& av, std::filesystem::path path);

    Status open_container(util::UniqueFd file);
    Status open_codec(const DecoderSettings& settings);
    void try_hardware_device();
    // What the decoder has ready: a picture, or nothing once it wants
    // another packet (or has been drained).
    Result<bool> receive();
    // Hands the decoder its next packet, or the end of the stream.
    Status feed();
    Status start_next_pass();
    std::chrono::nanoseconds stamp(const AVFrame& frame);

    const FfmpegFunctions* av_;
    std::filesystem::path path_;
    util::UniqueFd file_;
    IoContext io_;
    FormatContext format_;
    CodecContext codec_;
    BufferRef hardware_device_;
    Packet packet_;
    Frame frame_;
    Frame transferred_;
    int stream_index_ = -1;
    bool draining_ = false;

    // Time keeping: stamps count from the first frame's, plus what the
    // passes before took.
    std::int64_t first_pts_ = AV_NOPTS_VALUE;
    std::chrono::nanoseconds pass_offset_{0};
    std::chrono::nanoseconds last_time_{-1};
    std::chrono::nanoseconds last_end_{0};
    std::uint64_t pass_ = 0;
    std::uint64_t pictures_this_pass_ = 0;
};

}  // namespace orvel::media
