#pragma once

// Owners for the FFmpeg objects a video holds, each freed through the
// loaded library's own function: a decoder that loops for hours must give
// back every packet, frame and context it takes, and an early return must
// not leak one.

#include <memory>

#include "media/ffmpeg_library.hpp"

namespace orvel::media {

// Frees through one of FFmpeg's free functions that take the address of the
// pointer (av_frame_free, av_packet_free, avcodec_free_context, ...).
template <class Object, auto Free>
struct FfmpegFreer {
    const FfmpegFunctions* av = nullptr;
    void operator()(Object* object) const { (av->*Free)(&object); }
};

template <class Object, auto Free>
using FfmpegOwner = std::unique_ptr<Object, FfmpegFreer<Object, Free>>;

using FormatContext = FfmpegOwner<AVFormatContext, &FfmpegFunctions::close_input>;
using CodecContext = FfmpegOwner<AVCodecContext, &FfmpegFunctions::codec_free_context>;
using Packet = FfmpegOwner<AVPacket, &FfmpegFunctions::packet_free>;
using Frame = FfmpegOwner<AVFrame, &FfmpegFunctions::frame_free>;
using BufferRef = FfmpegOwner<AVBufferRef, &FfmpegFunctions::buffer_unref>;

template <class Owner>
Owner own(const FfmpegFunctions& av, typename Owner::pointer object) {
    return Owner(object, typename Owner::deleter_type{&av});
}

struct ScaleContextFreer {
    const FfmpegFunctions* av = nullptr;
    void operator()(SwsContext* context) const { av->sws_free_context(context); }
};
using ScaleContext = std::unique_ptr<SwsContext, ScaleContextFreer>;

// A custom I/O context owns its buffer, which FFmpeg may have replaced by a
// larger one meanwhile, so the buffer is read from it when it goes.
struct IoContextFreer {
    const FfmpegFunctions* av = nullptr;
    void operator()(AVIOContext* context) const {
        av->free(context->buffer);
        av->io_context_free(&context);
    }
};
using IoContext = std::unique_ptr<AVIOContext, IoContextFreer>;

}  // namespace orvel::media
