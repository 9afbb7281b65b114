/*
 * Shows the player's pictures in a Qt widget. A renderer (draw_) composes the pictures and
 * on-screen texts, and the view paints that composition from an event filter on the widget,
 * copying straight into its backing store when it can. Drawing calls come under lock_, and the
 * renderer's present callback posts a repaint. HoldRepaint holds that post back until lock_ is
 * released. A 24-bit picture is kept so a resize can compose it again; planes are not kept, so a
 * paint then asks the player through its repaint request. PlayerSound scales 16-bit PCM by the
 * volume before passing it to its output, and the functions at the end build a TAviPlayer that
 * owns a view and a sound output.
 */
#include "media/player_video_view.h"

#include <QBackingStore>
#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/lang.h"
#include "core/settings.h"
#include "devices/dev_planes.h"
#include "platform/ini_file.h"
#include "platform/qt/post_call.h"

namespace kv {

namespace {
constexpr uint32_t kPlayerBackColor = 0;   // black bars around the letter-boxed picture

BITMAPINFOHEADER ToHeader(const BitmapInfoHeader& f) { return FromBitmapInfoHeader<BITMAPINFOHEADER>(f); }

// Only size and bit depth are compared, so a header that differs in other fields does not reset
// the renderer.
bool SameFormat(const BITMAPINFOHEADER& a, const BITMAPINFOHEADER& b)
{
    return a.biWidth == b.biWidth && a.biHeight == b.biHeight && a.biBitCount == b.biBitCount;
}

// Where a widget's painting goes during its paint event (QWidget::redirected, which only the
// widget's own class may call; the view paints a widget it does not own, from an event filter).
struct PaintTarget : QWidget {
    // The member pointer is taken through this derived type, where the protected member can be
    // named, and is then applied to any widget.
    static QPaintDevice* Of(const QWidget& w, QPoint* offset) { return (w.*(&PaintTarget::redirected))(offset); }
};
}  // namespace

PlayerVideoView::PlayerVideoView(QWidget* window)
{
    // Font and colour start from the overlay settings; SetOverlayFont changes them later.
    const TOverlayOptions ov = GOverlay.get();
    font_ = OverlayQFont(ov.Font);
    color_ = static_cast<uint32_t>(ov.Font.Color);
    draw_.SetKeepRatio(true);
    draw_.SetBackColor(kPlayerBackColor);
    // Runs on each present of the renderer. Inside a HoldRepaint, the post is only recorded, and
    // the holder decides after the lock is gone.
    draw_.SetOnPresent([this] {
        if (holdRepaint_) repaintHeld_ = true;
        else PostRepaint();
    });
    SetWindow(window);
}

PlayerVideoView::~PlayerVideoView()
{
    // The filter and the destroyed connection go first, so no paint or destroyed signal reaches
    // the view while it is torn down.
    if (window_) window_->removeEventFilter(this);
    QObject::disconnect(windowGone_);
    std::lock_guard<std::mutex> lk(lock_);
    // Taken under the lock, so a drawing call still running on another thread finishes before the
    // callback and the window are dropped.
    draw_.SetOnPresent(nullptr);
    draw_.SetWindow(nullptr);
}

void PlayerVideoView::SetWindow(QWidget* window)
{
    // With the same window, nothing is reinstalled and no repaint is forced.
    if (window_ == window) return;
    if (window_) window_->removeEventFilter(this);
    QObject::disconnect(windowGone_);
    window_ = window;
    if (window) {
        // The view paints every pixel: no background erase between pictures.
        window->setAttribute(Qt::WA_OpaquePaintEvent);
        window->installEventFilter(this);
        // A window freed before the view: the renderer lets go of it at once.
        windowGone_ = QObject::connect(window, &QObject::destroyed, this, [this] {
            std::lock_guard<std::mutex> lk(lock_);
            draw_.SetWindow(nullptr);
        });
    }
    {
        std::lock_guard<std::mutex> lk(lock_);
        draw_.SetWindow(window);
    }
    // The first paint of the new window composes again instead of painting an old composition.
    stale_ = true;
    if (window) window->update();
}

void PlayerVideoView::SetOverlayFont(const QFont& font, uint32_t color)
{
    std::lock_guard<std::mutex> lk(lock_);
    font_ = font;
    color_ = color;
    // Every existing text item takes the new font; items added later get it from SetOSDCount.
    for (int i = 0; i < draw_.GetOSDCount(); ++i) {
        draw_.SetOSDFont(i, font_);
        draw_.SetOSDColor(i, color_);
    }
}

QImage PlayerVideoView::GrabImage() const { return draw_.GrabImage(); }

template <class Draw> void PlayerVideoView::DrawThenRepaint(Draw&& draw)
{
    // Set when the drawing presented; the repaint is posted only after lock_ is released.
    bool post = false;
    {
        std::lock_guard<std::mutex> lk(lock_);
        // Declared after the lock guard, so it is destroyed first and reads repaintHeld_ while the
        // lock is still held.
        HoldRepaint hold(*this, post);
        draw();
    }
    if (post) PostRepaint();
}

PlayerVideoView::HoldRepaint::HoldRepaint(PlayerVideoView& view, bool& held) : view_(view), held_(held)
{
    // Callers hold lock_ here, which guards both flags.
    view_.holdRepaint_ = true;
}

PlayerVideoView::HoldRepaint::~HoldRepaint()
{
    // Also when the drawing throws: later presents post again.
    view_.holdRepaint_ = false;
    // Hands back whether a present happened during the hold and resets the record.
    held_ = std::exchange(view_.repaintHeld_, false);
}

void PlayerVideoView::SetFormat(const BitmapInfoHeader& format)
{
    DrawThenRepaint([&] {
        draw_.SetFormat(ToHeader(format));   // also shows the whole frame again
        // A new format drops the kept picture, which no longer fits it.
        haveLast_ = false;
        lastPlanes_ = false;
    });
}

void PlayerVideoView::SetRepaintRequest(std::function<void()> request)
{
    std::lock_guard<std::mutex> lk(lock_);
    repaintRequest_ = std::move(request);
}

void PlayerVideoView::SetOSDCount(int count)
{
    std::lock_guard<std::mutex> lk(lock_);
    // With an unchanged count, the items keep their texts and settings.
    if (count == draw_.GetOSDCount()) return;
    draw_.SetOSDCount(count);
    for (int i = 0; i < count; ++i) {
        draw_.SetOSDFont(i, font_);
        draw_.SetOSDColor(i, color_);
    }
}

void PlayerVideoView::SetOSDText(int item, const std::string& text)
{
    std::lock_guard<std::mutex> lk(lock_);
    draw_.SetOSDText(item, text);
}

void PlayerVideoView::SetOSDPos(int item, int anchor, int x, int y)
{
    std::lock_guard<std::mutex> lk(lock_);
    draw_.SetOSDPos(item, anchor, QPoint(x, y));
}

void PlayerVideoView::SetOSDVisible(int item, bool visible)
{
    std::lock_guard<std::mutex> lk(lock_);
    draw_.SetOSDVisible(item, visible);
}

void PlayerVideoView::ShowFrame(const uint8_t* bits, const BitmapInfoHeader& format)
{
    const BITMAPINFOHEADER hdr = ToHeader(format);
    const int64_t size = DibImageSize(hdr);
    DrawThenRepaint([&] {
        if (!SameFormat(hdr, draw_.GetFormat())) draw_.SetFormat(hdr);
        cleared_ = false;
        lastPlanes_ = false;
        if (bits && size > 0) {
            // Copied because the caller's bits are valid during the call only; Recompose draws
            // this copy after a resize.
            last_.assign(bits, bits + size);
            haveLast_ = true;
        } else {
            haveLast_ = false;
        }
        // While the renderer is hidden, the picture is kept but not drawn, and stale_ stays as it
        // was.
        if (!draw_.IsVisible()) return;
        draw_.DrawFrame(haveLast_ ? last_.data() : nullptr, haveLast_ ? last_.size() : 0, &hdr);
        stale_ = false;
        ++framesDrawn_;
    });
}

void PlayerVideoView::ShowPlanes(const YuvView& planes, bool turned, const BitmapInfoHeader& format)
{
    BITMAPINFOHEADER hdr = ToHeader(format);
    hdr.biBitCount = 24;
    DrawThenRepaint([&] {
        if (!SameFormat(hdr, draw_.GetFormat())) draw_.SetFormat(hdr);
        cleared_ = false;
        // Planes are not kept: a later recompose cannot draw this picture, so a paint will ask the
        // player for it.
        haveLast_ = false;
        lastPlanes_ = true;
        if (!draw_.IsVisible()) return;
        // One pass from the decoder's planes into the composed picture; nothing is copied.
        YuvView view = planes;
        view.turn = turned;
        draw_.DrawPlanes(view, &hdr);
        stale_ = false;
        ++framesDrawn_;
    });
}

void PlayerVideoView::Clear()
{
    DrawThenRepaint([&] {
        haveLast_ = false;
        lastPlanes_ = false;
        // A cleared view recomposes to an empty picture, not to the last one.
        cleared_ = true;
        draw_.Clear();
    });
}

// Redraws what the view holds into the renderer; callers hold lock_. It answers false when the
// last picture was planes, which only the player can show again.
bool PlayerVideoView::Recompose()
{
    if (cleared_) {
        draw_.Clear();
        return true;
    }
    if (lastPlanes_) return false;
    const BITMAPINFOHEADER hdr = draw_.GetFormat();
    if (haveLast_) draw_.DrawFrame(last_.data(), last_.size(), &hdr);
    else draw_.DrawFrame(nullptr, 0, nullptr);
    return true;
}

void PlayerVideoView::PostRepaint() { repaint_.Post(this); }

bool PlayerVideoView::event(QEvent* e)
{
    kv::ReceivePosted(e);
    // The repaint posted by PostRepaint is handled here for the window; other events go on to
    // QObject.
    if (repaint_.Handle(e, window_.data())) return true;
    return QObject::event(e);
}

bool PlayerVideoView::eventFilter(QObject* watched, QEvent* e)
{
    // Events of any other object pass through unfiltered.
    if (watched != window_.data()) return QObject::eventFilter(watched, e);
    switch (e->type()) {
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange: {
            std::lock_guard<std::mutex> lk(lock_);
            // The renderer takes in the new size or visibility, and stale_ makes the next paint
            // compose again before it paints.
            draw_.UpdateWindowState();
            stale_ = true;
            break;
        }
        case QEvent::Paint: {
            QWidget* w = window_.data();
            // The direct copy into the backing store needs no painter; a painter is opened only
            // when that copy declines.
            if (BlitToStore(*w, static_cast<QPaintEvent*>(e)->region())) return true;
            QPainter p(w);
            const int width = w->width(), height = w->height();
            std::function<void()> ask;
            {
                std::lock_guard<std::mutex> lk(lock_);
                draw_.UpdateWindowState();
                bool painted = false;
                // exchange clears stale_ on either branch, so a single paint consumes it.
                if (!stale_.exchange(false)) painted = draw_.PaintTo(p, width, height);
                if (!painted) {
                    // A new size or a new window: compose the kept picture again, here and now;
                    // planes are not kept: the last composed picture stands in, stretched, until
                    // the player has shown its picture again.
                    // What is composed here is painted here: its present asks for no repaint,
                    // which would come while the player's thread holds the picture for its next.
                    bool recomposed = false, presented = false;
                    {
                        HoldRepaint hold(*this, presented);
                        recomposed = Recompose();
                    }
                    if (recomposed) {
                        painted = draw_.PaintTo(p, width, height);
                    } else {
                        painted = draw_.PaintStretched(p, width, height);
                        // Copied under lock_ and called after it is released, since the sink must
                        // never call the request under its own lock.
                        ask = repaintRequest_;
                    }
                }
                // With nothing to paint, the window is filled with the bar colour, because opaque
                // paint events skip the erase.
                if (!painted) p.fillRect(w->rect(), ColorRefToQColor(kPlayerBackColor));
            }
            // The player then shows its last picture again from its own thread.
            if (ask) ask();
            return true;
        }
        default:
            break;
    }
    return QObject::eventFilter(watched, e);
}

bool PlayerVideoView::BlitToStore(QWidget& w, const QRegion& part)
{
    // The window's own repaint paints into its backing store; a grab or render redirects the
    // painting to a device of its own. Only the first, a plain 32-bit picture at one pixel per
    // point, is copied into straight, rows copied as the wall's cells do: a painter set up for
    // every picture allocates its state each time. A native child window takes the painter.
    if (w.windowHandle() && !w.isWindow()) return false;
    QPoint offset;
    QPaintDevice* target = PaintTarget::Of(w, &offset);
    QBackingStore* store = w.backingStore();
    // The painting must target the backing store's own image; a grab or render paints into another
    // device and takes the painter path.
    if (!target || !store || store->paintDevice() != target || target->devType() != QInternal::Image) return false;
    QImage& image = *static_cast<QImage*>(target);
    // The copy needs a pixel ratio of 1, and the redirect offset must match the widget's position
    // in its top-level window.
    if (image.devicePixelRatio() != 1.0 || -offset != w.mapTo(w.window(), QPoint(0, 0))) return false;
    std::lock_guard<std::mutex> lk(lock_);
    draw_.UpdateWindowState();
    // A stale composition is not copied; the painter path composes again first.
    if (stale_.load()) return false;
    return draw_.BlitTo(image, -offset, w.width(), w.height(), part);
}

// ---------------------------------------------------------------------------------------------

PlayerSound::PlayerSound() = default;
PlayerSound::~PlayerSound() { show_.Close(); }

bool PlayerSound::Open(const WaveFormatEx& format)
{
    // The bit depth decides in Play whether samples can be scaled.
    bits_ = format.wBitsPerSample;
    show_.SetFormat(FromWaveFormatEx<WAVEFORMATEX>(format));
    return show_.Open();
}

void PlayerSound::Close() { show_.Close(); }

void PlayerSound::Play(const uint8_t* data, int length)
{
    if (!data || length <= 0) return;
    const double gain = volume_.load();
    // At full volume, or when samples are not 16-bit, the data passes through unchanged.
    if (gain >= 0.999 || bits_.load() != 16) {
        show_.Play(data, size_t(length));
        return;
    }
    // Copied into the reused scaled_ buffer, since the caller's data cannot be changed.
    scaled_.assign(data, data + length);
    // An odd trailing byte is left unscaled.
    const size_t n = scaled_.size() / 2;
    for (size_t i = 0; i < n; ++i) {
        int16_t s;
        // memcpy moves each sample without an aligned int16_t access. Example: 10000 at gain 0.5
        // becomes 5000, and the cast truncates toward zero, so -3 at 0.5 becomes -1.
        std::memcpy(&s, &scaled_[i * 2], 2);
        s = int16_t(double(s) * gain);
        std::memcpy(&scaled_[i * 2], &s, 2);
    }
    show_.Play(scaled_.data(), scaled_.size());
}

// Clamped to 0..1; Play reads it for each block, so the next block already uses the new gain.
void PlayerSound::SetVolume(double gain) { volume_ = std::clamp(gain, 0.0, 1.0); }

// ---------------------------------------------------------------------------------------------

TAviPlayerOptions ReadAviPlayerOptions()
{
    TAviPlayerOptions o;
    const TOverlayOptions ov = GOverlay.get();
    o.showName = ov.ShowName;
    o.namePos = ov.NamePos;
    o.nameX = ov.ptNameOffset.x;
    o.nameY = ov.ptNameOffset.y;
    o.showStamp = ov.ShowStamp;
    o.stampPos = ov.StampPos;
    o.stampX = ov.ptStampOffset.x;
    o.stampY = ov.ptStampOffset.y;
    // Without the option file, the two [ShowOSD] items keep their defaults and are both shown.
    if (GOptionIni) {
        o.showTime = GOptionIni->ReadBool("ShowOSD", "Time", true);
        o.showPlayRate = GOptionIni->ReadBool("ShowOSD", "PlayRate", true);
    }
    const std::string rate = GetResString("IDS_PLAYRATE");
    // A resource text without "%s" is ignored and the default form stays.
    if (rate.find("%s") != std::string::npos) o.rateFormat = rate;
    const TFormatSettings fs = GFormatSettings.get();
    o.dateFormat = fs.ShortDateFormat;
    o.timeFormat = fs.LongTimeFormat;
    return o;
}

std::unique_ptr<TAviPlayer> CreateAviPlayer(bool CreateSuspended, QWidget* DrawWindow, MsgHandle Owner, Clock* clock)
{
    // The player owns both the view and the sound output.
    return std::make_unique<TAviPlayer>(CreateSuspended, std::make_unique<PlayerVideoView>(DrawWindow), Owner,
                                        std::make_unique<PlayerSound>(), clock, ReadAviPlayerOptions());
}

// Null when the player's current sink is of another type.
PlayerVideoView* PlayerView(TAviPlayer& player) { return dynamic_cast<PlayerVideoView*>(player.GetWindow()); }

// Null when the player has no output or one of another type.
PlayerSound* PlayerAudio(TAviPlayer& player) { return dynamic_cast<PlayerSound*>(player.GetAudio()); }

}  // namespace kv
