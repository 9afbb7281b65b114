// One cell of the video wall: shows one device's live picture with its texts, plays its sound
// while selected, shows its state, offers its commands, digital zoom and full screen.
//
// Threads: frames, audio and status texts arrive on the device's threads (TDeviceView); they take
// only the cell's drawing lock or audio lock and post to the UI thread. Everything else runs on
// the UI thread. Lock order: device lock, views list, drawing lock, renderer picture.
#pragma once

#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "devices/device_view.h"
#include "media/audio_show.h"
#include "media/draw.h"
#include "media/repaint_request.h"
#include "platform/qt/messages.h"

class QAction;
class QCheckBox;
class QFrame;
class QLabel;
class QMenu;
class QTimer;
class QToolButton;
class TRemote_Dev_Base;
class TfrmFullScreenWithToolBar;
class TfrmRemote_Paint;
struct TDevPicture;

namespace kv {
class CellVideoBox;
}

using TPaneSelectEvent = std::function<void(TfrmRemote_Paint* Cell, int Flag)>;
using TPaneMouseEvent = std::function<void(TfrmRemote_Paint* Cell, Qt::MouseButton Button,
                                           Qt::KeyboardModifiers Shift, int X, int Y)>;
using TPaneNotifyEvent = std::function<void(TfrmRemote_Paint* Cell)>;

// Commands that open forms of other parts of the program. A command whose hook is not set is
// hidden. The picture source given to the snapshot hook holds the device weakly.
struct TPaintHooks {
    std::function<void(TfrmRemote_Paint& Cell, const std::shared_ptr<TRemote_Dev_Base>& Device,
                       std::function<std::shared_ptr<const TDevPicture>()> PictureSource)>
        Snapshot;
    std::function<void(const std::shared_ptr<TRemote_Dev_Base>& Device)> ShowSDCardFiles;
    std::function<void(const std::shared_ptr<TRemote_Dev_Base>& Device)> RefreshDevNodeText;
    // The extended-text visibility dialog: answers True on OK with the nine flags in Show.
    std::function<bool(QWidget* Owner, bool Show[9])> ExtOSDDialog;
};
void SetPaintHooks(TPaintHooks Hooks);
const TPaintHooks& PaintHooks();

class TfrmRemote_Paint : public QWidget, public TDeviceView {
    Q_OBJECT
public:
    explicit TfrmRemote_Paint(QWidget* parent = nullptr);
    ~TfrmRemote_Paint() override;  // unbinds first

    // ---- called by devices on their threads (TDeviceView) ----
    void ShowFrame(const uint8_t* Data, size_t Len, const BITMAPINFOHEADER& Format, kv::TDateTime Time) override;
    // The live route: the decoder's planes scaled straight into the cell's picture.
    void ShowPlanes(const kv::YuvView& Planes, const BITMAPINFOHEADER& Format, kv::TDateTime Time) override;
    void PlayAudio(const uint8_t* Data, size_t Len, const WAVEFORMATEX& Format) override;
    void SetStatusText(const std::string& Text) override;
    void VideoFormatChanged(const BITMAPINFOHEADER& Video, const WAVEFORMATEX& Audio) override;
    void UpdateView() override;
    void RebindDevice() override;
    void PostViewMessage(uint32_t Msg, intptr_t WParam, intptr_t LParam, std::shared_ptr<void> Data) override;
    bool IsVideoVisible() const override;
    bool IsFullScreen() const override { return fullScreen_.load(); }
    bool IsSelected() const override { return selected_.load(); }
    double PictureDetail() const override { return draw_.PictureDetail(); }
    bool WantsFrame(kv::TDateTime Time) override;
    void PassFrame(const BITMAPINFOHEADER& Format, kv::TDateTime Time) override;
    // The same 33 ms rule for packed planar pictures of the current format.
    void ShowYUVFrame(const uint8_t* Y, const uint8_t* U, const uint8_t* V, int Width, int Height, kv::TDateTime Time);
    void InvalidateVideo();

    // ---- UI thread ----
    void SetDevice(std::shared_ptr<TRemote_Dev_Base> Device);
    std::shared_ptr<TRemote_Dev_Base> GetDevice() const { return device_; }
    void SetSelected(bool Selected);
    void SetOnSelect(TPaneSelectEvent E) { onSelect_ = std::move(E); }
    void SetOnMouseDown(TPaneMouseEvent E) { onMouseDown_ = std::move(E); }
    void SetOnFullScreen(TPaneNotifyEvent E) { onFullScreen_ = std::move(E); }
    void SetOnClick(TPaneNotifyEvent E) { onClick_ = std::move(E); }
    void LoadExtOSD();
    void WMPaneSettingsChanged();
    void SetVideoFormat(const BITMAPINFOHEADER* Format);
    bool RedrawLastFrame();
    void ArrangeBars();
    void ShowAlarmState(int State);
    int AlarmImage() const { return alarmImage_; }
    int RecImage() const { return recImage_; }
    // PTZ buttons and keys: 0 up, 1 left, 2 right, 3 down, 4..7 device commands, 26 zoom in, 27 out.
    void StartPTZ(int Command, int Speed);
    void StopPTZ(int Command);
    void StartZoom(int Command, int Speed);
    void StartMove(int Direction, int DX, int Speed, int DY);
    int PTZAction() const { return ptzAction_; }
    bool PTZDigital() const { return ptzDigital_; }
    // Full screen on (connected devices only) and off.
    void plShowDblClick();
    TfrmFullScreenWithToolBar* FullScreenForm() const { return fullForm_; }
    // The window messages of the cell (WM_VIEW_FORMAT, WM_DEVICE_ALARM, WM_PANE_SETTINGS_CHANGED).
    intptr_t WndProc(const kv::Message& M);
    kv::MsgHandle Handle() const { return receiver_.Handle(); }
    // Steps the status timer once (the timer calls it every 500 ms).
    void Timer1Timer();
    // The PTZ repeat timer's step (every 100 ms while a digital action runs).
    void tmPTZTimer();
    TDraw& Renderer() { return draw_; }
    // Frames handed to the cell and frames it drew (figures for the live benchmark).
    uint64_t FramesReceived() const { return framesIn_.load(std::memory_order_relaxed); }
    uint64_t FramesDrawn() const { return framesDrawn_.load(std::memory_order_relaxed); }
    std::recursive_mutex& DrawLock() { return drawLock_; }
    bool AudioOpen();
    // Time of the last return from full screen (steady ms); the clock is injectable for tests.
    void SetTickSource(std::function<uint64_t()> Tick) { tick_ = std::move(Tick); }
    // The mouse-down of plShow, PaintBox1 and lblTitle (X, Y in PaintBox1's coordinates).
    void plShowMouseDown(Qt::MouseButton Button, Qt::KeyboardModifiers Shift, QPoint Pos, QPoint GlobalPos);

    // ---- components (objectName = the name) ----
    QFrame* plTitleParent = nullptr;
    QFrame* plTitle = nullptr;
    QLabel* lblTitle = nullptr;
    QFrame* plShowParent = nullptr;
    QFrame* plShow = nullptr;
    kv::CellVideoBox* PaintBox1 = nullptr;
    QFrame* plStatus = nullptr;
    QLabel* lblStatus = nullptr;
    QCheckBox* jchkDevOK = nullptr;
    QToolButton* spbAlarm = nullptr;
    QToolButton* spbRec = nullptr;
    QToolButton* spbImgCapture = nullptr;
    QToolButton* spbSet = nullptr;
    QMenu* PopupMenu1 = nullptr;
    QMenu* pmpRec = nullptr;
    QMenu* pmpAlarmNotify = nullptr;
    QAction* mnuConnect = nullptr;
    QAction* mnuDisConnect = nullptr;
    QAction* mnuCapture = nullptr;
    QAction* mnuSD = nullptr;
    QMenu* mnuAlarm = nullptr;
    QAction* mnuAlarm_None2 = nullptr;
    QAction* mnuAlarm_All2 = nullptr;
    QMenu* mnuRecord = nullptr;
    QAction* mnuRec_Disa2 = nullptr;
    QAction* mnuRec_Schedule2 = nullptr;
    QAction* mnuRec_All2 = nullptr;
    QAction* mnuRec_Disa = nullptr;
    QAction* mnuRec_Schedule = nullptr;
    QAction* mnuRec_All = nullptr;
    QAction* mnuRecSet = nullptr;
    QAction* mnuStopAlarm = nullptr;
    QAction* mnuPauseErrAlarm = nullptr;
    QAction* mnuShowExtOSD = nullptr;
    QAction* mnuDevSet = nullptr;
    QAction* mnuAlarm_None = nullptr;
    QAction* mnuAlarm_All = nullptr;
    QAction* mnuAlarmSet = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* tmPTZ = nullptr;

    // Menu states for the current device and operator (also run before each menu shows).
    void UpdateMenus();

protected:
    void resizeEvent(QResizeEvent* e) override;
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    bool event(QEvent* e) override;   // the repaint requests of the device threads

private:
    friend class kv::CellVideoBox;
    void BuildComponents();
    void PaintVideo(QPainter& p);
    // The composed picture's part into the window's backing store (Target, the box at At in it)
    // without a painter; False when the painter is to paint it.
    bool BlitVideo(QPaintDevice& Target, QPoint At, const QRegion& Part);
    void VideoBoxChanged();
    void ShowStatus(const std::string& Text);
    void FitStatusText();
    void SetNoSoundOut(bool Failed);
    // Stamp and 33 ms rule of one frame (drawing lock held): True when it is to be drawn.
    bool FrameDue(const BITMAPINFOHEADER& Format, kv::TDateTime Time);
    void NoteFrame(kv::TDateTime Time);         // the stamp and the camera's pace; drawLock_ held
    bool DrawDue(kv::TDateTime Time) const;    // the 33 ms rule alone; drawLock_ held
    void StampText(kv::TDateTime Time);   // the time stamp's text into stampText_; drawLock_ held
    void ApplyAudioFormat();
    void ApplyColors();
    void EndPTZAction();
    void StopMove();
    void StopZoom();
    void SendDevicePTZ(int Command, int Speed);
    void PostRepaint();
    void LeaveFullScreen();
    void mnuConnectClick();
    void mnuDisConnectClick();
    void mnuCaptureClick();
    void mnuAlarmClick(int Tag);
    void mnuRecClick(int Tag);
    void ShowRecState();
    bool ReadAlarmSwitch() const;
    void SyncAlarmSwitch();
    class TRec_Mgr* RecMgr() const;
    void mnuStopAlarmClick();
    void mnuPauseErrAlarmClick();
    void mnuShowExtOSDClick();
    void mnuDevSetClick(int Page);
    bool CanView() const;
    bool CanSet() const;

    std::shared_ptr<TRemote_Dev_Base> device_;
    std::atomic<bool> selected_{false};
    TDraw draw_;
    std::recursive_mutex drawLock_;     // renderer and the frame-time marks
    std::unique_ptr<TAudioShow> audio_;
    mutable std::mutex audioLock_;      // the audio output
    TfrmFullScreenWithToolBar* fullForm_ = nullptr;
    std::atomic<bool> fullScreen_{false};
    kv::TDateTime lastStampTime_ = 0;
    kv::TDateTime lastDrawTime_ = 0;
    kv::TDateTime lastFrameTime_ = 0;    // the last frame handed to the cell, drawn or not
    double frameIntervalMs_ = 0;         // running mean of the camera's frame interval
    std::atomic<bool> showStamp_{true};  // copy of the overlay setting for device threads
    std::atomic<bool> stampShowsMs_{false};
    int64_t stampSecond_ = -1;           // the whole second the stamp's text shows
    // The stamp's text and the formats it is made with (of settings generation ...Generation_),
    // kept so that a new second's text allocates nothing.
    std::string stampText_;
    std::string stampDateFormat_, stampDateTimeFormat_;
    uint64_t stampFormatGeneration_ = ~uint64_t{0};
    TPaneSelectEvent onSelect_;
    TPaneMouseEvent onMouseDown_;
    TPaneNotifyEvent onFullScreen_;
    TPaneNotifyEvent onClick_;
    std::mutex statusLock_;
    std::string pendingStatus_;
    std::string timerStatus_;   // the UI thread's copy of pendingStatus_, reused
    QString statusText_;   // the whole status text; the label may show it shortened
    bool noSoundOut_ = false;        // the sound output refused to open (UI thread)
    bool noSoundNoteShown_ = false;  // the status line says so
    bool pendingFlag_ = false;
    int ptzAction_ = -1;
    bool ptzDigital_ = true;
    double zoomStep_ = 0.04;
    // No return from full screen yet: the steady clock starts near 0 with the process, so a 0
    // would hold back every click of the program's first second.
    std::optional<uint64_t> leaveTime_;
    int alarmImage_ = 0;
    int recImage_ = 0;
    bool alarmSwitch_ = false;
    kv::RepaintRequest repaint_;
    std::atomic<uint64_t> framesIn_{0}, framesDrawn_{0};
    std::atomic<bool> stale_{true};
    std::function<uint64_t()> tick_;
    QWidget* savedParent_ = nullptr;
    QRect savedBounds_;
    kv::MsgReceiver receiver_;
};
