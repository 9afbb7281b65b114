// The live route of a P2P camera through the real plug-in: the decoder's planes reach the cells,
// the device keeps its last picture as planes, and the full-size 24-bit picture is made only when
// something reads it (snapshots, alarm pictures, message 1314, the last-picture buffer).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "camsim/camsim.h"

#include "devices/remote_dev_638.h"
#include "devices_fixture.h"

#ifdef KV_HAVE_CAMSIM

using devtest::WaitUntil;

namespace {

// A cell that draws planes: records their size and never gets a 24-bit picture unless the
// device has no planes to give.
class PlanesView : public devtest::TestView {
public:
    void ShowPlanes(const kv::YuvView& Planes, const BITMAPINFOHEADER& Format, kv::TDateTime) override {
        if (detached) ++violations;
        // Reads the last chroma sample and the last luma row under ASan.
        last = static_cast<uint8_t>(Planes.y[static_cast<size_t>(Planes.height - 1) * Planes.yStride + Planes.width - 1] ^
                                    Planes.v[static_cast<size_t>((Planes.height + 1) / 2 - 1) * Planes.uvStride +
                                             (Planes.width + 1) / 2 - 1]);
        planeWidth = Planes.width;
        planeHeight = Planes.height;
        width = Format.biWidth;
        height = Format.biHeight;
        ++planes;
    }
    std::atomic<int> planes{0}, planeWidth{0}, planeHeight{0};
};

void ExpectFullSize(const std::shared_ptr<const TDevPicture>& pic, int w, int h) {
    ASSERT_TRUE(pic);
    EXPECT_EQ(pic->Header.biWidth, w);
    EXPECT_EQ(pic->Header.biHeight, h);
    EXPECT_EQ(pic->Header.biBitCount, 24);
    EXPECT_EQ(pic->Bits.size(), static_cast<size_t>(w) * h * 3);
}

}  // namespace

TEST(LivePlanes, PlanesReachTheCellAndSnapshotsStayFullSize) {
    devtest::AddCamera("KVPLANE0000001", "pw1");
    PlanesView view;   // outlives the device, which stops when it goes
    auto dev = devtest::MakeStoredDevice(922, "planes-1", "KVPLANE0000001", "pw1");
    ASSERT_TRUE(dev);
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.planes.load() >= 3; })) << "no planes";
    const BITMAPINFOHEADER fmt = dev->GetVideoFormat();
    EXPECT_EQ(view.planeWidth.load(), fmt.biWidth);
    EXPECT_EQ(view.planeHeight.load(), fmt.biHeight);
    EXPECT_EQ(view.frames.load(), 0) << "the 24-bit picture was made for a cell";
    auto planes = dev->GetLastPlanes();
    ASSERT_TRUE(planes);
    EXPECT_EQ(planes->Width, fmt.biWidth);
    // Snapshot (message 1314, the snapshot form, alarm pictures) and the last-picture buffer.
    ExpectFullSize(dev->GetSnapshot(false), fmt.biWidth, fmt.biHeight);
    ExpectFullSize(dev->GetFrameBuffer(false), fmt.biWidth, fmt.biHeight);
    // The last-picture buffer holds the plug-in's colours within rounding. (Unwatched, a snapshot
    // is the camera's own picture, asked through the stream thread.)
    dev->DetachView(&view);
    auto still = dev->GetLastPlanes();
    auto snap = dev->GetFrameBuffer(false);
    ASSERT_TRUE(still && snap);
    if (still->Width == snap->Header.biWidth) {
        const kv::YuvView v = still->View();
        const int x = v.width / 3, y = v.height / 3;
        const int luma = v.y[y * v.yStride + x];
        const int cb = v.u[(y / 2) * v.uvStride + x / 2] - 128, cr = v.v[(y / 2) * v.uvStride + x / 2] - 128;
        const uint8_t* px = &snap->Bits[(static_cast<size_t>(v.height - 1 - y) * v.width + x) * 3];
        EXPECT_NEAR(px[0], std::clamp(luma + 454 * cb / 256, 0, 255), 4);
        EXPECT_NEAR(px[2], std::clamp(luma + 359 * cr / 256, 0, 255), 4);
    }
    dev->Stop();
    EXPECT_FALSE(dev->GetLastPlanes());
    EXPECT_EQ(view.violations.load(), 0);
}

// The last picture is the decoder's own picture, kept by reference rather than copied each frame:
// it must not change while the stream goes on, and must stay readable after the connection, its
// decoder and its library binding are gone.
TEST(LivePlanes, TheKeptLastPictureNeitherChangesNorDiesWithTheConnection) {
    devtest::AddCamera("KVPLANE0000005", "pw5");
    PlanesView view;   // outlives the device, which stops when it goes
    auto dev = devtest::MakeStoredDevice(922, "planes-5", "KVPLANE0000005", "pw5");
    ASSERT_TRUE(dev);
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.planes.load() >= 3; })) << "no planes";
    auto kept = dev->GetLastPlanes();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->Kept()) << "the device copied the plug-in's picture";
    const TDevPlanes copy = *kept;   // a copy owns its planes
    EXPECT_FALSE(copy.Kept());
    auto same = [&] {
        const kv::YuvView a = kept->View(), b = copy.View();
        if (a.width != b.width || a.height != b.height) return false;
        for (int y = 0; y < a.height; ++y)
            if (std::memcmp(a.y + static_cast<size_t>(y) * a.yStride, b.y + static_cast<size_t>(y) * b.yStride, a.width))
                return false;
        for (int y = 0; y < (a.height + 1) / 2; ++y)
            if (std::memcmp(a.v + static_cast<size_t>(y) * a.uvStride, b.v + static_cast<size_t>(y) * b.uvStride,
                            (a.width + 1) / 2))
                return false;
        return true;
    };
    const int seen = view.planes.load();
    ASSERT_TRUE(WaitUntil([&] { return view.planes.load() >= seen + 6; })) << "the stream stopped";
    EXPECT_TRUE(same()) << "a kept picture was written by later frames";
    auto newer = dev->GetLastPlanes();
    ASSERT_TRUE(newer);
    EXPECT_NE(newer.get(), kept.get());
    dev->DetachView(&view);
    dev->Stop();
    dev.reset();
    EXPECT_TRUE(same()) << "the kept picture changed when the connection ended";
    EXPECT_EQ(view.violations.load(), 0);
}

TEST(LivePlanes, ASizeChangeMidStreamReachesTheCellAndTheSnapshot) {
    devtest::AddCamera("KVPLANE0000002", "pw2");
    PlanesView view;   // outlives the device, which stops when it goes
    auto dev = devtest::MakeStoredDevice(922, "planes-2", "KVPLANE0000002", "pw2");
    ASSERT_TRUE(dev);
    dev->AttachView(&view);
    dev->Start();
    ASSERT_TRUE(WaitUntil([&] { return view.planes.load() >= 2; })) << "no planes";
    EXPECT_EQ(view.planeWidth.load(), 640);
    // Size code 1: 320 x 180, from the next key frame on.
    ASSERT_TRUE(devtest::Sim().SetSize("KVPLANE0000002", 1));
    ASSERT_TRUE(WaitUntil([&] { return view.planeWidth.load() == 320 && view.planes.load() >= 4; }))
        << "still " << view.planeWidth.load();
    EXPECT_EQ(view.planeHeight.load(), 180);
    EXPECT_EQ(view.width.load(), 320);
    EXPECT_EQ(view.height.load(), 180);
    ExpectFullSize(dev->GetSnapshot(false), 320, 180);
    auto planes = dev->GetLastPlanes();
    ASSERT_TRUE(planes);
    EXPECT_EQ(planes->Width, 320);
    EXPECT_EQ(planes->Height, 180);
    dev->DetachView(&view);
    dev->Stop();
    EXPECT_EQ(view.violations.load(), 0);
}

TEST(LivePlanes, AnMjpegCameraGetsItsPicturesAsPlanesDecodedAtTheSizeTheCellsNeed) {
    // The JPEG pictures of a P2P camera are decoded to planes as every other family's: no larger
    // than the cells need them (the smallest eighth of the picture that covers their detail), and
    // the 24-bit picture and the planes handed out are still of the whole size.
    struct Case {
        const char* id;
        double detail;   // what the cell needs of the picture's full size
        int wantW, wantH;
    } cases[] = {
        {"KVPLANE0000005", 1.0, 640, 360},
        {"KVPLANE0000006", 0.24, 160, 90},
        {"KVPLANE0000007", 0.4, 320, 180},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.id);
        camsim::CameraConfig c;
        c.id = k.id;
        c.password = "pw5";
        c.video = "mjpeg";
        c.marker = 0x7F;
        c.sizeCode = 4;   // 640 x 360
        devtest::Sim().AddCamera(c);
        struct DetailView : PlanesView {
            double detail = 1.0;
            double PictureDetail() const override { return detail; }
        } view;   // outlives the device, which stops when it goes
        view.detail = k.detail;
        auto dev = devtest::MakeStoredDevice(922, std::string("planes-") + k.id, k.id, "pw5");
        ASSERT_TRUE(dev);
        dev->AttachView(&view);
        dev->Start();
        ASSERT_TRUE(WaitUntil([&] { return view.planes.load() >= 5; })) << "no planes";
        EXPECT_EQ(view.frames.load(), 0) << "the 24-bit picture was made for a cell";
        EXPECT_EQ(view.planeWidth.load(), k.wantW);
        EXPECT_EQ(view.planeHeight.load(), k.wantH);
        EXPECT_EQ(view.width.load(), 640);
        auto planes = dev->GetLastPlanes();
        ASSERT_TRUE(planes);
        EXPECT_TRUE(planes->FullRange);
        EXPECT_EQ(planes->Width, 640);
        EXPECT_EQ(planes->Height, 360);
        ExpectFullSize(dev->GetSnapshot(false), 640, 360);
        dev->DetachView(&view);
        dev->Stop();
        EXPECT_EQ(view.violations.load(), 0);
    }
}

TEST(LivePlanes, TurnedCameraTurnsItsPictures) {
    // The colour bars' clock sits in the top-left corner of the picture, the bars run top to
    // bottom: a turned camera shows the clock in the bottom-right corner. The planes stay as the
    // decoder gave them, marked to be shown turned; the 24-bit picture is made turned.
    for (bool turn : {false, true}) {
        SCOPED_TRACE(turn ? "turned" : "upright");
        const std::string id = turn ? "KVPLANE0000004" : "KVPLANE0000003";
        camsim::CameraConfig c;
        c.id = id;
        c.password = "pw3";
        c.picture = "bars";
        devtest::Sim().AddCamera(c);
        PlanesView view;   // outlives the device, which stops when it goes
        auto dev = devtest::MakeStoredDevice(922, "planes-" + id, id, "pw3");
        ASSERT_TRUE(dev);
        dev->SetTurnImage(turn);
        dev->AttachView(&view);
        dev->Start();
        // Pixels of a corner band that differ from their column's bar (taken at a quarter height),
        // in luma values read through `at` (the 24-bit picture's clock stands out less).
        auto marks = [](int w, int h, const std::function<int(int, int)>& at, bool top, int by = 60) {
            int n = 0;
            const int ref = top ? h * 3 / 4 : h / 4;
            for (int y = top ? 4 : h - 40; y < (top ? 40 : h - 4); ++y) {
                const int x0 = top ? 4 : w - 90, x1 = top ? 90 : w - 4;
                for (int x = x0; x < x1; ++x)
                    if (std::abs(at(x, y) - at(x, ref)) > by) ++n;
            }
            return n;
        };
        std::shared_ptr<const TDevPlanes> planes;
        auto luma = [&](int x, int y) {
            const kv::YuvView v = planes->View();
            return static_cast<int>(v.y[y * v.yStride + x]);
        };
        ASSERT_TRUE(WaitUntil([&] {
            planes = dev->GetLastPlanes();
            if (!planes) return false;
            const kv::YuvView v = planes->View();
            return marks(v.width, v.height, luma, true) > 20 || marks(v.width, v.height, luma, false) > 20;
        })) << "no clock seen";
        const kv::YuvView v = planes->View();
        EXPECT_EQ(v.turn, turn);
        EXPECT_GT(marks(v.width, v.height, luma, true), 20) << "the planes are the decoder's, upright";
        // The snapshot: bottom-up BGR rows, read as luma.
        auto snap = dev->GetSnapshot(false);
        ASSERT_TRUE(snap);
        const int w = snap->Header.biWidth, h = snap->Header.biHeight;
        auto bright = [&](int x, int y) {
            const uint8_t* p = &snap->Bits[(static_cast<size_t>(h - 1 - y) * w + x) * 3];
            return (29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8;
        };
        EXPECT_GT(marks(w, h, bright, !turn, 20), 20);   // the clock's corner: top-left upright, bottom-right turned
        EXPECT_EQ(marks(w, h, bright, turn, 20), 0);
        dev->DetachView(&view);
        dev->Stop();
    }
}

#endif
