// The video cell against a device that hands it frames and sound.
#include <QBackingStore>
#include <QCheckBox>
#include <QFile>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <atomic>
#include <thread>

#include "support/alloc_probe.h"
#include "support/user_actions.h"
#include "support/restore.h"
#include "core/lang.h"
#include "core/messages_ids.h"
#include "media/frm_remote_paint.h"
#include "support/fake_desktop_services.h"
#include "media/ffscr_tool_bar.h"
#include "media/full_screen_with_tool_bar.h"
#include "platform/ini_file.h"
#include "wall_fixture.h"

namespace {

// What the user does on a cell's picture: a double click, or a press at a place of the screen.
void DoubleClickPicture(TfrmRemote_Paint* cell) { QTest::mouseDClick(kvtest::CellPicture(cell), Qt::LeftButton); }
// The press and the release are mapped from a global point into the picture widget, so the click
// lands at a given place on the screen, such as where a faded bar used to sit.
void PressPictureAt(TfrmRemote_Paint* cell, QPoint global) {
    QTest::mousePress(kvtest::CellPicture(cell), Qt::LeftButton, {}, kvtest::CellPicture(cell)->mapFromGlobal(global));
    QTest::mouseRelease(kvtest::CellPicture(cell), Qt::LeftButton, {}, kvtest::CellPicture(cell)->mapFromGlobal(global));
}

}  // namespace

namespace {

// Timestamps count in days, so one millisecond is 1 / 86 400 000 of a day; t0 + 34 * kMs is 34 ms
// after t0.
constexpr double kMs = 1.0 / 86400000.0;

// Reads the centre of what the drawer last drew. It gives 0 when the drawer has no image yet.
QRgb Centre(TfrmRemote_Paint& cell) {
    const QImage img = cell.Renderer().GetDrawer()->GrabImage();
    return img.isNull() ? 0 : img.pixel(img.width() / 2, img.height() / 2);
}

// Allows up to 8 per colour channel, so scaling and colour conversion in the drawer don't fail a
// comparison; alpha is not compared.
bool Near(QRgb a, QRgb b) {
    return std::abs(qRed(a) - qRed(b)) <= 8 && std::abs(qGreen(a) - qGreen(b)) <= 8 && std::abs(qBlue(a) - qBlue(b)) <= 8;
}

// The cell's status timer has fired once more (its handler has run: the wait is connected after it).
bool StatusTimerTicks(TfrmRemote_Paint& cell) {
    // The spy must exist before the wait, so it catches the next timeout; the wait fails after 5 s
    // without one.
    QSignalSpy tick(cell.Timer1, &QTimer::timeout);
    return tick.wait(5000);
}

// A shown 320×240 cell, destroyed when the helper goes out of scope.
struct Cell {
    std::unique_ptr<TfrmRemote_Paint> cell = std::make_unique<TfrmRemote_Paint>();
    Cell() {
        cell->resize(320, 240);
        cell->show();
    }
};

}  // namespace

// Each frame's time is an offset in milliseconds from t0. The 33 ms are counted from the last
// frame drawn, not the last one delivered. A frame an hour earlier is drawn, and the next one, 10
// ms after it, is dropped again.
TEST_F(WallTest, CellDrawsAtMostOneFrameIn33MsAndKeepsDrawingWhenTimeGoesBack) {
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetFormats(SolidPicture(64, 48, 0, 0, 0)->Header, {});
    c.cell->SetDevice(dev);
    const kv::TDateTime t0 = 46000.5;
    struct Step { double atMs; uint8_t r, g, b; QRgb shown; } steps[] = {
        {0, 255, 0, 0, qRgb(255, 0, 0)},           // first frame: drawn
        {20, 0, 255, 0, qRgb(255, 0, 0)},          // 20 ms later: dropped
        {34, 0, 0, 255, qRgb(0, 0, 255)},          // 34 ms after the last drawn: drawn
        {-3600000, 0, 255, 0, qRgb(0, 255, 0)},    // an hour back: drawn
        {-3600000 + 10, 255, 0, 0, qRgb(0, 255, 0)},  // and the rule goes on from there
    };
    for (const Step& s : steps) {
        dev->Deliver(SolidPicture(64, 48, s.r, s.g, s.b), t0 + s.atMs * kMs);
        EXPECT_TRUE(Near(Centre(*c.cell), s.shown)) << "frame at " << s.atMs << " ms";
    }
    c.cell->SetDevice(nullptr);
}

// The window's own repaint puts the cell's picture into the window's backing store, as the user
// sees it, and only into the part asked to be repainted: what lies outside stays as it was.
TEST_F(WallTest, RepaintPutsThePictureIntoTheWindowOnlyWhereAsked) {
    Cell c;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.cell.get()));
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetFormats(SolidPicture(64, 48, 0, 0, 0)->Header, {});
    c.cell->SetDevice(dev);
    QWidget* box = kvtest::CellPicture(c.cell.get());
    ASSERT_NE(c.cell->backingStore(), nullptr);
    // The window's pixels can be read directly only when the backing store is an image, so the
    // test stops here on any other paint device.
    ASSERT_EQ(c.cell->backingStore()->paintDevice()->devType(), QInternal::Image);
    QImage& window = *static_cast<QImage*>(c.cell->backingStore()->paintDevice());
    // The sampling points lie a quarter and three quarters across the picture box at half its
    // height, in window coordinates, so one falls in each half.
    const QPoint at = box->mapTo(c.cell.get(), QPoint(0, 0));
    const QPoint left = at + QPoint(box->width() / 4, box->height() / 2);
    const QPoint right = at + QPoint(box->width() * 3 / 4, box->height() / 2);
    // The window is filled with this colour just before each repaint, so any pixel the repaint
    // leaves alone still shows it.
    const QRgb mark = qRgb(1, 2, 3);
    const kv::TDateTime t0 = 46000.5;
    struct Step { uint8_t r, g, b; QRect part; QRgb leftShows, rightShows; } steps[] = {
        // the first repaint of a picture, the whole box
        {255, 0, 0, box->rect(), qRgb(255, 0, 0), qRgb(255, 0, 0)},
        // the next picture, its left half asked for: the right half keeps what the window had
        {0, 255, 0, QRect(0, 0, box->width() / 2, box->height()), qRgb(0, 255, 0), mark},
        {0, 0, 255, box->rect(), qRgb(0, 0, 255), qRgb(0, 0, 255)},
    };
    int n = 0;
    for (const Step& s : steps) {
        // Frames 100 ms apart pass the 33 ms rule, so every step's picture is drawn.
        dev->Deliver(SolidPicture(64, 48, s.r, s.g, s.b), t0 + 100 * n++ * kMs);
        // The repaint the frame posted, and the window update it asks for, go first.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents();
        // Filling after the posted events have run means only the explicit repaint of the part
        // below can change the window.
        window.fill(mark);
        box->repaint(s.part);
        EXPECT_TRUE(Near(window.pixel(left), s.leftShows)) << "step " << n << " left " << std::hex << window.pixel(left);
        EXPECT_TRUE(Near(window.pixel(right), s.rightShows)) << "step " << n << " right " << std::hex << window.pixel(right);
    }
    c.cell->SetDevice(nullptr);
}

// Frames of several cameras reach their cells at once, each from a thread of its own: once their
// requests are handled (one pass over the posted events), every cell shows its own camera's
// newest picture in the window; a lone frame afterwards shows as soon as its request is handled.
TEST_F(WallTest, CellsThatGotFramesAtOnceAllShowThemOnceTheirRequestsAreHandled) {
    // Four cells in a 2×2 grid fill the 640×480 host, each bound to its own fake camera.
    QWidget host;
    host.resize(640, 480);
    constexpr int kCells = 4;
    std::vector<std::unique_ptr<TfrmRemote_Paint>> cells;
    std::vector<std::shared_ptr<FakeDevice>> devs;
    for (int i = 0; i < kCells; ++i) {
        cells.push_back(std::make_unique<TfrmRemote_Paint>(&host));
        cells.back()->setGeometry(i % 2 * 320, i / 2 * 240, 320, 240);
        devs.push_back(std::make_shared<FakeDevice>("cam" + std::to_string(i)));
        devs.back()->SetFormats(SolidPicture(64, 48, 0, 0, 0)->Header, {});
        cells.back()->SetDevice(devs.back());
    }
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    // Pending paints run before the frames arrive, so what the window shows afterwards comes from
    // the frames.
    QCoreApplication::processEvents();
    ASSERT_EQ(host.backingStore()->paintDevice()->devType(), QInternal::Image);
    const QImage& window = *static_cast<QImage*>(host.backingStore()->paintDevice());
    auto shown = [&](int i) {
        QWidget* box = kvtest::CellPicture(cells[size_t(i)].get());
        // Reads the host's backing store at the centre of the cell's picture, which is what the
        // user sees rather than what the drawer holds.
        return window.pixel(box->mapTo(&host, box->rect().center()));
    };
    const QRgb colours[kCells] = {qRgb(255, 0, 0), qRgb(0, 255, 0), qRgb(0, 0, 255), qRgb(255, 255, 0)};
    const kv::TDateTime t0 = 46000.5;
    std::vector<std::thread> cameras;
    for (int i = 0; i < kCells; ++i)
        cameras.emplace_back([&, i] {
            devs[size_t(i)]->Deliver(SolidPicture(64, 48, qRed(colours[i]), qGreen(colours[i]), qBlue(colours[i])), t0);
        });
    // All four deliveries finish before one pass over the posted events, and that single pass must
    // show every cell's colour.
    for (auto& t : cameras) t.join();
    QCoreApplication::sendPostedEvents();
    for (int i = 0; i < kCells; ++i) EXPECT_TRUE(Near(shown(i), colours[i])) << "cell " << i << " " << std::hex << shown(i);

    // A frame 100 ms later passes the frame rule. Only cell 2 may change; cell 1 must keep its
    // earlier colour.
    devs[2]->Deliver(SolidPicture(64, 48, 255, 255, 255), t0 + 100 * kMs);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(Near(shown(2), qRgb(255, 255, 255))) << std::hex << shown(2);
    EXPECT_TRUE(Near(shown(1), colours[1])) << std::hex << shown(1);
    for (auto& c : cells) c->SetDevice(nullptr);
}

TEST_F(WallTest, TimeStampFollowsShowStampAndKeepsItsTextWhenHidden) {
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->Start();
    c.cell->SetDevice(dev);
    // The frame's time becomes the stamp text, with month, day and hour unpadded and minutes and
    // seconds padded to two digits.
    dev->Deliver(SolidPicture(32, 24, 9, 9, 9), kv::EncodeDate(2024, 5, 6) + kv::EncodeTime(7, 8, 9, 0));
    // The stamp is on-screen text 1 and the device name is text 0. The same object is read again
    // after the later frame.
    const TOSDSet* stamp = c.cell->Renderer().GetDrawer()->GetOSD(1);
    ASSERT_NE(stamp, nullptr);
    EXPECT_EQ(stamp->Text, "2024-5-6 7:08:09");
    EXPECT_TRUE(stamp->Visible);
    EXPECT_EQ(c.cell->Renderer().GetDrawer()->GetOSD(0)->Text, "cam1");
    TOverlayOptions ov = GOverlay.get();
    ov.ShowStamp = false;
    GOverlay = ov;
    // The cell reads the overlay options only when told they changed. The next frame then hides
    // the stamp but does not rewrite its text.
    c.cell->WMPaneSettingsChanged();
    dev->Deliver(SolidPicture(32, 24, 9, 9, 9), kv::EncodeDate(2024, 5, 6) + kv::EncodeTime(7, 9, 0, 0));
    EXPECT_FALSE(stamp->Visible);
    EXPECT_EQ(stamp->Text, "2024-5-6 7:08:09");
    c.cell->SetDevice(nullptr);
}

TEST_F(WallTest, StatusTextShowsOnTheTimerOnlyWhenTheBarIsWideEnough) {
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1");
    c.cell->SetDevice(dev);
    // At 119 pixels wide the bar shows nothing; at 300 it shows the text. Either way the label
    // changes only when the status timer fires, so each case waits for a tick.
    struct Case { int width; const char* shown; } cases[] = {{119, ""}, {300, "Connecting"}};
    for (const Case& k : cases) {
        c.cell->resize(k.width, 200);
        c.cell->SetStatusText("Connecting");
        ASSERT_TRUE(StatusTimerTicks(*c.cell));
        EXPECT_EQ(c.cell->lblStatus->text().toStdString(), k.shown) << k.width;
    }
    // A cell of a 16-cell wall: a long statistics text is shortened with an ellipsis, never cut
    // under the check box.
    const QString stats = QStringLiteral("Frame rate: 15.0   Speed: 17.5KBps");
    for (int width : {120, 180, 240}) {
        c.cell->resize(width, 150);
        c.cell->SetStatusText(stats.toStdString());
        ASSERT_TRUE(StatusTimerTicks(*c.cell));
        const QString shown = c.cell->lblStatus->text();
        // The shortened text must fit the label, and the label must end before the check box
        // starts.
        EXPECT_LE(c.cell->lblStatus->fontMetrics().horizontalAdvance(shown), c.cell->lblStatus->width()) << width;
        EXPECT_LE(c.cell->lblStatus->geometry().right(), c.cell->jchkDevOK->geometry().left()) << width;
        if (shown != stats) {
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << width << " " << shown.toStdString();
            // When the text is shortened, the tooltip carries the whole text.
            EXPECT_EQ(c.cell->lblStatus->toolTip(), stats);
        }
    }
    // No timer tick is awaited here: widening the cell alone brings the whole text back.
    c.cell->resize(500, 200);
    EXPECT_EQ(c.cell->lblStatus->text(), stats) << "a wide cell shows the whole text again";
    c.cell->SetDevice(nullptr);
}

TEST_F(WallTest, UnboundCellShowsNoDeviceAndHidesItsDeviceControls) {
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1", true);
    dev->SetFormats({}, Pcm8k());
    // A device made with true answers GetAlarmMgr in later tests, and here its alarm button shows.
    // Binding the device counts one view on it.
    c.cell->SetDevice(dev);
    EXPECT_EQ(c.cell->lblTitle->text(), QStringLiteral("cam1"));
    EXPECT_FALSE(c.cell->spbAlarm->isHidden());
    EXPECT_FALSE(c.cell->jchkDevOK->isHidden());
    EXPECT_EQ(dev->ViewCount(), 1);
    c.cell->SetSelected(true);
    // Selecting the cell of a device with a sound format opens audio; detaching it must close that
    // output and drop the view count to 0.
    EXPECT_TRUE(c.cell->AudioOpen());
    c.cell->SetDevice(nullptr);
    EXPECT_EQ(c.cell->lblTitle->text().toStdString(), GetResString("IDS_NOREMOTEDEV"));
    for (QWidget* w : std::initializer_list<QWidget*>{c.cell->spbRec, c.cell->spbAlarm, c.cell->jchkDevOK,
                                                      c.cell->spbImgCapture, c.cell->spbSet})
        EXPECT_TRUE(w->isHidden()) << w->objectName().toStdString();
    EXPECT_EQ(dev->ViewCount(), 0);
    EXPECT_EQ(audio->OpenOutputs(), 0);
}

TEST_F(WallTest, OnlyTheSelectedCellPlaysAndOnlyWhenTheDeviceHasSound) {
    Cell a, b;
    auto silent = std::make_shared<FakeDevice>("silent");
    a.cell->SetDevice(silent);
    a.cell->SetSelected(true);
    // A device with no sound format opens nothing even when its cell is selected.
    EXPECT_FALSE(a.cell->AudioOpen());  // no audio format: nothing opened
    a.cell->SetSelected(false);

    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetFormats({}, Pcm8k());
    a.cell->SetDevice(dev);
    b.cell->SetDevice(dev);
    b.cell->SetSelected(true);
    EXPECT_FALSE(a.cell->AudioOpen());
    EXPECT_TRUE(b.cell->AudioOpen());
    // Both cells are bound to the same device, but only the selected one has an output, so one
    // 320-byte sound yields exactly one completed block.
    dev->Sound(std::vector<uint8_t>(320, 5));
    EXPECT_EQ(audio->CompleteBlocks(10), 1u);  // one cell heard, not two
    b.cell->SetSelected(false);
    EXPECT_FALSE(b.cell->AudioOpen());
    a.cell->SetDevice(nullptr);
    b.cell->SetDevice(nullptr);
}

TEST_F(WallTest, AlarmButtonBlinksWithAlarmTicksOnlyWhileAlarmsAreOn) {
    Cell c;
    // Builds a device-alarm message with the state in lParam and passes it straight to WndProc,
    // then reports the alarm button's image number.
    auto send = [&](intptr_t state) {
        kv::Message m;
        m.msg = WM_DEVICE_ALARM;
        m.lParam = state;
        c.cell->WndProc(m);
        return c.cell->AlarmImage();
    };
    const int before = c.cell->AlarmImage();
    EXPECT_EQ(send(ALARM_STATE_START), before);  // no device: ignored
    auto plain = std::make_shared<FakeDevice>("noalarms");
    c.cell->SetDevice(plain);
    EXPECT_EQ(c.cell->AlarmImage(), 0);
    EXPECT_EQ(send(ALARM_STATE_START), 0);       // alarms off: ignored
    // A device with an alarm manager whose switch is off shows alarms off and ignores ticks.
    auto dev = std::make_shared<FakeDevice>("cam1", true);
    // The switch is read when the device is attached, so it is set before SetDevice, and later the
    // device is detached and attached again to pick up the change.
    static_cast<FakeAlarmMgr*>(dev->GetAlarmMgr())->enabled = false;
    c.cell->SetDevice(dev);
    EXPECT_EQ(c.cell->AlarmImage(), 0);
    EXPECT_TRUE(c.cell->spbAlarm->isVisibleTo(c.cell.get()));
    EXPECT_EQ(send(ALARM_STATE_START), 0);
    EXPECT_EQ(send(ALARM_STATE_TICK), 0);
    c.cell->SetDevice(nullptr);
    static_cast<FakeAlarmMgr*>(dev->GetAlarmMgr())->enabled = true;
    c.cell->SetDevice(dev);
    EXPECT_EQ(c.cell->AlarmImage(), 2);
    // Run in order, START shows 3, each TICK switches between 2 and 3, END returns to 2, and
    // states such as -1 and 7 give 1.
    struct Step { intptr_t state; int image; } steps[] = {
        {ALARM_STATE_START, 3}, {ALARM_STATE_TICK, 2}, {ALARM_STATE_TICK, 3}, {ALARM_STATE_END, 2}, {-1, 1}, {7, 1},
    };
    for (const Step& s : steps) EXPECT_EQ(send(s.state), s.image) << s.state;
    c.cell->SetDevice(nullptr);
}

// Every alarm tick turns the alarm button's dot. Each colour is one icon for the program's life,
// so painting the button again and again keeps no new pictures (Qt caches the scaled picture of
// each icon it paints): after a storm of ticks the heap is back where it was.
TEST_F(WallTest, AlarmTicksKeepNothingOfTheButtonDotsTheyPaint) {
    Cell c;
    ASSERT_TRUE(QTest::qWaitForWindowExposed(c.cell.get()));
    auto dev = std::make_shared<FakeDevice>("cam1", true);
    c.cell->SetDevice(dev);
    // Repainting after each message makes Qt paint the icon, and with it fill the cache for that
    // icon; the cache key tells whether the same icon came back.
    auto send = [&](intptr_t state) {
        kv::Message m;
        m.msg = WM_DEVICE_ALARM;
        m.lParam = state;
        c.cell->WndProc(m);
        c.cell->spbAlarm->repaint();   // as the window paints it
        return c.cell->spbAlarm->icon().cacheKey();
    };
    // The same state, the same picture.
    const qint64 alarming = send(ALARM_STATE_START), idle = send(ALARM_STATE_TICK);
    EXPECT_NE(alarming, idle);
    struct Step { intptr_t state; qint64 icon; } steps[] = {
        {ALARM_STATE_TICK, alarming}, {ALARM_STATE_TICK, idle}, {ALARM_STATE_START, alarming}, {ALARM_STATE_END, idle},
    };
    for (const Step& s : steps) EXPECT_EQ(send(s.state), s.icon) << s.state;
    // A storm: the heap after it as before it (some slack for the allocator's own bookkeeping).
    for (int i = 0; i < 20; ++i) send(ALARM_STATE_TICK);
    const int64_t before = kvtest::AllocProbe::LiveBytes();
    // A thousand ticks with an END every 50th, and growth must stay under 32 KiB.
    for (int i = 0; i < 1000; ++i) send(i % 50 == 49 ? ALARM_STATE_END : ALARM_STATE_TICK);
    EXPECT_LT(kvtest::AllocProbe::LiveBytes() - before, 32 * 1024);
    c.cell->SetDevice(nullptr);
}

TEST_F(WallTest, PtzButtonsZoomThePictureUntilTheyCannotThenDriveTheDevice) {
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetFormats(SolidPicture(640, 480, 0, 0, 0)->Header, {});
    c.cell->SetDevice(dev);
    // At the full picture there is nothing to pan, so a direction goes to the device as the pair
    // (1, 20). Pressing the same button again adds nothing, and releasing it sends the stop pair
    // the test expects.
    c.cell->StartPTZ(1, 20);      // left at the full picture: the device turns
    c.cell->StartPTZ(1, 20);      // the same button again: nothing new
    ASSERT_EQ(dev->ptz.size(), 1u);
    EXPECT_EQ(dev->ptz[0], std::make_pair(1, 20));
    c.cell->StopPTZ(1);
    ASSERT_EQ(dev->ptz.size(), 2u);
    EXPECT_EQ(dev->ptz[1], std::make_pair(-1, 31));

    c.cell->StartPTZ(26, 20);     // zoom in: digital
    EXPECT_TRUE(c.cell->PTZDigital());
    // Each timer tick is one step of the held button. Twenty ticks reach the zoom limit, which
    // resets the action to -1 with no command to the device.
    for (int i = 0; i < 20; ++i) c.cell->tmPTZTimer();  // held down until the ratio stops it
    EXPECT_EQ(c.cell->PTZAction(), -1);
    EXPECT_EQ(dev->ptz.size(), 2u);
    // Once the picture cannot zoom further, the same button drives the device with the pair shown.
    c.cell->StartPTZ(26, 20);     // at the limit the device zooms instead
    EXPECT_FALSE(c.cell->PTZDigital());
    ASSERT_EQ(dev->ptz.size(), 3u);
    EXPECT_EQ(dev->ptz[2], std::make_pair(7, 20));
    c.cell->StopPTZ(26);
    // While the picture is zoomed in, a direction pans the picture and nothing more is sent to the
    // device.
    c.cell->StartPTZ(1, 20);      // zoomed in and centred: the picture pans, the device stays
    EXPECT_TRUE(c.cell->PTZDigital());
    EXPECT_EQ(dev->ptz.size(), 4u);
    c.cell->SetDevice(nullptr);
}

TEST_F(WallTest, FullScreenNeedsAConnectedDeviceAndOpensOnTheConfiguredScreen) {
    // main configures the second screen, and the configured screen index 1 must choose it.
    ASSERT_GE(QGuiApplication::screens().size(), 2) << "the test binary configures two offscreen screens";
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1");
    c.cell->SetDevice(dev);
    DoubleClickPicture(c.cell.get());
    EXPECT_EQ(c.cell->FullScreenForm(), nullptr);  // not connected: refused

    dev->SetConnected(true);
    GScreenIndex = 1;
    uint64_t now = 50000;
    // The cell's clock reads now, so the test sets the times of the clicks after leaving full
    // screen.
    c.cell->SetTickSource([&] { return now; });
    int fullScreenEvents = 0, mouseEvents = 0;
    c.cell->SetOnFullScreen([&](TfrmRemote_Paint*) { ++fullScreenEvents; });
    c.cell->SetOnMouseDown([&](TfrmRemote_Paint*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) { ++mouseEvents; });
    QWidget* home = c.cell->parentWidget();
    DoubleClickPicture(c.cell.get());
    // Presses made during the double click itself are counted here, so the later checks count only
    // the new clicks.
    const int pressesOfTheDoubleClick = mouseEvents;
    TfrmFullScreenWithToolBar* form = c.cell->FullScreenForm();
    ASSERT_NE(form, nullptr);
    EXPECT_TRUE(c.cell->IsFullScreen());
    EXPECT_EQ(form->screen(), QGuiApplication::screens()[1]);
    EXPECT_EQ(form->geometry(), QGuiApplication::screens()[1]->geometry());
    // The cell is moved into the form and takes its size, which is the whole second screen.
    EXPECT_EQ(c.cell->size(), form->size());
    EXPECT_EQ(fullScreenEvents, 1);
    ASSERT_NE(form->ToolBar(), nullptr);
    const QRect bar = form->ToolBar()->frameGeometry();
    // A point on the bar's left frame edge does not count as over the bar; its centre does.
    EXPECT_FALSE(form->IsOverToolBar(QPoint(bar.left(), bar.center().y())));
    EXPECT_TRUE(form->IsOverToolBar(bar.center()));

    QTest::keyClick(form, Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(c.cell->FullScreenForm() == nullptr, 10000);
    // Leaving full screen puts the cell back under its old parent and fires the full-screen
    // callback a second time.
    EXPECT_EQ(c.cell->parentWidget(), home);
    EXPECT_FALSE(c.cell->IsFullScreen());
    EXPECT_EQ(fullScreenEvents, 2);
    now += 999;
    QTest::mousePress(kvtest::CellPicture(c.cell.get()), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(kvtest::CellPicture(c.cell.get()), Qt::LeftButton, {}, QPoint(5, 5));
    // 999 ms after leaving full screen, a click is swallowed; 1001 ms after, it reaches the
    // callback.
    EXPECT_EQ(mouseEvents, pressesOfTheDoubleClick);  // within a second of leaving full screen
    now += 2;
    QTest::mousePress(kvtest::CellPicture(c.cell.get()), Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(kvtest::CellPicture(c.cell.get()), Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(mouseEvents, pressesOfTheDoubleClick + 1);
    GScreenIndex = 0;
    c.cell->SetDevice(nullptr);
}

// The tick count starts with the process: a cell that never was in full screen passes every click
// on, from the program's first millisecond.
TEST_F(WallTest, ClicksOfTheProgramsFirstSecondReachTheWall) {
    for (const uint64_t tick : {uint64_t{0}, uint64_t{10}, uint64_t{999}, uint64_t{1000}, uint64_t{50000}}) {
        SCOPED_TRACE("tick " + std::to_string(tick));
        Cell c;
        // The tick is captured by value, so each cell sees a fixed time from 0 to 50000.
        c.cell->SetTickSource([tick] { return tick; });
        int mouseEvents = 0;
        c.cell->SetOnMouseDown([&](TfrmRemote_Paint*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) { ++mouseEvents; });
        QTest::mousePress(kvtest::CellPicture(c.cell.get()), Qt::LeftButton, {}, QPoint(5, 5));
        QTest::mouseRelease(kvtest::CellPicture(c.cell.get()), Qt::LeftButton, {}, QPoint(5, 5));
        EXPECT_EQ(mouseEvents, 1);
    }
}

TEST_F(WallTest, AttachAndDetachWhileFourThreadsDeliverFramesAndSound) {
    Cell a, b;
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetFormats(SolidPicture(96, 64, 0, 0, 0)->Header, Pcm8k());
    std::atomic<bool> stop{false};
    // The main thread hands out 16 frames a round, so the cameras deliver a bounded burst between
    // the changes of binding, selection and size.
    std::atomic<int> budget{0};  // frames the cameras may still send in this round
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Two picture sizes: cells see format changes while they draw.
            auto p1 = SolidPicture(96, 64, 200, 0, 0), p2 = SolidPicture(64, 40, 0, 200, 0);
            std::vector<uint8_t> pcm(320, 1);
            double tm = 46000.0 + t;
            for (int i = 0; !stop;) {
                int b = budget.load();
                // A failed exchange, whether spurious or lost to another camera, only retries; the
                // budget never goes below zero.
                if (b <= 0 || !budget.compare_exchange_weak(b, b - 1)) {
                    std::this_thread::yield();
                    continue;
                }
                tm += 40 * kMs;
                // Every third frame, starting with the first, is the smaller picture, so the
                // format keeps changing under the cells.
                dev->Deliver(i++ % 3 ? p1 : p2, tm);
                dev->Sound(pcm);
            }
        });
    for (int i = 0; i < 60; ++i) {
        budget = 16;
        // The 2, 3 and 4 cycles give many different combinations of bound, unbound and selected
        // cells over the 60 rounds.
        a.cell->SetDevice(i % 2 ? dev : nullptr);
        b.cell->SetDevice(i % 3 ? dev : nullptr);
        b.cell->SetSelected(i % 4 != 0);
        a.cell->resize(200 + i % 50, 150);
        audio->CompleteBlocks(3);
        QCoreApplication::processEvents();
    }
    stop = true;
    for (auto& t : threads) t.join();
    a.cell->SetDevice(nullptr);
    b.cell->SetDevice(nullptr);
    // A view count of 0 at the end means every attach in the loop was matched by a detach.
    EXPECT_EQ(dev->ViewCount(), 0);
}

TEST_F(WallTest, ExtendedLinesAndMenusFollowTheDeviceAndTheOperator) {
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetOSDLine(0, 8, "Gate", 4, 6);
    c.cell->SetDevice(dev);
    const TOSDSet* line = c.cell->Renderer().GetDrawer()->GetOSD(2);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->Text, "Gate");
    EXPECT_EQ(line->Anchor, 8);
    EXPECT_EQ(c.cell->Renderer().GetDrawer()->GetOSD(3)->Text, "");  // a line never set is not drawn
    // With rights -1, Connect and Disconnect follow only whether the device is started. With
    // Auth_View, the device must appear in the operator's semicolon list; rights 0 enable neither.
    struct Case { int rights; const char* devs; bool started; bool connect, disconnect; } cases[] = {
        {-1, "", false, true, false},
        {-1, "", true, false, true},
        {Auth_View, ";cam1;", false, true, false},
        {Auth_View, ";cam2;", false, false, false},  // not this operator's device
        {0, ";cam1;", false, false, false},
    };
    for (const Case& k : cases) {
        GCurUserRights = k.rights;
        SetCurUserDevs(k.devs);
        k.started ? dev->Start() : dev->Stop();
        c.cell->UpdateMenus();
        EXPECT_EQ(c.cell->mnuConnect->isEnabled(), k.connect) << k.rights << " " << k.started;
        EXPECT_EQ(c.cell->mnuDisConnect->isEnabled(), k.disconnect) << k.rights << " " << k.started;
    }
    // The rights and the device list are shared settings, so they are reset before the cell is
    // checked with no device.
    GCurUserRights = -1;
    SetCurUserDevs("");
    c.cell->SetDevice(nullptr);
    c.cell->UpdateMenus();
    EXPECT_FALSE(c.cell->mnuConnect->isEnabled());
}

TEST_F(WallTest, SnapshotSourceGivesNoPictureOnceTheDeviceIsGone) {
    std::function<std::shared_ptr<const TDevPicture>()> source;
    TPaintHooks hooks;
    hooks.Snapshot = [&](TfrmRemote_Paint&, const std::shared_ptr<TRemote_Dev_Base>&,
                         std::function<std::shared_ptr<const TDevPicture>()> s) { source = std::move(s); };
    SetPaintHooks(hooks);
    // The hook captures this test's source variable, so the hooks are reset when the test leaves,
    // whatever the outcome.
    kvtest::RestoreWith hooksBack([] { SetPaintHooks({}); });   // the hook holds this test's source
    {
        Cell c;
        auto dev = std::make_shared<FakeDevice>("cam1");
        dev->SetConnected(true);
        c.cell->SetDevice(dev);
        EXPECT_FALSE(c.cell->spbImgCapture->isHidden());
        kvtest::Click(c.cell->spbImgCapture);
        ASSERT_TRUE(source);
        c.cell->SetDevice(nullptr);
    }
    // The cell and the device are gone with the inner scope, and calling the source afterwards
    // must give no picture.
    EXPECT_EQ(source(), nullptr);  // the device was freed: no picture, no crash
}

TEST_F(WallTest, RecordingModeMenusSetTheTypeAndAskForAnEmptySchedule) {
    kv::FakeDesktopServices desktop;
    // The fake desktop answers No to every message box, so nothing waits for a user, and it
    // records each box for the checks.
    desktop.defaultMessageBoxAnswer = kv::IDNO;
    kv::SetDesktop(&desktop);
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->AddRecMgr();
    c.cell->SetDevice(dev);
    EXPECT_FALSE(c.cell->spbRec->isHidden());
    auto* rec = static_cast<TRec_Mgr*>(dev->GetRecMgr(false));
    c.cell->mnuRec_All->trigger();
    EXPECT_EQ(rec->GetRecType(), 1);
    EXPECT_EQ(c.cell->RecImage(), 1);
    EXPECT_TRUE(desktop.MessageBoxes().empty());
    c.cell->mnuRec_Schedule2->trigger();  // by schedule, and the schedule is empty: asked
    EXPECT_EQ(rec->GetRecType(), 3);
    ASSERT_EQ(desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(desktop.MessageBoxes()[0].text, GetResString("IDS_NORECSCHDULE"));
    // After UpdateMenus, both schedule items are checked together and the other "all" item is
    // unchecked, so paired menus show one recording type.
    c.cell->UpdateMenus();
    EXPECT_TRUE(c.cell->mnuRec_Schedule->isChecked());
    EXPECT_TRUE(c.cell->mnuRec_Schedule2->isChecked());
    EXPECT_FALSE(c.cell->mnuRec_All2->isChecked());
    c.cell->SetDevice(nullptr);
    kv::SetDesktop(nullptr);
}

TEST_F(WallTest, SwitchingAlarmsOnWithAnEmptyScheduleAsksForOne) {
    kv::FakeDesktopServices desktop;
    desktop.defaultMessageBoxAnswer = kv::IDNO;
    kv::SetDesktop(&desktop);
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1", true);
    auto* alarm = static_cast<FakeAlarmMgr*>(dev->GetAlarmMgr());
    alarm->enabled = false;
    c.cell->SetDevice(dev);
    // The cases share the alarm manager and the desktop, so each expected box count adds to those
    // before it.
    struct Case { bool scheduled; QAction* item; bool on; size_t boxes; } cases[] = {
        {true, c.cell->mnuAlarm_All, true, 0},     // a schedule exists: nothing asked
        {false, c.cell->mnuAlarm_None2, false, 0}, // switching off never asks
        {false, c.cell->mnuAlarm_All2, true, 1},   // on with an empty schedule: asked
    };
    for (const Case& k : cases) {
        alarm->scheduled = k.scheduled;
        k.item->trigger();
        EXPECT_EQ(alarm->enabled, k.on);
        EXPECT_EQ(c.cell->AlarmImage(), k.on ? 2 : 0);
        EXPECT_EQ(desktop.MessageBoxes().size(), k.boxes);
    }
    ASSERT_FALSE(desktop.MessageBoxes().empty());
    EXPECT_EQ(desktop.MessageBoxes()[0].text, GetResString("IDS_NOALARMTIME"));
    EXPECT_EQ(desktop.MessageBoxes()[0].caption, GetResString("IDS_WARNING"));
    c.cell->SetDevice(nullptr);
    kv::SetDesktop(nullptr);
}

// The program's skin style sheet, as the main window applies it to the whole program.
static QString SkinSheet() {
    // The skin file's path comes from the build. An unreadable file gives an empty sheet, which
    // the test rejects.
    QFile f(QStringLiteral(KV_SKIN_FILE));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

TEST_F(WallTest, SelectedCellIsFramedWhiteAndOthersGreyUnderTheSkin) {
    const QString sheet = SkinSheet();
    ASSERT_FALSE(sheet.isEmpty());
    qApp->setStyleSheet(sheet);
    // Titles are switched off before the cells are built, so the sampled rim points show only the
    // frame.
    GPaintShowTitle = false;
    {
        QWidget host;
        host.resize(660, 260);
        TfrmRemote_Paint a(&host), b(&host);
        a.setGeometry(0, 0, 320, 240);
        b.setGeometry(330, 0, 320, 240);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
        a.SetSelected(true);
        b.SetSelected(false);
        const QImage ia = a.grab().toImage(), ib = b.grab().toImage();
        // The frame is plShowParent's one-pixel rim around plShow.
        for (const QPoint& p : {QPoint(0, 60), QPoint(319, 60), QPoint(160, 0)}) {
            EXPECT_EQ(QColor(ia.pixel(p)), QColor(255, 255, 255)) << p.x() << "," << p.y();
            EXPECT_EQ(QColor(ib.pixel(p)), QColor(128, 128, 128)) << p.x() << "," << p.y();
        }
        a.SetSelected(false);
        // Deselecting turns the rim grey again.
        EXPECT_EQ(QColor(a.grab().toImage().pixel(0, 60)), QColor(128, 128, 128));
    }
    qApp->setStyleSheet(QString());
}

namespace {
// Leaves a floating bar alone until its own timers have faded it out (its idle time and fading
// steps shortened for the wait, its own times back afterwards); False when it still shows.
bool FadesOut(TFloatingToolBar* bar) {
    // The bar's own intervals are saved first and put back whether or not it faded within the 10
    // s.
    const int idleMs = bar->Timer1->interval(), tickMs = bar->Timer2->interval();
    bar->SetFadeTimes(50, 1);
    const bool gone = QTest::qWaitFor([&] { return !bar->isVisible(); }, 10000);
    bar->SetFadeTimes(idleMs, tickMs);
    return gone;
}
}  // namespace

TEST_F(WallTest, CellFullScreenBarSitsInTheScreenCornerAndComesBackWhenItsPlaceIsClicked) {
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetConnected(true);
    c.cell->SetDevice(dev);
    GScreenIndex = 1;
    DoubleClickPicture(c.cell.get());
    TfrmFullScreenWithToolBar* form = c.cell->FullScreenForm();
    ASSERT_NE(form, nullptr);
    TfrmFFScrToolBar* bar = form->ToolBar();
    ASSERT_NE(bar, nullptr);
    // Placed once the cell fills the host: 20 pixels inside the lower right corner of its picture
    // on the second screen.
    const QRect screen = QGuiApplication::screens()[1]->geometry();
    // The corner is worked out again at each check from plShow's global position, because the bar
    // is placed only once the cell fills the host.
    auto corner = [&] {
        const QRect panel(c.cell->plShow->mapToGlobal(QPoint(0, 0)), c.cell->plShow->size());
        return QPoint(panel.right() + 1 - bar->width() - 20, panel.bottom() + 1 - bar->height() - 20);
    };
    // The bar sits 20 pixels inside the picture's lower right corner, for example right + 1 −
    // width − 20 on the x axis.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->isVisible() && bar->pos() == corner(); }, 5000))
        << bar->pos().x() << "," << bar->pos().y();
    EXPECT_TRUE(screen.contains(bar->geometry()));
    EXPECT_GT(bar->x(), screen.center().x());
    EXPECT_GT(bar->y(), screen.center().y());
    ASSERT_TRUE(FadesOut(bar));
    ASSERT_FALSE(bar->isVisible());
    // The press goes to the picture at the centre of where the bar was, and it brings the bar back
    // at alpha 180, in the same corner.
    PressPictureAt(c.cell.get(), bar->geometry().center());
    EXPECT_TRUE(bar->isVisible()) << "a click on the faded bar's place brings it back";
    EXPECT_EQ(bar->Alpha(), 180);
    EXPECT_EQ(bar->pos(), corner());
    QTest::keyClick(form, Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.cell->FullScreenForm() == nullptr; }, 10000));
    GScreenIndex = 0;
}

// The full-screen bar's button says that it leaves full screen, in the program's language, whole
// and light on the bar's dark plate, beside its picture.
TEST_F(WallTest, FullScreenBarsButtonSaysWhatItDoes) {
    // Both language files are copied into the fixture's folder, where the language lookup finds
    // them.
    for (const char* name : {"Korvelin2.len", "Korvelin2.lcn"})
        QFile::copy(QString::fromUtf8(KV_SOURCE_DIR "/resources/") + QLatin1String(name), dir.filePath(QLatin1String(name)));
    for (const char* lang : {"en", "cn"}) {
        SCOPED_TRACE(lang);
        GLangCode = lang;
        // The cached strings are freed after the language changes, so the caption is read again
        // from the new file.
        FreeLangCache();
        const std::string caption = ReadLangString(kv::IniFile(LangFileName()), "Form_frmFFScrToolBar", "btnExit.Caption", "");
        ASSERT_FALSE(caption.empty()) << "the language file names the button";
        Cell c;
        auto dev = std::make_shared<FakeDevice>("cam1");
        dev->SetConnected(true);
        c.cell->SetDevice(dev);
        DoubleClickPicture(c.cell.get());
        TfrmFullScreenWithToolBar* form = c.cell->FullScreenForm();
        ASSERT_NE(form, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return form->ToolBar() && form->ToolBar()->isVisible(); }, 5000));
        TfrmFFScrToolBar* bar = form->ToolBar();
        QToolButton* exit = bar->btnExit;
        EXPECT_EQ(exit->text().toStdString(), caption);
        EXPECT_EQ(exit->toolButtonStyle(), Qt::ToolButtonTextUnderIcon) << "a picture and its words";
        EXPECT_FALSE(exit->icon().isNull());
        EXPECT_TRUE(bar->rect().contains(exit->geometry()));
        EXPECT_LE(QFontMetrics(exit->font()).horizontalAdvance(exit->text()), exit->width()) << "the words fit";
        // What the bar shows below its picture: light words on the dark plate.
        const QImage shot = bar->grab().toImage();
        int light = 0;
        // Counts pixels brighter than 180 in the 25 rows above the button's bottom, where its
        // words are drawn; more than 20 means light words.
        for (int y = exit->geometry().bottom() - 25; y < exit->geometry().bottom(); ++y)
            for (int x = exit->geometry().left(); x < exit->geometry().right(); ++x) light += QColor(shot.pixel(x, y)).value() > 180;
        EXPECT_GT(light, 20) << "the words are drawn light";
        QTest::keyClick(form, Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return c.cell->FullScreenForm() == nullptr; }, 10000));
        c.cell->SetDevice(nullptr);
    }
    // English is put back and the cache freed, so later tests read English strings.
    GLangCode = "en";
    FreeLangCache();
}

TEST_F(WallTest, WallFullScreenBarComesBackFromACellAndHidesForACellOfItsOwn) {
    // The panel, layout and cell are children of the host, so deleting the host at the end frees
    // them all.
    auto* host = new TfrmFullScreenWithToolBar(nullptr);
    auto* panel = new QWidget(host);
    auto* layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel);
    auto* cell = new TfrmRemote_Paint(panel);
    cell->setGeometry(0, 0, 320, 240);
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetConnected(true);
    cell->SetDevice(dev);
    host->SetVideoPanel(panel);
    host->ShowOn(QGuiApplication::screens()[0]);
    ASSERT_TRUE(QTest::qWaitFor([&] { return host->ToolBar() && host->ToolBar()->isVisible(); }, 5000));
    TfrmFFScrToolBar* bar = host->ToolBar();
    const QRect screen = QGuiApplication::screens()[0]->geometry();
    EXPECT_TRUE(QTest::qWaitFor([&] {
        // The bar's expected size is 131×98, set 20 pixels inside the lower right corner of the
        // first screen.
        return bar->geometry() == QRect(screen.right() + 1 - 131 - 20, screen.bottom() + 1 - 98 - 20, 131, 98);
    }, 5000)) << "the wall fills the host: the bar sits in the screen's corner";
    ASSERT_TRUE(FadesOut(bar));
    ASSERT_FALSE(bar->isVisible());
    int mouseEvents = 0;
    cell->SetOnMouseDown([&](TfrmRemote_Paint*, Qt::MouseButton, Qt::KeyboardModifiers, int, int) { ++mouseEvents; });
    // The press falls where the faded bar was. It brings the bar back and never reaches the cell's
    // mouse callback.
    PressPictureAt(cell, bar->geometry().center());
    EXPECT_TRUE(bar->isVisible()) << "a click on the wall bar's place brings it back";
    EXPECT_EQ(mouseEvents, 0) << "the click belonged to the bar";
    // The cell's own full screen hides the wall's bar.
    DoubleClickPicture(cell);
    ASSERT_NE(cell->FullScreenForm(), nullptr);
    EXPECT_FALSE(bar->isVisible());
    QTest::keyClick(cell->FullScreenForm(), Qt::Key_Escape);
    EXPECT_TRUE(QTest::qWaitFor([&] { return cell->FullScreenForm() == nullptr; }, 10000));
    cell->SetDevice(nullptr);
    host->close();
    delete host;
}

TEST(FullScreenToolBar, ButtonMouseEventsCarryButtonShiftAndPoint) {
    TfrmFullScrToolBar bar(nullptr);
    struct Seen { QToolButton* b; Qt::MouseButton button; Qt::KeyboardModifiers shift; int x, y; };
    std::vector<Seen> downs, ups;
    bar.SetOnMouseDown([&](QToolButton* b, Qt::MouseButton m, Qt::KeyboardModifiers s, int x, int y) {
        downs.push_back({b, m, s, x, y});
    });
    bar.SetOnMouseUp([&](QToolButton* b, Qt::MouseButton m, Qt::KeyboardModifiers s, int x, int y) {
        ups.push_back({b, m, s, x, y});
    });
    bar.show();
    // The press and the release come at different points with Shift held, so each callback is
    // shown to carry its own point in button coordinates.
    QTest::mousePress(bar.jbUp, Qt::LeftButton, Qt::ShiftModifier, QPoint(3, 4));
    QTest::mouseRelease(bar.jbUp, Qt::LeftButton, Qt::ShiftModifier, QPoint(5, 6));
    ASSERT_EQ(downs.size(), 1u);
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(downs[0].b, bar.jbUp);
    EXPECT_EQ(downs[0].button, Qt::LeftButton);
    EXPECT_EQ(downs[0].shift, Qt::ShiftModifier);
    EXPECT_EQ(QPoint(downs[0].x, downs[0].y), QPoint(3, 4));
    EXPECT_EQ(QPoint(ups[0].x, ups[0].y), QPoint(5, 6));
    EXPECT_EQ(ups[0].b, bar.jbUp);
}

TEST_F(WallTest, PtzRepeatStopsOnReleaseAfterTheLastStepReachedTheEdge) {
    Cell c;
    auto dev = std::make_shared<FakeDevice>("cam1");
    dev->SetFormats(SolidPicture(640, 480, 0, 0, 0)->Header, {});
    c.cell->SetDevice(dev);
    // Three steps of zoom leave room to pan in every direction, and release stops the repeat
    // timer.
    c.cell->StartPTZ(26, 20);     // zoom in a little: the picture can pan
    for (int i = 0; i < 3; ++i) c.cell->tmPTZTimer();
    c.cell->StopPTZ(26);
    EXPECT_FALSE(c.cell->tmPTZ->isActive());
    for (int dir : {1, 2, 0, 3}) {
        c.cell->StartPTZ(dir, 20);
        ASSERT_TRUE(c.cell->PTZDigital()) << dir;
        // The timer stops on its own once a step reaches the edge; at most 200 steps are allowed
        // for this.
        for (int i = 0; i < 200 && c.cell->tmPTZ->isActive(); ++i) c.cell->tmPTZTimer();   // held to the edge
        // Releasing after the repeat already stopped at the edge must leave the timer stopped and
        // the action reset.
        c.cell->StopPTZ(dir);    // released
        EXPECT_FALSE(c.cell->tmPTZ->isActive()) << "direction " << dir;
        EXPECT_EQ(c.cell->PTZAction(), -1);
    }
    // Every step changed only the picture, so the device received no command.
    EXPECT_TRUE(dev->ptz.empty()) << "the picture moved, not the device";
    c.cell->SetDevice(nullptr);
}
