// The playback forms as a user reaches them from the running main window and drives them with the
// mouse: the viewer's mask editor over the played picture and what the detector does with the
// area, the time stamp and the position bar, both snapshot tools and what they write, the two
// history lists, and the SD-card browser playing what is chosen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include "app/frm_main.h"
#include "app/playback_forms.h"
#include "codec/avi_writer.h"
#include "codec/jpeg.h"
#include "core/alarm_dm.h"
#include "core/db_sqlite.h"
#include "core/lang.h"
#include "devices/remote_dev_base.h"
#include "media/frm_cam_tools_img.h"
#include "media/frm_cam_tools_img2.h"
#include "media/frm_detect_area_edit.h"
#include "media/frm_empty_form.h"
#include "media/frm_mgr_alarm.h"
#include "media/frm_mgr_item.h"
#include "media/frm_mgr_rec.h"
#include "media/frm_remote_paint.h"
#include "media/frm_sd_925.h"
#include "media/frm_video_view.h"
#include "media/image_make.h"
#include "media/player_video_view.h"
#include "media/split_show.h"
#include "media_gen.h"
#include "platform/thread.h"
#include "support/shown_whole.h"
#include "support/user_actions.h"
#include "support/wait.h"

#include "../common/e2e_world.h"

namespace fs = std::filesystem;

namespace {

constexpr int kW = 160, kH = 96;

// A picture whose middle never changes and whose outer strips (two blocks wide on either side)
// flash from frame to frame: the same however the player turns it.
std::vector<uint8_t> StillMiddle(int n) {
    const size_t stride = kv::DibStride(kW);
    std::vector<uint8_t> p(stride * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            uint8_t* px = &p[size_t(y) * stride + size_t(x) * 3];
            const bool strip = x < 32 || x >= kW - 32;
            const uint8_t flash = n % 2 ? 250 : 10;
            px[0] = uint8_t(strip ? flash : (x * 255) / kW);
            px[1] = uint8_t(strip ? flash : (y * 255) / kH);
            px[2] = uint8_t(strip ? flash : 40);
        }
    return p;
}

// A motion-JPEG recording of our writer with its start time and device name.
std::string MakeRecording(const std::string& path, int frames, int64_t start) {
    kv::AviWriter w;
    EXPECT_EQ(w.Open(path, {kW, kH, kv::FourCC("MJPG")}, nullptr), 0);
    EXPECT_EQ(w.WriteHeaderTexts(start, "Porch", false), 0);
    for (int i = 0; i < frames; ++i) {
        std::vector<uint8_t> jpg;
        EXPECT_TRUE(kv::EncodeJpeg(StillMiddle(i).data(), kW, kH, kv::DibStride(kW), true, jpg));
        EXPECT_EQ(w.WriteVideoAt(i, jpg.data(), uint32_t(jpg.size())), 0);
    }
    EXPECT_EQ(w.Close(), 0);
    return path;
}

using kvtest::Click;
using kvtest::OpenHistory;

using kvtest::ClickRow;

using kvtest::ClickHeader;

std::vector<std::string> Column(QTreeWidget* list, int col) {
    std::vector<std::string> out;
    for (int i = 0; i < list->topLevelItemCount(); ++i) out.push_back(list->topLevelItem(i)->text(col).toStdString());
    return out;
}

// Runs f on the next shown top-level widget of type D, from inside its modal loop; closes it if
// f left it open (bounded: gives up after 5 s).
template <class D>
void WhenShown(std::function<void(D&)> f) {
    auto* t = new QTimer;
    auto tries = std::make_shared<int>(0);
    QObject::connect(t, &QTimer::timeout, [t, f, tries] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = dynamic_cast<D*>(w); d && d->isVisible()) {
                t->stop();
                t->deleteLater();
                f(*d);
                if (d->isVisible()) d->close();
                return;
            }
        if (++*tries > 500) {
            t->stop();
            t->deleteLater();
        }
    });
    t->start(10);
}


QImage Grab(QWidget* w) { return w->grab().toImage().convertToFormat(QImage::Format_RGB32); }

QString OsdText(TAviPlayer& p, int item) {
    kv::PlayerVideoView* v = kv::PlayerView(p);
    std::lock_guard<std::mutex> g(v->DrawLock());
    const TOSDSet* s = v->Renderer().GetOSD(item);
    return s ? QString::fromStdString(s->Text) : QString();
}

bool IsJpeg(const std::string& path) {
    const auto b = kvtest::ReadFile(path);
    return b.size() > 4 && b[0] == 0xFF && b[1] == 0xD8;
}

bool IsBmp(const std::string& path) {
    const auto b = kvtest::ReadFile(path);
    return b.size() > 54 && b[0] == 'B' && b[1] == 'M';
}

class PlaybackForms : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(w.Start()); }
    void TearDown() override {
        EXPECT_TRUE(kv::ThreadRegistry::JoinAll(30000));
    }
    // One camera named "Porch", the settings, and the program started as its entry starts it;
    // `body` drives the main window (`form`) once it shows. The camera is the account's, or with
    // type918 one of type 918 that the program holds beside the account (the account lists P2P
    // cameras only).
    void RunMain(const camsim::CameraConfig& cam, bool type918, const std::function<void()>& body) {
        ASSERT_TRUE(w.cams.AddCamera(cam));
        w.cloud->AddAccount("alice", "alice-pw", "alice@example.com");
        if (!type918) w.cloud->AddDevice("alice", cam.id, "Porch", "admin", cam.password);
        w.WriteSettings("alice", "alice-pw");
        w.LoadProgramSettings();
        if (type918) {
            TDevRow row;
            row.ID = cam.id;
            row.name = "Porch";
            row.devtype = 918;
            row.username = cam.id;
            row.acc = "admin";
            row.pwd = TAuthData::EncryptPwd(cam.password);
            // The login keeps the account's devices only: the program's own comes after it.
            TfrmMain::SetLoginGate([row](TfrmMain& f) {
                return TavikStartupLogin(&f) && GAuthData && GAuthData->AppendDevRow(row);
            });
        }
        bool shown = false;
        w.Run([&](TfrmMain& f) {
            shown = true;
            form = &f;
            f.resize(1100, 760);
            body();
        });
        form = nullptr;
        ASSERT_TRUE(shown) << "the main window did not show";
    }
    static camsim::CameraConfig Camera(const std::string& id) {
        camsim::CameraConfig c;
        c.id = id;
        c.password = "cam-pw";
        c.fps = 15;
        return c;
    }
    // The record history opened from its tool button, searched, and the viewer of `file`.
    TfrmVideoView* OpenInViewer(const std::string& file) {
        TfrmMgr_Rec* hist = OpenHistory(form->btnRecordMgr, &RecordHistoryForm);
        if (!hist) return nullptr;
        for (int i = 0; i < hist->lvFile->topLevelItemCount(); ++i)
            if (hist->lvFile->topLevelItem(i)->text(4).toStdString() == file) ClickRow(hist->lvFile, hist->lvFile->topLevelItem(i));
        TfrmVideoView* view = hist->Item()->VideoView();
        return view && view->Player() && view->Player()->Opened() ? view : nullptr;
    }

    // A recording of `frames` pictures in the history of camera `id`, shown in the viewer that
    // `body` gets (null when it did not open there).
    void ViewRecording(const std::string& id, int frames, const std::function<void(TfrmVideoView*)>& body) {
        fs::create_directories(w.data);
        const std::string rec = MakeRecording(w.data + id + ".avi", frames, 1709820309);
        {
            TAlarmDM dm(w.dir + "alarm.db");
            EXPECT_TRUE(dm.AddRecord(id, "2024-03-07 14:05:09", rec));
        }
        RunMain(Camera(id), false, [&] { body(OpenInViewer(rec)); });
    }

    e2e::World w;
    TfrmMain* form = nullptr;   // while the program runs
};

// ---- the mask editor and the detection area ----

TEST_F(PlaybackForms, MaskEditorDrawsOverThePictureAndAClearedMaskFreesTheArea) {
    ViewRecording("KVE2EMASK00001", 75, [&](TfrmVideoView* view) {
        ASSERT_NE(view, nullptr) << "the recording is not in the viewer";
        TAviPlayer* player = view->Player();

        // The detection panel with its level meter, a surface of its own.
        Click(view->spbDetectShow);
        ASSERT_TRUE(view->plDetect->isVisible());
        ASSERT_EQ(view->LevelMeter->parentWidget(), view->plThreshold);
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->LevelMeter->size() == view->plThreshold->size(); }, 2000))
            << "fills its panel";
        view->seThreshold->setValue(600);
        const QImage meter = Grab(view->LevelMeter);
        EXPECT_EQ(meter.pixel(meter.width() / 2, 0), qRgb(255, 0, 0)) << "threshold 600: red at the top";
        EXPECT_EQ(meter.pixel(meter.width() / 2, meter.height() - 1), qRgb(0, 232, 0)) << "level 0: one green row";
        EXPECT_EQ(meter.pixel(meter.width() / 2, meter.height() / 2), qRgb(255, 255, 255));
        view->seThreshold->setValue(1);
        Click(view->lblDetectTitle);
        ASSERT_TRUE(view->lblDetectTitle->isChecked());
        Click(view->chkApplyDetectArea);
        ASSERT_TRUE(view->spbEdit->isEnabled());

        std::vector<uint8_t> bits;
        kv::BitmapInfoHeader fmt{};
        ASSERT_TRUE(player->GetSnapshot(bits, fmt));
        const QImage picture = DibToImage(bits.data(), bits.size(), fmt.biWidth, fmt.biHeight).convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(picture.size(), QSize(kW, kH));

        // A box in the middle, where nothing moves: the picture shows under it, the rectangle is
        // outlined while dragged, the area is cross-hatched over the picture once let go.
        bool edited = false;
        WhenShown<TfrmDetectAreaEdit>([&](TfrmDetectAreaEdit& d) {
            edited = true;
            EXPECT_GE(d.width(), 341);
            EXPECT_GE(d.height(), 345);
            ASSERT_EQ(d.Surface->size(), QSize(kW, kH)) << "the picture at its own size";
            QImage s = Grab(d.Surface);
            for (QPoint p : {QPoint(5, 5), QPoint(100, 50), QPoint(150, 90)})
                EXPECT_EQ(s.pixel(p), picture.pixel(p)) << "the picture under a white mask at " << p.x() << "," << p.y();
            QTest::mousePress(d.Surface, Qt::LeftButton, Qt::NoModifier, QPoint(64, 32));
            QTest::mouseMove(d.Surface, QPoint(96, 64));
            s = Grab(d.Surface);
            EXPECT_EQ(s.pixel(64, 32), qRgb(0, 0, 0)) << "dotted outline";
            EXPECT_EQ(s.pixel(65, 32), qRgb(255, 255, 255));
            EXPECT_EQ(s.pixel(66, 32), qRgb(0, 0, 0));
            EXPECT_TRUE(s.pixel(96, 48) == qRgb(0, 0, 0) || s.pixel(96, 48) == qRgb(255, 255, 255)) << "right edge";
            EXPECT_EQ(s.pixel(80, 49), picture.pixel(80, 49)) << "nothing drawn inside while dragging";
            QTest::mouseRelease(d.Surface, Qt::LeftButton, Qt::NoModifier, QPoint(96, 64));
            s = Grab(d.Surface);
            EXPECT_EQ(s.pixel(66, 36), qRgb(255, 0, 0)) << "hatch line inside the area";
            EXPECT_EQ(s.pixel(67, 36), picture.pixel(67, 36)) << "the picture between the lines";
            EXPECT_EQ(s.pixel(120, 80), picture.pixel(120, 80)) << "outside the area";
            // The brush sizes: the chosen one is outlined red and selects the brush.
            Click(d.sp3);
            EXPECT_TRUE(d.RadioButton3->isChecked());
            EXPECT_EQ(d.BrushWidth(), 12);
            EXPECT_EQ(Grab(d.sp3).pixel(0, 0), qRgb(255, 0, 0));
            EXPECT_EQ(Grab(d.sp1).pixel(0, 0), qRgb(0, 0, 0));
            Click(d.btnOk);
        });
        Click(view->spbEdit);
        ASSERT_TRUE(edited);
        const QImage saved(QString::fromStdString(TfrmVideoView::MaskFile()));
        ASSERT_EQ(saved.size(), QSize(kW, kH)) << "the mask file has the picture's size";
        EXPECT_EQ(saved.pixel(80, 48), qRgb(0, 0, 0));
        EXPECT_EQ(saved.pixel(20, 20), qRgb(255, 255, 255));
        EXPECT_EQ(kvtest::Probe(TfrmVideoView::MaskFile(), "stream=codec_name,width,height"), "bmp,160,96\n");

        auto playThrough = [&] {
            Click(view->btPlay);
            EXPECT_TRUE(QTest::qWaitFor([&] { return player->State() == TAviPlayer::psPlaying; }, 5000));
            EXPECT_TRUE(QTest::qWaitFor([&] { return player->State() == TAviPlayer::psStopped; }, 30000)) << "run ended";
            // Alerts posted by the last pictures are handled before the run's outcome is read.
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        };
        playThrough();
        EXPECT_TRUE(view->EventFrames().empty()) << "nothing moves inside the area";

        // Cleared: the editor shows the bare picture, the file goes, the preview is white and the
        // detector looks at the whole picture again.
        edited = false;
        WhenShown<TfrmDetectAreaEdit>([&](TfrmDetectAreaEdit& d) {
            edited = true;
            EXPECT_EQ(Grab(d.Surface).pixel(66, 36), qRgb(255, 0, 0)) << "the stored area";
            Click(d.btnClear);
            EXPECT_EQ(Grab(d.Surface).pixel(66, 36), picture.pixel(66, 36));
            Click(d.btnOk);
        });
        Click(view->spbEdit);
        ASSERT_TRUE(edited);
        EXPECT_FALSE(fs::exists(TfrmVideoView::MaskFile()));
        const QPixmap preview = view->Image1->pixmap();
        ASSERT_FALSE(preview.isNull()) << "the preview stays, white";
        EXPECT_EQ(preview.toImage().pixel(20, 20), qRgb(255, 255, 255));
        playThrough();
        EXPECT_TRUE(QTest::qWaitFor([&] { return !view->EventFrames().empty(); }, 5000)) << "the flashing strips are seen again";
    });
}

// ---- the time stamp, the position bar and the snapshot tools ----

TEST_F(PlaybackForms, ViewerStampFollowsThePictureAndSnapshotsAreSavedAsNamed) {
    ViewRecording("KVE2ESTMP00001", 100, [&](TfrmVideoView* view) {
        ASSERT_NE(view, nullptr) << "the recording is not in the viewer";
        TAviPlayer* player = view->Player();
        const TAviPlayerOptions opt = kv::ReadAviPlayerOptions();
        auto stampAt = [&](int64_t frame) {
            return QString::fromStdString(
                TAviPlayer::DateTimeToStr(player->StartTime() + double(frame) * player->Interval() / 86400000.0, opt));
        };
        ASSERT_GT(player->StartTime(), 1);
        EXPECT_EQ(OsdText(*player, 1), stampAt(0));

        // A click at three quarters of the bar goes there, not one page on.
        QSlider* bar = view->TrackBar1;
        QStyleOptionSlider so;
        so.initFrom(bar);
        so.orientation = bar->orientation();
        so.minimum = bar->minimum();
        so.maximum = bar->maximum();
        const QRect groove = bar->style()->subControlRect(QStyle::CC_Slider, &so, QStyle::SC_SliderGroove, bar);
        Click(bar, QPoint(groove.left() + groove.width() * 3 / 4, groove.center().y()));
        const int64_t pos = player->Position();
        EXPECT_NEAR(double(pos), 0.75 * bar->maximum(), 0.1 * bar->maximum()) << "page step is " << bar->pageStep();
        EXPECT_EQ(bar->value(), pos);
        EXPECT_EQ(OsdText(*player, 1), stampAt(pos)) << "the stamp of the shown picture";
        EXPECT_NE(OsdText(*player, 1), stampAt(0));
        Click(view->spbTrackNext);
        EXPECT_EQ(player->Position(), pos + 1);
        EXPECT_EQ(OsdText(*player, 1), stampAt(pos + 1));

        // The playback tool: sized to the picture, saved in the format of the chosen name, starting
        // in the pictures folder.
        fs::create_directories(w.dir + "Pictures");
        Click(view->btnSnapshot);
        TfrmCamTools_Img* tool = view->SnapshotTool();
        ASSERT_NE(tool, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tool));
        ASSERT_EQ(tool->Count(), 1);
        EXPECT_EQ(tool->size(), QSize(400, kH + tool->ToolPanelHeight() + 16)) << "at least 400 wide, the picture above the tools";
        EXPECT_EQ(tool->Image1->geometry(), QRect((400 - kW) / 2, 8, kW, kH)) << "centred";
        EXPECT_TRUE(tool->Image1->isVisible());
        const std::string jpg = w.dir + "Pictures/one.jpg", plain = w.dir + "Pictures/two";
        w.desktop.Clear();
        w.desktop.QueuePickerAnswer(jpg);
        Click(tool->spbSaveCur);
        ASSERT_EQ(w.desktop.Pickers().size(), 1u);
        EXPECT_EQ(w.desktop.Pickers()[0].start, w.dir + "Pictures/1.bmp") << "in the pictures folder";
        EXPECT_TRUE(IsJpeg(jpg));
        EXPECT_EQ(kvtest::Probe(jpg, "stream=codec_name,width,height"), "mjpeg,160,96\n");
        w.desktop.QueuePickerAnswer(plain);
        Click(tool->spbSaveCur);
        EXPECT_TRUE(IsBmp(plain + ".bmp")) << "no extension: the filter's first kind";
        EXPECT_EQ(kvtest::Probe(plain + ".bmp", "stream=codec_name,width,height"), "bmp,160,96\n");

        // The live tool from a cell is another window with another title.
        Click(form->btnConnectAll);
        TfrmRemote_Paint* pane = form->FSplitShow->Pane(0);
        ASSERT_TRUE(QTest::qWaitFor([&] { return pane->FramesDrawn() >= 2; }, w.CameraConnectBoundMs())) << "no live picture";
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClick(kvtest::CellPicture(pane), kvtest::CellPicture(pane)->rect().center()),
                                      pane->mnuCapture))
            << "the cell's capture item";
        TfrmCamTools_Img2* live = TfrmCamTools_Img2::Instance(false);
        ASSERT_NE(live, nullptr);
        ASSERT_TRUE(live->isVisible());
        EXPECT_NE(static_cast<QWidget*>(live), static_cast<QWidget*>(tool));
        EXPECT_EQ(tool->windowTitle().toStdString(), "Playback Snapshots");
        EXPECT_EQ(live->windowTitle().toStdString(), "Live Snapshots");
        const std::string liveJpg = w.dir + "Pictures/live.JPG";
        w.desktop.Clear();
        w.desktop.QueuePickerAnswer(liveJpg);
        Click(live->spbSaveCur);
        ASSERT_EQ(w.desktop.Pickers().size(), 1u);
        EXPECT_EQ(w.desktop.Pickers()[0].start.rfind(w.dir + "Pictures/Porch-", 0), 0u) << w.desktop.Pickers()[0].start;
        EXPECT_TRUE(IsJpeg(liveJpg));
        w.desktop.QueuePickerAnswer(w.dir + "Pictures/");
        Click(live->spbSaveAll);
        ASSERT_EQ(w.desktop.Pickers().size(), 2u);
        EXPECT_EQ(w.desktop.Pickers()[1].start, w.dir + "Pictures/");
        live->close();
        Click(form->btnDisConnectAll);
    });
}

// ---- the history lists ----

TEST_F(PlaybackForms, HistorySortsByEveryClickAndShowsReadOnlyWhatTheDatabaseTook) {
    fs::create_directories(w.data + "rec");
    {
        TAlarmDM dm(w.dir + "alarm.db");
        const std::tuple<const char*, const char*, size_t> rows[] = {
            {"cam-a", "2024-03-01 10:00:00", 300}, {"Cam-b", "2024-03-02 10:00:00", 20}, {"cam-c", "2024-03-03 10:00:00", 1000}};
        int n = 0;
        for (auto [id, dt, size] : rows) {
            const std::string f = w.data + "rec/" + std::to_string(n++) + ".avi";
            kvtest::WriteFile(f, std::vector<uint8_t>(size, 1));
            ASSERT_TRUE(dm.AddRecord(id, dt, f));
            ASSERT_TRUE(dm.AddAlarm(id, dt, 1, 0, "", id, "", "", 0));
        }
    }
    RunMain(Camera("KVE2EHIST00001"), false, [&] {

        TfrmMgr_Rec* rec = OpenHistory(form->btnRecordMgr, &RecordHistoryForm);
        ASSERT_NE(rec, nullptr);
        ASSERT_EQ(rec->lvFile->topLevelItemCount(), 3);
        ClickHeader(rec->lvFile, 3);
        EXPECT_EQ(Column(rec->lvFile, 5), (std::vector<std::string>{"20", "300", "1000"})) << "size by bytes";
        // Every click flips the one order, whichever column it sorts by; names without case.
        ClickHeader(rec->lvFile, 1);
        EXPECT_EQ(Column(rec->lvFile, 1), (std::vector<std::string>{"cam-c", "Cam-b", "cam-a"}));
        ClickHeader(rec->lvFile, 0);
        EXPECT_EQ(Column(rec->lvFile, 5), (std::vector<std::string>{"1000", "20", "300"})) << "by running number, ascending";
        rec->close();

        TfrmMgr_Alarm* alarms = OpenHistory(form->btnAlarmRec, &AlarmHistoryForm);
        ASSERT_NE(alarms, nullptr);
        ASSERT_EQ(alarms->lvFile->topLevelItemCount(), 3);
        QTreeWidgetItem* first = alarms->lvFile->topLevelItem(0);
        QTreeWidgetItem* second = alarms->lvFile->topLevelItem(1);
        ASSERT_TRUE(first->font(1).bold());
        {
            // Another program changed the table under us: the mark cannot be stored.
            kv::SqliteDb other;
            ASSERT_TRUE(other.Open(w.dir + "alarm.db"));
            ASSERT_TRUE(other.Exec("ALTER TABLE Alarm RENAME COLUMN readed TO readed_x"));
            ClickRow(alarms->lvFile, first);
            ASSERT_TRUE(first->isSelected());
            EXPECT_TRUE(first->font(1).bold()) << "still unread: the database did not take it";
            EXPECT_EQ(first->text(5).toStdString(), GetResString("IDS_NO"));
            ASSERT_TRUE(other.Exec("ALTER TABLE Alarm RENAME COLUMN readed_x TO readed"));
        }
        ClickRow(alarms->lvFile, second);
        ClickRow(alarms->lvFile, first);
        EXPECT_FALSE(first->font(1).bold());
        EXPECT_EQ(first->text(5).toStdString(), GetResString("IDS_YES"));
        kv::SqliteDb db;
        ASSERT_TRUE(db.Open(w.dir + "alarm.db"));
        kv::SqlStmt st(db, "SELECT COUNT(*) FROM Alarm WHERE readed=1");
        ASSERT_TRUE(st.Next());
        EXPECT_EQ(st.Int(0), 2) << "the two rows selected once the table was back";
        alarms->close();
    });
}

// Ctrl+A in a history list selects every row and does nothing else: with one row listed, the row
// is neither opened in the viewer nor marked read, as a click on it would.
TEST_F(PlaybackForms, CtrlASelectsEveryRowWithoutOpeningOne) {
    fs::create_directories(w.data + "alarm");
    const std::string rec = MakeRecording(w.data + "one.avi", 10, 1709820309);
    {
        TAlarmDM dm(w.dir + "alarm.db");
        ASSERT_TRUE(dm.AddRecord("cam-a", "2024-03-07 14:05:09", rec));
        ASSERT_TRUE(dm.AddAlarm("cam-a", "2024-03-07 14:05:09", 1, 0, "", "cam-a", "", "", 0));
    }
    RunMain(Camera("KVE2ESELALL001"), false, [&] {
        // A click on the list's empty space below the rows: the list has the keyboard, no row is chosen.
        auto focusList = [](QTreeWidget* list) {
            Click(list->viewport(), QPoint(list->viewport()->width() / 2, list->viewport()->height() - 4));
            ASSERT_TRUE(list->selectedItems().isEmpty());
        };

        TfrmMgr_Rec* recs = OpenHistory(form->btnRecordMgr, &RecordHistoryForm);
        ASSERT_NE(recs, nullptr);
        ASSERT_EQ(recs->lvFile->topLevelItemCount(), 1);
        ASSERT_NO_FATAL_FAILURE(focusList(recs->lvFile));
        QTest::keyClick(recs->lvFile, Qt::Key_A, Qt::ControlModifier);
        EXPECT_TRUE(recs->lvFile->topLevelItem(0)->isSelected());
        TfrmVideoView* view = recs->Item()->VideoView();
        EXPECT_FALSE(view && view->isVisible() && view->Player() && view->Player()->Opened()) << "the recording was opened";
        recs->close();

        TfrmMgr_Alarm* alarms = OpenHistory(form->btnAlarmRec, &AlarmHistoryForm);
        ASSERT_NE(alarms, nullptr);
        ASSERT_EQ(alarms->lvFile->topLevelItemCount(), 1);
        QTreeWidgetItem* row = alarms->lvFile->topLevelItem(0);
        ASSERT_TRUE(row->font(1).bold());
        ASSERT_NO_FATAL_FAILURE(focusList(alarms->lvFile));
        QTest::keyClick(alarms->lvFile, Qt::Key_A, Qt::ControlModifier);
        EXPECT_TRUE(row->isSelected());
        EXPECT_TRUE(row->font(1).bold()) << "marked read by select-all";
        {
            kv::SqliteDb db;
            ASSERT_TRUE(db.Open(w.dir + "alarm.db"));
            kv::SqlStmt st(db, "SELECT COUNT(*) FROM Alarm WHERE readed=1");
            ASSERT_TRUE(st.Next());
            EXPECT_EQ(st.Int(0), 0);
        }
        // A click on the row still opens it.
        ASSERT_NO_FATAL_FAILURE(focusList(alarms->lvFile));
        ClickRow(alarms->lvFile, row);
        EXPECT_FALSE(row->font(1).bold());
        alarms->close();
    });
}

// ---- the SD-card browser ----

TEST_F(PlaybackForms, SDCardFileChosenInTheListPlaysWithItsSoundUnderRedLines) {
    camsim::CameraConfig cam = Camera("KVE2ESDCARD001");
    cam.sdAudioType = 4;   // sound packets of a type other than the usual ADPCM one
    RunMain(cam, true, [&] {
        auto dev = form->FindDevByName("Porch");
        ASSERT_NE(dev, nullptr);
        ASSERT_EQ(dev->GetDevType(), 918);
        // The tree's menu of the camera lists its SD-card files.
        QMenu* menu = kvtest::RightClickTree(form->TreeView, form->FindDevNode(dev.get()));
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(kvtest::ClickItem(menu, form->mnuSD)) << "the SD-card files of a camera of type 918";
        TfrmSD_925* sd = SDCardForm();
        ASSERT_NE(sd, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sd));

        // Both lines red in the overlay font, the first one heavy.
        {
            std::lock_guard<std::mutex> g(sd->View().DrawLock());
            const TOSDSet* l0 = sd->View().Renderer().GetOSD(0);
            const TOSDSet* l1 = sd->View().Renderer().GetOSD(1);
            ASSERT_TRUE(l0 && l1);
            EXPECT_EQ(l0->Color, 255u);
            EXPECT_EQ(l1->Color, 255u);
            EXPECT_GE(l0->Font.weight(), QFont::ExtraBold);
            EXPECT_LT(l1->Font.weight(), QFont::DemiBold);
        }

        Click(sd->spbGetList);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sd->Waiting(); }, 60000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return sd->lvFiles->topLevelItemCount() >= 100; }, 30000)) << "first page";
        QTreeWidgetItem* row = sd->lvFiles->topLevelItem(2);
        const std::string name = row->text(2).toStdString();
        ClickRow(sd->lvFiles, row);
        EXPECT_EQ(sd->CurrentFile(), name) << "a click on the row plays it";
        ASSERT_TRUE(QTest::qWaitFor([&] { return sd->FramesShown() >= 5; }, kvtest::HeavyWorkBoundMs(30000))) << "no SD picture";
        EXPECT_TRUE(QTest::qWaitFor([&] { return sd->AudioBytes() > 0; }, 10000)) << "the sound is decoded";
        // The red status line is drawn on the picture.
        const QImage shown = sd->View().GrabImage();
        int red = 0;
        for (int y = 0; y < shown.height(); ++y)
            for (int x = 0; x < shown.width(); ++x) {
                const QRgb c = shown.pixel(x, y);
                red += qRed(c) > 200 && qGreen(c) < 60 && qBlue(c) < 60;
            }
        EXPECT_GT(red, 10) << "the time line in red";
        // The keyboard moves the choice, and the chosen file plays.
        sd->lvFiles->setFocus();
        QTest::keyClick(sd->lvFiles, Qt::Key_Down);
        const std::string next = sd->lvFiles->currentItem()->text(2).toStdString();
        EXPECT_NE(next, name);
        EXPECT_EQ(sd->CurrentFile(), next);
        EXPECT_TRUE(QTest::qWaitFor([&] {
            for (const auto& r : w.cams.SdLog(cam.id))
                if (r.name == next && r.position == 0) return true;
            return false;
        }, 10000));
        sd->close();
    });
}

// The Time column shows each card file's whole date and time as the first page arrives, beside
// its check box and mark, in either language (the Chinese font's digits are wider).
class SDCardTimeColumn : public PlaybackForms, public ::testing::WithParamInterface<const char*> {};

TEST_P(SDCardTimeColumn, ShowsAWholeDateAndTime) {
    w.lang = GetParam();
    RunMain(Camera("KVE2ESDTIME001"), true, [&] {
        auto dev = form->FindDevByName("Porch");
        ASSERT_NE(dev, nullptr);
        ASSERT_TRUE(kvtest::ClickItem(kvtest::RightClickTree(form->TreeView, form->FindDevNode(dev.get())), form->mnuSD));
        TfrmSD_925* sd = SDCardForm();
        ASSERT_NE(sd, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(sd));
        Click(sd->spbGetList);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !sd->Waiting(); }, 60000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return sd->lvFiles->topLevelItemCount() > 0; }, 30000)) << "no card file listed";
        for (int i = 0; i < std::min(5, sd->lvFiles->topLevelItemCount()); ++i) {
            QTreeWidgetItem* row = sd->lvFiles->topLevelItem(i);
            EXPECT_TRUE(QDateTime::fromString(row->text(0), "yyyy-MM-dd hh:mm:ss").isValid()) << row->text(0).toStdString();
            EXPECT_EQ(kvtest::CellCut(sd->lvFiles, row, 0), "");
        }
        sd->close();
    });
}

INSTANTIATE_TEST_SUITE_P(Languages, SDCardTimeColumn, ::testing::Values("en", "cn"));

}  // namespace
