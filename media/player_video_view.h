// Where the players' pictures and sound go: one TDrawDib composing into a widget and one
// TAudioShow, behind the players' sink interfaces. The view paints the widget it is given through
// an event filter, so any panel (the playback viewer's, the fallback player's video window) can be
// the draw window. Planes are scaled straight into the composed picture and not kept: after a
// resize the view shows its last composed picture stretched and asks the player for the picture
// again, so a resize or a repaint never waits for the player. A 24-bit picture is kept.
#pragma once

#include <QFont>
#include <QImage>
#include <QObject>
#include <QPointer>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media/audio_show.h"
#include "media/draw_dib.h"
#include "media/player/avi_player.h"
#include "media/repaint_request.h"

class QRegion;
class QWidget;

namespace kv {

class PlayerVideoView : public QObject, public IPlayerVideoSink {
public:
    // Keeps the aspect ratio (letter-box) on a black background; the overlay font and colour of
    // GOverlay go to every item the player asks for.
    explicit PlayerVideoView(QWidget* window = nullptr);
    ~PlayerVideoView() override;

    // UI thread. nullptr detaches; the widget may go away on its own (the view lets go of it).
    void SetWindow(QWidget* window);
    QWidget* Window() const { return window_; }
    void SetOverlayFont(const QFont& font, uint32_t color);

    // The renderer, for zoom and pan; hold DrawLock() around every use.
    TDrawDib& Renderer() { return draw_; }
    std::mutex& DrawLock() { return lock_; }
    // What the window shows (tests, snapshots of the screen).
    QImage GrabImage() const;
    // Pictures composed since creation.
    int64_t FramesDrawn() const { return framesDrawn_.load(); }

    // IPlayerVideoSink: any thread (the player's, or the UI thread when stepping).
    void SetFormat(const BitmapInfoHeader& format) override;
    void SetOSDCount(int count) override;
    void SetOSDText(int item, const std::string& text) override;
    void SetOSDPos(int item, int anchor, int x, int y) override;
    void SetOSDVisible(int item, bool visible) override;
    void ShowFrame(const uint8_t* bits, const BitmapInfoHeader& format) override;
    void ShowPlanes(const YuvView& planes, bool turned, const BitmapInfoHeader& format) override;
    void Clear() override;
    void SetRepaintRequest(std::function<void()> request) override;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    bool event(QEvent* e) override;   // the repaint requests of the player's thread

private:
    void PostRepaint();
    // Runs draw under lock_ and asks for the repaint it presented only once lock_ is let go: the
    // window's thread wakes to paint at once, and would otherwise wake a second time when the
    // paint waits on lock_ held by the thread still finishing the picture.
    template <class Draw> void DrawThenRepaint(Draw&& draw);
    // lock_ held for its life: the renderer's presents only mark repaintHeld_, handed to `held`
    // at the end for the caller to act on once lock_ is let go (or to drop).
    class HoldRepaint {
    public:
        HoldRepaint(PlayerVideoView& view, bool& held);
        ~HoldRepaint();
        HoldRepaint(const HoldRepaint&) = delete;
        HoldRepaint& operator=(const HoldRepaint&) = delete;

    private:
        PlayerVideoView& view_;
        bool& held_;
    };
    // lock_ held: the kept picture (or the background) at the current size; False when the last
    // picture came as planes and must be asked for again.
    bool Recompose();
    // The composed picture copied into the window's backing store during its paint event, when
    // that is where the paint goes; False when the painter must paint it.
    bool BlitToStore(QWidget& w, const QRegion& part);

    mutable std::mutex lock_;  // renderer, kept picture, font
    TDrawDib draw_;
    QPointer<QWidget> window_;
    QMetaObject::Connection windowGone_;
    QFont font_;
    uint32_t color_ = 255;
    std::vector<uint8_t> last_;   // the last picture, in the stored format, when it came as 24 bits
    bool haveLast_ = false;
    bool lastPlanes_ = false;     // the last picture came as planes (not kept)
    std::function<void()> repaintRequest_;   // under lock_
    bool cleared_ = false;
    std::atomic<bool> stale_{true};          // window changed: compose again before painting
    bool holdRepaint_ = false;               // under lock_: a presented picture only marks repaintHeld_
    bool repaintHeld_ = false;               // under lock_
    kv::RepaintRequest repaint_;
    std::atomic<int64_t> framesDrawn_{0};
};

// 16-bit PCM through one TAudioShow, the volume applied to the samples.
class PlayerSound : public IPlayerAudioOut {
public:
    PlayerSound();
    ~PlayerSound() override;
    bool Open(const WaveFormatEx& format) override;
    void Close() override;
    void Play(const uint8_t* data, int length) override;
    void SetVolume(double gain) override;      // 0..1, linear
    double Volume() const { return volume_.load(); }
    TAudioShow& Output() { return show_; }

private:
    TAudioShow show_;
    std::atomic<double> volume_{1.0};
    std::atomic<int> bits_{16};
    std::vector<uint8_t> scaled_;              // the player's thread only
};

// [OverlayFont] placement, [ShowOSD] "Time" and "PlayRate", the program's date formats.
TAviPlayerOptions ReadAviPlayerOptions();

// A recording player that draws into DrawWindow (letter-boxed, 12 on-screen items in the overlay
// font) and sounds through TAudioShow; state messages go to Owner.
std::unique_ptr<TAviPlayer> CreateAviPlayer(bool CreateSuspended, QWidget* DrawWindow, MsgHandle Owner,
                                            Clock* clock = nullptr);
// The view and the sound of a player made by CreateAviPlayer; nullptr for other players.
PlayerVideoView* PlayerView(TAviPlayer& player);
PlayerSound* PlayerAudio(TAviPlayer& player);

}  // namespace kv
