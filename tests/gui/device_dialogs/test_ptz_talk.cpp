// The PTZ panel, cruises and talk-back on a connected P2P camera: what camsim receives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QTimer>
#include <QMenu>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "support/user_actions.h"
#include "device_dialogs/ptz_ctrl_panel.h"
#include "device_dialogs/to_audio_638.h"
#include "devices/remote_dev_base.h"
#include "dlg_world.h"
#include "media/audio_backend.h"
#include "support/fake_audio_backend.h"
#include "support/process.h"
#include "support/restore.h"
#include "support/wm_display.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "core/lang.h"
#include "platform/clock.h"

using namespace dlgtest;

namespace {
using Entry = std::tuple<int, int, int>;   // message type, first and second value

std::vector<Entry> Log(e2e::World* w, const std::string& id) {
    std::vector<Entry> out;
    for (const camsim::PtzEntry& e : w->cams.PtzLog(id)) out.emplace_back(e.type, e.a, e.b);
    return out;
}

bool WaitLog(e2e::World* w, const std::string& id, size_t n) {
    return QTest::qWaitFor([&] { return w->cams.PtzLog(id).size() >= n; }, 20000);
}

// The program started with one camera of the test's account, connected by the main window's button,
// its picture in the first cell.
class ConnectedCam : public DlgTest {
protected:
    // Runs `drive` once the camera's picture shows; the program ends afterwards.
    void WithCamera(const std::string& id, const std::function<void()>& drive) {
        AddCamera(id);
        w->cloud->AddDevice(account, id, "Cam", "admin", "cam-pw");
        Start([&](TfrmMain& f) {
            form = &f;
            Connect();
            if (!HasFatalFailure()) drive();
            if (TfrmPTZCtrlPanel* panel = form->CurPTZPanel()) panel->SetClock(nullptr);
            dev.reset();
            pane = nullptr;
            form = nullptr;
        });
    }
    TfrmMain* form = nullptr;
    std::shared_ptr<TRemote_Dev_Base> dev;
    TfrmRemote_Paint* pane = nullptr;

    // The camera's cell made the selected one by a click, as the user does before the panel shows.
    void SelectCell() {
        if (!pane->IsSelected()) ClickCell();
        ASSERT_TRUE(pane->IsSelected());
    }
    // The panel brought up by a click on the selected cell, its buttons past the guard against the
    // click that showed it (the panel shown again at the time of `clock`, which then moves on).
    void PanelPastItsGuard(TfrmPTZCtrlPanel*& panel) {
        ASSERT_NO_FATAL_FAILURE(SelectCell());
        ClickCell();
        panel = form->CurPTZPanel();
        ASSERT_TRUE(panel && panel->isVisible());
        panel->SetClock(&clock);
        ClickCell();   // hides it
        ClickCell();   // shown again, at the manual clock's time
        ASSERT_TRUE(panel->isVisible());
        clock.AdvanceMs(600);
    }
    kv::ManualClock clock;

private:
    void ClickCell() {
        QTest::mousePress(kvtest::CellPicture(pane), Qt::LeftButton);
        QTest::mouseRelease(kvtest::CellPicture(pane), Qt::LeftButton);
    }
    void Connect() {
        ASSERT_EQ(form->Devices().size(), 1u);
        dev = form->Devices()[0];
        kvtest::Click(form->btnConnectAll);
        pane = form->FSplitShow->Pane(0);
        ASSERT_EQ(pane->GetDevice(), dev);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->IsConnected() && pane->FramesDrawn() >= 1; }, 60000));
    }
};

void Press(QToolButton* b, Qt::MouseButton button = Qt::LeftButton) { QTest::mousePress(b, button); }
void Release(QToolButton* b, Qt::MouseButton button = Qt::LeftButton) { QTest::mouseRelease(b, button); }
void Click(QToolButton* b, Qt::MouseButton button = Qt::LeftButton) {
    Press(b, button);
    Release(b, button);
}
// A click with that button in the middle of a cell's picture.
void ClickPane(TfrmRemote_Paint* pane, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mousePress(kvtest::CellPicture(pane), button);
    QTest::mouseRelease(kvtest::CellPicture(pane), button);
}
}  // namespace

TEST_F(ConnectedCam, PanelButtonsReachTheCameraInOrder) {
    WithCamera("KVDLGPTZ000001", [&] {
        const std::string id = "KVDLGPTZ000001";
        // The left button on the selected cell brings the panel for its device.
        ASSERT_NO_FATAL_FAILURE(SelectCell());
        ClickPane(pane);
        TfrmPTZCtrlPanel* panel = form->CurPTZPanel();
        ASSERT_TRUE(panel);
        ASSERT_TRUE(panel->isVisible());
        ASSERT_EQ(panel->GetDevice(), dev.get());
        panel->SetClock(&clock);
        ClickPane(pane);   // hides it
        ASSERT_FALSE(panel->isVisible());
        ClickPane(pane);   // shown again, at the manual clock's time
        ASSERT_TRUE(panel->isVisible());

        // Within 500 ms of showing, a press does nothing (it is the click that opened the panel).
        clock.AdvanceMs(100);
        Click(panel->spbPTZ_UP);
        clock.AdvanceMs(500);

        // Speed item "7", then up held and released, zoom in, light three times, preset calls.
        panel->pmpPTZSpeed->actions()[7]->trigger();
        Press(panel->spbPTZ_UP);
        Release(panel->spbPTZ_UP);
        Press(panel->spbOp_ZoomIn);
        Release(panel->spbOp_ZoomIn);
        ASSERT_TRUE(panel->spbIR->isVisibleTo(panel));
        Click(panel->spbIR);
        Click(panel->spbIR);
        Click(panel->spbIR);
        panel->pmpGoPos->actions()[2]->trigger();
        panel->pmpSetPos->actions()[0]->trigger();
        const std::vector<Entry> want = {{3, 0, 0},  {3, 1, 0},  {6, 18, 1}, {6, 18, 0}, {6, 14, 0},
                                         {6, 14, 1}, {6, 14, 0}, {3, 35, 0}, {3, 30, 0}};
        ASSERT_TRUE(WaitLog(w, id, want.size())) << "camsim saw " << Log(w, id).size();
        EXPECT_EQ(Log(w, id), want);

        // A right-button release on a menu button hides the panel and sends nothing.
        Click(panel->spbGoPos, Qt::RightButton);
        EXPECT_FALSE(panel->isVisible());
        EXPECT_EQ(Log(w, id).size(), want.size());
    });
}

TEST_F(ConnectedCam, PanelFadesUnlessPinnedAndFollowsTheDevicesPTZSetting) {
    WithCamera("KVDLGPTZ000002", [&] {
        ASSERT_NO_FATAL_FAILURE(SelectCell());
        ClickPane(pane);
        TfrmPTZCtrlPanel* panel = form->CurPTZPanel();
        ASSERT_TRUE(panel && panel->isVisible());
        EXPECT_TRUE(panel->spbPTZ_UP->isEnabled());
        // Left alone, the panel fades out after its delay.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 20000)) << "the panel stays";
        EXPECT_LE(panel->Alpha(), 10);

        // The stay box has no place on the screen (it stays hidden): pinned from code.
        panel->chkStay->setChecked(true);
        ClickPane(pane);
        ASSERT_TRUE(panel->isVisible());
        EXPECT_FALSE(panel->Timer1->isActive()) << "a pinned panel does not fade";
        panel->chkStay->setChecked(false);

        // A camera without PTZ: the panel shown again for it has its PTZ buttons off.
        dev->SetPTZ(0);
        ClickPane(pane);   // hides it
        ASSERT_FALSE(panel->isVisible());
        ClickPane(pane);
        ASSERT_TRUE(panel->isVisible());
        for (QToolButton* b : {panel->spbPTZ_UP, panel->spbGoPos, panel->spbSetSpeed, panel->spbCruise})
            EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
        dev->SetPTZ(1);
    });
}

TEST_F(ConnectedCam, CruiseVisitsPresetsInTurnAndRunsOnConnect) {
    kvtest::RestoreWith cruiseBack([] { TRemote_Dev_Base::SetCruiseMsPerSecond(1000); });
    WithCamera("KVDLGCRU000001", [&] {
        const std::string id = "KVDLGCRU000001";
        TRemote_Dev_Base::SetCruiseMsPerSecond(5);
        TCruise c;
        c.Name = "Gate";
        c.Points = {{1, 1}, {0, 1}, {3, 1}};   // the point without a preset is passed over
        dev->SetCruises({c});
        dev->StartCruise(0);
        ASSERT_TRUE(WaitLog(w, id, 3));
        dev->StopCruise();
        const auto log = Log(w, id);
        ASSERT_GE(log.size(), 3u);
        // Preset n goes out as 2(n - 1) + 31.
        EXPECT_EQ(std::vector<Entry>(log.begin(), log.begin() + 3), (std::vector<Entry>{{3, 31, 0}, {3, 35, 0}, {3, 31, 0}}));
        EXPECT_FALSE(dev->IsCruising());

        // The cruise called on connect starts when the camera connects again.
        dev->SetCruiseCall(0);
        const size_t before = Log(w, id).size();
        kvtest::Click(form->btnDisConnectAll);
        kvtest::Click(form->btnConnectAll);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->IsConnected(); }, 60000));
        EXPECT_TRUE(WaitLog(w, id, before + 1));
        // A session a busy machine loses ends the cruise; the next connection calls it again.
        EXPECT_TRUE(QTest::qWaitFor([&] { return dev->IsCruising(); }, 20000));
        kvtest::Click(form->btnDisConnectAll);
        EXPECT_FALSE(dev->IsCruising()) << "a disconnect ends the cruise";
    });
}

TEST_F(ConnectedCam, TalkBackSendsTheCapturedToneToTheCamera) {
    auto fake = std::make_shared<kv::FakeAudioBackend>();
    kv::SetAudioBackend(fake);
    WithCamera("KVDLGTLK000001", [&] {
        const std::string id = "KVDLGTLK000001";
        TfrmPTZCtrlPanel* panel = nullptr;
        ASSERT_NO_FATAL_FAILURE(PanelPastItsGuard(panel));
        Click(panel->spbOpenToAudio);
        ASSERT_TRUE(dev->GetOpenToAudio()) << "the talk switch is the device's saved one";
        ASSERT_EQ(form->ToAudio()->GetDevice(), dev.get());
        EXPECT_EQ(fake->OpenInputs(), 1);

        // 1 kHz at 8 kHz, in pieces that do not match the block size.
        std::vector<int16_t> tone(8000);
        for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * i / 8000.0));
        for (size_t off = 0; off < tone.size(); off += 300)
            fake->Feed(std::vector<int16_t>(tone.begin() + off, tone.begin() + std::min(tone.size(), off + 300)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return w->cams.Talk(id).blocks >= 7; }, 20000)) << "talk blocks at camsim";
        const camsim::TalkStats st = w->cams.Talk(id);
        EXPECT_GT(st.rms, 3500) << "the tone arrives at about its level";
        EXPECT_LT(st.rms, 7000);
        ASSERT_GE(st.lastPcm.size(), 400u);
        int crossings = 0;
        for (size_t i = 1; i < st.lastPcm.size(); ++i) crossings += (st.lastPcm[i - 1] < 0) != (st.lastPcm[i] < 0);
        const double perSample = static_cast<double>(crossings) / static_cast<double>(st.lastPcm.size());
        EXPECT_NEAR(perSample, 0.25, 0.05) << "1 kHz: a sign change every 4 samples";

        Click(panel->spbOpenToAudio);
        EXPECT_FALSE(dev->GetOpenToAudio());
        EXPECT_EQ(form->ToAudio()->GetDevice(), nullptr);
        EXPECT_EQ(fake->OpenInputs(), 0);
    });
    kv::SetAudioBackend(nullptr);
}

TEST_F(ConnectedCam, RemovingTheDeviceReleasesItsPanelAndTalk) {
    auto fake = std::make_shared<kv::FakeAudioBackend>();
    kv::SetAudioBackend(fake);
    WithCamera("KVDLGREL000001", [&] {
        TfrmPTZCtrlPanel* panel = nullptr;
        ASSERT_NO_FATAL_FAILURE(PanelPastItsGuard(panel));
        Click(panel->spbOpenToAudio);   // talk to the camera
        ASSERT_EQ(form->ToAudio()->GetDevice(), dev.get());
        ASSERT_EQ(fake->OpenInputs(), 1);

        TRemote_Dev_Base* raw = dev.get();
        dev.reset();
        // The device deleted as the user does: its node, the delete button, Yes.
        ClickNode(form->TreeView, form->TreeView->topLevelItem(0));
        w->desktop.QueueMessageBoxAnswer(kv::IDYES);
        kvtest::Click(form->spbDelNode);
        ASSERT_TRUE(form->Devices().empty());
        EXPECT_FALSE(panel->isVisible());
        EXPECT_EQ(panel->GetDevice(), nullptr);
        EXPECT_NE(form->ToAudio()->GetDevice(), raw);
        EXPECT_EQ(fake->OpenInputs(), 0) << "the microphone is closed";
        // The panel's buttons reach nothing now.
        panel->pmpGoPos->actions()[0]->trigger();
    });
    kv::SetAudioBackend(nullptr);
}

TEST_F(ConnectedCam, WithoutAMicrophoneNothingIsOpenedOnTheCamera) {
    auto fake = std::make_shared<kv::FakeAudioBackend>();
    fake->SetAvailable(false);
    kv::SetAudioBackend(fake);
    WithCamera("KVDLGMIC000001", [&] {
        EXPECT_TRUE(form->ToAudio()->StartTalk(dev.get())) << "the device is taken, as the panel expects";
        EXPECT_FALSE(form->ToAudio()->IsTalking()) << "but its talk channel is never opened";
        EXPECT_EQ(w->cams.Talk("KVDLGMIC000001").blocks, 0u);
        form->ToAudio()->StopTalk();
    });
    kv::SetAudioBackend(nullptr);
}

namespace {
// A machine without a sound output: every output refuses to open.
class NoSoundOutput : public kv::AudioBackend {
public:
    std::unique_ptr<kv::AudioOutputStream> OpenOutput(const WAVEFORMATEX&, std::shared_ptr<kv::AudioBlockQueue>) override {
        return nullptr;
    }
    std::unique_ptr<kv::AudioInputStream> OpenInput(const WAVEFORMATEX&, int,
                                                    std::function<void(const uint8_t*, size_t)>) override {
        return nullptr;
    }
};
}  // namespace

// Listening where nothing can play the sound: the camera's cell says why, as long as it listens.
TEST_F(ConnectedCam, ListeningWithoutASoundOutputSaysWhyInTheCell) {
    kv::SetAudioBackend(std::make_shared<NoSoundOutput>());
    WithCamera("KVDLGLSN000001", [&] {
        dev->SetListen(false);
        TfrmPTZCtrlPanel* panel = nullptr;
        ASSERT_NO_FATAL_FAILURE(PanelPastItsGuard(panel));
        const QString note = QString::fromStdString(GetResString("IDS_NOSOUNDOUT"));
        ASSERT_FALSE(note.isEmpty());
        auto says = [&] { return (pane->lblStatus->text() + pane->lblStatus->toolTip()).contains(note); };
        EXPECT_FALSE(says());
        Click(panel->spbListen);
        ASSERT_TRUE(dev->GetListen());
        EXPECT_TRUE(QTest::qWaitFor(says, 30000)) << "the cell shows: " << pane->lblStatus->text().toStdString();
        // The camera connected again, its sound in the same format: the cell still cannot play it.
        // Disconnected there is no sound to play: the note goes until the camera connects again.
        kvtest::Click(form->btnDisConnectAll);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !says(); }, 10000)) << "the cell shows: " << pane->lblStatus->text().toStdString();
        kvtest::Click(form->btnConnectAll);
        ASSERT_TRUE(QTest::qWaitFor([&] { return dev->IsConnected() && dev->GetAudioFormat().nSamplesPerSec != 0; }, 60000));
        EXPECT_TRUE(QTest::qWaitFor(says, 30000)) << "after connecting again the cell shows: "
                                                   << pane->lblStatus->text().toStdString();
        // The disconnect let go of the panel: it is brought up again for the camera.
        ASSERT_FALSE(panel->isVisible());
        ClickPane(pane);
        ASSERT_TRUE(panel->isVisible());
        clock.AdvanceMs(600);
        Click(panel->spbListen);
        ASSERT_FALSE(dev->GetListen());
        EXPECT_TRUE(QTest::qWaitFor([&] { return !says(); }, 10000)) << "the cell shows: " << pane->lblStatus->text().toStdString();
    });
    kv::SetAudioBackend(nullptr);
}

TEST_F(ConnectedCam, ALeftClickOnTheCellHidesAnUnpinnedPanelAndKeepsAPinnedOne) {
    WithCamera("KVDLGPIN000001", [&] {
        ASSERT_NO_FATAL_FAILURE(SelectCell());
        ClickPane(pane);
        TfrmPTZCtrlPanel* panel = form->CurPTZPanel();
        ASSERT_TRUE(panel->isVisible());
        ClickPane(pane, Qt::RightButton);
        EXPECT_TRUE(panel->isVisible()) << "only the left button counts";
        ClickPane(pane);
        EXPECT_FALSE(panel->isVisible());
        ClickPane(pane);
        ASSERT_TRUE(panel->isVisible());
        // The stay box has no place on the screen (it stays hidden): pinned from code.
        panel->chkStay->setChecked(true);
        ClickPane(pane);
        EXPECT_TRUE(panel->isVisible()) << "pinned";
        panel->chkStay->setChecked(false);
    });
}

TEST_F(ConnectedCam, PanelShowsListenAndTheDevicesTalkSwitchAndSaysWhenThereIsNoMicrophone) {
    auto fake = std::make_shared<kv::FakeAudioBackend>();
    fake->SetAvailable(false);
    kv::SetAudioBackend(fake);
    WithCamera("KVDLGSTA000001", [&] {
        dev->SetOpenToAudio(false);
        dev->SetListen(false);
        TfrmPTZCtrlPanel* panel = nullptr;
        ASSERT_NO_FATAL_FAILURE(PanelPastItsGuard(panel));
        struct State { bool checked; int image; };
        auto listen = [&] { return State{panel->spbListen->isChecked(), panel->spbListen->property("ImageIndex").toInt()}; };
        auto talk = [&] { return State{panel->spbOpenToAudio->isChecked(), panel->spbOpenToAudio->property("ImageIndex").toInt()}; };
        EXPECT_FALSE(listen().checked);
        EXPECT_EQ(listen().image, 3);
        EXPECT_FALSE(talk().checked);
        EXPECT_EQ(talk().image, 1);

        // Listening shows down while on.
        Click(panel->spbListen);
        EXPECT_TRUE(dev->GetListen());
        EXPECT_TRUE(listen().checked);
        EXPECT_EQ(listen().image, 2);
        Click(panel->spbListen);
        EXPECT_FALSE(dev->GetListen());
        EXPECT_FALSE(listen().checked);

        // The talk switch the device keeps (set before, or by another way) is what the panel shows.
        dev->SetOpenToAudio(true);
        ClickPane(pane);   // hides it
        ASSERT_FALSE(panel->isVisible());
        ClickPane(pane);
        ASSERT_TRUE(panel->isVisible());
        EXPECT_TRUE(talk().checked);
        EXPECT_EQ(talk().image, 0);
        dev->SetOpenToAudio(false);
        ClickPane(pane);
        ClickPane(pane);
        ASSERT_TRUE(panel->isVisible());
        EXPECT_FALSE(talk().checked);
        EXPECT_EQ(talk().image, 1);

        // Talking without a microphone: the user is told and the switch stays off.
        clock.AdvanceMs(600);
        w->desktop.Clear();
        Click(panel->spbOpenToAudio);
        ASSERT_EQ(w->desktop.MessageBoxes().size(), 1u);
        EXPECT_EQ(w->desktop.MessageBoxes()[0].text, GetResString("IDS_ERR_NOMICROPHONE"));
        EXPECT_FALSE(dev->GetOpenToAudio());
        EXPECT_FALSE(talk().checked);
        EXPECT_EQ(form->ToAudio()->GetDevice(), nullptr);
        EXPECT_EQ(w->cams.Talk("KVDLGSTA000001").blocks, 0u);

        // With one, the switch goes on and shows so.
        fake->SetAvailable(true);
        w->desktop.Clear();
        Click(panel->spbOpenToAudio);
        EXPECT_TRUE(w->desktop.MessageBoxes().empty());
        EXPECT_TRUE(dev->GetOpenToAudio());
        EXPECT_TRUE(talk().checked);
        EXPECT_EQ(talk().image, 0);
        Click(panel->spbOpenToAudio);
        EXPECT_FALSE(talk().checked);
    });
    kv::SetAudioBackend(nullptr);
}


namespace {
// The user's mouse on a real X server: xdotool moves the pointer and presses its buttons through
// the server, which hands each click to the window the user sees there (a window manager that
// holds the pointer takes it itself).
std::string XdoPoint(QPoint at) { return std::to_string(at.x()) + " " + std::to_string(at.y()); }
void RealClick(QPoint at) { kvtest::Run("xdotool mousemove --sync " + XdoPoint(at) + " click 1"); }
// A drag with the left button from `from` by `by`, in steps, as a hand moves.
void RealDrag(QPoint from, QPoint by) {
    std::string cmd = "xdotool mousemove --sync " + XdoPoint(from) + " mousedown 1";
    for (int i = 1; i <= 4; ++i) cmd += " mousemove --sync " + XdoPoint(from + by * i / 4);
    kvtest::Run(cmd + " mouseup 1");
}

// Counts the mouse button releases a widget received: the program has taken in a click on it (the
// X server holds the clicks that come after it until then).
class SeenReleases : public QObject {
public:
    explicit SeenReleases(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonRelease) ++count;
        return false;
    }
};

// Where the X server has a top-level window's client area, whatever Qt last heard of it.
QPoint XOrigin(QWidget* window) {
    std::string out;
    if (kvtest::Run("xwininfo -id " + std::to_string(window->winId()), &out) != 0) return QPoint(-1, -1);
    auto value = [&](const std::string& key) {
        const size_t at = out.find(key);
        return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + key.size());
    };
    return QPoint(value("Absolute upper-left X:"), value("Absolute upper-left Y:"));
}
// A point of a widget where the X server shows it (its centre by default).
QPoint XPoint(QWidget* w, QPointF where = QPointF(0.5, 0.5)) {
    const QPoint in(int(w->width() * where.x()), int(w->height() * where.y()));
    return XOrigin(w->window()) + w->mapTo(w->window(), in);
}
}  // namespace

// Runs on the child's display only: the panel's buttons clicked with the real mouse, after the
// ways a user handles the panel, each reach the camera.
TEST_F(ConnectedCam, PanelOnARealDisplayChild) {
    if (!kvtest::IsWindowManagerChild()) GTEST_SKIP() << "runs as the child of PanelUnderWindowManager";
    const std::string id = "KVDLGWMP000001";
    WithCamera(id, [&] {
        QWidget* picture = kvtest::CellPicture(pane);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
        // The cell made the selected one first, as the user does before the panel shows.
        if (!pane->IsSelected()) RealClick(XPoint(picture));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->IsSelected(); }, 10000)) << "the cell is not selected";
        // Points of the cell far enough apart that two clicks are never one double click; the
        // panel opens at the click, to the lower right of it.
        TfrmPTZCtrlPanel* panel = nullptr;
        auto clickShows = [&](QPointF where) {
            RealClick(XPoint(picture, where));
            return QTest::qWaitFor([&] { panel = form->CurPTZPanel(); return panel && panel->isVisible(); }, 10000);
        };
        ASSERT_TRUE(clickShows({0.25, 0.25})) << "the panel does not open";
        // Past the guard against the click that opened it: shown again at the manual clock's time.
        panel->SetClock(&clock);
        RealClick(XPoint(picture, {0.1, 0.1}));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !panel->isVisible(); }, 10000)) << "the panel stays";
        ASSERT_TRUE(clickShows({0.3, 0.3})) << "the panel does not open again";
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
        clock.AdvanceMs(600);
        // The stay box has no place on the screen (it stays hidden): pinned from code, so the
        // panel does not fade while the test clicks.
        panel->chkStay->setChecked(true);

        // Up, clicked where the panel shows, reaches the camera: it starts and stops.
        auto upReachesTheCamera = [&](const char* after) {
            const size_t before = w->cams.PtzLog(id).size();
            const QPoint shownAt = XOrigin(panel);
            RealClick(XPoint(panel->spbPTZ_UP));
            EXPECT_TRUE(QTest::qWaitFor([&] { return w->cams.PtzLog(id).size() >= before + 2; }, 10000))
                << after << ": the camera saw " << w->cams.PtzLog(id).size() - before << " commands";
            EXPECT_EQ(XOrigin(panel), shownAt) << after << ": the click moved the panel";
            EXPECT_TRUE(panel->isVisible()) << after;
        };
        upReachesTheCamera("shown");
        // Change Account opened from the More menu and left by its Cancel button.
        EXPECT_EQ(OpensWindow([&] { kvtest::ChooseFromButtonMenu(form->spbOthers, form->mnuChangeUser); },
                              [&](QWidget* d) {
                                  auto* cancel = d->findChild<QPushButton*>("btnCancel");
                                  ASSERT_TRUE(cancel && QTest::qWaitForWindowExposed(d));
                                  RealClick(XPoint(cancel));
                                  EXPECT_TRUE(QTest::qWaitFor([&] { return !d->isVisible(); }, 10000)) << "Cancel did not close it";
                              }),
                  "frmTavikLogin");
        upReachesTheCamera("a cancelled Change Account");
        // The main window moved under the panel.
        const QPoint mainAt = XOrigin(form);
        form->move(form->pos() + QPoint(30, 20));
        EXPECT_TRUE(QTest::qWaitFor([&] { return XOrigin(form) != mainAt; }, 10000)) << "the main window did not move";
        upReachesTheCamera("the main window moved");
        // A click on its picture without moving: no drag. The next click comes once the program
        // has taken this one in, as a user's does.
        SeenReleases pictureClicks(panel->Image1);
        RealClick(XPoint(panel->Image1));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pictureClicks.count == 1; }, 10000));
        upReachesTheCamera("a click on the picture");
        // Dragged by its picture, it goes where the mouse took it.
        const QPoint before = XOrigin(panel);
        RealDrag(XPoint(panel->Image1), QPoint(-40, -30));
        ASSERT_TRUE(QTest::qWaitFor([&] { return pictureClicks.count == 2; }, 10000));
        EXPECT_TRUE(QTest::qWaitFor([&] { return XOrigin(panel) == before + QPoint(-40, -30); }, 10000))
            << "the drag did not take the panel with it";
        upReachesTheCamera("a drag");
        panel->chkStay->setChecked(false);
    });
}

TEST(PanelUnderWindowManager, ItsButtonsTakeTheRealMouseAfterItsPictureWasClickedOrDragged) {
    if (kvtest::IsWindowManagerChild()) GTEST_SKIP();
    if (!kvtest::HaveTool("xdotool") || !kvtest::HaveTool("xwininfo"))
        GTEST_SKIP() << "xdotool or xwininfo (x11-utils) is not installed";
    kvtest::WindowManagerDisplay display;
    if (!display.Start()) {
        if (display.Missing()) GTEST_SKIP() << display.Error();
        FAIL() << display.Error();
    }
    std::string why;
    EXPECT_TRUE(display.RunChild("ConnectedCam.PanelOnARealDisplayChild", why, {}, 300000)) << why;
}

// Listening where nothing can play the sound, in a cell of the default wall: the status never shows
// the rates cut mid-way after the note ("Speed: 95..."); what does not fit is in the tip, whole.
TEST_F(ConnectedCam, TheCellsNoSoundNoteNeverCutsTheRatesMidWay) {
    kv::SetAudioBackend(std::make_shared<NoSoundOutput>());
    WithCamera("KVDLGLSN000002", [&] {
        dev->SetListen(false);
        TfrmPTZCtrlPanel* panel = nullptr;
        ASSERT_NO_FATAL_FAILURE(PanelPastItsGuard(panel));
        const QString note = QString::fromStdString(GetResString("IDS_NOSOUNDOUT"));
        const QString speed = QString::fromStdString(GetResString("IDS_SPEED"));
        Click(panel->spbListen);
        ASSERT_TRUE(dev->GetListen());
        // The note and the rates, the latter once the stream has measured them.
        auto whole = [&] { return pane->lblStatus->text() + pane->lblStatus->toolTip(); };
        ASSERT_TRUE(QTest::qWaitFor([&] { return whole().contains(note) && whole().contains(speed); }, 30000))
            << "the cell shows: " << pane->lblStatus->text().toStdString();
        const QString shown = pane->lblStatus->text();
        EXPECT_FALSE(shown.endsWith(QChar(0x2026))) << shown.toStdString() << " of " << pane->lblStatus->toolTip().toStdString();
        EXPECT_TRUE(shown.startsWith(note)) << shown.toStdString();
        Click(panel->spbListen);
    });
    kv::SetAudioBackend(nullptr);
}
