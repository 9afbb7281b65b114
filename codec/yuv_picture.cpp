/*
 * Keeps 4:2:0 pictures as planes and turns them into BGR. A YuvPicture holds its picture in one of
 * two ways: it either adopts a decoder's AVFrame references into frame_, or lays out its own Y, U
 * and V planes back to back in buf_ through Prepare. CopyFrom and FramePlanes fill that layout.
 * Reset drops frame references but keeps buf_ for the next picture. FramePlanes hands out a
 * frame's own planes when they already match, or rescales into a scratch picture. YuvToBgr
 * converts through one cached libswscale context that is rebuilt only when the size or range
 * changes.
 */
#include "yuv_picture.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <cstring>
#include <utility>

namespace kv {

namespace {
// Rounds up to a multiple of 32: 100 gives 131 & ~31 = 128, and 32 stays 32.
int Align32(int v) { return (v + 31) & ~31; }
}  // namespace

bool YuvView::Valid() const
{
    // Strides must hold a whole row: width 641 needs yStride of at least 641 and uvStride of at
    // least 321.
    return y && u && v && ValidPictureSize(width, height) && yStride >= width && uvStride >= (width + 1) / 2;
}

YuvView YuvView::Of(const uint8_t* y, int yStride, const uint8_t* u, const uint8_t* v, int uvStride, int width,
                    int height, bool fullRange)
{
    return YuvView{y, u, v, yStride, uvStride, width, height, fullRange};
}

YuvPicture::YuvPicture() = default;

YuvPicture::~YuvPicture() { av_frame_free(&frame_); }

void YuvPicture::Reset()
{
    // Only the references go; the AVFrame stays allocated for the next TakeFrame.
    if (frame_) av_frame_unref(frame_);
    view_ = YuvView();
}

void YuvPicture::Swap(YuvPicture& other)
{
    std::swap(frame_, other.frame_);
    std::swap(buf_, other.buf_);
    std::swap(bufSize_, other.bufSize_);
    std::swap(view_, other.view_);
}

bool YuvPicture::TakeFrame(const YuvView& view)
{
    AVFrame* frame = view.frame;
    // A frame without buf[0] has no references that could be moved.
    if (!frame || !frame->buf[0] || !view.Valid()) return false;
    // av_frame_move_ref does not release what the destination holds, so the earlier frame's
    // references must be dropped first.
    Reset();
    if (!frame_) frame_ = av_frame_alloc();
    if (!frame_) return false;
    // view_'s pointers stay valid, because the buffers they point into are now referenced by
    // frame_.
    av_frame_move_ref(frame_, frame);
    view_ = view;
    view_.frame = nullptr;   // kept here now: nobody else takes it
    view_.keeper = nullptr;
    return true;
}

bool YuvPicture::Prepare(int width, int height, bool fullRange, int chromaRows)
{
    if (!ValidPictureSize(width, height)) return false;
    // The view is about to point into buf_, so a moved-in frame is no longer needed.
    if (frame_) av_frame_unref(frame_);
    // Example for 641 x 481 and chromaRows 0: ys = 672, cs = 352, ch = 241, so need = 672*481 +
    // 2*352*241 + 64 = 492960 bytes.
    const int ys = Align32(width), cs = Align32((width + 1) / 2);
    const int ch = chromaRows > (height + 1) / 2 ? chromaRows : (height + 1) / 2;
    // Vector scalers may read a little past the last row they are given: room for them.
    const size_t need = size_t(ys) * height + 2 * size_t(cs) * ch + 64;
    // A buffer that is already large enough is reused as it is, so pictures of the same or smaller
    // size never allocate.
    if (!buf_ || bufSize_ < need) {
        buf_ = AllocAligned(need);
        bufSize_ = buf_ ? need : 0;
        if (!buf_) {
            view_ = YuvView();
            return false;
        }
    }
    const uint8_t* u = buf_.get() + size_t(ys) * height;
    // V starts cs * ch bytes after U, so extra chroma rows for 4:2:2 sources stay inside each
    // plane.
    view_ = YuvView::Of(buf_.get(), ys, u, u + size_t(cs) * ch, cs, width, height, fullRange);
    return true;
}

bool YuvPicture::CopyFrom(const YuvView& src)
{
    if (!src.Valid()) {
        Reset();
        return false;
    }
    if (!Prepare(src.width, src.height, src.fullRange)) return false;
    // Copies only w bytes per row, so source stride padding is not carried over; the const_cast is
    // needed because view_ holds const pointers into this picture's own buf_.
    auto plane = [](const uint8_t* s, int ss, const uint8_t* d, int ds, int w, int rows) {
        for (int r = 0; r < rows; ++r)
            std::memcpy(const_cast<uint8_t*>(d) + size_t(r) * ds, s + size_t(r) * ss, size_t(w));
    };
    const int cw = (src.width + 1) / 2, ch = (src.height + 1) / 2;
    plane(src.y, src.yStride, view_.y, view_.yStride, src.width, src.height);
    plane(src.u, src.uvStride, view_.u, view_.uvStride, cw, ch);
    plane(src.v, src.uvStride, view_.v, view_.uvStride, cw, ch);
    return true;
}

bool FramePlanes(AVFrame* f, int width, int height, YuvView& out, YuvPicture& scratch, SwsContext** ctx)
{
    const int fw = f->width, fh = f->height;
    if (fw <= 0 || fh <= 0 || !f->data[0] || !ValidPictureSize(width, height)) return false;
    const bool yuv420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
    // The J format or a JPEG colour range both mean full range.
    const bool full = f->format == AV_PIX_FMT_YUVJ420P || f->color_range == AVCOL_RANGE_JPEG;
    // Coded rows below the picture are accepted: 1088 for 1080 fits because 1088 < 1096.
    const bool fits = fw == width && fh >= height && fh < height + 16;
    // YuvView has one chroma stride, so U and V must share it; negative strides are sent through
    // the scaler.
    if (yuv420 && fits && f->linesize[1] == f->linesize[2] && f->linesize[0] > 0 && f->linesize[1] > 0) {
        out = YuvView::Of(f->data[0], f->linesize[0], f->data[1], f->data[2], f->linesize[1], width, height, full);
        // Marks the planes as the frame's own so that TakeFrame can move them out.
        out.frame = f;
        return true;
    }
    // Another size or layout: one pass into planes of the wanted size.
    const int srcH = fits ? height : fh;
    *ctx = sws_getCachedContext(*ctx, fw, srcH, AVPixelFormat(f->format), width, height,
                                full ? AV_PIX_FMT_YUVJ420P : AV_PIX_FMT_YUV420P, fits ? SWS_POINT : SWS_BILINEAR,
                                nullptr, nullptr, nullptr);
    if (!*ctx || !scratch.Prepare(width, height, full)) return false;
    const YuvView& v = scratch.View();
    uint8_t* dst[4] = {const_cast<uint8_t*>(v.y), const_cast<uint8_t*>(v.u), const_cast<uint8_t*>(v.v), nullptr};
    int dstStride[4] = {v.yStride, v.uvStride, v.uvStride, 0};
    // sws_scale answers the height of the output it wrote; 0 or less means nothing was written.
    if (sws_scale(*ctx, f->data, f->linesize, 0, srcH, dst, dstStride) <= 0) return false;
    out = v;
    return true;
}

YuvToBgr::~YuvToBgr() { sws_freeContext(ctx_); }

bool YuvToBgr::Convert(const YuvView& src, uint8_t* dst, size_t stride, bool bottomUp)
{
    if (!src.Valid() || !dst || stride < size_t(src.width) * 3) return false;
    // A turned picture is the other row order with each row reversed.
    if (src.turn) bottomUp = !bottomUp;
    // turn and bottomUp are handled through the output pointers, so they never force a new
    // context.
    if (!ctx_ || src.width != w_ || src.height != h_ || src.fullRange != full_) {
        sws_freeContext(ctx_);
        ctx_ = sws_getContext(src.width, src.height, AV_PIX_FMT_YUV420P, src.width, src.height, AV_PIX_FMT_BGR24,
                              SWS_POINT, nullptr, nullptr, nullptr);
        if (!ctx_) return false;
        if (src.fullRange) {
            // Luma taken full range, output full range: how JPEG pictures and the plug-in's
            // planes are meant.
            const int* coefs = sws_getCoefficients(SWS_CS_ITU601);
            // Both tables are BT.601 and both ranges are full; contrast and saturation are 1.0 in
            // 16.16 fixed point, and brightness is 0.
            sws_setColorspaceDetails(ctx_, coefs, 1, coefs, 1, 0, 1 << 16, 1 << 16);
        }
        w_ = src.width;
        h_ = src.height;
        full_ = src.fullRange;
    }
    const uint8_t* in[4] = {src.y, src.u, src.v, nullptr};
    const int inStride[4] = {src.yStride, src.uvStride, src.uvStride, 0};
    uint8_t* out[4] = {dst, nullptr, nullptr, nullptr};
    int outStride[4] = {int(stride), 0, 0, 0};
    // Writes from the last row upward: for height 480 and stride 1920 it starts at dst + 479*1920
    // with a stride of -1920.
    if (bottomUp) {
        out[0] = dst + size_t(src.height - 1) * stride;
        outStride[0] = -int(stride);
    }
    if (sws_scale(ctx_, in, inStride, 0, src.height, out, outStride) <= 0) return false;
    if (src.turn) ReversePixelRows(dst, src.width, src.height, stride);
    return true;
}

}  // namespace kv
