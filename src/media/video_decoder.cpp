/*
 * Plays a video file as an endless run of pictures whose time stamps keep rising across repeats.
 * open checks the file's first bytes, then sets up the container and the codec; after that next
 * alternates between taking a picture from the decoder and feeding it a packet. When the container
 * ends, the decoder is drained, the file is sought back to its start and a new pass begins, offset
 * by the time the previous one ended. FFmpeg reads through callbacks on a descriptor the decoder
 * owns. Damaged frames and packets are passed over instead of ending playback.
 */
#include "media/video_decoder.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>

#include <sys/stat.h>
#include <unistd.h>

#include "media/video_format.hpp"
#include "util/log.hpp"
#include "util/regular_file.hpp"

namespace orvel::media {
namespace {

using namespace std::chrono_literals;

constexpr log::Target kLog{"orvel::media::video_decoder"};

// The demuxers a video may reach. Without this list FFmpeg would probe
// for any of its formats, some of which (playlists, concatenation lists)
// open further files and URLs named inside the one given.
constexpr const char* kAllowedDemuxers = "mov,mp4,matroska,webm,avi";

constexpr int kIoBufferBytes = 64 * 1024;

// A decoder that keeps failing without a picture between is not damaged in
// one place but broken throughout.
constexpr int kMaxConsecutiveDecodeErrors = 1000;

// What a pass takes per frame when the container says nothing.
constexpr std::chrono::nanoseconds kFallbackFrameInterval{40'000'000};

// Ticks times the time base gives seconds, rounded to the nearest nanosecond: 3003 ticks of
// 1/90000 s become 33,366,667 ns.
std::chrono::nanoseconds to_nanoseconds(std::int64_t ticks, AVRational time_base) {
    // Long double's 64-bit mantissa keeps nanoseconds exact for centuries.
    const long double seconds = static_cast<long double>(ticks) * time_base.num / time_base.den;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9L)));
}

// FFmpeg's I/O callbacks get the descriptor's number as their opaque
// pointer.
void* as_opaque(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }
int as_descriptor(void* opaque) { return static_cast<int>(reinterpret_cast<std::intptr_t>(opaque)); }

// The read callback of the I/O context. A short read is a valid answer, since FFmpeg calls again
// for more; a read interrupted by a signal is repeated here so that it does not look like a broken
// file.
int read_file(void* opaque, std::uint8_t* buffer, int size) {
    const int fd = as_descriptor(opaque);
    for (;;) {
        const ssize_t got = ::read(fd, buffer, static_cast<std::size_t>(size));
        if (got > 0) return static_cast<int>(got);
        // The end has to be reported as AVERROR_EOF; FFmpeg does not take a count of zero for it.
        if (got == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

// The seek callback of the I/O context, which returns the new position or a negative error code.
// AVSEEK_SIZE is a question rather than a move: it gets the file's size and leaves the position
// alone.
std::int64_t seek_file(void* opaque, std::int64_t offset, int whence) {
    const int fd = as_descriptor(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat status {};
        if (::fstat(fd, &status) != 0) return AVERROR(errno);
        return status.st_size;
    }
    // AVSEEK_FORCE is an FFmpeg flag that may be mixed into whence; lseek would reject the value
    // with it set.
    const off_t at = ::lseek(fd, offset, whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : at;
}

// Takes VA-API's surfaces when the decoder offers them, else the first
// format that lives in memory.
AVPixelFormat choose_pixel_format(AVCodecContext*, const AVPixelFormat* offered) {
    // The decoder ends its list with AV_PIX_FMT_NONE, which bounds both loops.
    for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format)
        if (*format == AV_PIX_FMT_VAAPI) return *format;
    // The callback's signature has no room for the function table, so it is fetched again. open
    // got it successfully before any decoder could exist, hence no check here.
    const auto av = loaded_ffmpeg();
    for (const AVPixelFormat* format = offered; *format != AV_PIX_FMT_NONE; ++format) {
        const AVPixFmtDescriptor* descriptor = (*av)->pix_fmt_desc_get(*format);
        // Other hardware formats are skipped, because next only knows how to copy VA-API surfaces
        // back to memory.
        if (descriptor != nullptr && (descriptor->flags & AV_PIX_FMT_FLAG_HWACCEL) == 0) return *format;
    }
    return AV_PIX_FMT_NONE;
}

// The two marks are independent: the frame can be flagged corrupt as a whole, or the decoder can
// have noted errors while making it. Either one is enough for receive to drop it.
bool is_damaged(const AVFrame& frame) {
    return (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0 || frame.decode_error_flags != 0;
}

// pread leaves the file position where it was, so the demuxer still starts at the first byte. A
// file shorter than the signature is judged by the bytes it has.
Result<bool> starts_like_video(int fd) {
    std::array<std::uint8_t, kVideoSignatureBytes> head{};
    const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
    if (got < 0) return fail_with_cause("Cannot read the file", errno_text(errno));
    return looks_like_video(std::span(head.data(), static_cast<std::size_t>(got)));
}

}  // namespace

// The allocations made here may come back null. A constructor cannot return that, so open tests
// the packet and both frames before going on.
VideoDecoder::VideoDecoder(const FfmpegFunctions& av, std::filesystem::path path)
    : av_(&av),
      path_(std::move(path)),
      io_(nullptr, IoContextFreer{&av}),
      format_(own<FormatContext>(av, nullptr)),
      codec_(own<CodecContext>(av, nullptr)),
      hardware_device_(own<BufferRef>(av, nullptr)),
      packet_(own<Packet>(av, av.packet_alloc())),
      frame_(own<Frame>(av, av.frame_alloc())),
      transferred_(own<Frame>(av, av.frame_alloc())) {}

// The members go in reverse order: the container before the I/O context
// it reads through, that before the file.
VideoDecoder::~VideoDecoder() = default;

// The cheap checks come first: the library, then the file being a regular one, then its signature,
// so that FFmpeg's demuxers do not see a file that fails them. If a later step fails, the
// half-built decoder is destroyed with whatever it holds by then.
Result<std::unique_ptr<VideoDecoder>> VideoDecoder::open(const std::filesystem::path& path,
                                                         const DecoderSettings& settings) {
    auto av = loaded_ffmpeg();
    if (!av) return forward_error(av);
    auto file = util::open_regular_file(path);
    if (!file) return forward_error(file);
    auto video = starts_like_video(file->get());
    if (!video) return forward_error(video, fmt::format("Cannot read {}", path.string()));
    if (!*video)
        return fail("Not a video: {} (its bytes are no MP4, QuickTime, Matroska, WebM or AVI container)",
                    path.string());

    std::unique_ptr<VideoDecoder> decoder(new VideoDecoder(**av, path));
    if (!decoder->packet_ || !decoder->frame_ || !decoder->transferred_)
        return fail("Not enough memory to decode {}", path.string());
    if (auto opened = decoder->open_container(std::move(*file)); !opened) return std::unexpected(opened.error());
    if (auto opened = decoder->open_codec(settings); !opened) return std::unexpected(opened.error());
    return decoder;
}

Status VideoDecoder::open_container(util::UniqueFd file) {
    file_ = std::move(file);
    // The buffer comes from FFmpeg's allocator because FFmpeg may replace it with one of another
    // size. It belongs to the I/O context once that exists, so it is freed by hand only when
    // making the context fails.
    auto* buffer = static_cast<std::uint8_t*>(av_->malloc(kIoBufferBytes));
    if (buffer == nullptr) return fail("Not enough memory to read {}", path_.string());
    // file_ outlives the context that reads it.
    io_.reset(av_->io_alloc_context(buffer, kIoBufferBytes, 0, as_opaque(file_.get()), read_file, nullptr, seek_file));
    if (!io_) {
        av_->free(buffer);
        return fail("Not enough memory to read {}", path_.string());
    }
    // Held as a plain pointer until avformat_open_input succeeds; an owner in place earlier would
    // free the context a second time after a failed open.
    AVFormatContext* format = av_->format_alloc_context();
    if (format == nullptr) return fail("Not enough memory to read {}", path_.string());
    // With pb set beforehand FFmpeg reads through the callbacks on the checked descriptor and does
    // not open the path itself; the path then serves as a name.
    format->pb = io_.get();
    // The context frees this string along with itself, so it needs a copy from FFmpeg's allocator
    // and not the constant.
    format->format_whitelist = av_->strdup(kAllowedDemuxers);
    // On failure avformat_open_input frees the context itself.
    if (const int code = av_->open_input(&format, path_.c_str(), nullptr, nullptr); code < 0)
        return fail_with_cause(fmt::format("Cannot read {} as a video", path_.string()), ffmpeg_error_text(*av_, code));
    format_.reset(format);
    // Some containers say little in their headers, so this reads ahead into the packets to fill in
    // the stream parameters that open_codec relies on.
    if (const int code = av_->find_stream_info(format, nullptr); code < 0)
        return fail_with_cause(fmt::format("Cannot read the streams of {}", path_.string()),
                               ffmpeg_error_text(*av_, code));
    const int found = av_->find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (found < 0) return fail("No video stream in {}", path_.string());
    stream_index_ = found;
    // The demuxer then passes over sound, subtitles and the rest unread.
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != stream_index_) format->streams[i]->discard = AVDISCARD_ALL;
    return {};
}

// Everything set on the codec context, from the stream's parameters to the hardware device, has to
// be in place before codec_open, which picks its threading and set-up from it.
Status VideoDecoder::open_codec(const DecoderSettings& settings) {
    const AVStream& stream = *format_->streams[stream_index_];
    const AVCodecParameters& parameters = *stream.codecpar;
    const AVCodec* codec = av_->find_decoder(parameters.codec_id);
    if (codec == nullptr) {
        // The tag holds four characters with the first in the lowest byte: 0x31637661 reads as
        // "avc1". It is shown, with unprintable bytes escaped, when FFmpeg has no codec id for the
        // stream.
        const std::uint32_t tag = parameters.codec_tag;
        const std::string tag_text{static_cast<char>(tag & 0xff), static_cast<char>((tag >> 8) & 0xff),
                                   static_cast<char>((tag >> 16) & 0xff), static_cast<char>(tag >> 24)};
        const std::string name = parameters.codec_id != AV_CODEC_ID_NONE
                                     ? std::string(av_->codec_name(parameters.codec_id))
                                     : fmt::format("unknown ({:?})", tag_text);
        return fail_with_cause(fmt::format("Cannot decode {} video in {}", name, path_.string()),
                               "This FFmpeg has no decoder for it");
    }
    codec_.reset(av_->codec_alloc_context(codec));
    if (!codec_) return fail("Not enough memory to decode {}", path_.string());
    if (const int code = av_->parameters_to_context(codec_.get(), &parameters); code < 0)
        return fail_with_cause(fmt::format("Cannot decode {} video in {}", codec->name, path_.string()),
                               ffmpeg_error_text(*av_, code));
    codec_->thread_count = settings.codec_threads;
    codec_->pkt_timebase = stream.time_base;
    if (settings.hardware == HardwareDecoding::Auto) try_hardware_device();
    if (const int code = av_->codec_open(codec_.get(), codec, nullptr); code < 0)
        return fail_with_cause(fmt::format("Cannot decode {} video in {}", codec->name, path_.string()),
                               ffmpeg_error_text(*av_, code));
    kLog.debug("Decoding {} ({}, {}x{}) with {} codec thread(s){}", path_.string(), codec->name, width(), height(),
               settings.codec_threads, hardware_decoding() ? " on VA-API" : "");
    return {};
}

// Failing here is no error: codec_ is left without a device and a format callback, and open_codec
// carries on in software.
void VideoDecoder::try_hardware_device() {
    AVBufferRef* device = nullptr;
    if (const int code = av_->hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, nullptr, nullptr, 0); code < 0) {
        kLog.info("No VA-API device opened ({}); decoding {} in software", ffmpeg_error_text(*av_, code),
                  path_.filename().string());
        return;
    }
    hardware_device_.reset(device);
    // The codec context gets a reference of its own, which it drops when freed, while
    // hardware_device_ keeps the first one. Sharing a single reference would release it twice.
    codec_->hw_device_ctx = av_->buffer_ref(device);
    codec_->get_format = choose_pixel_format;
}

// The size comes from the container's stream parameters, so it is known before the first picture
// is decoded.
std::uint32_t VideoDecoder::width() const {
    return static_cast<std::uint32_t>(format_->streams[stream_index_]->codecpar->width);
}

std::uint32_t VideoDecoder::height() const {
    return static_cast<std::uint32_t>(format_->streams[stream_index_]->codecpar->height);
}

const char* VideoDecoder::codec_name() const { return codec_->codec->name; }

// Takes a picture if the decoder has one ready. Otherwise it feeds one packet, or starts the next
// pass if the decoder has been drained, and tries again. The picture returned points into the
// decoder's own frames, so it holds good only until the next call.
Result<DecodedPicture> VideoDecoder::next() {
    for (int errors = 0; errors < kMaxConsecutiveDecodeErrors;) {
        auto received = receive();
        if (!received) {
            ++errors;
            continue;
        }
        if (*received) {
            ++pictures_this_pass_;
            const AVFrame* picture = frame_.get();
            if (frame_->format == AV_PIX_FMT_VAAPI) {
                // The target frame must be empty, so that FFmpeg gives it a new buffer in a format
                // the surface can be copied to; one still holding the previous picture would
                // dictate size and format.
                av_->frame_unref(transferred_.get());
                if (const int code = av_->hwframe_transfer_data(transferred_.get(), frame_.get(), 0); code < 0)
                    return fail_with_cause(fmt::format("Cannot read a decoded frame of {}", path_.string()),
                                           ffmpeg_error_text(*av_, code));
                picture = transferred_.get();
            }
            // The stamp is read from frame_ even when the picture was copied from a surface, since
            // the transfer moves pixels and not the time stamps.
            return DecodedPicture{picture, stamp(*frame_), pass_};
        }
        errors = 0;
        if (draining_) {
            if (auto started = start_next_pass(); !started) return std::unexpected(started.error());
        } else if (auto fed = feed(); !fed) {
            return std::unexpected(fed.error());
        }
    }
    return fail("Cannot decode {}: the decoder fails on every frame", path_.string());
}

// True means that frame_ holds a usable picture, false that the decoder has none to give, an error
// that one was lost.
Result<bool> VideoDecoder::receive() {
    const int code = av_->receive_frame(codec_.get(), frame_.get());
    // Wanting more input and being fully drained both count as no picture; next tells them apart
    // by draining_.
    if (code == AVERROR(EAGAIN) || code == AVERROR_EOF) return false;
    if (code < 0) return fail_with_cause("A frame does not decode", ffmpeg_error_text(*av_, code));
    if (is_damaged(*frame_)) {
        kLog.debug("Passing over a damaged frame of {}", path_.string());
        av_->frame_unref(frame_.get());
        return fail("A frame is damaged");
    }
    return true;
}

// Moves one packet from the container to the decoder. A packet the decoder refuses is logged and
// dropped, so a damaged spot costs some pictures and not the whole video.
Status VideoDecoder::feed() {
    const int code = av_->read_frame(format_.get(), packet_.get());
    if (code < 0) {
        // The end, or a read error: either way the pass is over once the
        // decoder has given back what it holds.
        if (code != AVERROR_EOF) kLog.debug("Reading {} stopped: {}", path_.string(), ffmpeg_error_text(*av_, code));
        draining_ = true;
        // A null packet tells the decoder that no more input comes, which makes it hand out the
        // pictures it held back for reordering.
        av_->send_packet(codec_.get(), nullptr);
        return {};
    }
    // Packets of other streams can still turn up despite the discard setting, and this decoder
    // must not get them.
    if (packet_->stream_index == stream_index_) {
        if (const int sent = av_->send_packet(codec_.get(), packet_.get()); sent < 0 && sent != AVERROR(EAGAIN))
            kLog.debug("Passing over a damaged packet of {}: {}", path_.string(), ffmpeg_error_text(*av_, sent));
    }
    // Each packet read carries a reference to its data, which has to be dropped whether or not the
    // packet was sent.
    av_->packet_unref(packet_.get());
    return {};
}

Status VideoDecoder::start_next_pass() {
    // Without this a file that yields no picture would be read from start to end over and over,
    // and next would not return.
    if (pictures_this_pass_ == 0) return fail("No frame of {} could be decoded", path_.string());
    const AVStream& stream = *format_->streams[stream_index_];
    const std::int64_t start = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    // Backward asks for a key frame at or before the start, as decoding cannot begin properly at a
    // frame that depends on earlier ones.
    if (const int code = av_->seek_frame(format_.get(), stream_index_, start, AVSEEK_FLAG_BACKWARD); code < 0)
        return fail_with_cause(fmt::format("Cannot go back to the start of {}", path_.string()),
                               ffmpeg_error_text(*av_, code));
    // A drained decoder accepts no packets until it is flushed, and flushing also clears what it
    // remembers from the end of the file.
    av_->flush_buffers(codec_.get());
    draining_ = false;
    // The new pass starts where the last picture's duration ran out: if that was at 10 s, the
    // clip's first frame is stamped 10 s this time.
    pass_offset_ = last_end_;
    pictures_this_pass_ = 0;
    ++pass_;
    return {};
}

// Turns a frame's time stamp into a time that rises from picture to picture, also across passes.
// It changes the running state, so next calls it exactly once for each picture it returns.
std::chrono::nanoseconds VideoDecoder::stamp(const AVFrame& frame) {
    const AVStream& stream = *format_->streams[stream_index_];
    const AVRational rate = stream.avg_frame_rate.num > 0 ? stream.avg_frame_rate : stream.r_frame_rate;
    // The interval is the rate turned upside down: 30000/1001 frames a second give 1001/30000 s,
    // or 33,366,667 ns.
    const std::chrono::nanoseconds interval =
        rate.num > 0 && rate.den > 0 ? to_nanoseconds(1, AVRational{rate.den, rate.num}) : kFallbackFrameInterval;
    const std::int64_t pts = frame.best_effort_timestamp;
    // Set once and kept for later passes, so that a clip whose stamps begin above zero still
    // starts at its pass's offset. With a first stamp of 1000 in milliseconds and an offset of 10
    // s, stamp 1500 becomes 10.5 s.
    if (first_pts_ == AV_NOPTS_VALUE && pts != AV_NOPTS_VALUE) first_pts_ = pts;
    std::chrono::nanoseconds time = pts == AV_NOPTS_VALUE
                                        ? last_time_ + interval
                                        : pass_offset_ + to_nanoseconds(pts - first_pts_, stream.time_base);
    // Time stamps a muxer got wrong must not make the picture go back.
    if (time <= last_time_) time = last_time_ + std::chrono::nanoseconds(1'000'000);
    // A frame whose container gives it no duration (WebM's blocks seldom
    // do) lasts as long as the one before it did, which for a clip of
    // varying rate is nearer than the average.
    const std::chrono::nanoseconds duration = frame.pkt_duration > 0
                                                  ? to_nanoseconds(frame.pkt_duration, stream.time_base)
                                                  : (last_time_ >= 0ns ? time - last_time_ : interval);
    // Updated only now, because the duration above may be the gap between this picture and the one
    // before it.
    last_time_ = time;
    // The maximum keeps the end from moving back when a long picture is followed by a short one
    // that ends sooner.
    last_end_ = std::max(last_end_, time + duration);
    return time;
}

}  // namespace orvel::media
