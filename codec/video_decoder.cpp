/*
 * Implements VideoDecoder over an FFmpeg decoder context held in Impl. Each decode first drops the
 * previous plane picture, sends the sample through a reused lent input buffer and drains every
 * frame the decoder gives. Decode converts frames with swscale into one aligned BGR DIB buffer of
 * the opened size. DecodePlanes keeps the last frame as held and exposes its planes, the frame
 * itself or a scaled copy, until TakePicture moves them out or the next call drops them.
 */
#include "video_decoder.h"

#include "codec/lent_packet.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <vector>

namespace kv {

struct VideoDecoder::Impl {
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    AVBufferRef* input = nullptr;   // padded input, reused while nobody else holds it
    AlignedBuffer picture;
    int width = 0, height = 0;
    bool bottomUp = true;
    // The planes route: the picture of the last DecodePlanes, either the decoder's frame itself
    // (held) or, for another size or layout, scaled into `scaled`.
    enum class Last { None, Held, Scaled };
    // Owns the last frame moved out of the decoder on the planes route; unreferenced by DropLast,
    // freed with Impl.
    AVFrame* held = nullptr;
    YuvPicture scaled;
    SwsContext* swsPlanes = nullptr;
    // With last, what TakePicture can hand out; None after DropLast or a take.
    YuvView lastView;
    Last last = Last::None;

    // Each FFmpeg free function here accepts a null member, so a partly built Impl from a failed
    // Open is freed the same way.
    ~Impl()
    {
        sws_freeContext(sws);
        sws_freeContext(swsPlanes);
        av_frame_free(&held);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        av_buffer_unref(&input);
        avcodec_free_context(&ctx);
    }

    void DropLast()
    {
        if (held) av_frame_unref(held);
        last = Last::None;
        lastView = YuvView();
    }

    // Hands one sample to the decoder.
    bool Send(const uint8_t* data, size_t size, bool show)
    {
        // With show clear, pictures no other picture refers to are discarded without decoding.
        ctx->skip_frame = show ? AVDISCARD_DEFAULT : AVDISCARD_NONREF;
        return SendLentPacket(ctx, pkt, input, data, size) >= 0;
    }

    // The planes of the held frame: the frame itself when it is 4:2:0 of the opened size, else
    // scaled into `scaled` (and the frame let go).
    bool PlanesOfHeld(YuvView& out)
    {
        if (!FramePlanes(held, width, height, lastView, scaled, &swsPlanes)) return false;
        // A view pointing at the held frame needs the frame kept referenced; otherwise the view
        // lies in scaled and the frame is released at once.
        if (lastView.frame == held) {
            last = Last::Held;
        } else {
            av_frame_unref(held);
            last = Last::Scaled;
        }
        out = lastView;
        return true;
    }

    bool Convert()
    {
        const int fw = frame->width, fh = frame->height;
        if (fw <= 0 || fh <= 0 || !frame->data[0]) return false;
        // A coded height a few rows above the announced one (1088 for 1080) is cropped; any
        // other size is scaled to the announced one.
        const bool crop = fw == width && fh >= height && fh < height + 16;
        // e.g. announced 1920 x 1080 with a coded 1920 x 1088 frame: 1080 source rows, point
        // sampling, a colour conversion only; a 1280 x 720 frame is instead scaled bilinearly from
        // all 720 rows.
        const int srcH = crop ? height : fh;
        sws = sws_getCachedContext(sws, fw, srcH, AVPixelFormat(frame->format), width, height,
                                   AV_PIX_FMT_BGR24, crop ? SWS_POINT : SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws) return false;
        const int stride = int(DibStride(width));
        uint8_t* dst[4] = {picture.get(), nullptr, nullptr, nullptr};
        int dstStride[4] = {stride, 0, 0, 0};
        // Writing starts at the buffer's last row with a negative stride, so the picture's top row
        // lands last in memory.
        if (bottomUp) {
            dst[0] = picture.get() + size_t(height - 1) * size_t(stride);
            dstStride[0] = -stride;
        }
        return sws_scale(sws, frame->data, frame->linesize, 0, srcH, dst, dstStride) > 0;
    }
};

VideoDecoder::VideoDecoder() = default;
VideoDecoder::~VideoDecoder() = default;

bool VideoDecoder::Open(Codec codec, int width, int height, bool bottomUp)
{
    // Closing first means any failure below leaves the decoder closed; a partly built Impl is
    // freed by its destructor when d goes out of scope.
    Close();
    height = height < 0 ? -height : height;
    if (!ValidPictureSize(width, height)) return false;
    const AVCodec* c = avcodec_find_decoder(codec == Codec::H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG4);
    if (!c) return false;
    auto d = std::make_unique<Impl>();
    d->ctx = avcodec_alloc_context3(c);
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->ctx || !d->pkt || !d->frame) return false;
    // One thread and low delay: a picture per sample, never behind its position and text.
    d->ctx->thread_count = 1;
    d->ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    d->ctx->width = width;
    d->ctx->height = height;
    if (codec == Codec::Mpeg4) d->ctx->codec_tag = MakeFourCC('X', 'V', 'I', 'D');
    if (avcodec_open2(d->ctx, c, nullptr) < 0) return false;
    d->width = width;
    d->height = height;
    d->bottomUp = bottomUp;
    // One DIB-sized buffer that every Decode reuses.
    d->picture = AllocAligned(DibImageSize(width, height));
    if (!d->picture) return false;
    d_ = std::move(d);
    return true;
}

void VideoDecoder::Close() { d_.reset(); }
bool VideoDecoder::IsOpen() const { return d_ != nullptr; }
int VideoDecoder::Width() const { return d_ ? d_->width : 0; }
int VideoDecoder::Height() const { return d_ ? d_->height : 0; }
uint8_t* VideoDecoder::Picture() { return d_ ? d_->picture.get() : nullptr; }

void VideoDecoder::Flush()
{
    if (!d_) return;
    // Drops the held picture before resetting the decoder, so no view from before the flush can be
    // taken afterwards.
    d_->DropLast();
    avcodec_flush_buffers(d_->ctx);
}

bool VideoDecoder::DecodePlanes(const uint8_t* data, size_t size, YuvView& out, bool show)
{
    if (!d_ || !data || size == 0 || size > (1u << 28)) return false;
    Impl& d = *d_;
    d.DropLast();
    if (!d.held) d.held = av_frame_alloc();
    if (!d.held || !d.Send(data, size, show)) return false;
    bool got = false;
    // Drains every waiting frame, keeping only the last in held.
    while (avcodec_receive_frame(d.ctx, d.frame) == 0) {
        av_frame_unref(d.held);
        av_frame_move_ref(d.held, d.frame);
        got = true;
    }
    return got && d.PlanesOfHeld(out);
}

bool VideoDecoder::TakePicture(YuvPicture& to)
{
    if (!d_) return false;
    Impl& d = *d_;
    if (d.last == Impl::Last::Held) {
        if (!to.TakeFrame(d.lastView)) return false;
    } else if (d.last == Impl::Last::Scaled) {
        // Swap hands scaled's buffers over and takes to's former ones for the next scaled picture.
        to.Swap(d.scaled);
    } else {
        return false;
    }
    // Clearing last makes a second TakePicture without a new DecodePlanes answer false.
    d.last = Impl::Last::None;
    d.lastView = YuvView();
    return true;
}


const uint8_t* VideoDecoder::Decode(const uint8_t* data, size_t size, bool convert)
{
    if (!d_ || !data || size == 0 || size > (1u << 28)) return nullptr;
    Impl& d = *d_;
    d.DropLast();
    if (!d.Send(data, size, convert)) return nullptr;
    bool got = false;
    // Every frame is converted into the same buffer; got reflects the last frame, so a failed
    // conversion of the last one answers null.
    while (avcodec_receive_frame(d.ctx, d.frame) == 0) {
        if (convert) got = d.Convert();
        else got = true;
        av_frame_unref(d.frame);
    }
    if (!got) return nullptr;
    return d.picture.get();
}

bool IsMpeg4KeyFrame(const uint8_t* data, size_t size)
{
    if (!data) return false;
    // Finds the first VOP start code 00 00 01 B6; the top two bits of the next byte are the coding
    // type, 0 for an I-VOP: 0x3F gives 0 (key), 0x58 gives 1. Only the first VOP found decides.
    for (size_t i = 0; i + 4 < size; ++i)
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1 && data[i + 3] == 0xB6)
            return (data[i + 4] >> 6) == 0;
    return false;
}

bool IsH264KeyFrame(const uint8_t* data, size_t size)
{
    if (!data) return false;
    // The NAL unit type is the low 5 bits after a 00 00 01 start code: 5 is an IDR slice, 7 a
    // sequence parameter set; for other types the scan skips past the start code and goes on.
    for (size_t i = 0; i + 3 < size; ++i) {
        if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
            const int type = data[i + 3] & 0x1F;
            if (type == 5 || type == 7) return true;
            i += 2;
        }
    }
    return false;
}

}  // namespace kv
