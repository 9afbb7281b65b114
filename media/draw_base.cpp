/*
 * Holds one cell's target size, frame format and on-screen text items, and blends those texts into
 * a composed picture. A text item is measured when its text or font changes: its lines are split
 * and its glyphs shaped. After any change it is drawn once, outline included, into its own
 * premultiplied cache. Each later picture blends that cache in, only over the columns that are not
 * transparent in each row. image_, videoRect_ and composed_ are read under imageLock_ by the paint
 * and copy methods, which do nothing until a picture has been composed.
 */
#include "media/draw_base.h"

#include <QFontMetrics>
#include <QTextLayout>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cstring>

QColor ColorRefToQColor(uint32_t c) {
    // COLORREF keeps red in the low byte: 255 gives pure red, and 0x0000FF00 gives (0, 255, 0).
    return QColor(static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF), static_cast<int>((c >> 16) & 0xFF));
}

QFont LogFontToQFont(const TLogFont& lf) {
    // The 32-byte face name may lack a terminator, so it is copied into a 33-byte buffer and
    // terminated.
    char face[33];
    std::memcpy(face, lf.lfFaceName, 32);
    face[32] = 0;
    QFont f(QString::fromUtf8(face));
    const int32_t height = lf.lfHeight;
    // LOGFONT height rules: a negative value is the character height in pixels, a positive one the
    // cell height, and zero gets 12 px here.
    if (height < 0) {
        f.setPixelSize(std::max(1, -height));
    } else if (height > 0) {
        // A positive height is the cell height (ascent + descent): find the character size for it.
        f.setPixelSize(height);
        const int cell = QFontMetrics(f).height();
        // Scales by height / cell with rounding: for 20 with a 23-px cell, the size becomes (400 +
        // 11) / 23 = 17 px.
        if (cell > 0) f.setPixelSize(std::max(1, (height * height + cell / 2) / cell));
    } else {
        f.setPixelSize(12);
    }
    const int32_t weight = lf.lfWeight;
    // Weights of 550 and above become bold; all lower weights become normal.
    f.setWeight(weight >= 550 ? QFont::Bold : QFont::Normal);
    f.setItalic(lf.lfItalic != 0);
    f.setUnderline(lf.lfUnderline != 0);
    f.setStrikeOut(lf.lfStrikeOut != 0);
    return f;
}

namespace {
QFont DefaultOSDFont() {
    QFont f(QStringLiteral("Arial"));
    f.setPixelSize(11);
    f.setWeight(QFont::Normal);
    return f;
}
}  // namespace

TDrawBase::TDrawBase() = default;
TDrawBase::~TDrawBase() = default;

void TDrawBase::SetWindow(QWidget* window) {
    // Setting the same window again does nothing, except right after SetTargetSize, which this
    // call cancels.
    if (window == window_ && !fixedTarget_) return;
    window_ = window;
    fixedTarget_ = false;
    UpdateWindowState();
    for (int i = 0; i < GetOSDCount(); ++i) MeasureOSD(i);
}

void TDrawBase::UpdateWindowState() {
    // A fixed target keeps the size and visibility that SetTargetSize gave it.
    if (fixedTarget_) return;
    if (!window_) {
        winW_ = 0;
        winH_ = 0;
        winVisible_ = false;
        return;
    }
    // Stored in atomics, so they can be read on other threads without a data race.
    winW_ = window_->width();
    winH_ = window_->height();
    winVisible_ = window_->isVisible();
}

void TDrawBase::SetTargetSize(int width, int height) {
    window_ = nullptr;
    fixedTarget_ = true;
    // Negative sizes clamp to 0, which makes IsVisible false.
    winW_ = std::max(0, width);
    winH_ = std::max(0, height);
    winVisible_ = true;
}

void TDrawBase::SetFormat(const BITMAPINFOHEADER& format) { format_ = format; }

bool TDrawBase::IsVisible() const {
    // Needs a target, visibility and a non-empty size: a shown window of 0 x 480 still counts as
    // invisible.
    return (window_ || fixedTarget_) && winVisible_ && winW_ > 0 && winH_ > 0;
}

int TDrawBase::FrameWidth() const {
    const int32_t w = format_.biWidth;
    // biHeight is negative for top-down bitmaps; the size is its magnitude.
    return w < 0 ? -w : w;
}

int TDrawBase::FrameHeight() const {
    const int32_t h = format_.biHeight;
    return h < 0 ? -h : h;
}

void TDrawBase::SetOSDCount(int count) {
    // An unchanged count keeps the items. Any other count drops every item, with its text, font,
    // position and cache, and creates new default items.
    if (count == GetOSDCount()) return;
    osd_.clear();
    for (int i = 0; i < count; ++i) {
        auto item = std::make_unique<TOSDSet>();
        item->Font = DefaultOSDFont();
        osd_.push_back(std::move(item));
    }
}

bool TDrawBase::SetOSDText(int index, const std::string& text) {
    if (index < 0 || index >= GetOSDCount()) return false;
    // The same text again returns false and keeps the measurements and the cache, so repeating a
    // text costs nothing.
    if (osd_[index]->Text == text) return false;
    osd_[index]->Text = text;
    MeasureOSD(index);
    return true;
}

void TDrawBase::SetOSDPos(int index, int anchor, QPoint offset) {
    if (index < 0 || index >= GetOSDCount()) return;
    osd_[index]->Anchor = anchor;
    osd_[index]->X = offset.x();
    osd_[index]->Y = offset.y();
}

void TDrawBase::SetOSDVisible(int index, bool visible) {
    if (index < 0 || index >= GetOSDCount()) return;
    osd_[index]->Visible = visible;
}

void TDrawBase::SetOSDColor(int index, uint32_t color) {
    if (index < 0 || index >= GetOSDCount()) return;
    // Only a real colour change invalidates the cache; the pens are rebuilt later, when PenColor
    // no longer matches.
    if (osd_[index]->Color != color) osd_[index]->CacheValid = false;
    osd_[index]->Color = color;
}

void TDrawBase::SetOSDFont(int index, const TLogFont& lf) { SetOSDFont(index, LogFontToQFont(lf)); }

void TDrawBase::SetOSDFont(int index, const QFont& font) {
    if (index < 0 || index >= GetOSDCount()) return;
    osd_[index]->Font = font;
    osd_[index]->Painter.reset();   // its font is the old one
    osd_[index]->Cache = QImage();  // and its picture of the old font's sizes
    MeasureOSD(index);
}

void TDrawBase::SetBackColor(uint32_t color) { backColor_ = color; }

const TOSDSet* TDrawBase::GetOSD(int index) const {
    if (index < 0 || index >= GetOSDCount()) return nullptr;
    return osd_[index].get();
}

void TDrawBase::MeasureOSD(int index) {
    if (index < 0 || index >= GetOSDCount()) return;
    TOSDSet& item = *osd_[index];
    // Each measurement invalidates the cache and the old glyphs.
    item.Lines.clear();
    item.Glyphs.clear();
    item.CacheValid = false;
    if (item.Text.empty()) {
        // A zero size makes DrawOSDItems skip the item.
        item.Width = item.Height = item.LineHeight = 0;
        return;
    }
    // Lines break at CR only; a LF (texts that came as CR LF) is not part of any line.
    QString text = QString::fromUtf8(item.Text.data(), static_cast<qsizetype>(item.Text.size()));
    text.remove(QChar(10));
    // "a\r\nb" becomes "a\rb", then two lines. A trailing CR adds an empty line, and that line
    // still counts in Height.
    const QStringList parts = text.split(QChar(13));
    const QFontMetrics fm(item.Font);
    item.LineHeight = fm.height();
    item.Ascent = fm.ascent();
    int widest = 0;
    for (const QString& line : parts) {
        widest = std::max(widest, fm.horizontalAdvance(line));
        item.Lines.push_back(line);
    }
    item.Width = widest;
    // Height counts every line, empty ones included: 3 lines of 14 px give 42.
    item.Height = static_cast<int>(parts.size()) * item.LineHeight;
    // Shaped once here rather than at each of the nine draws of the outlined block. Only a font of
    // a pixel size without lines over, under or through the text: those the text drawing itself
    // keeps.
    const QFont& f = item.Font;
    // Returning here leaves Glyphs empty, so its size differs from Lines and DrawOSDItems falls
    // back to drawText.
    if (f.pixelSize() <= 0 || f.underline() || f.strikeOut() || f.overline()) return;
    for (const QString& line : item.Lines) {
        QTextLayout layout(line, f);
        QTextOption option;
        option.setTextDirection(Qt::LeftToRight);
        option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        QTextLine l = layout.createLine();
        layout.endLayout();
        QList<QGlyphRun> runs;
        if (l.isValid()) {
            runs = l.glyphRuns();
            const qreal baseline = l.ascent();
            for (QGlyphRun& run : runs) {
                QList<QPointF> at = run.positions();
                // Shifts the positions so the baseline sits at y 0; DrawOSDItems passes the line's
                // top plus Ascent as the origin.
                for (QPointF& pt : at) pt.ry() -= baseline;
                run.setPositions(at);
            }
        }
        // Pushed even when empty, so Glyphs[i] always belongs to Lines[i].
        item.Glyphs.push_back(std::move(runs));
    }
}

QPoint TDrawBase::GetOSDOrigin(const QRect& video, int anchor, int x, int y, int w, int h) {
    if (anchor < 0 || anchor > 8) anchor = 0;  // placement of other anchors is ours to choose
    const int vw = video.width(), vh = video.height();
    int ox = 0, oy = 0;
    // The column is anchor % 3 (left, centre, right) and the row is anchor / 3 (top, middle,
    // bottom); right and bottom offsets count inward from the edge. For anchor 5, a 640x480 video,
    // w 100, h 20, x 10, y 0: ox = 640 - 100 - 10 = 530 and oy = (480 - 20) / 2 = 230.
    switch (anchor % 3) {
        case 0: ox = x; break;
        case 1: ox = (vw - w) / 2 + x; break;
        default: ox = vw - w - x; break;
    }
    switch (anchor / 3) {
        case 0: oy = y; break;
        case 1: oy = (vh - h) / 2 + y; break;
        default: oy = vh - y - h; break;
    }
    return QPoint(video.left() + ox, video.top() + oy);
}

QSize TDrawBase::FitAspect(int w, int h, int bw, int bh) {
    // Compares the aspect ratios in 64 bits to avoid overflow; the relatively wider frame fills
    // the box width. For 1920x1080 in 800x800: 1920*800 >= 1080*800, so the result is 800 x
    // round(800*1080/1920) = 800 x 450. max(1, ...) keeps a zero divisor out.
    if (static_cast<int64_t>(w) * bh >= static_cast<int64_t>(h) * bw)
        return QSize(bw, static_cast<int>(static_cast<double>(bw) * h / std::max(1, w) + 0.5));
    return QSize(static_cast<int>(static_cast<double>(bh) * w / std::max(1, h) + 0.5), bh);
}

void TDrawBase::FillRect(QImage& img, const QRect& r, uint32_t argb) {
    // Clipped to the image. Pixels are written as 32-bit words, so img must have 4 bytes per
    // pixel.
    const QRect c = r.intersected(img.rect());
    if (c.isEmpty()) return;
    for (int y = c.top(); y <= c.bottom(); ++y) {
        uint32_t* line = reinterpret_cast<uint32_t*>(img.scanLine(y)) + c.left();
        std::fill(line, line + c.width(), argb);
    }
}

void TDrawBase::ClearOSDSpill(QImage& img, const QRect& video, uint32_t argb) {
    for (const QRect& r : osdDrawn_) {
        // A rect wholly inside video needs no fill here; only the parts that reach outside video
        // are filled.
        if (video.contains(r)) continue;
        // The parts of r above, below, left and right of the picture.
        FillRect(img, QRect(QPoint(r.left(), r.top()), QPoint(r.right(), std::min(r.bottom(), video.top() - 1))), argb);
        FillRect(img, QRect(QPoint(r.left(), std::max(r.top(), video.bottom() + 1)), QPoint(r.right(), r.bottom())), argb);
        // The left and right pieces use only the rows that overlap video, so the corner areas
        // already filled above and below are not filled twice.
        const int top = std::max(r.top(), video.top()), bottom = std::min(r.bottom(), video.bottom());
        FillRect(img, QRect(QPoint(r.left(), top), QPoint(std::min(r.right(), video.left() - 1), bottom)), argb);
        FillRect(img, QRect(QPoint(std::max(r.left(), video.right() + 1), top), QPoint(r.right(), bottom)), argb);
    }
}

void TDrawBase::DrawOSDItems(QImage& img, const QRect& video) {
    // Rebuilt on every call, so ClearOSDSpill must run on the next picture before this call
    // replaces the list.
    osdDrawn_.clear();
    for (const auto& itemPtr : osd_) {
        TOSDSet& item = *itemPtr;
        if (!item.Visible || item.Text.empty() || item.Width <= 0 || item.Height <= 0) continue;
        if (!item.CacheValid) {
            // The text gets a one-pixel outline in a contrasting colour, so it reads on a picture
            // of its own colour; the cache has a one-pixel rim for it.
            item.Block = QSize(item.Width + 4, item.Height + 2);
            // A copy of the picture handed out would take the painter's drawing: a new one then.
            if (!item.Painter || item.Cache.width() < item.Block.width() || item.Cache.height() < item.Block.height() ||
                !item.Cache.isDetached()) {
                item.Painter.reset();
                // The painter is reset first because it paints on the old image. The new cache
                // covers both the block and the old size, so it never shrinks.
                item.Cache = QImage(item.Block.expandedTo(item.Cache.size()), QImage::Format_ARGB32_Premultiplied);
                item.Painter = std::make_unique<QPainter>(&item.Cache);
                item.Painter->setFont(item.Font);
            }
            // The whole cache is cleared, so a narrower new text leaves no trace of a wider old
            // one.
            item.Cache.fill(Qt::transparent);
            if (item.PenColor != item.Color) {
                const QColor colour = ColorRefToQColor(item.Color);
                item.TextPen = QPen(colour);
                // The outline is white for a dark text colour (HSV value below 64) and black
                // otherwise.
                item.EdgePen = QPen(colour.value() < 64 ? QColor(255, 255, 255) : QColor(0, 0, 0));
                item.PenColor = item.Color;
            }
            QPainter& p = *item.Painter;
            static const QPoint rim[] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
            // Pass 0 draws the outline at the eight one-pixel offsets; pass 1 draws the text on
            // top of it.
            for (int pass = 0; pass < 2; ++pass) {
                p.setPen(pass == 0 ? item.EdgePen : item.TextPen);
                int y = 0;
                for (size_t i = 0; i < item.Lines.size(); ++i) {
                    const QString& line = item.Lines[i];
                    auto draw = [&](const QPointF& at) {
                        if (item.Glyphs.size() != item.Lines.size()) {
                            p.drawText(at, line);
                            return;
                        }
                        for (const QGlyphRun& run : item.Glyphs[i]) p.drawGlyphRun(at, run);
                    };
                    if (!line.isEmpty()) {
                        // Drawn one pixel in from the cache edge to leave room for the rim. y
                        // grows by LineHeight even for empty lines, so blank lines keep their
                        // space.
                        const QPointF at(1, 1 + y + item.Ascent);
                        if (pass == 0)
                            for (const QPoint& d : rim) draw(at + d);
                        else
                            draw(at);
                    }
                    y += item.LineHeight;
                }
            }
            // The block's covered columns, row by row: a text's block is mostly transparent.
            item.Spans.assign(static_cast<size_t>(item.Block.height()), {0, 0});
            for (int y = 0; y < item.Block.height(); ++y) {
                const uint32_t* row = reinterpret_cast<const uint32_t*>(item.Cache.constScanLine(y));
                int first = 0, end = item.Block.width();
                while (first < end && (row[first] >> 24) == 0) ++first;
                while (end > first && (row[end - 1] >> 24) == 0) --end;
                item.Spans[static_cast<size_t>(y)] = {first, end};
            }
            item.CacheValid = true;
        }
        // Moved up and left by one pixel for the rim, so the text itself lands on the anchored
        // origin.
        const QPoint o = GetOSDOrigin(video, item.Anchor, item.X, item.Y, item.Width, item.Height) - QPoint(1, 1);
        const QRect target = QRect(o, item.Block).intersected(img.rect());
        if (target.isEmpty()) continue;
        osdDrawn_.push_back(target);
        for (int y = target.top(); y <= target.bottom(); ++y) {
            // Rows of the cache are indexed from the unclipped block origin o, not from the
            // clipped target.
            const auto [first, end] = item.Spans[static_cast<size_t>(y - o.y())];
            const int from = std::max(target.left(), o.x() + first), to = std::min(target.right() + 1, o.x() + end);
            if (from >= to) continue;
            const uint32_t* src = reinterpret_cast<const uint32_t*>(item.Cache.constScanLine(y - o.y())) + (from - o.x());
            uint32_t* dst = reinterpret_cast<uint32_t*>(img.scanLine(y)) + from;
            for (int x = 0; x < to - from; ++x) {
                const uint32_t s = src[x];
                const uint32_t a = s >> 24;
                if (a == 0) continue;
                if (a == 255) {
                    // A fully opaque source pixel simply replaces the destination.
                    dst[x] = s | 0xFF000000u;
                    continue;
                }
                const uint32_t d = dst[x], na = 255 - a;
                // Premultiplied "over": dst * (255 - a) / 255, with red and blue packed together
                // and green on its own, plus 0x80 for rounding. The premultiplied source is then
                // added. For a = 128 and a channel of 200: (200*127 + 128) >> 8 = 99.
                const uint32_t rb = ((d & 0x00FF00FFu) * na + 0x00800080u) >> 8 & 0x00FF00FFu;
                const uint32_t g = ((d & 0x0000FF00u) * na + 0x00008000u) >> 8 & 0x0000FF00u;
                dst[x] = 0xFF000000u | ((s & 0x00FFFFFFu) + (rb | g));
            }
        }
    }
}

void TDrawBase::Present() {
    // Runs on the thread that calls Present, without imageLock_ held.
    if (onPresent_) onPresent_();
}

bool TDrawBase::PaintTo(QPainter& painter, int width, int height) {
    std::lock_guard<std::mutex> lk(imageLock_);
    // A picture composed for another size is refused, so the caller can fall back to
    // PaintStretched.
    if (!composed_ || image_.width() != width || image_.height() != height) return false;
    painter.drawImage(0, 0, image_);
    return true;
}

bool TDrawBase::BlitTo(QImage& target, QPoint at, int width, int height, const QRegion& part) {
    const QImage::Format f = target.format();
    if (f != QImage::Format_RGB32 && f != QImage::Format_ARGB32_Premultiplied && f != QImage::Format_ARGB32)
        return false;
    std::lock_guard<std::mutex> lk(imageLock_);
    if (!composed_ || image_.width() != width || image_.height() != height ||
        image_.format() != QImage::Format_RGB32)
        return false;
    // Opaque pixels (alpha 255) read the same in every one of these formats.
    for (const QRect& r : part) {
        // part is in picture coordinates: it is clipped to the picture, moved by at, then clipped
        // to the target. The rect (0,0,100,50) at (10,20) in a 64x64 target gives 54 x 44 at
        // (10,20).
        const QRect dst = r.intersected(image_.rect()).translated(at).intersected(target.rect());
        if (dst.isEmpty()) continue;
        const size_t bytes = static_cast<size_t>(dst.width()) * 4;
        for (int y = dst.top(); y <= dst.bottom(); ++y) {
            // The source row and column are found by subtracting at from the target position.
            const uchar* src = image_.constScanLine(y - at.y()) + static_cast<size_t>(dst.left() - at.x()) * 4;
            std::memcpy(target.scanLine(y) + static_cast<size_t>(dst.left()) * 4, src, bytes);
        }
    }
    return true;
}

bool TDrawBase::PaintStretched(QPainter& painter, int width, int height) {
    std::lock_guard<std::mutex> lk(imageLock_);
    if (!composed_ || image_.isNull()) return false;
    // Whatever size was composed is scaled into the requested rectangle.
    painter.drawImage(QRect(0, 0, width, height), image_);
    return true;
}

QImage TDrawBase::GrabImage() const {
    std::lock_guard<std::mutex> lk(imageLock_);
    // A deep copy, so it does not change when later pictures are composed after the lock is
    // released.
    return image_.copy();
}

QRect TDrawBase::LastVideoRect() const {
    std::lock_guard<std::mutex> lk(imageLock_);
    return videoRect_;
}
