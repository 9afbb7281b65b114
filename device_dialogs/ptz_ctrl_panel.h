#pragma once
// The floating PTZ panel of the selected cell: pan and tilt while a button is held, zoom and
// focus, scans, light, presets, cruises, picture quality, listening and talk-back. It shows
// without taking the focus, fades out 5 s after the last use unless pinned, and ignores presses
// in the first 500 ms after it appeared (the click that opened it).

#include <functional>
#include <memory>

#include <QPointer>
#include <QWidget>

#include "platform/clock.h"

class QActionGroup;
class QCheckBox;
class QLabel;
class QMenu;
class QTimer;
class QToolButton;
class TRemote_Dev_Base;
class TToAudio_638;
class TfrmRemote_Paint;

class TfrmPTZCtrlPanel : public QWidget {
public:
    // WithFocus: the panel with the two focus buttons.
    explicit TfrmPTZCtrlPanel(bool WithFocus, QWidget* parent = nullptr);
    ~TfrmPTZCtrlPanel() override;

    void SetDevice(TRemote_Dev_Base* Device, TfrmRemote_Paint* Cell);
    TRemote_Dev_Base* GetDevice() const { return FDevice; }
    void SetToAudio(TToAudio_638* ToAudio) { FToAudio = ToAudio; }
    void SetOnDblClick(std::function<void(TfrmRemote_Paint*)> E) { FOnDblClick = std::move(E); }
    void SetClock(kv::Clock* Clock) { FClock = Clock ? Clock : &kv::SystemClock::Instance(); }
    void ShowPanel();
    void HidePanel();
    void UpdateControls();
    void UpdateListenButton();
    // The quality menu's choices as the device's camera model offers them.
    void UpdateQualityMenu();
    void UpdateTalkButton();
    // One fade step (the fade timer calls it); the panel hides at alpha 10 or below.
    void FadeStep();
    void FadeStart();   // the 5 s timer fired
    int Alpha() const { return FAlpha; }
    int CheckedSpeed() const;

    QLabel* Image1 = nullptr;
    QLabel* lblHint = nullptr;
    QCheckBox* chkStay = nullptr;
    QToolButton* spbPTZ_UP = nullptr;
    QToolButton* spbPTZ_Left = nullptr;
    QToolButton* spbPTZ_Right = nullptr;
    QToolButton* spbPTZ_Down = nullptr;
    QToolButton* spbOp_ZoomOut = nullptr;
    QToolButton* spbOp_ZoomIn = nullptr;
    QToolButton* spbFocusAdd = nullptr;
    QToolButton* spbFocusDec = nullptr;
    QToolButton* spbPTZ_ZoomIn = nullptr;
    QToolButton* spbPTZ_Zoomout = nullptr;
    QToolButton* spbPTZ_AScan_Start = nullptr;
    QToolButton* spbPTZ_BScan_Start = nullptr;
    QToolButton* spbAutoScan = nullptr;
    QToolButton* spbIR = nullptr;
    QToolButton* spbSetSpeed = nullptr;
    QToolButton* spbGoPos = nullptr;
    QToolButton* spbSetPos = nullptr;
    QToolButton* spbCruise = nullptr;
    QToolButton* spbSetVideoQ = nullptr;
    QToolButton* spbListen = nullptr;
    QToolButton* spbOpenToAudio = nullptr;
    QMenu* pmpPTZSpeed = nullptr;
    QMenu* pmpGoPos = nullptr;
    QMenu* pmpSetPos = nullptr;
    QMenu* pmpCruise = nullptr;
    QMenu* pmpVideoQuality = nullptr;
    QTimer* Timer1 = nullptr;
    QTimer* Timer2 = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QToolButton* MakeButton(const char* name, const char* text, int tag, bool pad);
    bool Guarded() const;   // within 500 ms of the show
    bool HasPTZ() const;
    void PadPress(QToolButton* b);
    void PadRelease(QToolButton* b, Qt::MouseButton Button);
    void ToggleClick(QToolButton* b);
    void ListenClick();
    void TalkClick();
    void RebuildCruiseMenu();
    void SetVideoQuality(int Tag);

    std::shared_ptr<TRemote_Dev_Base> Dev() const { return FDeviceRef.lock(); }

    TRemote_Dev_Base* FDevice = nullptr;                // identity only; reached through FDeviceRef
    std::weak_ptr<TRemote_Dev_Base> FDeviceRef;         // a removed device is simply gone for the panel
    QPointer<TfrmRemote_Paint> FCell;
    TToAudio_638* FToAudio = nullptr;
    std::function<void(TfrmRemote_Paint*)> FOnDblClick;
    kv::Clock* FClock;
    uint64_t FShowTime = 0;
    int FAlpha = 180;
    QActionGroup* FSpeedGroup = nullptr;
    QActionGroup* FQualityGroup = nullptr;
    QAction* FCruiseSep1 = nullptr;
    QAction* FCruiseSep2 = nullptr;
};
