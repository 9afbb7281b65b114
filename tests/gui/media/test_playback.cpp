// Playback, history and pictures on real files: picture export read back by ffprobe and the
// libraries, the history forms over a real "alarm.db", the playback viewer over recordings made
// by our writer with the real motion detector, and the snapshot tools.
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QDateEdit>
#include <QEnterEvent>
#include <QScrollArea>
#include <QSlider>
#include <QSpinBox>
#include <QApplication>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "support/user_actions.h"
#include "support/restore.h"
#include "codec/avi_writer.h"
#include "core/alarm_dm.h"
#include "core/auth_data.h"
#include "core/db_sqlite.h"
#include "core/edition.h"
#include "core/lang.h"
#include "core/settings.h"
#include "media/frm_avi_detect_confirm.h"
#include "media/frm_cam_tools_img.h"
#include "media/frm_cam_tools_img2.h"
#include "media/frm_detect_area_edit.h"
#include "media/frm_empty_form.h"
#include "media/frm_remote_paint.h"
#include "media/frm_ext_osd_show_setting.h"
#include "media/frm_img_view.h"
#include "media/frm_input_query.h"
#include "media/frm_mgr_alarm.h"
#include "media/frm_mgr_item.h"
#include "media/frm_mgr_rec.h"
#include "media/frm_sd_925.h"
#include "media/ffscr_tool_bar.h"
#include "media/full_screen_with_tool_bar.h"
#include "media/player_video_view.h"
#include "media/image_make.h"
#include "media/mapi_control.h"
#include "media/frm_video_view.h"
#include "media_gen.h"
#include "platform/clock.h"
#include "support/fake_desktop_services.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "wall_fixture.h"

namespace fs = std::filesystem;

using kvtest::ClickHeader;

namespace {

// Builds an RGB888 picture whose red rises from left to right, green from top to bottom, and blue
// is (x + y) % 256. The top-left corner is therefore near black and the bottom-right near white:
// for 320 x 240, pixel (0,0) is (0,0,0) and pixel (319,239) is (254,253,46). The GIF check below
// relies on that contrast surviving scaling and palette reduction.
QImage Gradient(int w, int h) {
    QImage img(w, h, QImage::Format_RGB888);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x + y) % 256));
    return img;
}

// Returns the text kvtest::Probe gives for the codec name, width and height; the tests compare it
// as a whole string such as "mjpeg,160,120\n".
std::string Probe(const std::string& path) {
    return kvtest::Probe(path, "stream=codec_name,width,height");
}

// Each playback test gets the language resource files copied into the WallTest temp folder, the
// fake desktop installed for message boxes and pickers, and an app folder with a data subfolder.
// It also gets a manual clock and a separate media folder.
class PlaybackTest : public WallTest {
protected:
    // The two Korvelin2 resource files are copied into the test's folder, and the language cache
    // is dropped so no strings cached by an earlier test carry over.
    void SetUp() override {
        WallTest::SetUp();
        for (const char* name : {"Korvelin2.len", "Korvelin2.lcn"})
            QFile::copy(QString::fromUtf8(KV_SOURCE_DIR "/resources/") + QLatin1String(name), dir.filePath(QLatin1String(name)));
        FreeLangCache();
        kv::SetDesktop(&desktop);
        // app ends with a slash, so paths such as app + "alarm.db" and app + "oemopt.dat" join
        // without a separator. data is the storage root the history tests pass to
        // SetStorageFolders.
        app = dir.path().toStdString() + "/";
        data = app + "data/";
        fs::create_directories(data);
    }
    // Undoes SetUp in reverse order. GAlarmDM, created only by HistoryTest::SetUp, is deleted and
    // set to null so no later test sees a dangling pointer; deleting null when no history test ran
    // does nothing. The fake desktop is unhooked before the fixture that owns it is destroyed.
    void TearDown() override {
        delete GAlarmDM;
        GAlarmDM = nullptr;
        kv::SetDesktop(nullptr);
        FreeLangCache();
        WallTest::TearDown();
    }
    // An H.264 recording of our writer: a bright bar moving over a gradient.
    std::string MakeRecording(const std::string& name, int frames = 30) {
        // Each frame is written at index i together with 640 bytes of silent audio, and the header
        // text carries a fixed timestamp and the name "Porch". A 40-frame recording therefore
        // gives the viewer a track bar from 0 to 39, and W x H is the size the snapshot check
        // expects back (160 x 96).
        constexpr int W = 160, H = 96;
        const std::string path = media.File(name);
        kv::AviWriter w;
        kv::AviWriter::AudioParams a;
        EXPECT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, &a), 0);
        EXPECT_EQ(w.WriteHeaderTexts(1709820309, "Porch", false), 0);
        // The encoded frames are requested with the same size and count as the writer, and the
        // loop indexes them by frame number, so the returned vector must hold at least frames
        // entries.
        const auto& h264 = kvtest::H264Frames(W, H, frames, 10);
        for (int i = 0; i < frames; ++i) {
            EXPECT_EQ(w.WriteVideoAt(i, h264[size_t(i)].data(), uint32_t(h264[size_t(i)].size())), 0);
            std::vector<uint8_t> pcm(640, 0);
            EXPECT_EQ(w.WriteAudio(pcm.data(), 640), 0);
        }
        EXPECT_EQ(w.Close(), 0);
        return path;
    }
    // Shows a viewer and opens path in it. Call with ASSERT_NO_FATAL_FAILURE.
    void ShowAndOpen(TfrmVideoView& view, const std::string& path) {
        // Sizing before show gives the viewer a known 640 x 400 area. The ASSERTs below return
        // only from this helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE to stop
        // the test itself.
        view.resize(640, 400);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        ASSERT_TRUE(view.OpenFile(path));
    }
    // Drives the player by hand: for each requested frame the manual clock moves four steps of 10
    // ms, with a Pump after each step. Pump(p, 45) thus covers 1800 ms of clock time, and the
    // final processEvents delivers whatever the player queued to the view.
    void Pump(TAviPlayer& p, int frames) {
        for (int i = 0; i < frames * 4; ++i) {
            clock.AdvanceMs(10);
            p.Pump();
        }
        QCoreApplication::processEvents();
    }
    // desktop records message boxes and hands out queued answers for boxes and folder pickers.
    // clock moves only when Pump advances it. media is a second temp folder outside app, used for
    // recordings and for files that must lie outside the storage root.
    kv::FakeDesktopServices desktop;
    kv::ManualClock clock;
    kvtest::TempDir media;
    std::string app, data;
};

// Answers the next modal dialog from inside its own loop (bounded: the timer fires once).
template <class D, class F>
void AnswerNextDialog(F f) {
    // The zero-delay timer runs at the next turn of an event loop, which is the modal dialog's own
    // loop once the caller opens it, so it must be set up just before the call that shows the
    // dialog. It acts on the first visible top-level D; if none is visible then, it does nothing
    // and does not try again.
    QTimer::singleShot(0, [f] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = dynamic_cast<D*>(w); d && d->isVisible()) {
                f(*d);
                return;
            }
    });
}

// ---- picture export ----

TEST(PictureExport, FitsIntoTheBoxAsSpecified) {
    // 640 x 480 into 160 x 160 scales by 160/640 to 160 x 120. 200 x 300 into 100 x 100 is limited
    // by the height, giving 200 * 100 / 300 = 66 after truncation, and 3 x 2 into 2 x 2 gives 2 x
    // 1. A 0 x 0 picture fails, and so does 4000 x 1 into 10 x 10, whose height would truncate to
    // 0.
    struct Case { int w, h, mw, mh; bool ok; int ew, eh; } cases[] = {
        {640, 480, 160, 160, true, 160, 120}, {480, 640, 160, 160, true, 120, 160},
        {200, 300, 100, 100, true, 66, 100},  {3, 2, 2, 2, true, 2, 1},
        {0, 0, 10, 10, false, 0, 0},          {4000, 1, 10, 10, false, 0, 0},
    };
    for (const Case& c : cases) {
        int w = 0, h = 0;
        // w and h are compared only when the call reports success, so whatever they hold after a
        // failure is not checked.
        EXPECT_EQ(FitThumbnail(c.w, c.h, c.mw, c.mh, w, h), c.ok) << c.w << "x" << c.h;
        if (c.ok) {
            EXPECT_EQ(std::make_pair(w, h), std::make_pair(c.ew, c.eh)) << c.w << "x" << c.h;
        }
    }
}

TEST(PictureExport, OneBitFileHoldsExactBitsAndRefusesWhatItsHeaderCannotHold) {
    // 3 x 3: a white diagonal on black; the mean is 1/3 white, so only the diagonal is set.
    QImage img(3, 3, QImage::Format_RGB888);
    img.fill(Qt::black);
    for (int i = 0; i < 3; ++i) img.setPixel(i, i, qRgb(255, 255, 255));
    // The expected layout is two zero bytes, then width and height as one byte each, then the
    // pixels row by row, most significant bit first, padded with zero bits to a whole byte. The 9
    // pixels here need 2 bytes.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(MakeBitsFile(img, bytes));
    // Bits from the top left: 100 010 001 -> 1000 1000 1(000 0000)
    EXPECT_EQ(bytes, (std::vector<uint8_t>{0, 0, 3, 3, 0x88, 0x80}));

    // 10 x 3 is 30 bits, which take 4 bytes after the 4-byte header, 8 in all. With every pixel
    // equal to the mean, none is set.
    QImage wide(10, 3, QImage::Format_RGB888);
    wide.fill(Qt::gray);
    ASSERT_TRUE(MakeBitsFile(wide, bytes));
    EXPECT_EQ(bytes.size(), 8u);
    EXPECT_EQ(bytes[4] | bytes[5] | bytes[6] | bytes[7], 0) << "a uniform picture has no brighter pixel";

    kvtest::TempDir d;
    const std::string big = d.File("big.bit");
    // Width 256 does not fit the one-byte header field, so the save fails and must leave no
    // partial file. 255 x 255 is the largest square that fits: 65025 bits in 8129 bytes, plus the
    // 4-byte header.
    QImage tooWide(256, 10, QImage::Format_RGB888);
    tooWide.fill(Qt::white);
    EXPECT_FALSE(SaveBitmapAsBits(tooWide, big));
    EXPECT_FALSE(fs::exists(big)) << "no file a reader could not decode";
    QImage fits(255, 255, QImage::Format_RGB888);
    fits.fill(Qt::white);
    ASSERT_TRUE(SaveBitmapAsBits(fits, big));
    const auto file = kvtest::ReadFile(big);
    ASSERT_EQ(file.size(), 4u + (255u * 255u + 7) / 8);
    EXPECT_EQ(file[2], 255);
    EXPECT_EQ(file[3], 255);
}

TEST(PictureExport, EveryFormatIsReadBackByOutsideReaders) {
    kvtest::TempDir d;
    // SaveScaledImage's second argument picks the format as these calls use it: 1 for JPEG, 2 for
    // GIF, 0 for the one-bit file, while 3 is refused. The picture is fitted into the given box,
    // so 320 x 240 becomes 160 x 120 in a 160 box and 100 x 75 in a 100 box.
    const QImage pic = Gradient(320, 240);
    const std::string jpg = d.File("a.jpg"), gif = d.File("a.gif"), bmp = d.File("a.bmp"), bit = d.File("a.bit");
    ASSERT_TRUE(SaveScaledImage(pic, 1, 160, 160, jpg));
    EXPECT_EQ(Probe(jpg), "mjpeg,160,120\n");
    ASSERT_TRUE(SaveScaledImage(pic, 2, 160, 160, gif));
    EXPECT_EQ(Probe(gif), "gif,160,120\n");
    // The GIF is also read back through Qt, which must see at most 256 colours, the size limit of
    // a GIF palette.
    QImage g(QString::fromStdString(gif));
    ASSERT_FALSE(g.isNull());
    EXPECT_EQ(g.size(), QSize(160, 120));
    EXPECT_LE(g.colorCount(), 256);
    // The colours survive the reduction roughly: the top-left stays dark, the bottom-right bright.
    EXPECT_LT(qGray(g.pixel(1, 1)), 80);
    EXPECT_GT(qGray(g.pixel(158, 118)), 100);
    // SaveBitmapAsBmp writes the picture at its own size, so ffprobe sees 320 x 240. Byte 28 is
    // the bits-per-pixel field of the 40-byte info header that follows the 14-byte file header,
    // which is why at least 54 bytes must be present.
    ASSERT_TRUE(SaveBitmapAsBmp(pic, bmp));
    EXPECT_EQ(Probe(bmp), "bmp,320,240\n");
    EXPECT_EQ(QImage(QString::fromStdString(bmp)).depth(), 32) << "Qt reads 24-bit BMPs as RGB32";
    const auto bmpBytes = kvtest::ReadFile(bmp);
    ASSERT_GT(bmpBytes.size(), 54u);
    EXPECT_EQ(bmpBytes[28], 24) << "24 bits per pixel";
    ASSERT_TRUE(SaveScaledImage(pic, 0, 100, 100, bit));
    const auto bits = kvtest::ReadFile(bit);
    // 100 x 75 pixels are 7500 bits, and (7500 + 7) / 8 = 938 bytes, plus the 4-byte header. Bytes
    // 2 and 3 hold 100 and 75.
    ASSERT_EQ(bits.size(), 4u + (100u * 75u + 7) / 8);
    EXPECT_EQ(bits[2], 100);
    EXPECT_EQ(bits[3], 75);

    // An unknown format, a null picture and a path whose folder does not exist all return false,
    // and the last leaves no file behind.
    EXPECT_FALSE(SaveScaledImage(pic, 3, 100, 100, d.File("x")));
    EXPECT_FALSE(SaveScaledImage(QImage(), 1, 100, 100, d.File("y.jpg")));
    const std::string unwritable = d.File("no/such/folder/z.jpg");
    EXPECT_FALSE(SaveScaledImage(pic, 1, 100, 100, unwritable));
    EXPECT_FALSE(fs::exists(unwritable));
}

TEST(PictureExport, PrintRectangleFollowsThePageWidth) {
    // For a 2400-wide page and a 640 x 480 picture, the expected area runs from (50, 50) to (2380,
    // 1780). A 0 x 0 picture yields a null rectangle.
    EXPECT_EQ(PrintRect(2400, QSize(640, 480)), QRect(50, 50, 2380 - 50, 1780 - 50));
    EXPECT_TRUE(PrintRect(2400, QSize(0, 0)).isNull());
    // One page through Qt's printing, into a PDF file.
    kvtest::TempDir d;
    const QString pdf = QString::fromStdString(d.File("page.pdf"));
    // The last argument names an output file, so the page goes into that PDF. The check reads the
    // first four bytes, which every PDF file begins with as "%PDF".
    ASSERT_TRUE(PrintPicture(Gradient(64, 48), nullptr, false, &pdf));
    const auto bytes = kvtest::ReadFile(pdf.toStdString());
    ASSERT_GT(bytes.size(), 100u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "%PDF");
}

// ---- mail ----

class FakeComposer : public IMailComposer {
public:
    // Stores every draft it is given and, when a callback is supplied, reports answer to it before
    // returning, so the caller sees the result synchronously. answer starts as Success.
    int Compose(const TMailDraft& Draft, std::function<void(int)> Done) override {
        drafts.push_back(Draft);
        if (Done) Done(answer);
        return 0;
    }
    std::vector<TMailDraft> drafts;
    int answer = Success;
};

TEST_F(PlaybackTest, PictureViewerMailsTheShownFileThroughTheComposer) {
    // An edition file with a title is written under app before any form is created.
    kv::WriteEditionFile(app + "oemopt.dat", {{"title", "Korvelin2 Test"}});
    const std::string jpg = media.File("shot one.jpg");
    ASSERT_TRUE(SaveBitmapAsJpeg(Gradient(64, 48), jpg));
    FakeComposer composer;
    SetMailComposer(&composer);
    kvtest::RestoreWith composerBack([] { SetMailComposer(nullptr); });   // the composer goes with the test
    TfrmImgView view;
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    EXPECT_FALSE(view.tbEmail->isEnabled());
    ASSERT_TRUE(view.ShowFile(jpg));
    EXPECT_TRUE(view.tbEmail->isEnabled());
    EXPECT_EQ(view.Picture().size(), QSize(64, 48));
    kvtest::Click(view.tbEmail);
    // The composer is unhooked as soon as the click has produced its draft; RestoreWith does the
    // same if an ASSERT ends the test earlier.
    SetMailComposer(nullptr);
    ASSERT_EQ(composer.drafts.size(), 1u);
    EXPECT_EQ(composer.drafts[0].AttachedFiles, std::vector<std::string>{jpg});
    EXPECT_TRUE(composer.drafts[0].Recipients.empty()) << "no placeholder address";
    EXPECT_EQ(composer.drafts[0].Subject, composer.drafts[0].Body);

    // The desktop composer: one argument vector, no shell; option-like recipients dropped.
    TMailDraft d;
    d.Subject = "s";
    d.AttachedFiles = {jpg};
    d.Recipients = {"-x", "a@example.com"};
    // Arguments builds the argument list for the desktop mail program: --utf8, the subject, one
    // --attach per file, then the recipients. "-x" is left out because it would be read as an
    // option.
    const auto args = TXdgMailComposer::Arguments(d);
    EXPECT_EQ(args, (std::vector<std::string>{"--utf8", "--subject", "s", "--attach", jpg, "a@example.com"}));

    // A broken picture: a clear message, nothing shown.
    const std::string bad = media.File("bad.jpg");
    // A short file named .jpg that no reader can decode. ShowFile must fail with one
    // IDS_ERR_OPENFILE box and leave the print button disabled, even though a good file was shown
    // before.
    kvtest::WriteFile(bad, {0xFF, 0xD8, 0xFF, 0x00, 1, 2, 3});
    desktop.Clear();
    EXPECT_FALSE(view.ShowFile(bad));
    ASSERT_EQ(desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(desktop.MessageBoxes()[0].text, GetResString("IDS_ERR_OPENFILE"));
    EXPECT_FALSE(view.tbPrint->isEnabled());
}

// ---- snapshot tools ----

TEST_F(PlaybackTest, LiveToolNamesCollisionsAndSavesUnderSafeNames) {
    // The tool is a raw pointer deleted at the end. The getter lambda captures pic by reference,
    // so setting pic to a null image later changes what the next capture receives.
    auto* tool = new TfrmCamTools_Img2(nullptr);
    QImage pic = Gradient(32, 24);
    tool->SetOnGetPicture([&] { return pic; });
    tool->SetTimeText([] { return std::string("10.11.12"); });
    // Each slash in the prefix comes out as a space ("a .. b"), so no picture name holds a folder
    // separator. A repeated name gets _1, then _2 appended, in capture order.
    tool->SetNamePrefix("a/../b");
    for (int i = 0; i < 3; ++i) QTest::mouseClick(tool->spbCaptureBmp, Qt::LeftButton);
    ASSERT_EQ(tool->Count(), 3);
    EXPECT_EQ(tool->PictureName(0), "a .. b-10.11.12");
    EXPECT_EQ(tool->PictureName(1), "a .. b-10.11.12_1");
    EXPECT_EQ(tool->PictureName(2), "a .. b-10.11.12_2");
    const std::string out = media.File("out") + "/";
    fs::create_directories(out);
    // The queued picker answer is the folder chosen for Save All. Every file found must sit
    // directly in it (the parent_path of "out/" is "out"), and exactly three files are written.
    desktop.QueuePickerAnswer(out);
    QTest::mouseClick(tool->spbSaveAll, Qt::LeftButton);
    for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().parent_path(), fs::path(out).parent_path());
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
    // A vanished source gives no picture.
    pic = QImage();
    QTest::mouseClick(tool->spbCaptureBmp, Qt::LeftButton);
    // A capture while the getter returns a null image adds nothing, so the count stays at 3.
    EXPECT_EQ(tool->Count(), 3);
    delete tool;
}

// The live tool sized for a camera's picture shows all of it, without scroll bars.
TEST_F(PlaybackTest, LiveToolShowsTheWholePictureItWasSizedFor) {
    // Each size is set with SetPictureSize before show so the form can size itself. After one
    // capture, the scroll viewport must be at least the picture's size with neither scroll bar
    // visible.
    for (const QSize pic : {QSize(640, 480), QSize(352, 288), QSize(160, 120)}) {
        SCOPED_TRACE(std::to_string(pic.width()) + "x" + std::to_string(pic.height()));
        auto* tool = new TfrmCamTools_Img2(nullptr);
        const QImage image = Gradient(pic.width(), pic.height());
        // image lives for the loop body and is captured by reference. The tool is deleted before
        // the next iteration, so the getter never outlives it.
        tool->SetOnGetPicture([&] { return image; });
        tool->SetPictureSize(pic.width(), pic.height());
        tool->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(tool));
        QTest::mouseClick(tool->spbCaptureBmp, Qt::LeftButton);
        ASSERT_EQ(tool->Count(), 1);
        QApplication::processEvents();
        EXPECT_GE(tool->ScrollBox->viewport()->width(), pic.width());
        EXPECT_GE(tool->ScrollBox->viewport()->height(), pic.height());
        EXPECT_FALSE(tool->ScrollBox->horizontalScrollBar()->isVisible());
        EXPECT_FALSE(tool->ScrollBox->verticalScrollBar()->isVisible());
        EXPECT_GE(tool->width(), 482);
        delete tool;
    }
}

TEST_F(PlaybackTest, PlaybackToolHoldsAtMostTwoHundredAndOnePictures) {
    TfrmCamTools_Img tool;
    const QImage pic = Gradient(8, 8);
    // The first 201 pictures are accepted. The 202nd is refused with exactly one message box, and
    // the index label still reads "201/201".
    for (int i = 0; i < 201; ++i) ASSERT_TRUE(tool.AddPicture(pic)) << i;
    EXPECT_FALSE(tool.AddPicture(pic));
    EXPECT_EQ(tool.Count(), 201);
    EXPECT_EQ(desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(tool.lblCurIndex->text(), "201/201");
}

// ---- history ----

class HistoryTest : public PlaybackTest {
protected:
    // Each history test opens alarm.db under the fixture's app folder through a fresh GAlarmDM;
    // PlaybackTest::TearDown deletes it.
    void SetUp() override {
        PlaybackTest::SetUp();
        GAlarmDM = new TAlarmDM(app + "alarm.db");
    }
    // Collects column col of every top-level row in the order the list shows now, so search and
    // sort results compare as plain vectors.
    std::vector<std::string> Column(QTreeWidget* list, int col) {
        std::vector<std::string> out;
        for (int i = 0; i < list->topLevelItemCount(); ++i) out.push_back(list->topLevelItem(i)->text(col).toStdString());
        return out;
    }
    // Checks the one device row whose UserRole data equals id and unchecks all others. Rows are
    // matched by that stored id, not by their visible text.
    void CheckOnly(TfrmMgr_Base& f, const std::string& id) {
        for (int i = 0; i < f.ltDev->topLevelItemCount(); ++i) {
            QTreeWidgetItem* it = f.ltDev->topLevelItem(i);
            it->setCheckState(0, it->data(0, Qt::UserRole).toString().toStdString() == id ? Qt::Checked : Qt::Unchecked);
        }
    }
};

TEST_F(HistoryTest, SearchBindsDeviceIdsAndDatesAndKeepsToPermittedDevices) {
    // The device id in evil carries quotes and SQL text. Checking only that device must return
    // exactly r5, which holds only if the id is compared as a value and not spliced into the query
    // text.
    const std::string evil = "x\"') or 1=1 --";
    GAlarmDM->AddRecord("cam1", "2024-01-01 00:00:00", data + "r1.avi");
    GAlarmDM->AddRecord("cam1", "2024-01-31 23:59:59", data + "r2.avi");
    GAlarmDM->AddRecord("cam1", "2024-02-01 00:00:00", data + "r3.avi");
    GAlarmDM->AddRecord("cam2", "2024-01-15 10:00:00", data + "r4.avi");
    GAlarmDM->AddRecord(evil, "2024-01-16 10:00:00", data + "r5.avi");
    {
        TfrmMgr_Rec f;
        f.LoadDevices();
        f.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
        // There are three device rows, cam1, cam2 and the id in evil, for five records.
        ASSERT_EQ(f.ltDev->topLevelItemCount(), 3);
        CheckOnly(f, evil);
        QTest::mouseClick(f.btnFind, Qt::LeftButton);
        EXPECT_EQ(Column(f.lvFile, 4), std::vector<std::string>{data + "r5.avi"});
        EXPECT_EQ(f.edPath->text().toStdString(), kv::FormatResString("IDS_RECNUM", {1}));
        {
            // In English too: one, not "1 recordings".
            const std::string lang = GLangCode.get();
            GLangCode = "en";
            FreeLangCache();
            QTest::mouseClick(f.btnFind, Qt::LeftButton);
            EXPECT_EQ(f.edPath->text().toStdString(), "Recordings found: 1");
            GLangCode = lang;
            FreeLangCache();
        }
        CheckOnly(f, "cam1");
        kvtest::SetChecked(f.rbShowDate, true);
        // The range is 1 to 31 January inclusive. r1 at midnight on the 1st and r2 at 23:59:59 on
        // the 31st fall inside, r3 on 1 February falls outside, and the rows come newest first.
        kvtest::TypeDate(f.TeDateTimePicker1, QDate(2024, 1, 1));
        kvtest::TypeDate(f.TeDateTimePicker2, QDate(2024, 1, 31));
        QTest::mouseClick(f.btnFind, Qt::LeftButton);
        EXPECT_EQ(Column(f.lvFile, 4), (std::vector<std::string>{data + "r2.avi", data + "r1.avi"}));
        EXPECT_EQ(f.edPath->text().toStdString(), kv::FormatResString("IDS_RECNUM", {2}));
    }
    // An operator allowed only cam1 with nothing checked sees cam1 only.
    GCurUserRights = Auth_ViewHis;
    // With only cam1 permitted, the device list has one row. A search with nothing checked returns
    // cam1's three records, r1 to r3, and no row of another device.
    SetCurUserDevs(";cam1;");
    TfrmMgr_Rec f;
    f.LoadDevices();
    ASSERT_EQ(f.ltDev->topLevelItemCount(), 1);
    f.SetSelAll(false);
    QTest::mouseClick(f.btnFind, Qt::LeftButton);
    EXPECT_EQ(f.lvFile->topLevelItemCount(), 3);
    for (const auto& dev : Column(f.lvFile, 1)) EXPECT_EQ(dev, "cam1");
}

TEST_F(HistoryTest, DeletesNeedTheRightAndStayInsideTheStorage) {
    // There are three files: one under the storage root, one under it that will be held under an
    // exclusive flock during the delete, and one in the media folder outside the root given to
    // SetStorageFolders.
    const std::string inside = data + "rec/cam1/a.avi";
    const std::string locked = data + "rec/cam1/b.avi";
    const std::string outside = media.File("keep.avi");
    fs::create_directories(data + "rec/cam1");
    for (const auto& p : {inside, locked, outside}) kvtest::WriteFile(p, {1, 2, 3});
    GAlarmDM->AddRecord("cam1", "2024-01-01 00:00:00", inside);
    GAlarmDM->AddRecord("cam1", "2024-01-01 00:00:01", locked);
    GAlarmDM->AddRecord("cam1", "2024-01-01 00:00:02", outside);
    TfrmMgr_Rec f;
    f.SetStorageFolders({data});
    f.LoadDevices();
    QTest::mouseClick(f.btnFind, Qt::LeftButton);
    ASSERT_EQ(f.lvFile->topLevelItemCount(), 3);

    // Without the right: refused with the operator message, nothing deleted.
    GCurUserRights = Auth_ViewHis;
    QTest::keyClick(f.lvFile, Qt::Key_A, Qt::ControlModifier);   // selects every row, opens none
    QTest::mouseClick(f.spbDel, Qt::LeftButton);
    ASSERT_EQ(desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(desktop.MessageBoxes()[0].text, GetResString("IDS_USERMGR_NOAUTH"));
    EXPECT_EQ(f.lvFile->topLevelItemCount(), 3);
    EXPECT_TRUE(fs::exists(inside));

    // With it: the storage file goes with its row; the one being written and the outside one stay.
    GCurUserRights = Auth_ViewHis | Auth_DelRec;
    // The lock is taken with flock on a separate descriptor and released only after the click, so
    // the delete runs while another holder has the file. The Yes answer is queued for the
    // confirmation box.
    const int fd = ::open(locked.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    desktop.QueueMessageBoxAnswer(kv::IDYES);
    QTest::mouseClick(f.spbDel, Qt::LeftButton);
    ::close(fd);
    // Only the unlocked storage file goes, with its row. The locked and outside rows stay, newest
    // first (outside at 00:00:02, then locked), and column 0 renumbers them 1 and 2.
    EXPECT_FALSE(fs::exists(inside));
    EXPECT_TRUE(fs::exists(locked));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_EQ(Column(f.lvFile, 4), (std::vector<std::string>{outside, locked}));
    EXPECT_EQ(Column(f.lvFile, 0), (std::vector<std::string>{"1", "2"}));
}

TEST_F(HistoryTest, AlarmFolderDeleteIsConfinedToTheStorageAlarmTrees) {
    // The alarm folder sits four levels below data/alarm. stranger lies outside the storage root
    // and holds a file that must survive.
    const std::string alarmDir = data + "alarm/cam1/2024-01-01/10-00-00/";
    const std::string stranger = media.File("stranger") + "/";
    fs::create_directories(alarmDir);
    fs::create_directories(stranger);
    kvtest::WriteFile(alarmDir + "001.jpg", {1});
    kvtest::WriteFile(stranger + "precious.txt", {1});
    // A link inside the alarm tree to the outside folder: the link goes, never its target.
    fs::create_directory_symlink(stranger, alarmDir + "link");
    // The five alarms point at "/", "/home", stranger, the alarm tree's root and the real alarm
    // folder. Only the last is removed from disk, yet all five rows leave the list.
    for (const std::string& p : {std::string("/"), std::string("/home"), stranger, data + "alarm/", alarmDir})
        GAlarmDM->AddAlarm("cam1", "2024-01-01 10:00:00", 1, 0, "", "Hall", p, "", 0);
    TfrmMgr_Alarm f;
    f.SetStorageFolders({data});
    f.LoadDevices();
    QTest::mouseClick(f.btnFind, Qt::LeftButton);
    ASSERT_EQ(f.lvFile->topLevelItemCount(), 5);
    QTest::keyClick(f.lvFile, Qt::Key_A, Qt::ControlModifier);   // selects every row, opens none
    desktop.QueueMessageBoxAnswer(kv::IDYES);
    // Deleting alarmDir must remove the symlink inside it rather than follow it, so precious.txt
    // in stranger remains.
    QTest::mouseClick(f.spbDel, Qt::LeftButton);
    EXPECT_EQ(f.lvFile->topLevelItemCount(), 0) << "every row goes";
    EXPECT_FALSE(fs::exists(alarmDir));
    EXPECT_TRUE(fs::exists(stranger + "precious.txt"));
    EXPECT_TRUE(fs::exists(data + "alarm/")) << "the tree's own folder is not a record's folder";
}

TEST_F(HistoryTest, SelectingAnUnreadAlarmMarksItReadAndListsItsFiles) {
    // The folder holds three files, and A.JPG is then overwritten with a real JPEG so the item can
    // show it. The second alarm has an empty folder.
    const std::string folder = data + "alarm/cam1/2024-01-01/10-00-00/";
    fs::create_directories(folder);
    for (const char* n : {"A.JPG", "b.Avi", "c.txt"}) kvtest::WriteFile(folder + n, {1});
    ASSERT_TRUE(SaveBitmapAsJpeg(Gradient(32, 24), folder + "A.JPG"));
    GAlarmDM->AddAlarm("cam1", "2024-01-01 10:00:00", 1, 0, "", "Hall", folder, "", 0);
    GAlarmDM->AddAlarm("cam1", "2024-01-01 11:00:00", 1, 0, "", "Hall", "", "", 0);
    TfrmMgr_Alarm f;
    f.LoadDevices();
    f.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    kvtest::SetChecked(f.rbShowUnreaded, true);
    QTest::mouseClick(f.btnFind, Qt::LeftButton);
    // With the unread filter on, both alarms are listed and unread rows are bold. Row 1 is the
    // alarm with the folder, as the file list checked below shows.
    ASSERT_EQ(f.lvFile->topLevelItemCount(), 2);
    QTreeWidgetItem* row = f.lvFile->topLevelItem(1);
    EXPECT_TRUE(row->font(1).bold());
    // Clicking the row marks it read: the bold goes and column 5 shows IDS_YES. Only A.JPG and
    // b.Avi are listed, with extensions matched regardless of case and the .txt file left out, and
    // the first picture opens in the item's image view.
    kvtest::ClickRow(f.lvFile, row);
    EXPECT_FALSE(row->font(1).bold());
    EXPECT_EQ(row->text(5).toStdString(), GetResString("IDS_YES"));
    EXPECT_EQ(Column(f.Item()->lvAlarmFiles, 0), (std::vector<std::string>{"A.JPG", "b.Avi"}));
    ASSERT_NE(f.Item()->ImgView(), nullptr);
    EXPECT_EQ(f.Item()->ImgView()->FileName(), folder + "A.JPG");
    // A new search with the unread filter still on drops the alarm just read.
    QTest::mouseClick(f.btnFind, Qt::LeftButton);
    EXPECT_EQ(f.lvFile->topLevelItemCount(), 1) << "the read one no longer shows as unread";
    // An alarm without a folder lists nothing.
    kvtest::ClickRow(f.lvFile, f.lvFile->topLevelItem(0));
    EXPECT_EQ(f.Item()->lvAlarmFiles->topLevelItemCount(), 0);
}

TEST_F(HistoryTest, SortsByNumberBytesAndDateAndMarksSelectedRowsRead) {
    fs::create_directories(data + "rec");
    // The sizes are 300, 20 and 1000 bytes, with dates out of order. Clicking header 3 must sort
    // by byte count, since a text sort of column 5 would give "1000", "20", "300".
    const std::pair<const char*, size_t> files[] = {{"2024-10-01 10:00:00", 300}, {"2024-09-30 10:00:00", 20},
                                                    {"2024-10-02 10:00:00", 1000}};
    int n = 0;
    for (auto [dt, size] : files) {
        const std::string f = data + "rec/" + std::to_string(n++) + ".avi";
        kvtest::WriteFile(f, std::vector<uint8_t>(size, 1));
        GAlarmDM->AddRecord("cam1", dt, f);
    }
    TfrmMgr_Rec f;
    f.show();   // loads the devices
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&f));
    QTest::mouseClick(f.btnFind, Qt::LeftButton);
    ClickHeader(f.lvFile, 3);
    EXPECT_EQ(Column(f.lvFile, 5), (std::vector<std::string>{"20", "300", "1000"})) << "by bytes";
    // A second click on the same header flips the order. Header 2 then sorts by the date text,
    // which in this format orders the same as by time.
    ClickHeader(f.lvFile, 3);
    EXPECT_EQ(Column(f.lvFile, 5), (std::vector<std::string>{"1000", "300", "20"})) << "flipped";
    ClickHeader(f.lvFile, 2);
    EXPECT_EQ(Column(f.lvFile, 2),
              (std::vector<std::string>{"2024-09-30 10:00:00", "2024-10-01 10:00:00", "2024-10-02 10:00:00"}));

    // Three unread alarms are added one second apart. After Ctrl+A, mark-all-read must reach the
    // database, checked through a separate connection counting readed=1, and must also update
    // every row's column 5.
    for (int i = 0; i < 3; ++i) GAlarmDM->AddAlarm("cam1", "2024-01-01 10:00:0" + std::to_string(i), 1, 0, "", "", "", "", 0);
    TfrmMgr_Alarm a;
    a.LoadDevices();
    QTest::mouseClick(a.btnFind, Qt::LeftButton);
    QTest::keyClick(a.lvFile, Qt::Key_A, Qt::ControlModifier);   // selects every row, opens none
    a.mnuSetAllReaded->trigger();
    kv::SqliteDb db;
    ASSERT_TRUE(db.Open(app + "alarm.db"));
    kv::SqlStmt st(db, "SELECT COUNT(*) FROM Alarm WHERE readed=1");
    ASSERT_TRUE(st.Next());
    EXPECT_EQ(st.Int(0), 3);
    for (const auto& t : Column(a.lvFile, 5)) EXPECT_EQ(t, GetResString("IDS_YES"));
}

TEST_F(PlaybackTest, PictureViewerGoesFullScreenAndBack) {
    const std::string jpg = media.File("a.jpg");
    ASSERT_TRUE(SaveBitmapAsJpeg(Gradient(64, 48), jpg));
    TfrmImgView view;
    view.resize(320, 240);
    view.show();
    ASSERT_TRUE(view.ShowFile(jpg));
    // A double click on the picture moves ScrollBox into another window. Closing that window
    // returns it to the viewer, which still holds the same file.
    QTest::mouseDClick(view.Image1, Qt::LeftButton);
    EXPECT_NE(view.ScrollBox->window(), &view);
    view.ScrollBox->window()->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(view.ScrollBox->window(), &view);
    EXPECT_EQ(view.FileName(), jpg);
}

// ---- the playback viewer ----

TEST_F(PlaybackTest, ViewerPlaysStepsSeeksAndListsMotionEvents) {
    // 40 frames give a track bar from 0 to 39. At position 0 the step-back button is disabled; it
    // enables once the position moves past 0.
    const std::string path = MakeRecording("rec.avi", 40);
    TfrmVideoView view(nullptr, &clock, true);
    ASSERT_NO_FATAL_FAILURE(ShowAndOpen(view, path));
    TAviPlayer* p = view.Player();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(view.TrackBar1->maximum(), 39);
    EXPECT_TRUE(view.btPlay->isEnabled());
    EXPECT_FALSE(view.spbTrackPre->isEnabled());

    QTest::mouseClick(view.spbTrackNext, Qt::LeftButton);
    QTest::mouseClick(view.spbTrackNext, Qt::LeftButton);
    EXPECT_EQ(p->Position(), 2);
    EXPECT_TRUE(view.spbTrackPre->isEnabled());
    QTest::mouseClick(view.spbTrackPre, Qt::LeftButton);
    EXPECT_EQ(p->Position(), 1);
    // ClickSlider jumps to 20, after which the info label must not show the IDS_VIDEOPLAYSTATUS_E
    // text.
    kvtest::ClickSlider(view.TrackBar1, 20);
    EXPECT_EQ(p->Position(), 20);
    EXPECT_NE(view.lblInfo1->text().toStdString(), GetResString("IDS_VIDEOPLAYSTATUS_E"));
    // Rate list index 5 gives rate 2.0. Index 4 is chosen back and the slider returned to 0 before
    // detection starts.
    kvtest::Choose(view.cmbPlayRate, 5);
    EXPECT_DOUBLE_EQ(p->Rate(), 2.0);
    kvtest::Choose(view.cmbPlayRate, 4);
    kvtest::ClickSlider(view.TrackBar1, 0);

    // Detection on: the rate list is locked, the threshold is kept for the next viewer.
    kvtest::Click(view.spbDetectShow);   // the detection panel opens
    ASSERT_TRUE(view.plDetect->isVisible());
    // The title is clicked 8 pixels from its left edge at mid-height, and must then be checked.
    QTest::mouseClick(view.lblDetectTitle, Qt::LeftButton, {}, QPoint(8, view.lblDetectTitle->height() / 2));
    ASSERT_TRUE(view.lblDetectTitle->isChecked());
    EXPECT_FALSE(view.cmbPlayRate->isEnabled());
    // The threshold is written to GOptionIni under Global/avidecThreshold as soon as it is typed,
    // before any play. The second viewer below reads it back.
    kvtest::TypeNumber(view.seThreshold, 5);
    EXPECT_EQ(GOptionIni->ReadInteger("Global", "avidecThreshold", 0), 5);
    QTest::mouseClick(view.btPlay, Qt::LeftButton);
    EXPECT_FALSE(view.seThreshold->isEnabled()) << "no threshold change while playing";
    // 45 pumped frames are 1800 ms of clock time; the extra event rounds deliver the detector's
    // alerts to the view.
    Pump(*p, 45);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    const auto events = view.EventFrames();
    ASSERT_FALSE(events.empty()) << "the moving bar is motion";
    // Motion on every frame: were the 50-frame window not kept, events would follow each other here.
    for (size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i], events[i - 1] + 50);
    // After detection has run, the current-threshold label shows something other than "0".
    EXPECT_NE(view.lblNowThreshold->text(), "0");

    TfrmVideoView second(nullptr, &clock, true);
    EXPECT_EQ(second.seThreshold->value(), 5) << "read back at creation";

    // The playback snapshot tool takes the shown picture.
    QTest::mouseClick(view.btStop, Qt::LeftButton);
    QTest::mouseClick(view.spbTrackNext, Qt::LeftButton);
    QTest::mouseClick(view.btnSnapshot, Qt::LeftButton);
    ASSERT_NE(view.SnapshotTool(), nullptr);
    ASSERT_EQ(view.SnapshotTool()->Count(), 1);
    EXPECT_EQ(view.SnapshotTool()->Current()->size(), QSize(160, 96));
    EXPECT_EQ(view.SnapshotTool()->lblCurIndex->text(), "1/1");
}

// Play pressed before the "stopped" news of the open is handled (a file chosen and played in one
// go): that late news must not end the play and the detection that just began.
TEST_F(PlaybackTest, ViewerDetectionGoesOnWhenOlderStateNewsArriveAfterPlay) {
    const std::string path = MakeRecording("late.avi", 40);
    TfrmVideoView view(nullptr, &clock, true);
    ASSERT_NO_FATAL_FAILURE(ShowAndOpen(view, path));   // posts its "stopped", handled only after Play
    TAviPlayer* p = view.Player();
    ASSERT_NE(p, nullptr);
    // Detection is switched on and Play is pressed before any event round, so the open's "stopped"
    // notice is still queued. The five rounds that follow deliver it.
    kvtest::Click(view.spbDetectShow);
    QTest::mouseClick(view.lblDetectTitle, Qt::LeftButton, {}, QPoint(8, view.lblDetectTitle->height() / 2));
    ASSERT_TRUE(view.lblDetectTitle->isChecked());
    QTest::mouseClick(view.btPlay, Qt::LeftButton);
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    // After that notice the player must still be playing, with Play disabled.
    EXPECT_EQ(p->State(), TAviPlayer::psPlaying) << "the open's late news stopped the play";
    EXPECT_FALSE(view.btPlay->isEnabled());
    Pump(*p, 20);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_FALSE(view.EventFrames().empty()) << "the moving bar is motion";
    // The end of the file still ends the play.
    Pump(*p, 30);
    for (int i = 0; i < 20; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(p->State(), TAviPlayer::psStopped);
    EXPECT_TRUE(view.btPlay->isEnabled());
    EXPECT_TRUE(view.seThreshold->isEnabled());
}

TEST_F(PlaybackTest, ViewerListsAnEventOncePerFiftyFramesAndAsksOneAtATime) {
    // A 10-frame file is enough, since alerts are fed straight into OnMotionAlert, whose second
    // argument is the frame that gets listed.
    const std::string path = MakeRecording("rec.avi", 10);
    TfrmVideoView view(nullptr, &clock, true);
    ASSERT_NO_FATAL_FAILURE(ShowAndOpen(view, path));
    kvtest::Click(view.spbDetectShow);   // the detection panel opens
    ASSERT_TRUE(view.plDetect->isVisible());
    QTest::mouseClick(view.lblDetectTitle, Qt::LeftButton, {}, QPoint(8, view.lblDetectTitle->height() / 2));
    ASSERT_TRUE(view.lblDetectTitle->isChecked());
    // 120 lies within 50 frames after 100; the window only looks forward from a listed frame.
    struct Case { std::vector<int64_t> in, listed; } cases[] = {{{100, 120, 151}, {100, 151}}, {{120, 100}, {120, 100}}};
    for (const Case& c : cases) {
        // Clear empties the list before each case, so frames from the previous case open no
        // window.
        QTest::mouseClick(view.spbEvtClear, Qt::LeftButton);
        for (int64_t f : c.in) view.OnMotionAlert(300, f);
        EXPECT_EQ(view.EventFrames(), c.listed);
    }
    ASSERT_EQ(view.lvEvents->topLevelItem(0)->text(2), "30.0");

    // Asking: alerts arriving while the question is open wait for the answer.
    QTest::mouseClick(view.spbEvtClear, Qt::LeftButton);
    kvtest::SetChecked(view.chkConfirm, true);
    std::vector<int> asked;
    bool nested = false;
    // The hook takes the place of the confirmation dialog: it gets the frame and a "do not ask
    // again" flag, and returns the choice. While answering 300 it raises a second alert for 400,
    // which must wait and be asked only after 300 is answered.
    view.SetConfirmHook([&](int frame, bool&) {
        asked.push_back(frame);
        if (!nested) {
            nested = true;
            view.OnMotionAlert(200, 400);
            EXPECT_EQ(asked.size(), 1u) << "no second question while the first is open";
        }
        return frame == 300 ? 0 : 1;   // ignore 300, add the others
    });
    view.OnMotionAlert(200, 300);
    EXPECT_EQ(asked, (std::vector<int>{300, 400}));
    // 300 was ignored and 400 added, so only 400 is listed.
    EXPECT_EQ(view.EventFrames(), std::vector<int64_t>{400});
    // Stop drops the waiting alerts and ends the run.
    nested = false;
    asked.clear();
    // This hook returns 3 and sets notShow. The run stops, the 900 raised while 700 was being
    // asked is dropped without a question, the confirm box is unchecked and the player ends
    // stopped.
    view.SetConfirmHook([&](int frame, bool& notShow) {
        asked.push_back(frame);
        if (!nested) {
            nested = true;
            view.OnMotionAlert(200, 900);
        }
        notShow = true;
        return 3;
    });
    view.OnMotionAlert(200, 700);
    EXPECT_EQ(asked, std::vector<int>{700});
    EXPECT_FALSE(view.chkConfirm->isChecked()) << "do not ask again";
    EXPECT_EQ(view.Player()->State(), TAviPlayer::psStopped);

    // The real question: Add lists the frame.
    view.SetConfirmHook(nullptr);
    kvtest::SetChecked(view.chkConfirm, true);
    QTest::mouseClick(view.spbEvtClear, Qt::LeftButton);
    // With no hook, the real TfrmAviDetectConfirm opens as a modal dialog. AnswerNextDialog, set
    // up first, clicks Add from inside its loop, and the confirm box stays checked.
    AnswerNextDialog<TfrmAviDetectConfirm>([](TfrmAviDetectConfirm& d) { kvtest::Click(d.btnAdd); });
    view.OnMotionAlert(200, 2000);
    EXPECT_EQ(view.EventFrames(), std::vector<int64_t>{2000});
    EXPECT_TRUE(view.chkConfirm->isChecked());
}

TEST_F(PlaybackTest, DamagedAndCutOffRecordingsOpenWithAClearMessage) {
    // cut holds the first half of a good recording. junk is 4096 copies of one byte value, and
    // empty has no bytes.
    const std::string good = MakeRecording("good.avi", 20);
    auto bytes = kvtest::ReadFile(good);
    const std::string cut = media.File("cut.avi");
    kvtest::WriteFile(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() / 2)));
    const std::string junk = media.File("junk.avi");
    kvtest::WriteFile(junk, std::vector<uint8_t>(4096, 0x5A));
    const std::string empty = media.File("empty.avi");
    kvtest::WriteFile(empty, {});

    TfrmVideoView view(nullptr, &clock, true);
    // Both unreadable files fail to open with one IDS_FILENOOPEN box and leave Play disabled.
    for (const std::string& bad : {junk, empty}) {
        desktop.Clear();
        EXPECT_FALSE(view.OpenFile(bad)) << bad;
        ASSERT_EQ(desktop.MessageBoxes().size(), 1u) << bad;
        EXPECT_EQ(desktop.MessageBoxes()[0].text, GetResString("IDS_FILENOOPEN"));
        EXPECT_FALSE(view.btPlay->isEnabled());
    }
    // A recording cut off while written plays what it holds, or is refused with the message.
    desktop.Clear();
    // Either outcome is accepted for the cut file, but playing what it holds must raise no box.
    if (view.OpenFile(cut)) {
        QTest::mouseClick(view.btPlay, Qt::LeftButton);
        Pump(*view.Player(), 30);
        EXPECT_TRUE(desktop.MessageBoxes().empty());
    } else {
        ASSERT_EQ(desktop.MessageBoxes().size(), 1u);
    }

    // The history's item: a file the reader cannot read gets the video-file warning.
    TfrmMgr_Item item;
    desktop.Clear();
    // TfrmMgr_Item gives the same junk file IDS_ERR_VIDEOFILE, where the viewer gave
    // IDS_FILENOOPEN. A missing file gets IDS_FILENOOPEN.
    item.ShowFile(junk, "video");
    ASSERT_EQ(desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(desktop.MessageBoxes()[0].text, GetResString("IDS_ERR_VIDEOFILE"));
    // A recording whose file is gone, and one still being written.
    desktop.Clear();
    item.ShowFile(media.File("gone.avi"), "video");
    ASSERT_EQ(desktop.MessageBoxes().size(), 1u);
    EXPECT_EQ(desktop.MessageBoxes()[0].text, GetResString("IDS_FILENOOPEN"));
    {
        // An exclusive flock held on another descriptor makes ShowFile answer with IDS_FILEWRITING
        // naming the file. The lock is released after the call.
        const int fd = ::open(cut.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        desktop.Clear();
        item.ShowFile(cut, "video");
        ::close(fd);
        ASSERT_EQ(desktop.MessageBoxes().size(), 1u);
        EXPECT_EQ(desktop.MessageBoxes()[0].text, kv::FormatResString("IDS_FILEWRITING", {cut}));
    }
    // The same recording twice is not reloaded.
    EXPECT_EQ(item.ShowFile(good, "video"), 0);
    ASSERT_NE(item.VideoView(), nullptr);
    EXPECT_EQ(item.ShowFile(good, "video"), 1);
}

TEST_F(PlaybackTest, ViewerFullScreenZoomsFromItsToolBarAndComesBack) {
    const std::string path = MakeRecording("rec.avi", 10);
    TfrmVideoView view(nullptr, &clock, true);
    ASSERT_NO_FATAL_FAILURE(ShowAndOpen(view, path));
    // Records which tool button got a mouse press and with which mouse button; the second handler
    // is passed as nullptr.
    struct Seen { QToolButton* sender; Qt::MouseButton button; };
    std::vector<Seen> downs;
    view.SetOnToolBarMouse([&](QToolButton* s, Qt::MouseButton b, Qt::KeyboardModifiers, int, int) { downs.push_back({s, b}); },
                           nullptr);
    // Full screen moves Panel4 into the full-screen form and hides the detection button.
    QTest::mouseClick(view.spbFullScr, Qt::LeftButton);
    ASSERT_TRUE(view.IsFullScreen());
    EXPECT_EQ(view.Panel4->window(), view.FullScreenForm());
    EXPECT_FALSE(view.spbDetectShow->isVisible());
    TfrmFullScrToolBar* bar = view.FullScreenToolBar();
    ASSERT_NE(bar, nullptr);
    // Reads the renderer's zoom factor while holding the view's DrawLock mutex.
    auto zoom = [&] {
        kv::PlayerVideoView* v = kv::PlayerView(*view.Player());
        std::lock_guard<std::mutex> g(v->DrawLock());
        return v->Renderer().GetZoomFactor();
    };
    const double before = zoom();
    // Pressing Zoom In must reach the handler with the button and the left mouse button, and must
    // change the zoom. Closing the form returns Panel4 to the viewer, shows the detection button
    // only where detection is available, and restores the earlier zoom.
    QTest::mousePress(bar->jbZoomIn, Qt::LeftButton);
    QTest::mouseRelease(bar->jbZoomIn, Qt::LeftButton);
    ASSERT_FALSE(downs.empty());
    EXPECT_EQ(downs[0].sender, bar->jbZoomIn);
    EXPECT_EQ(downs[0].button, Qt::LeftButton);
    EXPECT_NE(zoom(), before) << "zoomed in";
    view.FullScreenForm()->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(view.IsFullScreen());
    EXPECT_EQ(view.Panel4->window(), &view);
    EXPECT_EQ(view.spbDetectShow->isVisible(), view.DetectionAvailable());
    EXPECT_DOUBLE_EQ(zoom(), before) << "leaving resets the zoom";
}

TEST(SDCardRecords, NamesAndPacketsFromTheCameraAreChecked) {
    // A name is a 14-digit date and time, an underscore, a numeric suffix and .h264. Suffix 010
    // gives kind 1, 001 or 0001 gives kind 2, and 000 gives kind 0. A five-digit suffix, letters
    // in the date and month 13 are refused.
    struct Case { const char* name; bool ok; int kind; const char* dt; } cases[] = {
        {"20240301102030_010.h264", true, 1, "2024-03-01 10:20:30"},
        {"20240301102030_0001.h264", true, 2, "2024-03-01 10:20:30"},
        {"20240301102030_001.h264", true, 2, "2024-03-01 10:20:30"},
        {"20240301102030_000.h264", true, 0, "2024-03-01 10:20:30"},
        {"20240301102030_00001.h264", false, 0, ""},
        {"2024AB01102030_010.h264", false, 0, ""},
        {"20241301102030_010.h264", false, 0, ""},
    };
    for (const Case& c : cases) {
        TfrmSD_925::TFileInfo info;
        EXPECT_EQ(TfrmSD_925::ParseFileName(c.name, info), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(info.AlarmKind, c.kind) << c.name;
            EXPECT_EQ(info.DateTime, c.dt) << c.name;
        }
    }
    // Builds a packet of a 32-byte header plus actual payload bytes, with the type at byte 4 and
    // the claimed payload length in bytes 16 to 19 in host byte order.
    auto packet = [](uint8_t type, uint32_t payloadLen, size_t actual) {
        std::vector<uint8_t> p(32 + actual, 0);
        p[4] = type;
        std::memcpy(&p[16], &payloadLen, 4);
        return p;
    };
    // Types 1 and 3 give 1, and types 2, 4, 6 and 9 give 2. Type 0, type 6 with length 0, and a
    // claimed length longer than the bytes present (101 over 100, 11 over 10) all give 0.
    struct P { uint8_t type; uint32_t claimed; size_t actual; int kind; } packets[] = {
        {1, 100, 100, 1}, {1, 101, 100, 0}, {3, 10, 10, 1}, {6, 100, 100, 2}, {6, 2048, 2048, 2}, {9, 10, 10, 2},
        {2, 10, 10, 2},   {4, 256, 256, 2},  {0, 0, 0, 0},   {6, 0, 0, 0},     {6, 11, 10, 0},
    };
    for (const P& c : packets) {
        auto p = packet(c.type, c.claimed, c.actual);
        TDevFrameHead h;
        const uint8_t* body = nullptr;
        EXPECT_EQ(TfrmSD_925::ParsePacket(p.data(), static_cast<int32_t>(p.size()), h, body), c.kind)
            << int(c.type) << " " << c.claimed;
    }
    TDevFrameHead h;
    const uint8_t* body = nullptr;
    const uint8_t tiny[8] = {};
    // An 8-byte buffer, shorter than the 32-byte header, is refused with 0.
    EXPECT_EQ(TfrmSD_925::ParsePacket(tiny, 8, h, body), 0);
}

TEST_F(PlaybackTest, SmallFormsAnswerOnlyOnOk) {
    std::string value = "old";
    // OK returns true and stores the typed text trimmed of surrounding spaces. Cancel returns
    // false and leaves value as it was, and the dialog shows the second argument as its prompt.
    AnswerNextDialog<TfrmInputQuery>([](TfrmInputQuery& d) {
        kvtest::Type(d.edValue, "  name  ");
        kvtest::Click(d.btnOK);
    });
    EXPECT_TRUE(ShowInputQuery("Group", "Name", value));
    EXPECT_EQ(value, "name");
    AnswerNextDialog<TfrmInputQuery>([](TfrmInputQuery& d) {
        EXPECT_EQ(d.lblName->text(), "Name");
        kvtest::Type(d.edValue, "other");
        kvtest::Click(d.btnCancel);
    });
    EXPECT_FALSE(ShowInputQuery("Group", "Name", value));
    EXPECT_EQ(value, "name");

    // Nine flags go in. Cancel leaves them untouched, while OK writes the boxes back: show[1],
    // newly checked, becomes true, and show[0], true on entry, is still true.
    bool show[9] = {true, false, true, false, true, false, true, false, true};
    AnswerNextDialog<TfrmExtOSDShowSetting>([](TfrmExtOSDShowSetting& d) {
        kvtest::SetChecked(d.chk[1], true);
        kvtest::Click(d.btnCancel);
    });
    EXPECT_FALSE(ShowExtOSDSetting(nullptr, show));
    EXPECT_FALSE(show[1]) << "Cancel leaves the caller's flags";
    AnswerNextDialog<TfrmExtOSDShowSetting>([](TfrmExtOSDShowSetting& d) {
        kvtest::SetChecked(d.chk[1], true);
        kvtest::Click(d.btnOK);
    });
    EXPECT_TRUE(ShowExtOSDSetting(nullptr, show));
    EXPECT_TRUE(show[1]);
    EXPECT_TRUE(show[0]);
}

TEST_F(PlaybackTest, TheCellDrawsOnAPaintBoxThatReportsTheMouse) {
    TfrmRemote_Paint cell;
    cell.resize(320, 240);
    cell.show();
    // The cell's child named PaintBox1 must be a TMsPaintBox. Enter and leave events sent straight
    // to it call OnMouseEnter and OnMouseLeave, in that order, with the box itself as the
    // argument.
    auto* box = dynamic_cast<TMsPaintBox*>(cell.findChild<QWidget*>("PaintBox1"));
    ASSERT_NE(box, nullptr);
    std::vector<std::string> seen;
    box->OnMouseEnter = [&](TMsPaintBox* s) { seen.push_back(s == box ? "enter" : "?"); };
    box->OnMouseLeave = [&](TMsPaintBox* s) { seen.push_back(s == box ? "leave" : "?"); };
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(box, &enter);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(box, &leave);
    EXPECT_EQ(seen, (std::vector<std::string>{"enter", "leave"}));
}

TEST(PlaybackMeter, DrawsLevelAndThresholdInsideTheSurface) {
    // DrawMeter takes width, height, level and threshold. A threshold of 600 is drawn as a red
    // line on row 0, and a level of 0 fills only the last row (59) with green (0, 232, 0). The
    // inside is white, and column 0 is the black frame.
    const QImage top = TfrmVideoView::DrawMeter(10, 60, 0, 600);
    EXPECT_EQ(top.pixel(5, 0), qRgb(255, 0, 0)) << "threshold 600: red on the top row";
    EXPECT_EQ(top.pixel(5, 1), qRgb(255, 255, 255));
    EXPECT_EQ(top.pixel(5, 59), qRgb(0, 232, 0)) << "level 0: only the last row green";
    EXPECT_EQ(top.pixel(5, 58), qRgb(255, 255, 255));
    EXPECT_EQ(top.pixel(0, 30), qRgb(0, 0, 0)) << "the frame";
    const QImage full = TfrmVideoView::DrawMeter(10, 60, 700, 0);
    EXPECT_EQ(full.pixel(5, 5), qRgb(0, 232, 0)) << "levels above the scale fill the meter";
}

TEST_F(PlaybackTest, MaskEditorDrawsTwoColoursAndClearIsUndoneByDrawing) {
    // SetMask with a null image and a 32 x 24 size starts a cleared mask. The box (2,2)-(9,9) is
    // drawn black. Inverting (0,0)-(3,3) turns the drawn (2,2) back to white and the untouched
    // (0,0) from white to black, while (5,5) outside the inverted box stays black.
    TfrmDetectAreaEdit ed;
    ASSERT_TRUE(ed.SetMask(QImage(), QSize(32, 24)));
    EXPECT_TRUE(ed.Cleared());
    ed.DrawBox(QRect(QPoint(2, 2), QPoint(9, 9)), true);
    ed.InvertBox(QRect(QPoint(0, 0), QPoint(3, 3)));
    EXPECT_EQ(ed.Mask().pixel(5, 5), qRgb(0, 0, 0));
    EXPECT_EQ(ed.Mask().pixel(2, 2), qRgb(255, 255, 255)) << "inverted back";
    EXPECT_EQ(ed.Mask().pixel(0, 0), qRgb(0, 0, 0));
    // Clear marks the mask as cleared again, and a later brush stroke at (16, 12) ends that state.
    QTest::mouseClick(ed.btnClear, Qt::LeftButton);
    EXPECT_TRUE(ed.Cleared());
    ed.Brush(QPoint(16, 12), true);
    EXPECT_FALSE(ed.Cleared()) << "drawing after Clear keeps the drawing";
    const std::string bmp = media.File("mask.bmp");
    ASSERT_TRUE(SaveBitmapAsBmp(ed.Mask(), bmp));
    EXPECT_EQ(Probe(bmp), "bmp,32,24\n");
    // A mask of another size is scaled to the picture.
    TfrmDetectAreaEdit other;
    ASSERT_TRUE(other.SetMask(ed.Mask(), QSize(64, 48)));
    EXPECT_EQ(other.Mask().size(), QSize(64, 48));
    EXPECT_EQ(other.Mask().pixel(32, 24), qRgb(0, 0, 0));
}

}  // namespace
