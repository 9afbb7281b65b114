/*
 * Renders video frames into a window-sized QImage. DrawFrame takes packed 24 or 32 bit DIB rows,
 * and DrawPlanes and DrawYUV take 4:2:0 planes; each hands Compose a usable test and a scale step.
 * Compose works under imageLock_: it lays out the centred video rectangle and repaints the
 * background strips only when the layout or colour changed. It then lets libswscale write the
 * shown part of the frame straight into that rectangle, draws the texts and presents outside the
 * lock. src_ is the shown part in frame pixels; Zoom, Pan, CenterOn and ResetZoom change it, and
 * the next composition uses it.
 */
#include "media/draw_dib.h"


#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

TDrawDib::TDrawDib() = default;

// Both scaler contexts are owned here; sws_ lives across frames through sws_getCachedContext,
// swsYuv_ until its sizes or range change.
TDrawDib::~TDrawDib() {
    if (sws_) sws_freeContext(sws_);
    if (swsYuv_) sws_freeContext(swsYuv_);
}

void TDrawDib::SetWindow(QWidget* window) {
    TDrawBase::SetWindow(window);
    // The picture follows the window: rebuilt at the next frame.
    std::lock_guard<std::mutex> lk(imageLock_);
    // A null image fails PrepareImage's size test, so the next Compose or Clear allocates and
    // fills a new one at the window's size, and the empty videoRect_ forces the strips to be
    // filled again.
    image_ = QImage();
    composed_ = false;
    videoRect_ = QRect();
}

void TDrawDib::SetFormat(const BITMAPINFOHEADER& format) {
    TDrawBase::SetFormat(format);
    // A new format resets the shown part to the whole frame, undoing any zoom or pan.
    src_ = QRect(0, 0, FrameWidth(), FrameHeight());
}

void TDrawDib::PrepareImage(int w, int h) {
    // Same size and not null: the picture, its strips and videoRect_ are kept, so an unchanged
    // window costs no allocation.
    if (image_.width() == w && image_.height() == h && !image_.isNull()) return;
    image_ = QImage(w, h, QImage::Format_RGB32);
    image_.fill(ColorRefToQColor(backColor_));
    filledBack_ = ColorRefToQColor(backColor_).rgb();
    // Emptied so that Compose sees a layout change and records the new video rectangle and colour.
    videoRect_ = QRect();
    composed_ = false;
}

template <class Usable, class Scale> void TDrawDib::Compose(Usable&& usable, Scale&& scale) {
    if (!IsVisible()) return;
    // The window size is read once, before the lock; the whole composition uses these two values.
    const int ww = winW_, wh = winH_;
    {
        std::lock_guard<std::mutex> lk(imageLock_);
        try {
            PrepareImage(ww, wh);
            const int fw = FrameWidth(), fh = FrameHeight();
            QRect video(0, 0, ww, wh);
            if (keepRatio_ && format_.biWidth > 0) {
                QSize s = FitAspect(fw, fh, ww, wh);
                // The fitted size is rounded down to multiples of 4 and centred, e.g. a fit of
                // 1278 x 719 in a 1280-wide window gives 1276 x 716 starting 2 pixels from the
                // left.
                const int vw = (s.width() / 4) * 4, vh = (s.height() / 4) * 4;
                video = QRect((ww - vw) / 2, (wh - vh) / 2, vw, vh);
            }
            const QColor back = ColorRefToQColor(backColor_);
            const uint32_t b = back.rgb();
            if (video != videoRect_ || b != filledBack_) {
                // The strips around the picture are filled here, once; a picture only ever
                // covers its own rectangle.
                image_.fill(back);
                videoRect_ = video;
                filledBack_ = b;
            } else {
                // Only what the last picture's texts covered in the strips.
                ClearOSDSpill(image_, video, b);
            }
            // A refused frame blanks the whole picture, strips included; videoRect_ keeps its
            // value because the fill used the same colour the strips already had.
            if (usable(fw, fh)) {
                if (video.width() > 0 && video.height() > 0) {
                    const int bpl = static_cast<int>(image_.bytesPerLine());
                    // dst is the video rectangle's top-left pixel at 4 bytes per RGB32 pixel, and
                    // the scaler writes with the picture's own stride, so the strips are never
                    // touched.
                    uint8_t* dst = image_.bits() + static_cast<ptrdiff_t>(video.top()) * bpl + video.left() * 4;
                    scale(video, dst, bpl, fw, fh);
                }
            } else {
                FillRect(image_, image_.rect(), back.rgb());
            }
            DrawOSDItems(image_, video);
        } catch (...) {
            // Whatever was composed is still shown.
        }
        // Set even after an exception, so the picture as far as it got is presented.
        composed_ = true;
    }
    Present();
}

void TDrawDib::DrawFrame(const uint8_t* bits, size_t len, const BITMAPINFOHEADER* frameFormat) {
    const int bpp = format_.biBitCount;
    auto usable = [&](int fw, int fh) {
        // A frame is drawn only when it is what the stored format says.
        bool ok = bits != nullptr && fw > 0 && fh > 0 && (bpp == 24 || bpp == 32) && src_.width() > 0 &&
                  src_.height() > 0;
        if (ok && frameFormat) {
            const int32_t ffw = frameFormat->biWidth, ffh = frameFormat->biHeight;
            const uint16_t fbc = frameFormat->biBitCount;
            // std::abs lets a frame header of either row order match, as long as its size and
            // depth agree with the stored format.
            ok = ffw == format_.biWidth && std::abs(ffh) == fh && fbc == bpp;
        }
        // len defaults to SIZE_MAX, meaning unknown; only a known length is checked against fh
        // rows of kv::DibStride bytes.
        if (ok && len != SIZE_MAX) ok = len >= static_cast<size_t>(kv::DibStride(fw, bpp)) * static_cast<size_t>(fh);
        return ok;
    };
    auto scale = [&](const QRect& video, uint8_t* dstBits, int bpl, int fw, int fh) {
        (void)fw;
        // BGR0 ignores the fourth byte of 32-bit pixels; BGRA output has RGB32's byte order on a
        // little-endian machine.
        const AVPixelFormat srcFmt = bpp == 24 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGR0;
        // The cached context is kept while source size, format and target size stay the same, and
        // rebuilt after a zoom or window resize changes them.
        sws_ = sws_getCachedContext(sws_, src_.width(), src_.height(), srcFmt, video.width(), video.height(),
                                    AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) return;
        const int stride = kv::DibStride(FrameWidth(), bpp);
        const int bytesPP = bpp / 8;
        // A positive biHeight means the bottom row is stored first; the pointer then starts at the
        // shown part's top row, near the buffer's end, and the negative stride walks up through
        // memory, e.g. fh 480 and top 0 start at stored row 479.
        const bool bottomUp = format_.biHeight > 0;
        const uint8_t* src[4] = {nullptr, nullptr, nullptr, nullptr};
        int srcStride[4] = {0, 0, 0, 0};
        if (bottomUp) {
            src[0] = bits + static_cast<ptrdiff_t>(fh - 1 - src_.top()) * stride + src_.left() * bytesPP;
            srcStride[0] = -stride;
        } else {
            src[0] = bits + static_cast<ptrdiff_t>(src_.top()) * stride + src_.left() * bytesPP;
            srcStride[0] = stride;
        }
        uint8_t* dst[4] = {dstBits, nullptr, nullptr, nullptr};
        int dstStride[4] = {bpl, 0, 0, 0};
        // The scaler reads a few bytes past the end of each packed row. The row that ends the
        // buffer goes through a padded copy, fed as its own slice in order.
        const int h = src_.height();
        const size_t rowBytes = static_cast<size_t>(src_.width()) * bytesPP;
        // 64 spare zero bytes after the copied row take the scaler's over-read.
        lastRow_.assign(rowBytes + 64, 0);
        if (bottomUp) {
            std::memcpy(lastRow_.data(), src[0], rowBytes);
            const uint8_t* first[4] = {lastRow_.data(), nullptr, nullptr, nullptr};
            // Bottom-up, the shown top row lies highest in memory, so it is the slice fed from
            // lastRow_; the other h-1 rows start one stride below it.
            sws_scale(sws_, first, srcStride, 0, 1, dst, dstStride);
            if (h > 1) {
                const uint8_t* rest[4] = {src[0] - stride, nullptr, nullptr, nullptr};
                sws_scale(sws_, rest, srcStride, 1, h - 1, dst, dstStride);
            }
        } else {
            // Top-down, the first h-1 rows come straight from the frame and the last shown row
            // from the padded copy; slices must arrive in order from row 0.
            if (h > 1) sws_scale(sws_, src, srcStride, 0, h - 1, dst, dstStride);
            std::memcpy(lastRow_.data(), src[0] + static_cast<ptrdiff_t>(h - 1) * stride, rowBytes);
            const uint8_t* last[4] = {lastRow_.data(), nullptr, nullptr, nullptr};
            sws_scale(sws_, last, srcStride, h - 1, 1, dst, dstStride);
        }
    };
    Compose(usable, scale);
}

void TDrawDib::DrawYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height) {
    // Chroma planes are half the width rounded up, e.g. width 641 gives a chroma stride of 321.
    DrawPlanes(kv::YuvView::Of(y, width, u, v, (width + 1) / 2, width, height), nullptr);
}

void TDrawDib::DrawPlanes(const kv::YuvView& planes, const BITMAPINFOHEADER* frameFormat) {
    // Planes of the frame's size, or of the frame decoded smaller: the shown part is then taken
    // from the planes in proportion.
    auto usable = [&](int fw, int fh) {
        const bool own = planes.width == fw && planes.height == fh;
        const bool smaller = planes.fullWidth == fw && planes.fullHeight == fh && planes.width <= fw &&
                             planes.height <= fh;
        bool ok = planes.Valid() && (own || smaller) && src_.width() > 0 && src_.height() > 0 &&
                  src_.right() < fw && src_.bottom() < fh;
        if (ok && frameFormat) {
            const int32_t ffw = frameFormat->biWidth, ffh = frameFormat->biHeight;
            ok = ffw == format_.biWidth && std::abs(ffh) == fh;
        }
        return ok;
    };
    auto scale = [&](const QRect& video, uint8_t* dstBits, int bpl, int fw, int fh) {
        const int dw = video.width(), dh = video.height();
        // E.g. a 1920x1080 shown part scaled into 960x540 stores 0.5; scaling up is capped at 1.
        detail_.store(std::min(1.0, std::max(double(dw) / src_.width(), double(dh) / src_.height())),
                      std::memory_order_relaxed);
        QRect part = src_;
        if (planes.width != fw || planes.height != fh) {
            const int l = int(int64_t(src_.left()) * planes.width / fw);
            const int t = int(int64_t(src_.top()) * planes.height / fh);
            // Example: frame 1920x1080, planes 960x540 and src_ at (100,50) sized 500x300 give l
            // 50, t 25, r rounded up to 300 and b 175, so part is (50,25) sized 250x150; the max
            // keeps part at least one pixel.
            const int r = std::max(l + 1, int((int64_t(src_.left() + src_.width()) * planes.width + fw - 1) / fw));
            const int b = std::max(t + 1, int((int64_t(src_.top() + src_.height()) * planes.height + fh - 1) / fh));
            part = QRect(l, t, std::min(r, planes.width) - l, std::min(b, planes.height) - t);
            // From here fw and fh are the planes' size, which the turned offsets below need.
            fw = planes.width;
            fh = planes.height;
        }
        const int sw = part.width(), sh = part.height();
        // Rebuilt when the part's size, the target size or the range flag changes, e.g. after
        // every zoom step.
        if (!swsYuv_ || sw != yuvSrcW_ || sh != yuvSrcH_ || dw != yuvDstW_ || dh != yuvDstH_ ||
            planes.fullRange != yuvFull_) {
            if (swsYuv_) sws_freeContext(swsYuv_);
            swsYuv_ = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR,
                                     nullptr, nullptr, nullptr);
            SetPlanesColorspace(swsYuv_, planes.fullRange);
            yuvSrcW_ = sw;
            yuvSrcH_ = sh;
            yuvDstW_ = dw;
            yuvDstH_ = dh;
            yuvFull_ = planes.fullRange;
        }
        if (!swsYuv_) return;
        // The shown part: chroma from the sample that covers its top-left pixel. A turned picture
        // shows the planes' opposite part, scaled and then turned in place.
        const int l = planes.turn ? fw - part.left() - sw : part.left();
        const int t = planes.turn ? fh - part.top() - sh : part.top();
        const uint8_t* src[4] = {planes.y + static_cast<ptrdiff_t>(t) * planes.yStride + l,
                                 planes.u + static_cast<ptrdiff_t>(t / 2) * planes.uvStride + l / 2,
                                 planes.v + static_cast<ptrdiff_t>(t / 2) * planes.uvStride + l / 2, nullptr};
        const int srcStride[4] = {planes.yStride, planes.uvStride, planes.uvStride, 0};
        uint8_t* dst[4] = {dstBits, nullptr, nullptr, nullptr};
        const int dstStride[4] = {bpl, 0, 0, 0};
        sws_scale(swsYuv_, src, srcStride, 0, sh, dst, dstStride);
        if (planes.turn) {
            // The scaled part turned in place: rows swapped end for end, each reversed.
            for (int y = 0; y < dh / 2; ++y) {
                uint32_t* a = reinterpret_cast<uint32_t*>(dstBits + static_cast<ptrdiff_t>(y) * bpl);
                uint32_t* b = reinterpret_cast<uint32_t*>(dstBits + static_cast<ptrdiff_t>(dh - 1 - y) * bpl);
                std::swap_ranges(a, a + dw, b);
                std::reverse(a, a + dw);
                std::reverse(b, b + dw);
            }
            if (dh % 2) {
                uint32_t* mid = reinterpret_cast<uint32_t*>(dstBits + static_cast<ptrdiff_t>(dh / 2) * bpl);
                std::reverse(mid, mid + dw);
            }
        }
    };
    Compose(usable, scale);
}

// Used when there is no frame: the whole picture becomes background and is presented, whatever the
// layout.
void TDrawDib::Clear() {
    if (!IsVisible()) return;
    {
        std::lock_guard<std::mutex> lk(imageLock_);
        PrepareImage(winW_, winH_);
        image_.fill(ColorRefToQColor(backColor_));
        composed_ = true;
    }
    Present();
}

// Moves the rectangle without changing its size until it lies within the frame, e.g. l -20, r 300
// in a 640-wide frame becomes l 0, r 320.
void TDrawDib::ShiftInside(R& r) const {
    const int fw = FrameWidth(), fh = FrameHeight();
    if (r.l < 0) { r.r -= r.l; r.l = 0; }
    if (r.t < 0) { r.b -= r.t; r.t = 0; }
    if (r.r > fw) { r.l -= r.r - fw; r.r = fw; }
    if (r.b > fh) { r.t -= r.b - fh; r.b = fh; }
}

// dx and dy are step times the frame size, truncated; e.g. frame 640x480 and step 0.1 give 64 and
// 48, so zooming in from the full view gives (64,48)-(576,432).
bool TDrawDib::Zoom(bool zoomIn, double step) {
    const int fw = FrameWidth(), fh = FrameHeight();
    R r = src_r();
    const int rw = r.r - r.l;
    const int dx = static_cast<int>(std::trunc(step * fw));
    const int dy = static_cast<int>(std::trunc(step * fh));
    if (zoomIn) {
        // Refused once the frame is 12.5 times the shown width or more, so for a 1920-wide frame
        // the shown part stays at least 154 pixels wide.
        if (!(rw > 1 && static_cast<double>(fw) / rw < 12.5)) return false;
        // Never shrink the shown part to nothing.
        if (rw - 2 * dx < 1 || (r.b - r.t) - 2 * dy < 1) return false;
        r.l += dx; r.r -= dx; r.t += dy; r.b -= dy;
        set_src(r);
        return true;
    }
    if (!(rw < fw)) return false;
    r.l -= dx; r.r += dx; r.t -= dy; r.b += dy;
    // Zooming out past the whole frame snaps back to the whole frame; the false return still
    // follows that change of src_.
    if (r.r - r.l > fw || r.b - r.t > fh) {
        src_ = QRect(0, 0, fw, fh);
        return false;
    }
    // Otherwise the widened rectangle is pushed back inside the frame, as after zooming out near
    // an edge.
    ShiftInside(r);
    set_src(r);
    return true;
}

// True only when the moved rectangle fitted; otherwise it is shifted inside and still stored, and
// false tells the caller it hit an edge.
bool TDrawDib::Pan(int dx, int dy) {
    const int fw = FrameWidth(), fh = FrameHeight();
    R r = src_r();
    r.l += dx; r.r += dx; r.t += dy; r.b += dy;
    if (r.l >= 0 && r.r <= fw && r.t >= 0 && r.b <= fh) {
        set_src(r);
        return true;
    }
    ShiftInside(r);
    set_src(r);
    return false;
}

bool TDrawDib::CanZoom(int kind) {
    const int fw = FrameWidth();
    const int rw = src_.width();
    // Kind 26 asks the same zoom-in limit Zoom uses; any other kind asks whether zooming out can
    // widen the shown part.
    if (kind == 26) return rw > 1 && static_cast<double>(fw) / rw < 12.5;
    return rw < fw;
}

bool TDrawDib::CanPan(int direction) {
    const R r = src_r();
    const int fw = FrameWidth(), fh = FrameHeight();
    switch (direction) {
        case 0: return r.t > 0;
        case 1: return r.l > 0;
        case 2: return r.r < fw;
        case 3: return r.b < fh;
        // 0 up, 1 left, 2 right, 3 down, as the tool bar's arrow tags; 999 asks whether any pan is
        // possible.
        case 999: return r.t > 0 || r.l > 0 || r.r < fw || r.b < fh;
        default: return false;
    }
}

void TDrawDib::ResetZoom() { src_ = QRect(0, 0, FrameWidth(), FrameHeight()); }

bool TDrawDib::CenterOn(int clientWidth, int clientHeight, int x, int y) {
    if (clientWidth <= 0 || clientHeight <= 0) return false;
    const int fw = FrameWidth(), fh = FrameHeight();
    const R old = src_r();
    R r = old;
    const int rw = r.r - r.l, rh = r.b - r.t;
    // The click's offset from the client centre, as a share of the client size, moves the shown
    // part by that share of its own size: client 800 wide, rw 400 and x 600 give sx = 400 * 200 /
    // 800 = 100.
    const int sx = static_cast<int>(std::trunc(static_cast<double>(rw) * (x - clientWidth / 2) / clientWidth));
    const int sy = static_cast<int>(std::trunc(static_cast<double>(rh) * (y - clientHeight / 2) / clientHeight));
    int nl = r.l + sx;
    if (nl < 0) nl = 0;
    else if (nl + rw > fw) nl = fw - rw;
    int nt = r.t + sy;
    if (nt < 0) nt = 0;
    else if (nt + rh > fh) nt = fh - rh;
    r = {nl, nt, nl + rw, nt + rh};
    set_src(r);
    // Size is kept and the position clamped to the frame; true only when the position changed.
    return r.l != old.l || r.t != old.t;
}

double TDrawDib::GetZoomFactor() const {
    // A zero stored width gives 1.0 instead of a division by zero; otherwise e.g. 480 of 1920
    // shown gives 0.25.
    if (format_.biWidth == 0) return 1.0;
    return static_cast<double>(src_.width()) / format_.biWidth;
}
