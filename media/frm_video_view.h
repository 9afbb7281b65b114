// The playback viewer: one recording in TAviPlayer with rate, stepping, position, mirror,
// snapshots and a full screen with digital zoom, plus motion detection over the played pictures
// (our dn_ detector) listing the frames where motion was found.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/motion_detector.h"
#include "media/frm_cam_tools_img.h"
#include "media/player/avi_player.h"
#include "platform/qt/messages.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;
class QSpinBox;
class QTimer;
class QToolButton;
class QTreeWidget;
class TfrmEmptyForm;
class TfrmFullScreenWithToolBar;
class TfrmFullScrToolBar;

namespace kv {
class Clock;
}

class TfrmVideoView : public QWidget {
public:
    static const double PlayRates[10];
    // Answers of the confirm dialog: 0 ignore, 1 add, 2 pause, 3 stop; chkNotShow in NotShow.
    using TConfirmHook = std::function<int(int Frame, bool& NotShow)>;
    // Mouse down/up on the full-screen tool bar: Sender, Button, Shift, X, Y.
    using TToolMouseEvent = std::function<void(QToolButton* Sender, Qt::MouseButton Button,
                                               Qt::KeyboardModifiers Shift, int X, int Y)>;

    // A suspended player is driven by Player()->Pump() (tests).
    explicit TfrmVideoView(QWidget* parent = nullptr, kv::Clock* clock = nullptr, bool suspendedPlayer = false);
    ~TfrmVideoView() override;

    // Opens a recording; the same name again (without case) answers True and does nothing. ""
    // stops and clears. A file that cannot be read: IDS_FILENOOPEN, False.
    bool OpenFile(const std::string& FileName, const std::string& Caption = "");
    void CloseFile();
    TAviPlayer* Player() const { return player_.get(); }
    bool DetectionAvailable() const;

    void btPlayClick();
    void btPauseClick();
    void btStopClick();
    void StepClick(bool Backward);
    void SeekTo(int64_t Frame);
    void cmbPlayRateChange(int Index);
    void spbVMirrorClick();
    void btnSnapshotClick();
    void spbFullScrClick();
    void spbDetectShowClick();
    void lblDetectTitleClick();
    void seThresholdChange(int Value);
    void chkApplyDetectAreaClick();
    void spbEditClick();
    void spbEvtDelClick();
    void spbEvtClearClick();
    void lvEventsDblClick();
    // The full-screen bar's buttons (Tag 0..3 pan, 26/27 zoom, 998 restore, 997 Esc).
    void ToolBarMouseDown(QToolButton* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void ToolBarMouseUp(QToolButton* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void SetOnToolBarMouse(TToolMouseEvent Down, TToolMouseEvent Up) {
        onToolDown_ = std::move(Down);
        onToolUp_ = std::move(Up);
    }
    void SetConfirmHook(TConfirmHook H) { confirm_ = std::move(H); }
    // A motion alert of the detector (level x 10, frame): listed unless a listed event lies up to
    // 50 frames before it; with chkConfirm the user is asked, one question at a time.
    void OnMotionAlert(int Level10, int64_t Frame);

    void UpdateButtons();
    void UpdateDisplay();
    // Frames of the listed motion events, in list order.
    std::vector<int64_t> EventFrames() const;
    // The level meter: W x H, level and threshold on the 0..600 scale.
    static QImage DrawMeter(int W, int H, int Level, int Threshold);
    static std::string MaskFile();
    bool IsFullScreen() const { return fullForm_ != nullptr; }
    TfrmFullScreenWithToolBar* FullScreenForm() const { return fullForm_; }
    TfrmFullScrToolBar* FullScreenToolBar() const { return fullBar_; }
    TfrmCamTools_Img* SnapshotTool() const { return tool_; }

    QWidget *Panel4 = nullptr, *plShow = nullptr, *plInfo = nullptr, *plTrackBar = nullptr, *plDetect = nullptr;
    QLabel *lblInfo1 = nullptr, *lblInfo3 = nullptr;
    QToolButton *btPlay = nullptr, *btPause = nullptr, *btStop = nullptr, *btnSnapshot = nullptr,
                *spbFullScr = nullptr, *spbVMirror = nullptr, *spbDetectShow = nullptr, *spbTrackPre = nullptr,
                *spbTrackNext = nullptr, *spbEdit = nullptr, *spbEvtDel = nullptr, *spbEvtClear = nullptr,
                *spbHelp = nullptr;
    QComboBox* cmbPlayRate = nullptr;
    QSlider* TrackBar1 = nullptr;
    QCheckBox *lblDetectTitle = nullptr, *chkConfirm = nullptr, *chkApplyDetectArea = nullptr;
    QSpinBox* seThreshold = nullptr;
    QLabel *lblPreThresHold = nullptr, *lblNowThreshold = nullptr, *Image1 = nullptr;
    QWidget* plThreshold = nullptr;
    TfrmEmptyForm* LevelMeter = nullptr;   // fills plThreshold
    QTreeWidget* lvEvents = nullptr;
    QTimer *Timer1 = nullptr, *Timer2 = nullptr, *tmPTZ = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void BuildComponents();
    void EnsurePlayer();
    void FreePlayer();
    intptr_t WndProc(const kv::Message& m);
    void OnMotionLevel(int Level10);
    void AddEvent(int64_t Frame, int Level10);
    void UpdateDetectControls();
    void RepaintMeter();
    void DetectOff();
    void LoadMaskPreview();
    void ShowMaskPreview();
    // The shown picture; null without one.
    QImage Snapshot() const;
    void LeaveFullScreen();
    void DoPTZ(int Tag);
    static int32_t AlertProc(double Level, int32_t, int32_t, int32_t, void* User);
    static int32_t LevelProc(double Level, void* User);

    kv::Clock* clock_;
    bool suspended_;
    kv::MsgReceiver receiver_;
    std::unique_ptr<TAviPlayer> player_;
    dn_handle dn_ = -1;
    std::atomic<int64_t> frameIndex_{0};
    std::string fileName_;
    int level_ = 0;
    bool asking_ = false;
    std::vector<std::pair<int, int64_t>> pendingAlerts_;
    TConfirmHook confirm_;
    QImage mask_;
    TAviPlayerOptions osd_;
    QPointer<TfrmCamTools_Img> tool_;
    TfrmFullScreenWithToolBar* fullForm_ = nullptr;
    TfrmFullScrToolBar* fullBar_ = nullptr;
    int ptzAction_ = -1;
    bool stepBackward_ = false;
    TToolMouseEvent onToolDown_, onToolUp_;
};
