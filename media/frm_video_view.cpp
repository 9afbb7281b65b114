/*
 * Plays one recorded video file through a player that is made on first use, shows its frame
 * position and time, and steps, seeks and changes rate from the buttons, slider and rate list. It
 * can also run a motion detector (the dn_ handle) on the played pictures. The player's thread
 * hands each frame to the detector. The detector's callbacks post messages to receiver_, and
 * WndProc handles them on the UI thread, where they fill the events list and drive the level
 * meter. Full screen moves Panel4 into its own form, whose toolbar pans and zooms the player's
 * renderer under its draw lock, with tmPTZ repeating the action while a button is held.
 */
#include "frm_video_view.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCursor>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "core/lang.h"
#include "core/settings.h"
#include "core/tools.h"
#include "media/click_slider.h"
#include "media/ffscr_tool_bar.h"
#include "media/frm_avi_detect_confirm.h"
#include "media/frm_cam_tools_img.h"
#include "media/frm_detect_area_edit.h"
#include "media/frm_empty_form.h"
#include "media/full_screen_with_tool_bar.h"
#include "media/image_make.h"
#include "media/player_video_view.h"
#include "platform/ini_file.h"
#include "platform/strings.h"

namespace fs = std::filesystem;

// Indexed by the rate list's item index and paired one to one with kRateTexts; index 4 (1.0) is
// the list's starting choice.
const double TfrmVideoView::PlayRates[10] = {0.1, 0.2, 0.25, 0.5, 1, 2, 3, 4, 5, 10};

namespace {
const char* const kRateTexts[10] = {"x1/10", "x1/5", "x1/4", "x1/2", "x1", "x2", "x3", "x4", "x5", "x10"};
constexpr int kMeterW = 24, kMeterH = 120;

// Returns the stored detection threshold, or 180 when there is no option file or no stored key.
// The value is clamped to 0..600, the spin box's range and the meter's scale, so a stored 900
// comes back as 600.
int ReadThreshold() {
    int v = GOptionIni ? GOptionIni->ReadInteger("Global", "avidecThreshold", 180) : 180;
    return std::clamp(v, 0, 600);
}

}  // namespace

TfrmVideoView::TfrmVideoView(QWidget* parent, kv::Clock* clock, bool suspendedPlayer)
    : QWidget(parent), clock_(clock), suspended_(suspendedPlayer) {
    setObjectName("frmVideoView");
    kv::MarkAsForm(this);
    BuildComponents();
    // Posted player and detector messages reach WndProc through this receiver on the UI thread.
    receiver_.Register([this](const kv::Message& m) { return WndProc(m); });
    LocalizeForm(this);
    spbDetectShow->setVisible(DetectionAvailable());
    plDetect->setVisible(false);
    spbHelp->setVisible(TTools::HelpFileExists());
    lblInfo1->setText(QString::fromStdString(GetResString("IDS_VIDEOPLAYSTATUS_E")));
    lblInfo3->setText(QString::fromStdString(GetResString("IDS_VIDEOALLTIME_E")));
    {
        // Blocked so that setting the stored value does not run seThresholdChange, which would
        // write it straight back to the option file.
        QSignalBlocker b(seThreshold);
        seThreshold->setValue(ReadThreshold());
    }
    // A negative handle means no detector; every detector call in the form checks dn_ >= 0 first.
    dn_ = dn_Init();
    if (dn_ >= 0) dn_SetOpitimizeMode(dn_, 0);
    LoadMaskPreview();
    RepaintMeter();
    UpdateButtons();
}

TfrmVideoView::~TfrmVideoView() {
    // The player first (its thread calls into the detector and this form), then the detector.
    if (fullForm_) LeaveFullScreen();
    FreePlayer();
    if (dn_ >= 0) {
        dn_SetOnAlertCallBack(dn_, nullptr, nullptr);
        dn_SetOnGetThresholdCallBack(dn_, nullptr, nullptr);
        dn_UnInit(dn_);
        dn_ = -1;
    }
    // tool_ has no parent, so this form deletes it; data() is null when the tool is already gone,
    // and deleting null does nothing.
    delete tool_.data();
}

// Only hides or shows the detection button; the detector is initialised in either case.
bool TfrmVideoView::DetectionAvailable() const { return GVerType.load() != 8; }

// One mask file under the application path serves the preview, the area editor and the detector.
std::string TfrmVideoView::MaskFile() { return GAppPath.get() + "DetArea/aviarea.bmp"; }

// Left column: the video panel, the track bar and the info bar. Right: the fixed 230-pixel
// detection panel, which starts hidden.
void TfrmVideoView::BuildComponents() {
    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    auto* left = new QVBoxLayout();
    root->addLayout(left, 1);
    Panel4 = new QWidget(this);
    Panel4->setObjectName("Panel4");
    auto* p4 = new QVBoxLayout(Panel4);
    p4->setContentsMargins(0, 0, 0, 0);
    plShow = new QWidget(Panel4);
    plShow->setObjectName("plShow");
    plShow->setMinimumSize(160, 120);
    // The player paints the whole surface, so Qt is told not to erase it first.
    plShow->setAttribute(Qt::WA_OpaquePaintEvent);
    // Lets eventFilter turn a double-click into full screen and, in full screen, a click into
    // centring the zoom.
    plShow->installEventFilter(this);
    p4->addWidget(plShow);
    left->addWidget(Panel4, 1);

    plTrackBar = new QWidget(this);
    plTrackBar->setObjectName("plTrackBar");
    auto* tb = new QHBoxLayout(plTrackBar);
    tb->setContentsMargins(0, 0, 0, 0);
    spbTrackPre = kv::AddToolButton(plTrackBar, tb, "spbTrackPre", "<");
    spbTrackPre->setProperty("Tag", 0);
    TrackBar1 = new QSlider(Qt::Horizontal, plTrackBar);
    TrackBar1->setObjectName("TrackBar1");
    kv::JumpToClick(TrackBar1);
    tb->addWidget(TrackBar1, 1);
    spbTrackNext = kv::AddToolButton(plTrackBar, tb, "spbTrackNext", ">");
    spbTrackNext->setProperty("Tag", 1);
    left->addWidget(plTrackBar);

    plInfo = new QWidget(this);
    plInfo->setObjectName("plInfo");
    auto* il = new QHBoxLayout(plInfo);
    il->setContentsMargins(0, 0, 0, 0);
    btPlay = kv::AddToolButton(plInfo, il, "btPlay", "Play");
    btPause = kv::AddToolButton(plInfo, il, "btPause", "Pause");
    btStop = kv::AddToolButton(plInfo, il, "btStop", "Stop");
    cmbPlayRate = new QComboBox(plInfo);
    cmbPlayRate->setObjectName("cmbPlayRate");
    for (const char* t : kRateTexts) cmbPlayRate->addItem(t);
    cmbPlayRate->setCurrentIndex(4);
    il->addWidget(cmbPlayRate);
    spbVMirror = kv::AddToolButton(plInfo, il, "spbVMirror", "Mirror");
    spbVMirror->setCheckable(true);
    btnSnapshot = kv::AddToolButton(plInfo, il, "btnSnapshot", "Snapshot");
    spbFullScr = kv::AddToolButton(plInfo, il, "spbFullScr", "Full Screen");
    spbDetectShow = kv::AddToolButton(plInfo, il, "spbDetectShow", "Detection");
    spbHelp = kv::AddToolButton(plInfo, il, "spbHelp", "Help");
    lblInfo1 = new QLabel(plInfo);
    lblInfo1->setObjectName("lblInfo1");
    lblInfo3 = new QLabel(plInfo);
    lblInfo3->setObjectName("lblInfo3");
    il->addStretch(1);
    il->addWidget(lblInfo1);
    il->addWidget(lblInfo3);
    left->addWidget(plInfo);

    plDetect = new QWidget(this);
    plDetect->setObjectName("plDetect");
    plDetect->setFixedWidth(230);
    auto* dl = new QVBoxLayout(plDetect);
    lblDetectTitle = new QCheckBox("Motion detection", plDetect);
    lblDetectTitle->setObjectName("lblDetectTitle");
    dl->addWidget(lblDetectTitle);
    auto* th = new QHBoxLayout();
    seThreshold = new QSpinBox(plDetect);
    seThreshold->setObjectName("seThreshold");
    seThreshold->setRange(0, 600);
    seThreshold->setValue(180);
    th->addWidget(seThreshold);
    lblPreThresHold = new QLabel("Level:", plDetect);
    lblPreThresHold->setObjectName("lblPreThresHold");
    lblNowThreshold = new QLabel("0", plDetect);
    lblNowThreshold->setObjectName("lblNowThreshold");
    th->addWidget(lblPreThresHold);
    th->addWidget(lblNowThreshold);
    plThreshold = new QWidget(plDetect);
    plThreshold->setObjectName("plThreshold");
    plThreshold->setFixedSize(kMeterW, kMeterH);
    auto* meterLay = new QVBoxLayout(plThreshold);
    meterLay->setContentsMargins(0, 0, 0, 0);
    LevelMeter = new TfrmEmptyForm(plThreshold);
    LevelMeter->setObjectName("LevelMeter");
    // Each paint redraws the meter from level_ and the spin box's current value, so RepaintMeter
    // only needs to schedule an update.
    LevelMeter->OnPaint = [this](TfrmEmptyForm* m, QPaintEvent*) {
        QPainter p(m);
        p.drawImage(0, 0, DrawMeter(m->width(), m->height(), level_, seThreshold->value()));
    };
    meterLay->addWidget(LevelMeter);
    th->addWidget(plThreshold);
    dl->addLayout(th);
    chkConfirm = new QCheckBox("Ask at each event", plDetect);
    chkConfirm->setObjectName("chkConfirm");
    chkApplyDetectArea = new QCheckBox("Detection area", plDetect);
    chkApplyDetectArea->setObjectName("chkApplyDetectArea");
    dl->addWidget(chkConfirm);
    dl->addWidget(chkApplyDetectArea);
    auto* ml = new QHBoxLayout();
    Image1 = new QLabel(plDetect);
    Image1->setObjectName("Image1");
    Image1->setFixedSize(80, 60);
    Image1->setScaledContents(true);
    // A double-click on the mask preview opens the area editor, but only while spbEdit is enabled.
    Image1->installEventFilter(this);
    kv::SetDesignClass(Image1, "TImage");
    ml->addWidget(Image1);
    spbEdit = kv::AddToolButton(plDetect, ml, "spbEdit", "Edit");
    dl->addLayout(ml);
    lvEvents = new QTreeWidget(plDetect);
    lvEvents->setObjectName("lvEvents");
    lvEvents->setHeaderLabels({"Time", "Frame", "Level"});
    lvEvents->setRootIsDecorated(false);
    lvEvents->setSelectionMode(QAbstractItemView::ExtendedSelection);
    dl->addWidget(lvEvents, 1);
    auto* el = new QHBoxLayout();
    spbEvtDel = kv::AddToolButton(plDetect, el, "spbEvtDel", "Delete");
    spbEvtClear = kv::AddToolButton(plDetect, el, "spbEvtClear", "Clear");
    dl->addLayout(el);
    root->addWidget(plDetect);

    // Timer1 refreshes the display during play, Timer2 repeats a held step button, and tmPTZ
    // repeats a held pan or zoom button, each every 100 ms.
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setInterval(100);
    Timer2 = new QTimer(this);
    Timer2->setObjectName("Timer2");
    Timer2->setInterval(100);
    tmPTZ = new QTimer(this);
    tmPTZ->setObjectName("tmPTZ");
    tmPTZ->setInterval(100);

    connect(btPlay, &QToolButton::clicked, this, [this] { btPlayClick(); });
    connect(btPause, &QToolButton::clicked, this, [this] { btPauseClick(); });
    connect(btStop, &QToolButton::clicked, this, [this] { btStopClick(); });
    connect(btnSnapshot, &QToolButton::clicked, this, [this] { btnSnapshotClick(); });
    connect(spbFullScr, &QToolButton::clicked, this, [this] { spbFullScrClick(); });
    connect(spbVMirror, &QToolButton::clicked, this, [this] { spbVMirrorClick(); });
    connect(spbDetectShow, &QToolButton::clicked, this, [this] { spbDetectShowClick(); });
    connect(cmbPlayRate, qOverload<int>(&QComboBox::currentIndexChanged), this, [this](int i) { cmbPlayRateChange(i); });
    // Each value change seeks. Code that moves the slider itself blocks signals first, so it does
    // not seek back.
    connect(TrackBar1, &QSlider::valueChanged, this, [this](int v) { SeekTo(v); });
    // Pressing the slider pauses playback, so a drag seeks a still player.
    connect(TrackBar1, &QSlider::sliderPressed, this, [this] {
        if (player_ && player_->State() == TAviPlayer::psPlaying) btPauseClick();
    });
    for (QToolButton* b : {spbTrackPre, spbTrackNext}) {
        const bool backward = b == spbTrackPre;
        // A press steps once at once, then Timer2 keeps stepping in the same direction
        // (stepBackward_) until release.
        connect(b, &QToolButton::pressed, this, [this, backward] {
            stepBackward_ = backward;
            StepClick(backward);
            Timer2->start();
        });
        connect(b, &QToolButton::released, this, [this] { Timer2->stop(); });
    }
    connect(Timer1, &QTimer::timeout, this, [this] { UpdateDisplay(); });
    connect(Timer2, &QTimer::timeout, this, [this] { StepClick(stepBackward_); });
    connect(tmPTZ, &QTimer::timeout, this, [this] { DoPTZ(ptzAction_); });
    connect(lblDetectTitle, &QCheckBox::clicked, this, [this] { lblDetectTitleClick(); });
    connect(seThreshold, qOverload<int>(&QSpinBox::valueChanged), this, [this](int v) { seThresholdChange(v); });
    connect(chkApplyDetectArea, &QCheckBox::clicked, this, [this] { chkApplyDetectAreaClick(); });
    connect(chkConfirm, &QCheckBox::clicked, this, [this] { UpdateDetectControls(); });
    connect(spbEdit, &QToolButton::clicked, this, [this] { spbEditClick(); });
    connect(spbEvtDel, &QToolButton::clicked, this, [this] { spbEvtDelClick(); });
    connect(spbEvtClear, &QToolButton::clicked, this, [this] { spbEvtClearClick(); });
    connect(lvEvents, &QTreeWidget::itemDoubleClicked, this, [this] { lvEventsDblClick(); });
    connect(spbHelp, &QToolButton::clicked, this, [] { TTools::ShowHelpTopic("sy_use_recmgr.htm"); });
}

// Made once and kept until FreePlayer. The picture options are read here and are used later for
// the time stamp.
void TfrmVideoView::EnsurePlayer() {
    if (player_) return;
    osd_ = kv::ReadAviPlayerOptions();
    player_ = kv::CreateAviPlayer(suspended_, plShow, receiver_.Handle(), clock_);
    // Tells the detector the output format of each opened file before any frame reaches it.
    player_->SetOnOpened([this](TAviPlayer* p) {
        if (dn_ < 0) return;
        const kv::BitmapInfoHeader fmt = p->GetOutputFormat();
        dn_OnConnected(dn_, &fmt, DN_MEDIASUBTYPE_RGB24);
    });
    // Runs on the player's thread. The index is stored atomically for AlertProc. A frame without a
    // picture updates the index but is not passed to the detector.
    player_->SetOnFrame([this](TAviPlayer* p, int64_t index, int64_t, const uint8_t* pic, size_t, int64_t time) {
        frameIndex_.store(index);
        if (dn_ < 0 || !pic) return;
        const kv::BitmapInfoHeader fmt = p->GetOutputFormat();
        dn_OnSample(dn_, pic, &fmt, time, this);
    });
}

void TfrmVideoView::FreePlayer() {
    Timer1->stop();
    if (!player_) return;
    // A throwing Stop is ignored so the player is still destroyed.
    try {
        player_->Stop();
    } catch (...) {
    }
    player_.reset();   // terminates and joins its thread
}

// An empty name closes the file. The same file (compared case-insensitively) while it is open
// returns true and changes nothing. A file that fails to open leaves the player cleared, shows a
// warning and returns false.
bool TfrmVideoView::OpenFile(const std::string& FileName, const std::string& Caption) {
    if (FileName.empty()) {
        if (player_) {
            player_->Stop();
            player_->Clear();
        }
        DetectOff();
        fileName_.clear();
        plShow->update();
        UpdateDisplay();
        UpdateButtons();
        return true;
    }
    // Reopening the current file keeps its position and events.
    if (player_ && player_->Opened() && kv::SameTextNoCase(FileName, fileName_)) return true;
    EnsurePlayer();
    DetectOff();
    bool ok = false;
    try {
        player_->Stop();
        ok = player_->Open(FileName);
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        try {
            player_->Stop();
            player_->Clear();
        } catch (...) {
        }
        fileName_.clear();
        plShow->update();
        UpdateDisplay();
        UpdateButtons();
        LangMessageBox("IDS_FILENOOPEN", "IDS_WARNING", kv::MB_ICONWARNING);
        return false;
    }
    fileName_ = FileName;
    if (!Caption.empty() && isWindow()) setWindowTitle(QString::fromStdString(Caption));
    // The combo's index is clamped, so an index of -1 picks the 0.1 rate rather than reading
    // outside the table.
    player_->SetRate(PlayRates[std::clamp(cmbPlayRate->currentIndex(), 0, 9)]);
    // The slider spans frames 0..FrameCount-1, with 0 for an empty file. For 2500 frames: max
    // 2499, tick 24 (about 1%), page step 124 (about 5%).
    const int max = static_cast<int>(std::max<int64_t>(player_->FrameCount() - 1, 0));
    {
        QSignalBlocker b(TrackBar1);
        TrackBar1->setRange(0, max);
        TrackBar1->setTickInterval(std::max(1, max / 100));
        TrackBar1->setPageStep(std::max(1, max / 20));
        TrackBar1->setValue(0);
    }
    // Events and mirroring belong to a file, so both are reset. The mask is rescaled to the new
    // picture size.
    lvEvents->clear();
    spbVMirror->setChecked(false);
    player_->SetMirror(false);
    LoadMaskPreview();
    UpdateDisplay();
    UpdateButtons();
    return true;
}

void TfrmVideoView::CloseFile() { OpenFile(""); }

// Enables controls from the player's state and position. "Next" needs 0 <= pos < last, so the last
// frame or a negative position disables it. The rate list is locked while detection is checked.
void TfrmVideoView::UpdateButtons() {
    const bool opened = player_ && player_->Opened();
    if (opened) {
        const int st = player_->State();
        const int64_t pos = player_->Position();
        const int64_t last = player_->FrameCount() - 1;
        spbTrackPre->setEnabled(pos > 0);
        spbTrackNext->setEnabled(pos >= 0 && pos < last);
        cmbPlayRate->setEnabled(!lblDetectTitle->isChecked());
        btPlay->setEnabled(st == TAviPlayer::psStopped || st == TAviPlayer::psPaused);
        btPause->setEnabled(st == TAviPlayer::psPlaying);
        btStop->setEnabled(st == TAviPlayer::psPlaying || st == TAviPlayer::psPaused);
        TrackBar1->setEnabled(true);
    } else {
        for (QWidget* w : std::initializer_list<QWidget*>{btPlay, btPause, btStop, TrackBar1, spbTrackPre, spbTrackNext})
            w->setEnabled(false);
    }
    btnSnapshot->setEnabled(opened);
    spbFullScr->setEnabled(opened);
    UpdateDetectControls();
}

// The area box and editor work only while stopped with detection on. The threshold can change
// while paused but not while playing.
void TfrmVideoView::UpdateDetectControls() {
    const bool det = lblDetectTitle->isChecked();
    const int st = player_ ? player_->State() : TAviPlayer::psStopped;
    const bool stopped = st == TAviPlayer::psStopped;
    chkApplyDetectArea->setEnabled(stopped && det);
    spbEdit->setEnabled(stopped && det && chkApplyDetectArea->isChecked());
    Image1->setEnabled(stopped && det && chkApplyDetectArea->isChecked());
    for (QWidget* w : std::initializer_list<QWidget*>{lblPreThresHold, lblNowThreshold, chkConfirm, lvEvents, spbEvtDel, spbEvtClear})
        w->setEnabled(det);
    seThreshold->setEnabled(det && st != TAviPlayer::psPlaying);
}

// A negative position means "past the end" and shows as the last frame. Times are frames times the
// interval in ms, divided by 86400000 to give days for DaysToHMS. Position 1500 at 40 ms is 60000
// ms, 0.000694 days, 00:01:00. The length uses the whole count, the position text uses count-1.
void TfrmVideoView::UpdateDisplay() {
    if (!player_ || !player_->Opened()) {
        lblInfo1->setText(QString::fromStdString(GetResString("IDS_VIDEOPLAYSTATUS_E")));
        lblInfo3->setText(QString::fromStdString(GetResString("IDS_VIDEOALLTIME_E")));
        return;
    }
    int64_t pos = player_->Position();
    const int64_t count = player_->FrameCount();
    if (pos < 0) pos = std::max<int64_t>(count - 1, 0);
    const double interval = player_->Interval();
    lblInfo1->setText(QString::fromStdString(kv::FormatResString("IDS_VIDEOPLAYSTATUS", {pos, count - 1})));
    const double posDays = double(pos) * interval / 86400000.0;
    const double lenDays = double(count) * interval / 86400000.0;
    lblInfo3->setText(QString::fromStdString(
        kv::FormatResString("IDS_VIDEOALLTIME", {TTools::DaysToHMS(posDays), TTools::DaysToHMS(lenDays)})));
    // The time stamp follows the shown picture: the recording's start plus the position.
    if (osd_.showTime && player_->StartTime() > 1)
        if (kv::PlayerVideoView* v = kv::PlayerView(*player_)) {
            // StartTime counts in days, so posDays is added directly.
            v->SetOSDText(1, TAviPlayer::DateTimeToStr(player_->StartTime() + posDays, osd_));
            // A still picture is redrawn so the new stamp shows; during play the next frame
            // carries it.
            if (player_->State() != TAviPlayer::psPlaying) player_->Redraw();
        }
    QSignalBlocker b(TrackBar1);
    TrackBar1->setValue(static_cast<int>(pos));
}

void TfrmVideoView::btPlayClick() {
    if (!player_ || !player_->Opened()) return;
    const bool resume = player_->State() == TAviPlayer::psPaused;
    // The detector is armed before Play, so the first frames played are examined. The events list
    // is cleared only for a fresh start, not for a resume from pause.
    if (lblDetectTitle->isChecked() && dn_ >= 0) {
        dn_SetThreshold(dn_, seThreshold->value());
        dn_SetOnAlertCallBack(dn_, &TfrmVideoView::AlertProc, this);
        dn_SetOnGetThresholdCallBack(dn_, &TfrmVideoView::LevelProc, this);
        dn_SetDetectState(dn_, 2);
        player_->SetFramePictures(true);   // the detector reads the 24-bit pictures
        if (!resume) lvEvents->clear();
    }
    player_->Play();
    if (!suspended_) Timer1->start();
    UpdateButtons();
}

void TfrmVideoView::btPauseClick() {
    if (!player_) return;
    // The detector is idled but keeps its callbacks; btPlayClick sets them again when playback
    // resumes.
    if (lblDetectTitle->isChecked() && dn_ >= 0) dn_SetDetectState(dn_, 0);
    player_->Pause();
    UpdateButtons();
}

void TfrmVideoView::btStopClick() {
    if (!player_) return;
    player_->Stop();
    DetectOff();
    Timer1->stop();
    UpdateDisplay();
    UpdateButtons();
}

void TfrmVideoView::DetectOff() {
    // Frame pictures are switched off so the player stops producing copies for the detector. The
    // callbacks are cleared so nothing more is posted to this form.
    if (player_) player_->SetFramePictures(false);
    if (dn_ < 0) return;
    dn_SetDetectState(dn_, 0);
    dn_SetOnAlertCallBack(dn_, nullptr, nullptr);
    dn_SetOnGetThresholdCallBack(dn_, nullptr, nullptr);
}

void TfrmVideoView::StepClick(bool Backward) {
    if (!player_ || !player_->Opened()) return;
    player_->Step(Backward);
    UpdateDisplay();
    UpdateButtons();
}

// Also reached from a double-click on an event, with that event's frame.
void TfrmVideoView::SeekTo(int64_t Frame) {
    if (!player_ || !player_->Opened()) return;
    player_->Seek(Frame);
    UpdateDisplay();
    UpdateButtons();
}

void TfrmVideoView::cmbPlayRateChange(int Index) {
    // An index of -1, from a cleared list, is ignored.
    if (player_ && Index >= 0 && Index < 10) player_->SetRate(PlayRates[Index]);
}

void TfrmVideoView::spbVMirrorClick() {
    if (!player_) return;
    player_->SetMirror(spbVMirror->isChecked());
    player_->Redraw();
}

void TfrmVideoView::btnSnapshotClick() {
    if (!player_ || !player_->Opened()) return;
    // The snapshot tool is made once and reused. Its callback holds a QPointer, so once this form
    // is gone the tool gets an empty picture instead of calling a destroyed form.
    if (!tool_) {
        tool_ = new TfrmCamTools_Img(nullptr);
        QPointer<TfrmVideoView> self(this);
        tool_->SetOnGetPicture([self]() -> QImage { return self ? self->Snapshot() : QImage(); });
    }
    tool_->spbCaptureBmpClick();
    tool_->show();
}

QImage TfrmVideoView::Snapshot() const {
    if (!player_) return {};
    std::vector<uint8_t> bits;
    kv::BitmapInfoHeader fmt{};
    // The player gives the picture as DIB bits plus a header; a failed grab yields an empty
    // QImage.
    if (!player_->GetSnapshot(bits, fmt)) return {};
    return DibToImage(bits.data(), bits.size(), fmt.biWidth, fmt.biHeight);
}

intptr_t TfrmVideoView::WndProc(const kv::Message& m) {
    switch (m.msg) {
    case WM_PLAYER_STATE: {
        UpdateButtons();
        UpdateDisplay();
        // Posted: the state it names may be gone by now (the "stopped" of an open handled after
        // Play was pressed). The player's own state counts, or a play just begun would be ended.
        const int state = player_ ? player_->State() : TAviPlayer::psStopped;
        if (state == TAviPlayer::psPlaying && !suspended_) Timer1->start();
        else Timer1->stop();
        // With detection checked, a stop (such as the end of the file) goes through btStopClick,
        // which also switches the detector off and clears the timer.
        if (lblDetectTitle->isChecked() && state == TAviPlayer::psStopped) btStopClick();
        plShow->update();
        return 0;
    }
    case WM_PLAYBACK_MOTION_ALERT:
        OnMotionAlert(static_cast<int>(m.wParam), static_cast<int64_t>(m.lParam));
        return 0;
    case WM_PLAYBACK_MOTION_LEVEL:
        OnMotionLevel(static_cast<int>(m.wParam));
        return 0;
    default:
        return 0;
    }
}

// Runs on the player's thread. The level is truncated before ×10, so 37.8 is sent as 370, while
// LevelProc sends 378. Returns 0 only when no form was given.
int32_t TfrmVideoView::AlertProc(double Level, int32_t, int32_t, int32_t, void* User) {
    auto* v = static_cast<TfrmVideoView*>(User);
    if (!v) return 0;
    // Posted: the player's thread holds its frame lock here, which the UI thread may wait for.
    kv::PostMessage(v->receiver_.Handle(), WM_PLAYBACK_MOTION_ALERT, static_cast<intptr_t>(std::trunc(Level)) * 10,
                    static_cast<intptr_t>(v->frameIndex_.load()));
    return 1;
}

int32_t TfrmVideoView::LevelProc(double Level, void* User) {
    auto* v = static_cast<TfrmVideoView*>(User);
    if (!v) return 0;
    kv::PostMessage(v->receiver_.Handle(), WM_PLAYBACK_MOTION_LEVEL, static_cast<intptr_t>(std::trunc(Level * 10)));
    return 1;
}

// Alerts within 50 frames after a listed event are dropped: with an event at 1000, alerts at
// 1000..1050 add nothing. Without confirmation the event is added at once. With confirmation,
// playback pauses and the confirm_ hook or the dialog answers. 0 resumes without adding; 2 pauses;
// 3 stops and drops the queued alerts; any other answer resumes and adds the event.
void TfrmVideoView::OnMotionAlert(int Level10, int64_t Frame) {
    if (!player_ || !player_->Opened()) return;
    if (asking_) {
        // One question at a time: the rest wait for the answer.
        pendingAlerts_.emplace_back(Level10, Frame);
        return;
    }
    for (int64_t e : EventFrames())
        if (e <= Frame && Frame <= e + 50) return;
    if (!chkConfirm->isChecked()) {
        AddEvent(Frame, Level10);
        return;
    }
    asking_ = true;
    player_->Pause();
    bool notShow = false;
    const int answer = confirm_ ? confirm_(static_cast<int>(Frame), notShow) : TfrmAviDetectConfirm(this).Ask(notShow);
    if (notShow) chkConfirm->setChecked(false);
    asking_ = false;
    switch (answer) {
    case 0: player_->Play(); break;
    case 2: btPauseClick(); break;
    case 3:
        pendingAlerts_.clear();
        btStopClick();
        return;
    default:
        player_->Play();
        AddEvent(Frame, Level10);
        break;
    }
    UpdateButtons();
    // The queue is moved out before replaying, so alerts that ask again queue into a fresh list
    // rather than the one being walked.
    auto pending = std::move(pendingAlerts_);
    pendingAlerts_.clear();
    for (auto [lv, fr] : pending) OnMotionAlert(lv, fr);
}

// The time column is frame times interval, in days for DaysToHMS. The level is tenths shown with
// one decimal, so 370 shows 37.0. The frame is kept in UserRole for EventFrames and for seeking.
void TfrmVideoView::AddEvent(int64_t Frame, int Level10) {
    auto* it = new QTreeWidgetItem(lvEvents);
    const double interval = player_ ? player_->Interval() : 0;
    it->setText(0, QString::fromStdString(TTools::DaysToHMS(double(Frame) * interval / 86400000.0)));
    it->setText(1, QString::number(Frame));
    it->setText(2, QString::number(Level10 / 10.0, 'f', 1));
    it->setData(0, Qt::UserRole, QVariant::fromValue<qlonglong>(Frame));
}

std::vector<int64_t> TfrmVideoView::EventFrames() const {
    std::vector<int64_t> out;
    for (int i = 0; i < lvEvents->topLevelItemCount(); ++i)
        out.push_back(lvEvents->topLevelItem(i)->data(0, Qt::UserRole).toLongLong());
    return out;
}

// level_ is read by the meter's paint handler.
void TfrmVideoView::OnMotionLevel(int Level10) {
    level_ = Level10;
    lblNowThreshold->setText(QString::number(Level10));
    RepaintMeter();
}

// Maps 0..600 onto the height. Rows above the level are white, rows from it down are green, and
// two red rows mark the threshold. For H 120 and level 300: y = 120-60-1 = 59, so rows 0..58 are
// white and 59..119 green. A threshold of 180 gives t = 120-36-1 = 83, so rows 83 and 84 are red.
QImage TfrmVideoView::DrawMeter(int W, int H, int Level, int Threshold) {
    // At least 3 columns, so one coloured column stays between the black edges.
    W = std::max(W, 3);
    H = std::max(H, 1);
    QImage img(W, H, QImage::Format_RGB32);
    img.fill(Qt::black);   // the frame: the columns at both sides stay black
    const int lvl = std::clamp(Level, 0, 600);
    const int y = H - static_cast<int>(std::trunc(double(lvl) / 600.0 * H)) - 1;
    const int t = H - static_cast<int>(std::trunc(double(std::clamp(Threshold, 0, 600)) / 600.0 * H)) - 1;
    for (int r = 0; r < H; ++r) {
        QRgb c = r < y ? qRgb(255, 255, 255) : qRgb(0, 232, 0);
        if (r >= t && r < t + 2) c = qRgb(255, 0, 0);
        auto* row = reinterpret_cast<QRgb*>(img.scanLine(r));
        for (int x = 1; x < W - 1; ++x) row[x] = c;
    }
    return img;
}

void TfrmVideoView::RepaintMeter() { LevelMeter->update(); }

void TfrmVideoView::seThresholdChange(int Value) {
    RepaintMeter();
    // The detector takes the new threshold at once, even during play.
    if (dn_ >= 0) dn_SetThreshold(dn_, Value);
    // A failed write is ignored; the spin box keeps the typed value.
    if (GOptionIni) {
        try {
            GOptionIni->WriteInteger("Global", "avidecThreshold", Value);
            // What is kept is what the next viewer starts with: show the stored value.
            const int stored = ReadThreshold();
            if (stored != Value) {
                QSignalBlocker b(seThreshold);
                seThreshold->setValue(stored);
            }
        } catch (...) {
        }
    }
}

void TfrmVideoView::spbDetectShowClick() {
    const bool show = !plDetect->isVisible();
    plDetect->setVisible(show);
    // The window grows or shrinks by the panel's width only when the form is its own window.
    if (isWindow()) resize(width() + (show ? plDetect->width() : -plDetect->width()), height());
}

void TfrmVideoView::lblDetectTitleClick() {
    if (!lblDetectTitle->isChecked()) {
        DetectOff();
    } else if (player_ && player_->State() == TAviPlayer::psPlaying && dn_ >= 0) {
        dn_SetThreshold(dn_, seThreshold->value());
        dn_SetOnAlertCallBack(dn_, &TfrmVideoView::AlertProc, this);
        dn_SetOnGetThresholdCallBack(dn_, &TfrmVideoView::LevelProc, this);
        dn_SetDetectState(dn_, 2);
        player_->SetFramePictures(true);
    }
    UpdateButtons();
}

void TfrmVideoView::chkApplyDetectAreaClick() {
    const bool on = chkApplyDetectArea->isChecked();
    if (dn_ >= 0) {
        dn_SetAreaApply(dn_, on ? 1 : 0);
        // An empty path stops the detector from using the mask file.
        dn_SetAreaFile(dn_, on ? MaskFile().c_str() : "");
    }
    UpdateDetectControls();
}

void TfrmVideoView::LoadMaskPreview() {
    mask_ = QImage();
    std::error_code ec;
    // A missing file leaves a null mask and an empty preview.
    if (fs::exists(MaskFile(), ec)) mask_.load(QString::fromStdString(MaskFile()));
    if (player_ && player_->Opened() && !mask_.isNull()) {
        const kv::BitmapInfoHeader f = player_->GetOutputFormat();
        // The mask is scaled to the played picture. A DIB's height may be negative for a top-down
        // picture, hence abs.
        if (f.biWidth > 0 && f.biHeight != 0 && mask_.size() != QSize(f.biWidth, std::abs(f.biHeight)))
            mask_ = mask_.scaled(f.biWidth, std::abs(f.biHeight), Qt::IgnoreAspectRatio, Qt::FastTransformation);
    }
    ShowMaskPreview();
}

void TfrmVideoView::ShowMaskPreview() {
    if (mask_.isNull()) Image1->clear();
    else Image1->setPixmap(QPixmap::fromImage(mask_));
}

void TfrmVideoView::spbEditClick() {
    kv::BitmapInfoHeader f{};
    if (player_ && player_->Opened()) f = player_->GetOutputFormat();
    TfrmDetectAreaEdit dlg(parentWidget() ? parentWidget() : this);
    QPointer<TfrmVideoView> self(this);
    dlg.SetOnGetPicture([self]() -> QImage { return self ? self->Snapshot() : QImage(); });
    // 320×240 is used when no file is open. A false from SetMask ends the edit with nothing
    // changed.
    const QSize size = f.biWidth > 0 && f.biHeight != 0 ? QSize(f.biWidth, std::abs(f.biHeight)) : QSize(320, 240);
    if (!dlg.SetMask(mask_, size)) return;
    if (dlg.exec() != QDialog::Accepted) return;
    if (dlg.Cleared()) {
        // No area left: the file goes, the detector looks at the whole picture again and the
        // preview shows the white mask.
        std::error_code ec;
        fs::remove(MaskFile(), ec);
        if (dn_ >= 0) dn_SetAreaFile(dn_, "");
        if (!mask_.isNull()) mask_.fill(Qt::white);
        ShowMaskPreview();
        return;
    }
    std::error_code ec;
    // The folder is created first so the save can succeed. The detector is handed the file only
    // when the save worked and the area is applied.
    fs::create_directories(fs::path(MaskFile()).parent_path(), ec);
    mask_ = dlg.Mask();
    if (SaveBitmapAsBmp(mask_, MaskFile()) && chkApplyDetectArea->isChecked() && dn_ >= 0)
        dn_SetAreaFile(dn_, MaskFile().c_str());
    ShowMaskPreview();
}

// Deleting the items removes them from the tree, and EventFrames no longer counts them.
void TfrmVideoView::spbEvtDelClick() { qDeleteAll(lvEvents->selectedItems()); }

void TfrmVideoView::spbEvtClearClick() { lvEvents->clear(); }

void TfrmVideoView::lvEventsDblClick() {
    QTreeWidgetItem* it = lvEvents->currentItem();
    if (it) SeekTo(it->data(0, Qt::UserRole).toLongLong());
}

// ---- full screen and the digital zoom ----

void TfrmVideoView::spbFullScrClick() {
    // Works as a toggle: a second press while full screen closes that form, and its finished
    // signal brings Panel4 back.
    if (!player_ || !player_->Opened()) return;
    if (fullForm_) {
        fullForm_->close();
        return;
    }
    // The form deletes itself when closed; LeaveFullScreen only clears the pointers.
    fullForm_ = new TfrmFullScreenWithToolBar(nullptr);
    fullForm_->setAttribute(Qt::WA_DeleteOnClose);
    fullForm_->SetVideoPanel(Panel4);
    auto* lay = new QVBoxLayout(fullForm_);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->addWidget(Panel4);
    fullBar_ = new TfrmFullScrToolBar(fullForm_);
    fullBar_->SetOnMouseDown([this](QToolButton* s, Qt::MouseButton m, Qt::KeyboardModifiers k, int x, int y) {
        ToolBarMouseDown(s, m, k, x, y);
    });
    fullBar_->SetOnMouseUp([this](QToolButton* s, Qt::MouseButton m, Qt::KeyboardModifiers k, int x, int y) {
        ToolBarMouseUp(s, m, k, x, y);
    });
    fullBar_->SetOnClick([this](QToolButton* b) {
        const int tag = TfrmFullScrToolBar::Tag(b);
        // Both tags stop any held pan or zoom and reset the zoom under the view's draw lock, so
        // the player's thread never draws halfway through the change. Tag 997 also closes full
        // screen.
        if (tag == 998 || tag == 997) {
            tmPTZ->stop();
            if (auto* v = kv::PlayerView(*player_)) {
                std::lock_guard<std::mutex> g(v->DrawLock());
                v->Renderer().ResetZoom();
            }
            player_->Redraw();
            if (tag == 997 && fullForm_) fullForm_->close();
        }
    });
    spbDetectShow->setVisible(false);
    Panel4->show();
    connect(fullForm_, &QDialog::finished, this, [this] { LeaveFullScreen(); });
    fullForm_->SetOnShow([this](TfrmFullScreenWithToolBar* f) {
        if (!fullBar_) return;
        fullBar_->adjustSize();
        // Centres the toolbar horizontally, 10 pixels above the bottom edge.
        fullBar_->move((f->width() - fullBar_->width()) / 2, f->height() - fullBar_->height() - 10);
        fullBar_->ShowAndRestart();
        fullBar_->raise();
    });
    fullForm_->ShowOn(FullScreenTarget(this));
    player_->Redraw();
}

// Panel4 goes back to slot 0 of the left column with stretch 1, where BuildComponents put it, and
// the zoom is reset so the normal view shows the whole picture.
void TfrmVideoView::LeaveFullScreen() {
    if (!fullForm_) return;
    tmPTZ->stop();
    auto* root = qobject_cast<QHBoxLayout*>(layout());
    Panel4->setParent(this);
    if (root && root->count() > 0)
        if (auto* left = qobject_cast<QVBoxLayout*>(root->itemAt(0)->layout())) left->insertWidget(0, Panel4, 1);
    Panel4->show();
    fullForm_ = nullptr;
    fullBar_ = nullptr;
    spbDetectShow->setVisible(DetectionAvailable());
    if (player_) {
        if (auto* v = kv::PlayerView(*player_)) {
            std::lock_guard<std::mutex> g(v->DrawLock());
            v->Renderer().ResetZoom();
        }
        player_->Redraw();
    }
}

// One pan or zoom step under the draw lock. The pan step is 10 divided by the zoom factor, at
// least 1: factor 2 gives 5, factor 20 gives 1. A factor near 0 counts as 1. Tags 0..3 pan the
// four ways; 26 and 27 zoom by 0.04. When no further step is possible, tmPTZ stops.
void TfrmVideoView::DoPTZ(int Tag) {
    if (!player_) return;
    auto* v = kv::PlayerView(*player_);
    if (!v) return;
    bool changed = false;
    bool more = false;
    {
        std::lock_guard<std::mutex> g(v->DrawLock());
        TDrawDib& d = v->Renderer();
        double factor = d.GetZoomFactor();
        if (factor < 0.00001) factor = 1;
        const int step = std::max(1, static_cast<int>(10 / factor));
        switch (Tag) {
        case 0: if (d.CanPan(0)) changed = d.Pan(0, -step); more = d.CanPan(0); break;
        case 1: if (d.CanPan(1)) changed = d.Pan(-step, 0); more = d.CanPan(1); break;
        case 2: if (d.CanPan(2)) changed = d.Pan(step, 0); more = d.CanPan(2); break;
        case 3: if (d.CanPan(3)) changed = d.Pan(0, step); more = d.CanPan(3); break;
        case 26: changed = d.Zoom(true, 0.04); more = d.CanZoom(26); break;
        case 27: changed = d.Zoom(false, 0.04); more = d.CanZoom(27); break;
        default: break;
        }
    }
    // The redraw happens after the lock is released.
    if (changed) player_->Redraw();
    if (!more) tmPTZ->stop();
}

// The outside hook sees every press first. A pan or zoom button acts once, then tmPTZ repeats
// ptzAction_ until release.
void TfrmVideoView::ToolBarMouseDown(QToolButton* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift,
                                     int X, int Y) {
    if (onToolDown_) onToolDown_(Sender, Button, Shift, X, Y);
    const int tag = Sender ? TfrmFullScrToolBar::Tag(Sender) : -1;
    if ((tag >= 0 && tag <= 3) || tag == 26 || tag == 27) {
        ptzAction_ = tag;
        DoPTZ(tag);
        tmPTZ->start();
    }
}

void TfrmVideoView::ToolBarMouseUp(QToolButton* Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X,
                                   int Y) {
    if (onToolUp_) onToolUp_(Sender, Button, Shift, X, Y);
    tmPTZ->stop();
    // -1 keeps a late tmPTZ tick from repeating the old action.
    ptzAction_ = -1;
}

bool TfrmVideoView::eventFilter(QObject* watched, QEvent* e) {
    if (watched == plShow && e->type() == QEvent::MouseButtonDblClick) {
        spbFullScrClick();
        return true;
    }
    if (watched == plShow && e->type() == QEvent::MouseButtonPress && fullForm_ && player_) {
        auto* me = static_cast<QMouseEvent*>(e);
        // In full screen, a click while the toolbar is hidden only shows it again. Otherwise the
        // zoomed view is centred on the click.
        if (fullBar_ && !fullBar_->isVisible()) {
            fullBar_->ShowAndRestart();
        } else if (auto* v = kv::PlayerView(*player_)) {
            tmPTZ->stop();
            bool changed;
            {
                std::lock_guard<std::mutex> g(v->DrawLock());
                changed = v->Renderer().CenterOn(plShow->width(), plShow->height(), me->pos().x(), me->pos().y());
            }
            if (changed) player_->Redraw();
        }
    }
    if (watched == Image1 && e->type() == QEvent::MouseButtonDblClick && spbEdit->isEnabled()) {
        spbEditClick();
        return true;
    }
    return QWidget::eventFilter(watched, e);
}

// Full screen is closed and the detector switched off before the player is freed. fileName_ is
// cleared so the next open loads the file again.
void TfrmVideoView::closeEvent(QCloseEvent* e) {
    Timer1->stop();
    if (fullForm_) fullForm_->close();
    DetectOff();
    FreePlayer();
    fileName_.clear();
    QWidget::closeEvent(e);
}
