/*
 * Builds the panel's buttons, menus and timers in code and handles all button input in one event
 * filter instead of click signals. Held buttons start a movement on press and stop it on release
 * through the bound cell, using their "Tag" property; other buttons act on release by opening a
 * menu, flipping listen or talk, or sending their Tag and flipping it to a partner value. The
 * device is held weakly and locked anew for each action, so a removed device just disables them.
 * Timer1 times the idle delay, then Timer2 lowers the opacity step by step until the panel hides.
 */
#include "device_dialogs/ptz_ctrl_panel.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/lang.h"
#include "device_dialogs/cruise_set.h"
#include "device_dialogs/dlg_util.h"
#include "device_dialogs/to_audio_638.h"
#include "devices/dev_func.h"
#include "devices/dev_type_table.h"
#include "devices/remote_dev_base.h"
#include "media/frm_remote_paint.h"
#include "platform/ini_file.h"

namespace {
constexpr int kGuardMs = 500;
constexpr int kFadeDelayMs = 5000;
constexpr int kFadeStepMs = 15;   // about what a 1 ms timer gave on the original platform
// Starting opacity 180/255, about 0.71; from there FadeStep needs 170 ticks of 15 ms, about 2.6 s,
// to reach 10 and hide.
constexpr int kAlpha = 180;

// A missing "Tag" property reads as 0.
bool IsHeld(const QToolButton* b) { return b->property("kvHeld").toBool(); }
int Tag(const QObject* o) { return o->property("Tag").toInt(); }
}  // namespace

// A frameless tool window that stays on top and refuses focus; with WA_ShowWithoutActivating,
// showing it leaves the active window active.
TfrmPTZCtrlPanel::TfrmPTZCtrlPanel(bool WithFocus, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
      FClock(&kv::SystemClock::Instance()) {
    // The object name depends on WithFocus, but LocalizeForm below always uses the
    // "frmPTZCtrlPanel" section.
    setObjectName(WithFocus ? "frmPTZCtrlPanel5" : "frmPTZCtrlPanel");
    setAttribute(Qt::WA_ShowWithoutActivating);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(4, 4, 4, 4);
    Image1 = new QLabel("PTZ", this);
    Image1->setObjectName("Image1");
    Image1->setAlignment(Qt::AlignCenter);
    // The picture is the drag handle and double-click target, both handled in eventFilter.
    Image1->installEventFilter(this);
    root->addWidget(Image1);

    auto* grid = new QGridLayout();
    root->addLayout(grid);
    // The number given to MakeButton becomes the "Tag"; held buttons pass it unchanged to StartPTZ
    // and StopPTZ.
    spbPTZ_UP = MakeButton("spbPTZ_UP", "\u25b2", 0, true);
    spbPTZ_Left = MakeButton("spbPTZ_Left", "\u25c0", 1, true);
    spbPTZ_Right = MakeButton("spbPTZ_Right", "\u25b6", 2, true);
    spbPTZ_Down = MakeButton("spbPTZ_Down", "\u25bc", 3, true);
    grid->addWidget(spbPTZ_UP, 0, 1);
    grid->addWidget(spbPTZ_Left, 1, 0);
    grid->addWidget(spbPTZ_Right, 1, 2);
    grid->addWidget(spbPTZ_Down, 2, 1);
    spbOp_ZoomOut = MakeButton("spbOp_ZoomOut", "-", 6, true);
    spbOp_ZoomIn = MakeButton("spbOp_ZoomIn", "+", 7, true);
    grid->addWidget(spbOp_ZoomOut, 3, 0);
    grid->addWidget(spbOp_ZoomIn, 3, 2);
    if (WithFocus) {
        spbFocusAdd = MakeButton("spbFocusAdd", "F+", 4, true);
        spbFocusDec = MakeButton("spbFocusDec", "F-", 5, true);
        grid->addWidget(spbFocusDec, 4, 0);
        grid->addWidget(spbFocusAdd, 4, 2);
    }
    spbPTZ_ZoomIn = MakeButton("spbPTZ_ZoomIn", "D+", 26, true);
    spbPTZ_Zoomout = MakeButton("spbPTZ_Zoomout", "D-", 27, true);
    grid->addWidget(spbPTZ_Zoomout, 5, 0);
    grid->addWidget(spbPTZ_ZoomIn, 5, 2);
    // Non-held buttons act on release; a Tag of 0 here means a menu or direct action, except
    // spbAutoScan, which uses Tag as an on/off flag.
    spbPTZ_AScan_Start = MakeButton("spbPTZ_AScan_Start", "A", 8, false);
    spbPTZ_BScan_Start = MakeButton("spbPTZ_BScan_Start", "B", 21, false);
    spbAutoScan = MakeButton("spbAutoScan", "Auto", 0, false);
    spbIR = MakeButton("spbIR", "IR", 12, false);
    spbSetSpeed = MakeButton("spbSetSpeed", "Speed", 0, false);
    spbGoPos = MakeButton("spbGoPos", "Go", 0, false);
    spbSetPos = MakeButton("spbSetPos", "Set", 0, false);
    spbCruise = MakeButton("spbCruise", "Cruise", 0, false);
    spbSetVideoQ = MakeButton("spbSetVideoQ", "Quality", 0, false);
    spbListen = MakeButton("spbListen", "Listen", 0, false);
    spbOpenToAudio = MakeButton("spbOpenToAudio", "Talk", 0, false);
    // Both show their state: down while listening, down while the device's talk switch is on.
    spbListen->setCheckable(true);
    spbOpenToAudio->setCheckable(true);
    // The eleven buttons fill three columns from row 6: rows 6 to 8 get three each, row 9 the last
    // two.
    int row = 6, col = 0;
    for (QToolButton* b : {spbPTZ_AScan_Start, spbPTZ_BScan_Start, spbAutoScan, spbIR, spbSetSpeed, spbGoPos, spbSetPos,
                           spbCruise, spbSetVideoQ, spbListen, spbOpenToAudio}) {
        grid->addWidget(b, row, col);
        if (++col == 3) col = 0, ++row;
    }
    lblHint = new QLabel(this);
    lblHint->setObjectName("lblHint");
    root->addWidget(lblHint);
    chkStay = new QCheckBox(this);
    chkStay->setObjectName("chkStay");
    // Hidden, yet its checked state pins the panel: ShowPanel and PadRelease skip the idle timer
    // while it is checked.
    chkStay->hide();

    pmpPTZSpeed = new QMenu(this);
    pmpPTZSpeed->setObjectName("pmpPTZSpeed");
    FSpeedGroup = new QActionGroup(pmpPTZSpeed);
    // Exclusive levels 0 to 10, 5 checked at first; choosing one sends command 26 with twice the
    // level (7 sends 14), only to a device with PTZ.
    for (int i = 0; i <= 10; ++i) {
        QAction* a = pmpPTZSpeed->addAction(QString::number(i));
        a->setData(i);
        a->setCheckable(true);
        a->setChecked(i == 5);
        FSpeedGroup->addAction(a);
        connect(a, &QAction::triggered, this, [this, i] {
            if (auto d = Dev(); d && d->GetPTZ() > 0) d->PTZCommand(26, i * 2, 0, 0, 0);
        });
    }
    // Sixteen entries labelled 1 to 16 that pass the zero-based index 0 to 15 with the given
    // command.
    auto presetMenu = [this](const char* name, int cmd) {
        auto* m = new QMenu(this);
        m->setObjectName(name);
        for (int i = 0; i < 16; ++i) {
            QAction* a = m->addAction(QString::number(i + 1));
            a->setData(i);
            connect(a, &QAction::triggered, this, [this, cmd, i] {
                if (auto d = Dev(); d && d->GetPTZ() > 0) d->PTZCommand(cmd, 0, i, 0, 0);
            });
        }
        return m;
    };
    pmpGoPos = presetMenu("pmpGoPos", 14);
    pmpSetPos = presetMenu("pmpSetPos", 15);
    pmpCruise = new QMenu(this);
    pmpCruise->setObjectName("pmpCruise");
    // Stop and Set frame two separators; the device's cruises go between them each time the menu
    // opens.
    QAction* stop = pmpCruise->addAction("Stop");
    stop->setObjectName("mnuCruiseStop");
    connect(stop, &QAction::triggered, this, [this] {
        if (auto d = Dev()) d->StopCruise();
    });
    FCruiseSep1 = pmpCruise->addSeparator();
    FCruiseSep2 = pmpCruise->addSeparator();
    QAction* set = pmpCruise->addAction("Set");
    set->setObjectName("mnuCruiseSet");
    connect(set, &QAction::triggered, this, [this] {
        auto d = Dev();
        if (!d) return;
        // d keeps the device alive while the modal dialog holds its raw pointer.
        TfrmCruiseSet dlg(this);
        dlg.SetDevice(d.get());
        kv::RunDialog(dlg);
    });
    connect(pmpCruise, &QMenu::aboutToShow, this, [this] { RebuildCruiseMenu(); });
    pmpVideoQuality = new QMenu(this);
    pmpVideoQuality->setObjectName("pmpVideoQuality");
    FQualityGroup = new QActionGroup(pmpVideoQuality);
    // Tags run from 5 down to 0; tag 1 starts checked until SetDevice checks the device's stream.
    const std::pair<int, const char*> qualities[] = {{5, "Least"}, {4, "Min"}, {3, "Low"}, {2, "Middle"}, {1, "High"}, {0, "Max"}};
    for (const auto& [tag, text] : qualities) {
        QAction* a = pmpVideoQuality->addAction(text);
        a->setObjectName(QString("mnuVideoQ%1").arg(tag));
        a->setData(tag);
        a->setCheckable(true);
        a->setChecked(tag == 1);
        FQualityGroup->addAction(a);
        connect(a, &QAction::triggered, this, [this, tag = tag] { SetVideoQuality(tag); });
    }
    connect(pmpVideoQuality, &QMenu::aboutToShow, this, [this] { UpdateQualityMenu(); });

    // Timer1 fires once after the idle delay to start the fade; Timer2 repeats every fade step
    // until HidePanel stops it.
    Timer1 = new QTimer(this);
    Timer1->setObjectName("Timer1");
    Timer1->setSingleShot(true);
    Timer1->setInterval(kFadeDelayMs);
    connect(Timer1, &QTimer::timeout, this, [this] { FadeStart(); });
    Timer2 = new QTimer(this);
    Timer2->setObjectName("Timer2");
    Timer2->setInterval(kFadeStepMs);
    connect(Timer2, &QTimer::timeout, this, [this] { FadeStep(); });
    LocalizeForm(this, "frmPTZCtrlPanel");
    // Puts every control in its no-device state before the first real binding.
    SetDevice(nullptr, nullptr);
}

TfrmPTZCtrlPanel::~TfrmPTZCtrlPanel() = default;

// NoFocus keeps clicks from taking the focus; with no clicked signal connected, button actions
// come only from eventFilter.
QToolButton* TfrmPTZCtrlPanel::MakeButton(const char* name, const char* text, int tag, bool held) {
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    b->setText(QString::fromUtf8(text));
    b->setProperty("Tag", tag);
    b->setProperty("kvHeld", held);
    b->setFocusPolicy(Qt::NoFocus);
    b->installEventFilter(this);
    return b;
}

// FShowTime is set only when the panel becomes visible; shown at 10000 ms, a press at 10300 is
// ignored and one at 10600 is not.
bool TfrmPTZCtrlPanel::Guarded() const { return FClock->SteadyMs() - FShowTime < static_cast<uint64_t>(kGuardMs); }

bool TfrmPTZCtrlPanel::HasPTZ() const {
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    return d && d->GetPTZ() > 0;
}

// Falls back to 5, the initially checked level, when nothing is checked.
int TfrmPTZCtrlPanel::CheckedSpeed() const {
    QAction* a = FSpeedGroup->checkedAction();
    return a ? a->data().toInt() : 5;
}

// weak_from_this is empty for a device not owned by a shared_ptr; Dev() then returns null and the
// panel acts unbound.
void TfrmPTZCtrlPanel::SetDevice(TRemote_Dev_Base* Device, TfrmRemote_Paint* Cell) {
    FDevice = Device;
    FDeviceRef = Device ? Device->weak_from_this() : std::weak_ptr<TRemote_Dev_Base>();
    FCell = Cell;
    // The auto-scan tooltip is cleared with no device or for type 922 with a 20-character DNS ID,
    // and otherwise left as it was.
    if (!Device || (Device->GetDevType() == 922 && Device->GetDnsID().size() == 20)) spbAutoScan->setToolTip("");
    // Resetting the flag to 0 makes the next auto-scan click send the start command.
    spbAutoScan->setProperty("Tag", 0);
    for (QAction* a : pmpVideoQuality->actions()) a->setChecked(Device && a->data().toInt() == Device->GetStream());
    UpdateQualityMenu();
    UpdateListenButton();
    UpdateTalkButton();
    UpdateControls();
}

void TfrmPTZCtrlPanel::UpdateQualityMenu() {
    // The camera's own capability record decides (it may arrive after the panel was bound): a
    // model that only switches its resolution offers the two resolutions, the others the levels.
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    // Without a device or a TDevFunc_Base record the menu assumes the resolution-only model: only
    // tags 0 and 1 stay visible, with the resolution texts.
    bool resolutionOnly = true;
    if (d)
        d->WithDevFunc([&](const TDevFuncIntf* f) {
            if (auto* caps = dynamic_cast<const TDevFunc_Base*>(f)) resolutionOnly = caps->IsResolutionOnlyModel();
        });
    for (QAction* a : pmpVideoQuality->actions()) {
        const int tag = a->data().toInt();
        a->setVisible(!resolutionOnly || tag <= 1);
        if (tag == 0) a->setText(QString::fromStdString(GetResString(resolutionOnly ? "IDS_RESOLUTINO_VAG" : "IDS_RESOLUTINO_Q0")));
        if (tag == 1) a->setText(QString::fromStdString(GetResString(resolutionOnly ? "IDS_RESOLUTINO_QVGA" : "IDS_RESOLUTINO_Q1")));
    }
}

// Visibility follows the type table's per-key defaults (IR hidden unless listed) and is unchanged
// without a device. Only the ten buttons below toggle here, needing PTZ and a connection; Cruise
// needs PTZ alone.
void TfrmPTZCtrlPanel::UpdateControls() {
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    const bool usable = d && d->GetPTZ() > 0 && d->IsConnected();
    if (d) {
        const int t = d->GetDevType();
        spbSetSpeed->setVisible(TDevTypeTable::ReadBool(t, "ptz_cansetspeed", true));
        spbGoPos->setVisible(TDevTypeTable::ReadBool(t, "ptz_gopos", true));
        spbSetPos->setVisible(TDevTypeTable::ReadBool(t, "ptz_setpos", true));
        spbCruise->setVisible(TDevTypeTable::ReadBool(t, "ptz_poscruise", true));
        spbListen->setVisible(TDevTypeTable::ReadBool(t, "audio_listen", true));
        spbOpenToAudio->setVisible(TDevTypeTable::ReadBool(t, "audio_talk", true));
        spbIR->setVisible(TDevTypeTable::ReadBool(t, "IR", false));
    }
    for (QToolButton* b : {spbPTZ_UP, spbPTZ_Left, spbPTZ_Right, spbPTZ_Down, spbPTZ_AScan_Start, spbPTZ_BScan_Start,
                           spbAutoScan, spbSetSpeed, spbSetPos, spbGoPos})
        b->setEnabled(usable);
    spbCruise->setEnabled(d && d->GetPTZ() > 0);
}

void TfrmPTZCtrlPanel::UpdateListenButton() {
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    spbListen->setEnabled(d != nullptr);
    // A device not listening gives ImageIndex 3; listening or no device gives 2.
    const int image = d && !d->GetListen() ? 3 : 2;
    spbListen->setProperty("ImageIndex", image);
    spbListen->setChecked(d && d->GetListen());
}

void TfrmPTZCtrlPanel::UpdateTalkButton() {
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    const bool on = d && d->GetOpenToAudio();
    // ImageIndex is 0 when talk is on or there is no device, 1 for a device with talk off.
    spbOpenToAudio->setProperty("ImageIndex", !d || on ? 0 : 1);
    spbOpenToAudio->setChecked(on);
}

// Stops a fade, restarts the idle countdown unless pinned and restores opacity. The show time, and
// so the guard window, resets only when the panel was hidden, so a visible panel is not blocked
// again.
void TfrmPTZCtrlPanel::ShowPanel() {
    Timer2->stop();
    if (!chkStay->isChecked()) Timer1->start();
    UpdateTalkButton();
    UpdateListenButton();
    FAlpha = kAlpha;
    setWindowOpacity(FAlpha / 255.0);
    if (!isVisible()) {
        FShowTime = FClock->SteadyMs();
        lblHint->clear();
        show();
        raise();
    }
}

void TfrmPTZCtrlPanel::HidePanel() {
    Timer1->stop();
    Timer2->stop();
    hide();
}

void TfrmPTZCtrlPanel::FadeStart() { Timer2->start(); }

// Timer2 calls this every 15 ms until the panel hides.
void TfrmPTZCtrlPanel::FadeStep() {
    --FAlpha;
    setWindowOpacity(FAlpha / 255.0);
    if (FAlpha <= 10) HidePanel();
}

// Image1 gets drag and double-click handling. On QToolButtons, Enter shows the tooltip in lblHint
// and presses and releases are consumed; all else goes to the default filter.
bool TfrmPTZCtrlPanel::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (watched == Image1) {
        if (type == QEvent::MouseButtonDblClick) {
            // FCell.data() is null once the cell is deleted, so the handler can receive null.
            if (FOnDblClick) FOnDblClick(FCell.data());
            return true;
        }
        // Dragged by its picture, moved here with the mouse events as they come. The window manager
        // is not asked to move it: it takes the request after the button went up when the user is
        // quicker than the program (a click, a short drag), keeps moving the panel with no button
        // down, and takes the next click, meant for a button of the panel, as the end of that move.
        if (type == QEvent::MouseButtonPress && static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            // The stored offset keeps the grab point under the cursor; its being set also marks a
            // drag in progress.
            setProperty("kvDragFrom", static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - pos());
            return true;
        }
        if (type == QEvent::MouseMove && property("kvDragFrom").isValid()) {
            move(static_cast<QMouseEvent*>(event)->globalPosition().toPoint() - property("kvDragFrom").toPoint());
            return true;
        }
        if (type == QEvent::MouseButtonRelease) setProperty("kvDragFrom", QVariant());
        return QWidget::eventFilter(watched, event);
    }
    auto* b = qobject_cast<QToolButton*>(watched);
    if (!b || (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease && type != QEvent::Enter))
        return QWidget::eventFilter(watched, event);
    if (type == QEvent::Enter) {
        lblHint->setText(b->toolTip());
        // Returning false lets the button still handle the enter event itself.
        return false;
    }
    // Disabled buttons swallow presses and releases so nothing fires.
    if (!b->isEnabled()) return true;
    const Qt::MouseButton button = static_cast<QMouseEvent*>(event)->button();
    if (type == QEvent::MouseButtonPress) {
        if (IsHeld(b)) PadPress(b);
        else {
            // A press on a non-held button only keeps the panel up with both timers stopped; its
            // action waits for the release.
            ShowPanel();
            Timer1->stop();
            Timer2->stop();
        }
        return true;
    }
    if (IsHeld(b)) {
        PadRelease(b, button);
        return true;
    }
    // Auto scan acts on a left release even inside the guard window, and its right release does
    // nothing instead of hiding.
    if (b == spbAutoScan) {
        // No guard for the automatic scan.
        if (button == Qt::LeftButton) ToggleClick(b);
        return true;
    }
    if (Guarded()) return true;
    // A right release on any other non-held button hides the panel.
    if (button == Qt::RightButton) {
        HidePanel();
        return true;
    }
    if (button != Qt::LeftButton) return true;
    // Menus open under the button's bottom-left corner; other buttons reach ToggleClick, which
    // ignores those it does not flip.
    if (b == spbSetSpeed) pmpPTZSpeed->popup(b->mapToGlobal(QPoint(0, b->height())));
    else if (b == spbGoPos) pmpGoPos->popup(b->mapToGlobal(QPoint(0, b->height())));
    else if (b == spbSetPos) pmpSetPos->popup(b->mapToGlobal(QPoint(0, b->height())));
    else if (b == spbCruise) pmpCruise->popup(b->mapToGlobal(QPoint(0, b->height())));
    else if (b == spbSetVideoQ) pmpVideoQuality->popup(b->mapToGlobal(QPoint(0, b->height())));
    else if (b == spbListen) ListenClick();
    else if (b == spbOpenToAudio) TalkClick();
    else ToggleClick(b);
    return true;
}

// Stopping both timers keeps the panel from fading while a direction is held. The speed sent is
// twice the checked level, so 5 sends 10; nothing is sent without PTZ or a live cell.
void TfrmPTZCtrlPanel::PadPress(QToolButton* b) {
    if (Guarded()) return;
    ShowPanel();
    Timer1->stop();
    Timer2->stop();
    if (!HasPTZ() || !FCell) return;
    FCell->StartPTZ(Tag(b), CheckedSpeed() * 2);
}

// The countdown restarts before the guard check, so an ignored release still re-arms the fade. A
// right release hides and returns before StopPTZ.
void TfrmPTZCtrlPanel::PadRelease(QToolButton* b, Qt::MouseButton Button) {
    Timer2->stop();
    if (!chkStay->isChecked()) Timer1->start();
    if (Guarded()) return;
    if (Button == Qt::RightButton) {
        HidePanel();
        return;
    }
    if (HasPTZ() && FCell) FCell->StopPTZ(Tag(b));
}

// Sends the current Tag, then flips it: A alternates 8 and 9, B 21 and 22, IR 12 and 13. Auto scan
// maps its flag: 0 sends 25 and sets 1, 1 sends -2 and sets 0. d is non-null here, since HasPTZ
// locks the device d holds.
void TfrmPTZCtrlPanel::ToggleClick(QToolButton* b) {
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    if (!HasPTZ()) return;
    kv::WaitCursor wait;
    const int tag = Tag(b);
    int cmd = tag;
    if (b == spbPTZ_AScan_Start) b->setProperty("Tag", tag == 8 ? 9 : 8);
    else if (b == spbPTZ_BScan_Start) b->setProperty("Tag", tag == 21 ? 22 : 21);
    else if (b == spbIR) b->setProperty("Tag", tag == 12 ? 13 : 12);
    else if (b == spbAutoScan) {
        cmd = tag == 0 ? 25 : -2;
        b->setProperty("Tag", tag == 0 ? 1 : 0);
    } else {
        return;
    }
    d->PTZCommand(cmd, 0, 0, 0, 0);
}

// Flips the device's listen switch and redraws the button from the device's new state.
void TfrmPTZCtrlPanel::ListenClick() {
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    if (!d) return;
    d->SetListen(!d->GetListen());
    UpdateListenButton();
}

// The device switch flips first; talk starts only when turned on for a connected device with a
// host, and otherwise stops only if FToAudio serves this device. The wait cursor ends with the
// block, before the warning.
void TfrmPTZCtrlPanel::TalkClick() {
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    if (!d) return;
    bool noMicrophone = false;
    {
        kv::WaitCursor wait;
        const bool on = !d->GetOpenToAudio();
        d->SetOpenToAudio(on);
        if (FToAudio) {
            if (on && d->IsConnected() && !d->GetHost().empty()) {
                FToAudio->StartTalk(d.get());
                // The microphone check counts only if StartTalk actually bound FToAudio to this
                // device.
                noMicrophone = FToAudio->GetDevice() == d.get() && FToAudio->NoMicrophone();
            } else if (FToAudio->GetDevice() == d.get()) {
                FToAudio->StopTalk();
            }
        }
        if (noMicrophone) {
            // Nothing can be said without a microphone: the switch goes back off and the user is told.
            FToAudio->StopTalk();
            d->SetOpenToAudio(false);
        }
        UpdateTalkButton();
    }
    if (noMicrophone) LangMessageBox("IDS_ERR_NOMICROPHONE", "IDS_WARNING", kv::MB_ICONWARNING);
}

void TfrmPTZCtrlPanel::RebuildCruiseMenu() {
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    // The items between the two separators are the device's cruises, rebuilt on every popup.
    const QList<QAction*> all = pmpCruise->actions();
    // Removing from the snapshot in all keeps indexes stable; deleteLater frees the actions once
    // control returns to the event loop.
    const int from = all.indexOf(FCruiseSep1), to = all.indexOf(FCruiseSep2);
    for (int i = from + 1; i < to; ++i) {
        pmpCruise->removeAction(all[i]);
        all[i]->deleteLater();
    }
    if (!d) return;
    const auto cruises = d->GetCruises();
    // Each entry captures its index, starting that cruise on whatever device is bound when
    // triggered; inserting before the second separator keeps the device's order.
    for (size_t i = 0; i < cruises.size(); ++i) {
        auto* a = new QAction(QString::fromStdString(cruises[i].Name), pmpCruise);
        a->setData(static_cast<int>(i));
        connect(a, &QAction::triggered, this, [this, i] {
            if (auto dev = Dev()) dev->StartCruise(static_cast<int>(i));
        });
        pmpCruise->insertAction(FCruiseSep2, a);
    }
}

// Stores the stream on the device, sends it with command 102, or 105 for type 922, and saves the
// settings if the ini file opens.
void TfrmPTZCtrlPanel::SetVideoQuality(int Tag) {
    const std::shared_ptr<TRemote_Dev_Base> d = Dev();
    if (!d) return;
    d->SetStream(Tag);
    d->PTZCommand(d->GetDevType() != 922 ? 102 : 105, Tag, 0, 0, 0);
    if (auto ini = d->OpenIni()) d->SaveIni(*ini);
}
