// The players on the real renderer and sound: the fallback player form over an MP4 made by the
// ffmpeg program, and the recording player drawing its on-screen texts into a widget.
#include <QAbstractEventDispatcher>
#include <QBackingStore>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QPushButton>
#include <QSlider>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

#include "core/lang.h"
#include "core/settings.h"
#include "codec/avi_writer.h"
#include "codec/video_decoder.h"
#include "media/frm_norm_player.h"
#include "media/player_video_view.h"
#include "media_gen.h"
#include "platform/clock.h"
#include "platform/qt/messages.h"
#include "support/alloc_probe.h"
#include "support/alloc_sites.h"
#include "support/qt_wait.h"
#include "support/user_actions.h"
#include "support/wait.h"
#include "wall_fixture.h"

namespace {

using kvtest::TempDir;

std::string MakeMp4(const TempDir& dir, const std::string& name)
{
    const std::string path = dir.File(name);
    const int st = kvtest::Run(
        "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=800:sample_rate=8000 "
        "-t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 -c:a aac -shortest '" + path + "' 2>&1");
    return st == 0 ? path : std::string();
}

// Share of pixels that differ from the background (black).
double NonBlank(const QImage& img)
{
    if (img.isNull()) return 0;
    int64_t lit = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qRed(p) + qGreen(p) + qBlue(p) > 60) ++lit;
        }
    return double(lit) / double(img.width() * img.height());
}

// Pixels of (nearly) the overlay colour, red, inside r.
int RedPixels(const QImage& img, const QRect& r)
{
    int n = 0;
    const QRect c = r.intersected(img.rect());
    for (int y = c.top(); y <= c.bottom(); ++y)
        for (int x = c.left(); x <= c.right(); ++x) {
            const QRgb p = img.pixel(x, y);
            if (qRed(p) >= 220 && qGreen(p) <= 50 && qBlue(p) <= 50) ++n;
        }
    return n;
}

// Twenty H.264 pictures of W x H, one a sample, with the header texts of camera `name`.
testing::AssertionResult WriteH264Recording(const std::string& path, int W, int H, const char* name)
{
    const auto& h264 = kvtest::H264Frames(W, H, 20, 10);
    kv::AviWriter w;
    bool ok = w.Open(path, {W, H, kv::FourCC("h264")}, nullptr) == 0 && w.WriteHeaderTexts(1709820309, name, false) == 0;
    for (int i = 0; ok && i < 20; ++i) ok = w.WriteVideoAt(i, h264[size_t(i)].data(), uint32_t(h264[size_t(i)].size())) == 0;
    if (w.Close() != 0) ok = false;
    return ok ? testing::AssertionSuccess() : testing::AssertionFailure() << "cannot write " << path;
}

struct Buttons { bool play, pause, stop, full, track; };

Buttons Read(const TfrmNormPlayer& f)
{
    return {f.btPlay->isEnabled(), f.btPause->isEnabled(), f.btStop->isEnabled(), f.btFullScreen->isEnabled(),
            f.TrackBar->isEnabled()};
}

void ExpectButtons(const TfrmNormPlayer& f, Buttons want, const char* where)
{
    const Buttons b = Read(f);
    EXPECT_EQ(b.play, want.play) << where;
    EXPECT_EQ(b.pause, want.pause) << where;
    EXPECT_EQ(b.stop, want.stop) << where;
    EXPECT_EQ(b.full, want.full) << where;
    EXPECT_EQ(b.track, want.track) << where;
}

constexpr Buttons kNoFile{false, false, false, false, false};
constexpr Buttons kStopped{true, false, false, true, true};
constexpr Buttons kPaused{true, false, true, true, true};
constexpr Buttons kPlaying{false, true, true, true, true};

class PlayersTest : public WallTest {
protected:
    void SetUp() override
    {
        WallTest::SetUp();
        for (const char* name : {"Korvelin2.len", "Korvelin2.lcn"})
            QFile::copy(QString::fromUtf8(KV_SOURCE_DIR "/resources/") + QLatin1String(name), dir.filePath(QLatin1String(name)));
        FreeLangCache();
    }
    void TearDown() override
    {
        FreeLangCache();
        WallTest::TearDown();
    }
    // The recording at `path` opened by a suspended recording player (on the test's clock) that
    // draws into `panel`, shown at w x h.
    std::unique_ptr<TAviPlayer> OpenInPanel(QWidget& panel, int w, int h, const std::string& path)
    {
        panel.resize(w, h);
        panel.show();
        if (!QTest::qWaitForWindowExposed(&panel)) return nullptr;
        std::unique_ptr<TAviPlayer> player = kv::CreateAviPlayer(true, &panel, quietOwner.Handle(), &clock);
        if (!kv::PlayerView(*player) || !player->Open(path)) return nullptr;
        return player;
    }
    kv::MsgReceiver quietOwner{[](const kv::Message&) -> intptr_t { return 0; }};
    void Run(kv::FallbackPlayer& p, int ms)
    {
        for (int i = 0; i < ms / 10; ++i) {
            clock.AdvanceMs(10);
            p.Pump();
        }
    }
    kv::ManualClock clock;
    TempDir media;
};

}  // namespace

TEST_F(PlayersTest, NormPlayerPlaysAnMp4AndItsButtonsFollowTheState)
{
    if (!kvtest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    const std::string mp4 = MakeMp4(media, "clip.mp4");
    ASSERT_FALSE(mp4.empty());
    TfrmNormPlayer form(nullptr, &clock, true);
    form.resize(400, 360);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    ExpectButtons(form, kNoFile, "no file");

    form.SetFileName(mp4);
    ExpectButtons(form, kStopped, "file set");

    kvtest::Click(form.btPlay);
    ASSERT_EQ(form.Player().GetState(), kv::FallbackPlayer::State::Playing);
    ExpectButtons(form, kPlaying, "playing");
    Run(form.Player(), 500);
    form.PositionTimer();
    EXPECT_GT(form.TrackBar->value(), 300);
    EXPECT_GE(form.TrackBar->maximum(), 900);
    const std::string status = kv::FormatResString("IDS_VIDEOALLTIME", {
        kv::FormatDateTime(GFormatSettings.get().LongTimeFormat, form.Player().PositionMs() / kv::kMSecsPerDay),
        kv::FormatDateTime(GFormatSettings.get().LongTimeFormat, form.Player().DurationMs() / kv::kMSecsPerDay)});
    EXPECT_EQ(form.StatusBar->currentMessage().toStdString(), status);
    EXPECT_FALSE(form.StatusBar->currentMessage().isEmpty());

    // The pictures reach the video window, letter-boxed: bars left and right of a 4:3 picture.
    QCoreApplication::processEvents();
    const QImage shown = form.VideoWindow->grab().toImage();
    EXPECT_GT(NonBlank(shown), 0.3);
    EXPECT_GT(form.View().FramesDrawn(), 5);
    const QRect video = form.View().Renderer().LastVideoRect();
    EXPECT_LE(video.width(), form.VideoWindow->width());
    EXPECT_NEAR(double(video.width()) / video.height(), 4.0 / 3.0, 0.1);

    // Sound went through the audio layer at the file's rate.
    EXPECT_EQ(+audio->LastOutputFormat().nSamplesPerSec, 8000u);
    audio->CompleteBlocks(100);
    EXPECT_FALSE(audio->Played().empty());
    form.SoundLevel->setValue(40);
    EXPECT_DOUBLE_EQ(form.Sound().Volume(), 0.4);

    kvtest::Click(form.btPause);
    ExpectButtons(form, kPaused, "paused");
    form.TrackBar->setValue(700);   // as the user moves it
    EXPECT_EQ(form.Player().PositionMs(), 700);
    kvtest::Click(form.btPlay);
    ExpectButtons(form, kPlaying, "resumed");
    EXPECT_EQ(form.SoundLevel->value(), 40);   // the bar takes the volume at play
    kvtest::Click(form.btStop);
    ExpectButtons(form, kStopped, "stopped");
    EXPECT_EQ(form.TrackBar->value(), 0);

    // Played to the end, the timer brings the buttons back to "stopped".
    kvtest::Click(form.btPlay);
    Run(form.Player(), 1500);
    EXPECT_TRUE(form.Player().Ended());
    form.PositionTimer();
    ExpectButtons(form, kStopped, "after the end");

    // The same name in other letters changes nothing; closing stops and clears.
    kvtest::Click(form.btPlay);
    std::string upper = mp4;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    form.SetFileName(upper);
    EXPECT_EQ(form.Player().GetState(), kv::FallbackPlayer::State::Playing);
    form.close();
    EXPECT_EQ(form.Player().GetState(), kv::FallbackPlayer::State::Closed);
    ExpectButtons(form, kNoFile, "closed");
}

TEST_F(PlayersTest, NormPlayerOnItsOwnThreadPlaysToTheEnd)
{
    if (!kvtest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    const std::string mp4 = MakeMp4(media, "clip.mp4");
    ASSERT_FALSE(mp4.empty());
    TfrmNormPlayer form;
    form.resize(320, 300);
    form.show();
    form.SetFileName(mp4);
    kvtest::Click(form.btPlay);
    // The player's thread draws while the UI thread paints and runs the position timer.
    EXPECT_TRUE(kvtest::WaitUntil([&] {
        QCoreApplication::processEvents();
        return form.btPlay->isEnabled();   // back to "stopped" at the end of the file
    }));
    EXPECT_TRUE(form.Player().Ended());
    EXPECT_GT(form.View().FramesDrawn(), 5);
    EXPECT_GT(NonBlank(form.VideoWindow->grab().toImage()), 0.3);
}

TEST_F(PlayersTest, NormPlayerTogglesFullScreenAndRefusesBadFiles)
{
    TfrmNormPlayer form(nullptr, &clock, true);
    form.resize(320, 300);
    form.show();
    kvtest::Click(form.btFullScreen);
    EXPECT_FALSE(form.IsVideoFullScreen()) << "no file: nothing to show";

    // A file that is not a video: nothing plays, the status bar says why, the form stays usable.
    const std::string junk = media.File("junk.wmv");
    kvtest::WriteFile(junk, std::vector<uint8_t>(4096, 'x'));
    form.SetFileName(junk);
    kvtest::Click(form.btPlay);
    EXPECT_EQ(form.Player().GetState(), kv::FallbackPlayer::State::Closed);
    EXPECT_EQ(form.StatusBar->currentMessage().toStdString(), GetResString("IDS_NORMPLAYER_CANNOTPLAY"));
    ExpectButtons(form, kStopped, "file that cannot be played");

    kvtest::Click(form.btFullScreen);
    EXPECT_TRUE(form.IsVideoFullScreen());
    EXPECT_TRUE(form.VideoWindow->isFullScreen());
    EXPECT_TRUE(form.btFullScreen->isChecked());
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(form.VideoWindow, &esc);
    EXPECT_FALSE(form.IsVideoFullScreen());
    EXPECT_EQ(form.VideoWindow->parentWidget(), &form);
    EXPECT_FALSE(form.btFullScreen->isChecked());
    QTest::mouseDClick(form.VideoWindow, Qt::LeftButton);
    EXPECT_TRUE(form.IsVideoFullScreen());
    form.close();
    EXPECT_FALSE(form.IsVideoFullScreen());
}

TEST_F(PlayersTest, NormPlayerTakesItsTextsFromTheLanguageFile)
{
    struct Case { const char* lang; const char* play; const char* full; } cases[] = {
        {"cn", "播放", "全屏"},
        {"en", "Play", "Full Screen"},
    };
    for (const Case& c : cases) {
        GLangCode = c.lang;
        FreeLangCache();
        TfrmNormPlayer form(nullptr, &clock, true);
        EXPECT_EQ(form.btPlay->text(), QString::fromUtf8(c.play)) << c.lang;
        EXPECT_EQ(form.btFullScreen->text(), QString::fromUtf8(c.full)) << c.lang;
        EXPECT_EQ(GetResString("IDS_VIDEOALLTIME"), "%s / %s") << c.lang;
    }
}

TEST_F(PlayersTest, RecordingPlayerDrawsTheRecordedTextsIntoItsWidget)
{
    constexpr int W = 160, H = 96;
    const std::string path = media.File("rec.avi");
    {
        kv::AviWriter w;
        kv::AviWriter::AudioParams a;
        ASSERT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, &a), 0);
        ASSERT_EQ(w.WriteHeaderTexts(1709820309, "Porch", false), 0);
        // Nine per-frame items; the first one, big and centred, is the one looked for below.
        std::string text = "4\x06" "0\x06" "0\x06" "MMMMMMMM";
        for (int i = 1; i < 9; ++i) text += "\x05" "0\x06" + std::to_string(4 + i * 8) + "\x06" "4\x06" "t" + std::to_string(i);
        const auto& h264 = kvtest::H264Frames(W, H, 20, 10);
        for (int i = 0; i < 20; ++i) {
            ASSERT_EQ(w.WriteVideoAt(i, h264[size_t(i)].data(), uint32_t(h264[size_t(i)].size())), 0);
            ASSERT_EQ(w.WriteTextAt(i, text), 0);
            std::vector<uint8_t> pcm(640, uint8_t(i * 7));
            ASSERT_EQ(w.WriteAudio(pcm.data(), 640), 0);
        }
        ASSERT_EQ(w.Close(), 0);
    }
    QWidget panel;
    panel.resize(480, 320);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    kv::MsgReceiver owner([](const kv::Message&) -> intptr_t { return 0; });
    std::unique_ptr<TAviPlayer> player = kv::CreateAviPlayer(true, &panel, owner.Handle(), &clock);
    kv::PlayerVideoView* view = kv::PlayerView(*player);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(kv::PlayerAudio(*player), nullptr);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(28);
    view->SetOverlayFont(font, 255);
    ASSERT_TRUE(player->Open(path));
    player->Seek(5);   // the first text samples hold the header records

    {
        std::lock_guard<std::mutex> lk(view->DrawLock());
        TDrawDib& r = view->Renderer();
        ASSERT_EQ(r.GetOSDCount(), 12);
        EXPECT_EQ(r.GetOSD(0)->Text, "Porch");
        EXPECT_FALSE(r.GetOSD(1)->Text.empty());
        // The play rate in the program's language (this folder's is Chinese).
        ASSERT_EQ(GLangCode.get(), "cn");
        EXPECT_EQ(r.GetOSD(2)->Text, "1\u500d\u901f");
        EXPECT_EQ(r.GetOSD(2)->Anchor, 8);
        EXPECT_EQ(r.GetOSD(3)->Text, "MMMMMMMM");
        for (int i = 0; i < 12; ++i) {
            EXPECT_TRUE(r.GetOSD(i)->Visible) << i;
            EXPECT_EQ(r.GetOSD(i)->Color, 255u) << i;
        }
        EXPECT_EQ(r.GetOSD(11)->Text, "t8");
    }

    // The centred item is drawn in the overlay colour in the middle of the picture.
    QCoreApplication::processEvents();
    const QImage img = panel.grab().toImage();
    ASSERT_FALSE(img.isNull());
    const QRect video = view->Renderer().LastVideoRect();
    ASSERT_FALSE(video.isEmpty());
    const TOSDSet* item = view->Renderer().GetOSD(3);
    const QPoint at = TDrawBase::GetOSDOrigin(video, item->Anchor, item->X, item->Y, item->Width, item->Height);
    EXPECT_GT(RedPixels(img, QRect(at, QSize(item->Width, item->Height))), 40);
    EXPECT_EQ(RedPixels(img, QRect(video.left(), video.top() + video.height() / 4, 8, 8)), 0);

    // Sound reaches the audio layer at the file's rate, and at twice it when playing faster.
    EXPECT_EQ(+audio->LastOutputFormat().nSamplesPerSec, 8000u);
    ASSERT_TRUE(player->Play());
    for (int i = 0; i < 300; ++i) {
        clock.AdvanceMs(1);
        player->Pump();
    }
    EXPECT_GT(player->Position(), 3);
    audio->CompleteBlocks(50);
    EXPECT_FALSE(audio->Played().empty());
    player->SetRate(2);
    EXPECT_EQ(+audio->LastOutputFormat().nSamplesPerSec, 16000u);
    {
        std::lock_guard<std::mutex> lk(view->DrawLock());
        EXPECT_EQ(view->Renderer().GetOSD(2)->Text, "2\u500d\u901f");
    }

    // A resized window shows the kept picture at its new size without the player.
    panel.resize(300, 300);
    QCoreApplication::processEvents();
    EXPECT_GT(NonBlank(panel.grab().toImage()), 0.2);

    // A draw window freed before the player: the player goes on drawing nowhere.
    auto* other = new QWidget;
    other->resize(200, 150);
    other->show();
    view->SetWindow(other);
    delete other;
    player->Seek(2);
    player->Step(false);
    EXPECT_EQ(view->Window(), nullptr);
    player.reset();
}

TEST_F(PlayersTest, RecordingPlayerDrawsTheDecodersPlanesAndMakesSnapshotsFromThem)
{
    // The recording player hands its sink the decoder's planes: the widget shows the picture, the
    // snapshot is the 24-bit picture the reader always made (mirrored with the button), and a new
    // window size is painted again by the player from its last picture.
    constexpr int W = 160, H = 96;
    const std::string path = media.File("planes.avi");
    const auto& h264 = kvtest::H264Frames(W, H, 20, 10);
    ASSERT_TRUE(WriteH264Recording(path, W, H, "Yard"));
    QWidget panel;
    std::unique_ptr<TAviPlayer> player = OpenInPanel(panel, 320, 192, path);
    ASSERT_NE(player, nullptr);
    kv::PlayerVideoView* view = kv::PlayerView(*player);
    player->Seek(3);
    QCoreApplication::processEvents();
    EXPECT_GT(NonBlank(panel.grab().toImage()), 0.5);

    // The reference: the same samples decoded to 24 bits, from the key frame on.
    kv::VideoDecoder ref;
    ASSERT_TRUE(ref.Open(kv::VideoDecoder::Codec::H264, W, H));
    std::vector<uint8_t> expect;
    for (int i = 0; i <= 3; ++i) {
        const uint8_t* pic = ref.Decode(h264[size_t(i)].data(), h264[size_t(i)].size());
        if (pic) expect.assign(pic, pic + ref.ImageSize());
    }
    ASSERT_FALSE(expect.empty());
    std::vector<uint8_t> bits;
    kv::BitmapInfoHeader fmt{};
    ASSERT_TRUE(player->GetSnapshot(bits, fmt));
    EXPECT_EQ(fmt.biWidth, W);
    EXPECT_EQ(bits, expect);
    player->SetMirror(true);
    ASSERT_TRUE(player->GetSnapshot(bits, fmt));
    kv::MirrorDib(expect.data(), W, H);
    EXPECT_EQ(bits, expect);

    // A larger window: the view asks the player, whose loop shows its last picture again.
    const int64_t drawn = view->FramesDrawn();
    panel.resize(480, 288);
    QCoreApplication::processEvents();
    panel.repaint();
    ASSERT_TRUE(kvtest::WaitUntil([&] {
        player->Pump();
        QCoreApplication::processEvents();
        return view->FramesDrawn() > drawn;
    }, 5000));
    QCoreApplication::processEvents();
    EXPECT_EQ(view->Renderer().LastVideoRect().width(), 480);
    EXPECT_GT(NonBlank(panel.grab().toImage()), 0.5);
}

TEST_F(PlayersTest, APlayersPictureIsRepaintedWithoutAnAllocationOfOurs)
{
    // A repaint of the player's window copies the composed picture into the window's backing
    // store: nothing of ours, nor a painter's state inside Qt for us, is allocated per repaint,
    // whether the view paints the window itself or a box inside it.
    if (!kvtest::AllocProbe::Supported()) GTEST_SKIP() << "no allocation hooks in this build";
    constexpr int W = 64, H = 48;
    kv::BitmapInfoHeader f;
    f.biWidth = W;
    f.biHeight = H;
    f.biSizeImage = W * H * 3;
    std::vector<uint8_t> bits(f.biSizeImage);
    for (size_t i = 0; i < bits.size(); i += 3) {
        bits[i] = 0x20;       // blue
        bits[i + 1] = 0x60;   // green
        bits[i + 2] = 0xC0;   // red
    }
    for (const bool inBox : {false, true}) {
        SCOPED_TRACE(inBox ? "a box inside the window" : "the window itself");
        QWidget panel;
        panel.resize(320, 240);
        QWidget* box = &panel;
        if (inBox) {
            box = new QWidget(&panel);
            box->setGeometry(40, 30, 200, 150);
        }
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        kv::PlayerVideoView view(box);
        view.SetFormat(f);
        view.ShowFrame(bits.data(), f);
        ASSERT_TRUE(kvtest::WaitPumping([&] { return view.FramesDrawn() >= 1; }));
        QCoreApplication::processEvents();
        box->repaint();   // the first paint after showing composes for the window's size
        kvtest::alloc_sites::Start();
        for (int i = 0; i < 10; ++i) box->repaint();
        kvtest::alloc_sites::Stop();
        const kvtest::alloc_sites::Split split = kvtest::alloc_sites::SplitByOwner();
        EXPECT_EQ(split.Of({kvtest::AllocOwner::Ours, kvtest::AllocOwner::OursInLibraries}), 0)
            << kvtest::alloc_sites::Describe(4, 10, {kvtest::AllocOwner::Ours, kvtest::AllocOwner::OursInLibraries});
        // What was copied is the picture, where the box shows it.
        ASSERT_NE(panel.backingStore(), nullptr);
        QPaintDevice* store = panel.backingStore()->paintDevice();
        ASSERT_EQ(store->devType(), QInternal::Image);
        const QPoint centre = box->mapTo(&panel, QPoint(box->width() / 2, box->height() / 2));
        const QRgb shown = static_cast<QImage*>(store)->pixel(centre);
        EXPECT_NEAR(qRed(shown), 0xC0, 2);
        EXPECT_NEAR(qGreen(shown), 0x60, 2);
        EXPECT_NEAR(qBlue(shown), 0x20, 2);
    }
}

TEST_F(PlayersTest, RecordingPlayerAsksForItsRepaintOnlyAfterLettingGoOfThePicture)
{
    // The window's thread wakes once a picture to paint it. Were the repaint asked for while the
    // player's thread still held the picture, the paint would wait for it and wake a second time.
    // The player's thread runs here at the lowest priority on the window thread's core: the window's
    // thread runs the moment the repaint is asked for, with the player's thread standing where it
    // asked, and the paint finds the picture free.
    constexpr int W = 160, H = 96;
    const std::string path = media.File("repaint.avi");
    ASSERT_TRUE(WriteH264Recording(path, W, H, "Yard"));
    QWidget panel;
    std::unique_ptr<TAviPlayer> player = OpenInPanel(panel, 320, 192, path);
    ASSERT_NE(player, nullptr);
    kv::PlayerVideoView* view = kv::PlayerView(*player);
    QCoreApplication::processEvents();

    // Installed after the view's filter, so it sees each paint first.
    class PaintProbe : public QObject {
    public:
        explicit PaintProbe(std::mutex& lock) : lock_(lock) {}
        std::atomic<int> paints{0}, waited{0}, firstWaited{-1};

    protected:
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() != QEvent::Paint) return false;
            // The picture is tried before the paint is counted: the player's thread takes the
            // lock for its next picture as soon as it sees the count grow.
            if (lock_.try_lock()) lock_.unlock();
            else if (waited++ == 0) firstWaited = paints.load();
            ++paints;
            return false;
        }

    private:
        std::mutex& lock_;
    } probe(view->DrawLock());
    panel.installEventFilter(&probe);

    cpu_set_t before;
    ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(std::max(sched_getcpu(), 0), &one);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    // The window's thread gets its cores back however the test ends: later tests of this process
    // run on them.
    struct Unpin {
        cpu_set_t& cores;
        ~Unpin() { pthread_setaffinity_np(pthread_self(), sizeof cores, &cores); }
    } unpin{before};
    ASSERT_TRUE(player->Play());
    // Play shows its first picture from this thread and asks for its paint: that paint is had
    // before the player's thread starts, or a busy machine could let it come while that thread
    // holds its next picture, and let it stand for that picture's paint.
    ASSERT_TRUE(QTest::qWaitFor([&] { return probe.paints > 0; }, 20000)) << "the first picture was never painted";
    std::atomic<int> shown{0};
    std::atomic<bool> done{false}, placed{false};
    std::thread playing([&] {
        sched_param idle{};
        placed = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
                 pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle) == 0;
        // Few pictures: a thread of the lowest priority gets little time on a busy core.
        // Each picture waits for its paint before the next is drawn: a paint that finds the picture
        // held then can only be one asked for while the player still held it, however busy the
        // core is.
        for (int i = 0; i < 6; ++i) {
            const int64_t drawn = view->FramesDrawn();
            const int painted = probe.paints;
            clock.AdvanceMs(40);
            if (!player->Pump()) break;
            if (view->FramesDrawn() == drawn) continue;
            ++shown;
            const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (probe.paints == painted && std::chrono::steady_clock::now() < bound)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
    });
    // The window's thread sleeps in its event loop, as the viewer's does; the timer only ends the
    // wait once the player's thread is through.
    QTimer tick;
    tick.start(20);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < until)
        QAbstractEventDispatcher::instance()->processEvents(QEventLoop::WaitForMoreEvents);
    tick.stop();
    playing.join();
    EXPECT_TRUE(placed) << "the player's thread was not put beside the window's at the lowest priority";
    QCoreApplication::processEvents();
    panel.removeEventFilter(&probe);

    EXPECT_TRUE(done);
    EXPECT_GE(shown.load(), 3);
    EXPECT_GE(probe.paints.load(), 3);
    EXPECT_EQ(probe.waited.load(), 0) << "first at paint " << probe.firstWaited << " of " << probe.paints;
    EXPECT_GT(NonBlank(panel.grab().toImage()), 0.5);
    player.reset();
}

TEST_F(PlayersTest, APaintThatComposesThePictureAgainAsksForNoFurtherRepaint)
{
    // After the window changed, its next paint composes the kept picture again and paints it there
    // and then. A repaint asked for from inside that paint would be asked for while the picture is
    // held: it comes later, while the player's thread holds the picture for its next one, and the
    // window's thread waits for it.
    constexpr int W = 64, H = 48;
    kv::BitmapInfoHeader f;
    f.biWidth = W;
    f.biHeight = H;
    f.biSizeImage = W * H * 3;
    const std::vector<uint8_t> bits(f.biSizeImage, 0x80);
    enum class Shown { Nothing, Picture, Cleared };
    const struct {
        Shown shown;
        const char* name;
    } cases[] = {{Shown::Nothing, "nothing shown yet"},
                 {Shown::Picture, "a picture of 24 bits"},
                 {Shown::Cleared, "a cleared view"}};
    // Sees each paint before the view does; one that finds the picture held is counted and goes no
    // further, so that the window's thread does not wait for the lock held below.
    class PaintProbe : public QObject {
    public:
        explicit PaintProbe(std::mutex& lock) : lock_(lock) {}
        int paints = 0, waited = 0;

    protected:
        bool eventFilter(QObject*, QEvent* e) override
        {
            if (e->type() != QEvent::Paint) return false;
            ++paints;
            if (lock_.try_lock()) {
                lock_.unlock();
                return false;
            }
            ++waited;
            return true;
        }

    private:
        std::mutex& lock_;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget panel;
        panel.resize(320, 240);
        panel.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
        kv::PlayerVideoView view(&panel);
        view.SetFormat(f);
        if (c.shown == Shown::Picture) view.ShowFrame(bits.data(), f);
        if (c.shown == Shown::Cleared) view.Clear();
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
        PaintProbe probe(view.DrawLock());
        panel.installEventFilter(&probe);
        panel.resize(400, 300);
        panel.repaint();
        ASSERT_GE(probe.paints, 1);   // the paint that composed again
        // The player's thread draws its next picture: the window's thread meanwhile delivers
        // whatever was asked for.
        std::atomic<bool> held{false}, release{false};
        std::thread drawing([&] {
            std::lock_guard<std::mutex> lk(view.DrawLock());
            held = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        EXPECT_TRUE(kvtest::WaitUntil([&] { return held.load(); }));
        for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
        release = true;
        drawing.join();
        panel.removeEventFilter(&probe);
        EXPECT_EQ(probe.waited, 0);
        if (c.shown == Shown::Picture) EXPECT_GT(NonBlank(panel.grab().toImage()), 0.5);
    }
}
