// The renderer a cell holds: one TDrawDib behind a facade of forwarding calls.
#pragma once

#include <memory>

#include "media/draw_dib.h"

// Owns one TDrawDib and passes each call straight to it, with the same arguments and the same
// return value. Callers needing members that are not forwarded here reach the renderer through
// GetDrawer.
class TDraw {
public:
    TDraw();
    ~TDraw();

    void SetWindow(QWidget* window) { dib_->SetWindow(window); }
    void SetFormat(BITMAPINFOHEADER format) { dib_->SetFormat(format); }
    BITMAPINFOHEADER GetFormat() const { return dib_->GetFormat(); }
    // By default len is SIZE_MAX, meaning the caller gives no buffer length, and a null
    // frameFormat means the bits follow the stored format.
    void DrawFrame(const uint8_t* bits, size_t len = SIZE_MAX, const BITMAPINFOHEADER* frameFormat = nullptr) {
        dib_->DrawFrame(bits, len, frameFormat);
    }
    void DrawYUV(const uint8_t* y, const uint8_t* u, const uint8_t* v, int w, int h) { dib_->DrawYUV(y, u, v, w, h); }
    void DrawPlanes(const kv::YuvView& planes, const BITMAPINFOHEADER* frameFormat = nullptr) {
        dib_->DrawPlanes(planes, frameFormat);
    }
    void Clear() { dib_->Clear(); }
    bool Zoom(bool zoomIn, double step) { return dib_->Zoom(zoomIn, step); }
    bool Pan(int dx, int dy) { return dib_->Pan(dx, dy); }
    bool CanZoom(int kind) { return dib_->CanZoom(kind); }
    bool CanPan(int direction) { return dib_->CanPan(direction); }
    void ResetZoom() { dib_->ResetZoom(); }
    void SetKeepRatio(bool keep) { dib_->SetKeepRatio(keep); }
    bool IsVisible() const { return dib_->IsVisible(); }
    bool CenterOn(int cw, int ch, int x, int y) { return dib_->CenterOn(cw, ch, x, y); }
    double GetZoomFactor() const { return dib_->GetZoomFactor(); }
    double PictureDetail() const { return dib_->PictureDetail(); }

    // The on-screen text calls address items by index, from 0 up to the count set here.
    void SetOSDCount(int count) { dib_->SetOSDCount(count); }
    bool SetOSDText(int index, const std::string& text) { return dib_->SetOSDText(index, text); }
    void SetOSDPos(int index, int anchor, QPoint offset) { dib_->SetOSDPos(index, anchor, offset); }
    void SetOSDVisible(int index, bool visible) { dib_->SetOSDVisible(index, visible); }
    void SetOSDColor(int index, uint32_t color) { dib_->SetOSDColor(index, color); }
    // Two overloads: one takes a LOGFONT record, the other a QFont; both forward unchanged.
    void SetOSDFont(int index, const TLogFont& lf) { dib_->SetOSDFont(index, lf); }
    void SetOSDFont(int index, const QFont& font) { dib_->SetOSDFont(index, font); }
    void SetBackColor(uint32_t color) { dib_->SetBackColor(color); }

    // A raw pointer to the owned renderer; it stays valid for as long as this TDraw exists.
    TDrawDib* GetDrawer() { return dib_.get(); }

private:
    // Set in the constructor; every forwarding call dereferences it without a null check.
    std::unique_ptr<TDrawDib> dib_;
};
