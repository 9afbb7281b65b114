// The renderer of one video cell: an off-screen picture per cell, composed on the thread that
// delivers the frame (scaled with libswscale, texts with QPainter) and presented by the UI thread.
#pragma once

#include <QColor>
#include <QFont>
#include <QGlyphRun>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QRect>
#include <QRegion>
#include <QString>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media/media_types.h"

class QWidget;

// One on-screen text item.
struct TOSDSet {
    std::string Text;          // lines separated by CR (13)
    int X = 0, Y = 0;          // offset from the anchored edge
    int Anchor = 2;            // 0..8, row by row from the top left
    QFont Font;                // Arial, 11 px, normal weight at first
    uint32_t Color = 255;      // COLORREF 0x00BBGGRR; 255 = red
    bool Visible = false;
    int Width = 0, Height = 0; // measured block size in pixels
    int LineHeight = 0;
    int Ascent = 0;            // baseline of a line below its top
    std::vector<QString> Lines;  // cut when text or font changes, never per frame
    // Each line's glyphs, shaped once with the lines (baseline at 0): the outline draws a line
    // nine times without shaping it again. Empty: drawn as text.
    std::vector<QList<QGlyphRun>> Glyphs;
    // The drawn block, premultiplied, at the top left of Cache; drawn again when text, font or
    // colour change. Cache keeps the size of the largest block drawn with its font, and its painter
    // and the pens of the colour are kept with it: a text that changes (the time stamp, every
    // second, a pixel wider or narrower by its digits) is drawn again into the same picture,
    // without a new picture, painter or pen.
    QImage Cache;
    QSize Block;
    bool CacheValid = false;
    std::unique_ptr<QPainter> Painter;
    QPen EdgePen, TextPen;
    uint32_t PenColor = 0xFFFFFFFFu;   // the colour the pens are of (none yet)
    // Per row of the block, the columns [first, end) that are not transparent, found when the
    // block is drawn: each frame blends only those.
    std::vector<std::pair<int, int>> Spans;
};

// Colour of a COLORREF value (0x00BBGGRR).
QColor ColorRefToQColor(uint32_t c);
// The font a 60-byte LOGFONT describes, in pixels at 96 dpi.
QFont LogFontToQFont(const TLogFont& lf);

class TDrawBase {
public:
    TDrawBase();
    virtual ~TDrawBase();
    TDrawBase(const TDrawBase&) = delete;
    TDrawBase& operator=(const TDrawBase&) = delete;

    // Target window. UI thread; the caller holds its drawing lock. nullptr detaches.
    virtual void SetWindow(QWidget* window);
    // The window changed size or visibility (UI thread, drawing lock held): re-read it.
    void UpdateWindowState();
    // For a target without a widget (tests, benchmarks, export): a fixed size, always visible.
    void SetTargetSize(int width, int height);

    virtual void SetFormat(const BITMAPINFOHEADER& format);
    BITMAPINFOHEADER GetFormat() const { return format_; }
    virtual void SetKeepRatio(bool keep) { keepRatio_ = keep; }
    bool GetKeepRatio() const { return keepRatio_; }

    // Bits follow the stored format. len is the byte count of the buffer and frameFormat the
    // format the bits were made with, when the caller knows them: a frame whose size does not
    // match the stored format, or a buffer too short for it, draws only background and texts.
    virtual void DrawFrame(const uint8_t* bits, size_t len = SIZE_MAX,
                           const BITMAPINFOHEADER* frameFormat = nullptr) { (void)bits; (void)len; (void)frameFormat; }
    virtual void DrawYUV(const uint8_t*, const uint8_t*, const uint8_t*, int, int) {}
    virtual void Clear() {}
    virtual bool Zoom(bool, double) { return false; }
    virtual bool Pan(int, int) { return false; }
    virtual bool CanZoom(int) { return false; }
    virtual bool CanPan(int) { return false; }
    virtual void ResetZoom() {}
    virtual bool IsVisible() const;
    virtual bool CenterOn(int, int, int, int) { return false; }
    virtual double GetZoomFactor() const { return 1.0; }

    void SetOSDCount(int count);
    int GetOSDCount() const { return static_cast<int>(osd_.size()); }
    bool SetOSDText(int index, const std::string& text);
    void SetOSDPos(int index, int anchor, QPoint offset);
    void SetOSDVisible(int index, bool visible);
    void SetOSDColor(int index, uint32_t color);
    void SetOSDFont(int index, const TLogFont& lf);
    void SetOSDFont(int index, const QFont& font);
    void SetBackColor(uint32_t color);
    uint32_t GetBackColor() const { return backColor_; }
    void MeasureOSD(int index);
    const TOSDSet* GetOSD(int index) const;

    // Top-left of an item of w x h inside a video rectangle, by the anchor table.
    static QPoint GetOSDOrigin(const QRect& video, int anchor, int x, int y, int w, int h);
    // Frame W x H fitted into BW x BH.
    static QSize FitAspect(int w, int h, int bw, int bh);

    // Called after each composition, on the composing thread; the cell posts a repaint from it.
    void SetOnPresent(std::function<void()> onPresent) { onPresent_ = std::move(onPresent); }

    // Paints the composed picture (UI thread). False when nothing was composed for this size.
    bool PaintTo(QPainter& painter, int width, int height);
    // Copies the part of the composed picture, when it was composed for width x height, into a
    // 32-bit target at `at` (rows clipped to the target): a painter's drawImage clipped to part
    // (picture coordinates) without a painter. False when nothing was composed for this size or
    // the target is of another pixel format.
    bool BlitTo(QImage& target, QPoint at, int width, int height, const QRegion& part);
    // Paints the composed picture of whatever size stretched to width x height: a stand-in until
    // a picture of the new size is composed. False when nothing was composed.
    bool PaintStretched(QPainter& painter, int width, int height);
    // A copy of the composed picture (tests, snapshots of what is shown).
    QImage GrabImage() const;
    QRect LastVideoRect() const;

protected:
    int FrameWidth() const;
    int FrameHeight() const;
    void Present();
    // Blends the visible items into img, anchored in video; no allocation unless a text changed.
    // Where they were blended is kept (OSDDrawn) for the next picture.
    void DrawOSDItems(QImage& img, const QRect& video);
    static void FillRect(QImage& img, const QRect& r, uint32_t argb);
    // Fills what the texts of the last picture covered outside video (the letter-box strips are
    // filled once, then only where a text reached into them).
    void ClearOSDSpill(QImage& img, const QRect& video, uint32_t argb);

    QWidget* window_ = nullptr;
    bool fixedTarget_ = false;
    std::atomic<int> winW_{0}, winH_{0};
    std::atomic<bool> winVisible_{false};
    BITMAPINFOHEADER format_{};
    std::vector<std::unique_ptr<TOSDSet>> osd_;
    std::vector<QRect> osdDrawn_;   // where the last picture's texts were blended
    bool keepRatio_ = true;
    uint32_t backColor_ = 0;

    // Innermost lock: guards the composed picture between the composing thread and paint.
    mutable std::mutex imageLock_;
    QImage image_;
    QRect videoRect_;
    bool composed_ = false;
    std::function<void()> onPresent_;
};
