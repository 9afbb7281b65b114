/*
 * Turns H.264 access units into 4:2:0 picture views with FFmpeg and keeps the pictures that hosts
 * hold on to. Init opens a single-threaded, low-delay decoder under the process-wide lock. Decode
 * feeds one unit, and Receive drains every ready frame into held_, whose planes the returned view
 * points at until the next frame replaces them. TakePicture weaves interlaced frames and trims the
 * size. RetainPicture and RetainJpeg move a picture into a holder from a shared pool, and
 * ReleasePicture gives it back.
 */
#include "video_decoder.h"

#include "codec/jpeg.h"
#include "codec/lent_packet.h"
#include "codec/yuv_picture.h"

#include <cstring>
#include <new>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

std::recursive_mutex& PluginProcessLock()
{
    // A function-local static, so every decoder in the process shares one lock, made on first use.
    static std::recursive_mutex lock;
    return lock;
}

namespace {

// Rounds up to a multiple of 16: 1080 gives 1088, and 1920 stays 1920.
int Align16(int v) { return (v + 15) & ~15; }

}  // namespace

CVideoDecoder::CVideoDecoder() = default;

CVideoDecoder::~CVideoDecoder()
{
    // Freed without the process-wide lock: FFmpeg frees a context safely beside others (what they
    // share it guards itself), and hundreds of connections closing at once, as at the program's
    // close, would otherwise free their decoders one after another, each waiting its turn on a
    // loaded machine.
    avcodec_free_context(&ctx_);
    // These free calls accept members that were never allocated, so a decoder whose Init failed is
    // freed the same way.
    av_frame_free(&frame_);
    av_frame_free(&held_);
    av_packet_free(&packet_);
    av_buffer_unref(&input_);
}

bool CVideoDecoder::Init(int Width, int Height)
{
    // A second Init does nothing. After a failed open, the frames and packet already made are
    // reused on the next try.
    if (ctx_) return true;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    frame_ = frame_ ? frame_ : av_frame_alloc();
    held_ = held_ ? held_ : av_frame_alloc();
    packet_ = packet_ ? packet_ : av_packet_alloc();
    if (!frame_ || !held_ || !packet_) return false;
    std::lock_guard<std::recursive_mutex> g(PluginProcessLock());
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return false;
    // One picture out per access unit in: frame threads would hold pictures back.
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // The size is only a hint, rounded up to whole macroblocks; 0 leaves it to the stream.
    if (Width > 0 && Height > 0) {
        ctx->coded_width = Align16(Width);
        ctx->coded_height = Align16(Height);
    }
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    ctx_ = ctx;
    return true;
}

bool CVideoDecoder::FeedPacket(const uint8_t* data, int len)
{
    const int rc = kv::SendLentPacket(ctx_, packet_, input_, data, static_cast<size_t>(len));
    // EAGAIN means the decoder still has output waiting. It counts as success because Receive
    // drains that output next.
    return rc >= 0 || rc == AVERROR(EAGAIN);
}

bool CVideoDecoder::Decode(const uint8_t* Data, int Len, kv::YuvView& Out, int FitWidth, int FitHeight)
{
    if (!ctx_ || Len < 0 || (Len > 0 && !Data)) return false;
    bool got = false;
    // Empty input drains the decoder: the null packet ends the stream, the last pictures are
    // collected, and the flush lets it take new input afterwards.
    if (Len == 0) {
        avcodec_send_packet(ctx_, nullptr);
        Receive(Out, FitWidth, FitHeight, got);
        avcodec_flush_buffers(ctx_);
        return got;
    }
    if (!FeedPacket(Data, Len)) {
        // A decoder left in a bad state gets a fresh start at the next key frame.
        avcodec_flush_buffers(ctx_);
        return false;
    }
    Receive(Out, FitWidth, FitHeight, got);
    return got;
}

bool CVideoDecoder::Receive(kv::YuvView& out, int fitW, int fitH, bool& got)
{
    // Each new frame releases the previous held_ picture, so Out describes the last usable one,
    // and got stays true once any frame has succeeded.
    for (;;) {
        const int rc = avcodec_receive_frame(ctx_, frame_);
        if (rc < 0) return got;
        av_frame_unref(held_);
        av_frame_move_ref(held_, frame_);
        if (TakePicture(held_, out, fitW, fitH)) got = true;
    }
}

bool CVideoDecoder::TakePicture(AVFrame* f, kv::YuvView& out, int fitW, int fitH)
{
    // Only planar 4:2:0 is passed on; any other format leaves Out unchanged.
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) return false;
    int w = f->width, h = f->height;
    if (w < 2 || h < 2 || w > 8192 || h > 8192) return false;

    const uint8_t* sy = f->data[0];
    const uint8_t* su = f->data[1];
    const uint8_t* sv = f->data[2];
    int ys = f->linesize[0], us = f->linesize[1], vs = f->linesize[2];

    const int fieldH = h / 2;
    // Fields are read as every second row by doubling the strides. The first field primes the
    // deinterlacer without output, and the second writes the woven picture into woven_ as luma,
    // then U, then V.
    if (f->interlaced_frame && w >= 128 && fieldH >= 4 && (w % 2) == 0) {
        // The deinterlacer is rebuilt when the size changes. If its Init fails, the frame goes out
        // as decoded.
        if (!deint_ || deint_->Width() != w || deint_->FieldHeight() != fieldH) {
            deint_ = std::make_unique<CDeinterlacer>();
            if (!deint_->Init(w, fieldH)) deint_.reset();
        }
        if (deint_) {
            const size_t lumaBytes = static_cast<size_t>(w) * 2 * fieldH;
            const size_t chromaBytes = static_cast<size_t>(w / 2) * fieldH;
            woven_.resize(lumaBytes + 2 * chromaBytes);
            uint8_t* oy = woven_.data();
            uint8_t* ou = oy + lumaBytes;
            uint8_t* ov = ou + chromaBytes;
            const int first = f->top_field_first ? 0 : 1, second = 1 - first;
            deint_->AddField(sy + first * ys, 2 * ys, su + first * us, sv + first * vs, 2 * us, false, nullptr, nullptr,
                             nullptr);
            deint_->AddField(sy + second * ys, 2 * ys, su + second * us, sv + second * vs, 2 * us, true, oy, ou, ov);
            sy = oy;
            su = ou;
            sv = ov;
            ys = w;
            us = vs = w / 2;
            // An odd height loses its last row: 1081 rows give fields of 540, so the woven picture
            // has 1080 rows.
            h = 2 * fieldH;
        }
    }
    // The view has one stride for both chroma planes, so planes with different strides are
    // refused.
    if (us != vs) return false;

    // Cutting to a smaller size keeps the top-left corner: only the size changes.
    int ow = w, oh = h;
    if (fitW > 0 && fitH > 0) {
        // A picture is trimmed only when it is no larger than the fit size rounded up to 16. So
        // 1920 x 1088 with a fit of 1920 x 1080 becomes 1920 x 1080, and other sizes are kept.
        if (w >= fitW && w <= Align16(fitW) && h >= fitH && h <= Align16(fitH)) {
            ow = fitW;
            oh = fitH;
        }
    } else if (h == 192) {
        // Without a fit size, a picture of 192 rows is shown as 180 rows.
        oh = 180;
    }
    out = kv::YuvView::Of(sy, ys, su, sv, us, ow, oh);
    // A woven picture lives in woven_, not in the frame, so it gets no frame and RetainPicture
    // refuses it.
    out.frame = sy == f->data[0] ? f : nullptr;
    return true;
}

namespace {

// Holders of the pictures hosts keep: a released holder waits here for the next picture, with
// the buffer of a JPEG picture it may hold, so that keeping pictures allocates nothing.
struct THolderPool {
    std::mutex lock;
    std::vector<kv::YuvPicture*> free;
    THolderPool() { free.reserve(kMax); }
    ~THolderPool()
    {
        for (kv::YuvPicture* p : free) delete p;
    }
    kv::YuvPicture* Take()
    {
        {
            std::lock_guard<std::mutex> g(lock);
            if (!free.empty()) {
                kv::YuvPicture* p = free.back();
                free.pop_back();
                return p;
            }
        }
        // With nothrow, an allocation failure gives a null holder, and the Retain calls then
        // return nullptr.
        return new (std::nothrow) kv::YuvPicture;
    }
    void Give(kv::YuvPicture* p)
    {
        // The holder is reset before it is pooled. Once 256 holders are waiting, any further one
        // is deleted.
        p->Reset();
        {
            std::lock_guard<std::mutex> g(lock);
            if (free.size() < kMax) {
                free.push_back(p);
                return;
            }
        }
        delete p;
    }
    static constexpr size_t kMax = 256;
};

THolderPool& Holders()
{
    static THolderPool pool;
    return pool;
}

}  // namespace

void* CVideoDecoder::RetainPicture(const kv::YuvView& Out)
{
    // Only a view backed by a reference-counted frame can be kept.
    if (!Out.frame || !Out.frame->buf[0]) return nullptr;
    kv::YuvPicture* holder = Holders().Take();
    if (!holder) return nullptr;
    if (!holder->TakeFrame(Out)) {
        Holders().Give(holder);
        return nullptr;
    }
    return holder;
}

void* CVideoDecoder::RetainJpeg(kv::JpegPlanesDecoder& Decoder)
{
    kv::YuvPicture* holder = Holders().Take();
    if (!holder) return nullptr;
    if (!Decoder.TakePicture(*holder)) {
        Holders().Give(holder);
        return nullptr;
    }
    return holder;
}

void CVideoDecoder::ReleasePicture(void* Ref)
{
    // Ref must come from RetainPicture or RetainJpeg; null is ignored.
    if (Ref) Holders().Give(static_cast<kv::YuvPicture*>(Ref));
}
