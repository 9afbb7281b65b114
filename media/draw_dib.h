// The renderer proper: libswscale scales the shown part of the frame straight into the cell's
// picture, QPainter adds the texts, one posted repaint presents it.
#pragma once

#include <atomic>

#include "devices/dev_planes.h"
#include "media/draw_base.h"

struct SwsContext;

class TDrawDib : public TDrawBase {
public:
    TDrawDib();
    ~TDrawDib() override;

    void SetWindow(QWidget* window) override;
    void SetFormat(const BITMAPINFOHEADER& format) override;
    void DrawFrame(const uint8_t* bits, size_t len = SIZE_MAX,
                   const BITMAPINFOHEADER* frameFormat = nullptr) override;
    // Planes of the picture the stored format describes (top row first, rows of the picture's
    // width): scaled and colour-converted in one pass straight into the cell's picture; a view
    // marked Turn is shown turned by 180 degrees.
    void DrawYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int width, int height) override;
    // The same with the planes' own strides; frameFormat as for DrawFrame. Planes of the frame
    // decoded smaller (their FullWidth x FullHeight the stored format's) are shown in proportion.
    void DrawPlanes(const kv::YuvView& planes, const BITMAPINFOHEADER* frameFormat = nullptr);
    void Clear() override;
    bool Zoom(bool zoomIn, double step) override;
    bool Pan(int dx, int dy) override;
    bool CanZoom(int kind) override;
    bool CanPan(int direction) override;
    void ResetZoom() override;
    bool CenterOn(int clientWidth, int clientHeight, int x, int y) override;
    double GetZoomFactor() const override;

    // The shown part of the frame, y from the top of the picture.
    QRect SourceRect() const { return src_; }
    // The share of the frame's full size (0..1] that still gives each pixel of the last
    // composition a source pixel of its own: planes decoded that much smaller look the same here.
    // Any thread; 1 until something was composed.
    double PictureDetail() const { return detail_.load(std::memory_order_relaxed); }

private:
    // Source rectangle as left, top, right, bottom (right and bottom exclusive).
    struct R { int l = 0, t = 0, r = 0, b = 0; };
    void PrepareImage(int w, int h);   // imageLock_ held
    // Lays out the picture for the window, fills strips, calls scale(video rectangle) when the
    // frame is usable (else fills the picture), draws the texts and presents.
    template <class Usable, class Scale> void Compose(Usable&& usable, Scale&& scale);
    void ShiftInside(R& r) const;
    R src_r() const { return {src_.left(), src_.top(), src_.left() + src_.width(), src_.top() + src_.height()}; }
    void set_src(const R& r) { src_ = QRect(r.l, r.t, r.r - r.l, r.b - r.t); }

    QRect src_;
    uint32_t filledBack_ = 0;        // the colour the picture's strips were filled with
    SwsContext* sws_ = nullptr;
    std::vector<uint8_t> lastRow_;   // the source row at the buffer's end, with room for the scaler's over-read
    // The planes' context, remade only when a size changes (its colour set-up stays).
    SwsContext* swsYuv_ = nullptr;
    int yuvSrcW_ = 0, yuvSrcH_ = 0, yuvDstW_ = 0, yuvDstH_ = 0;
    bool yuvFull_ = true;
    std::atomic<double> detail_{1.0};
};
