// The live route: the decoder's planes scaled straight into the cell's picture draw what the
// former route (the plug-in's 24-bit picture, then scaled) drew, plain, zoomed, turned and with
// texts; the cell's rules hold for planes; a redraw takes the device's last planes; a JPEG decoded
// no larger than the cell needs draws what the whole picture draws.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "codec/jpeg.h"
#include "devices/dev_planes.h"
#include "devices/last_picture.h"
#include "media/draw.h"
#include "media/frm_remote_paint.h"
#include "media_gen.h"
#include "wall_fixture.h"
#include "yuv_convert.h"

namespace {

constexpr double kMs = 1.0 / 86400000.0;

// Smooth moving-picture-like planes: gradients and slow waves in luma and both chroma planes.
TDevPlanes MakePlanes(int w, int h, int seed = 0) {
    TDevPlanes p;
    p.Resize(w, h);
    const kv::YuvView v = p.View();
    auto* y = const_cast<uint8_t*>(v.y);
    auto* u = const_cast<uint8_t*>(v.u);
    auto* cr = const_cast<uint8_t*>(v.v);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x)
            y[r * v.yStride + x] = static_cast<uint8_t>(
                40 + 150.0 * x / w + 30 * std::sin((r + seed) / 13.0) + 20 * std::cos(x / 17.0));
    for (int r = 0; r < (h + 1) / 2; ++r)
        for (int x = 0; x < (w + 1) / 2; ++x) {
            u[r * v.uvStride + x] = static_cast<uint8_t>(128 + 50 * std::sin(x / 21.0 + seed));
            cr[r * v.uvStride + x] = static_cast<uint8_t>(128 + 50 * std::cos(r / 15.0));
        }
    return p;
}

BITMAPINFOHEADER Header(int w, int h) {
    BITMAPINFOHEADER f{};
    f.biSize = 40;
    f.biWidth = w;
    f.biHeight = h;
    f.biPlanes = 1;
    f.biBitCount = 24;
    f.biSizeImage = static_cast<uint32_t>(w * h * 3);
    return f;
}

// What the plug-in hands the former route: its own conversion, bottom-up rows.
std::vector<uint8_t> PluginPicture(const TDevPlanes& p) {
    const kv::YuvView v = p.View();
    std::vector<uint8_t> bits(static_cast<size_t>(p.Width) * p.Height * 3);
    YUV420ToRGB24Strided(v.y, v.yStride, v.v, v.u, v.uvStride, bits.data(), p.Width, p.Height);
    return bits;
}

// The former device's turn of a 24-bit picture: the last pixel first.
std::vector<uint8_t> Turned(const std::vector<uint8_t>& bits) {
    std::vector<uint8_t> out(bits.size());
    const size_t n = bits.size() / 3;
    for (size_t i = 0; i < n; ++i) std::memcpy(&out[(n - 1 - i) * 3], &bits[i * 3], 3);
    return out;
}

struct Difference {
    double mean = 0;
    int max = 0;
};

Difference Compare(const QImage& a, const QImage& b) {
    Difference d;
    if (a.size() != b.size() || a.isNull()) {
        d.max = 256;
        return d;
    }
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int c : {std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))}) {
                sum += c;
                d.max = std::max(d.max, c);
            }
        }
    d.mean = sum / (3.0 * a.width() * a.height());
    return d;
}

void Prepare(TDrawDib& dib, int w, int h, const BITMAPINFOHEADER& f, bool texts) {
    dib.SetTargetSize(w, h);
    dib.SetFormat(f);
    if (!texts) return;
    dib.SetOSDCount(2);
    for (int i = 0; i < 2; ++i) {
        dib.SetOSDVisible(i, true);
        dib.SetOSDPos(i, i == 0 ? 0 : 8, QPoint(4, 4));
        dib.SetOSDColor(i, i == 0 ? 0x00FFFF : 0x0000FF);
    }
    dib.SetOSDText(0, "Gate 1");
    dib.SetOSDText(1, "2026-12-12 10:11:12");
}

}  // namespace

TEST(PlanesRoute, DrawsWhatThe24BitRouteDrew) {
    struct Case {
        const char* name;
        int fw, fh, cw, ch;
        int zoomSteps;
        QPoint pan;
        bool turn, texts;
    } cases[] = {
        {"plain, smaller cell", 320, 180, 276, 156, 0, {}, false, false},
        {"plain, same size", 320, 180, 320, 180, 0, {}, false, false},
        {"plain, larger cell", 160, 90, 300, 170, 0, {}, false, false},
        {"zoomed and panned", 320, 180, 276, 156, 5, {7, -5}, false, false},
        {"turned", 320, 180, 276, 156, 0, {}, true, false},
        {"zoomed and turned", 320, 180, 200, 112, 3, {-3, 4}, true, false},
        {"with texts", 320, 180, 276, 156, 0, {}, false, true},
        {"odd offsets", 320, 180, 160, 90, 2, {1, 1}, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TDevPlanes source = MakePlanes(c.fw, c.fh);
        const BITMAPINFOHEADER f = Header(c.fw, c.fh);
        // The former route: the plug-in's picture, turned by the device, scaled by the cell.
        std::vector<uint8_t> bits = PluginPicture(source);
        if (c.turn) bits = Turned(bits);
        // The live route: the device turns while it keeps the planes.
        TDevPlanes kept;
        CopyPlanes(source.View(), kept, c.turn);

        // And the route the devices take now: the planes as decoded, marked to be shown turned.
        kv::YuvView marked = source.View();
        marked.turn = c.turn;

        TDrawDib former, live, flagged;
        for (TDrawDib* d : {&former, &live, &flagged}) {
            Prepare(*d, c.cw, c.ch, f, c.texts);
            for (int i = 0; i < c.zoomSteps; ++i) d->Zoom(true, 0.04);
            d->Pan(c.pan.x(), c.pan.y());
        }
        ASSERT_EQ(former.SourceRect(), live.SourceRect());
        former.DrawFrame(bits.data(), bits.size(), &f);
        live.DrawPlanes(kept.View(), &f);
        flagged.DrawPlanes(marked, &f);
        const QImage a = former.GrabImage(), b = live.GrabImage(), m = flagged.GrabImage();
        ASSERT_EQ(a.size(), QSize(c.cw, c.ch));
        const Difference d = Compare(a, b);
        EXPECT_LE(d.mean, 2.0);
        EXPECT_LE(d.max, 32);
        // The turn drawn rather than copied shows the same picture (the scaler's phase of a
        // turned part may differ by a sample at the edges).
        const Difference dm = Compare(a, m);
        EXPECT_LE(dm.mean, 2.5);
        EXPECT_LE(dm.max, c.turn ? 64 : 32);
        // Not the background: a picture was drawn.
        EXPECT_NE(b.pixel(c.cw / 2, c.ch / 2), qRgb(0, 0, 0));
        EXPECT_NE(m.pixel(c.cw / 2, c.ch / 2), qRgb(0, 0, 0));
    }
}

TEST(PlanesRoute, VideoRangePlanesDrawTheColoursOfTheirOwn24BitPicture) {
    // MPEG-4 and H.264 planes (luma 16..235) against JPEG and plug-in planes (0..255): each is
    // drawn as its own 24-bit picture shows it.
    for (bool full : {true, false}) {
        SCOPED_TRACE(full ? "full range" : "video range");
        TDevPlanes p = MakePlanes(96, 54);
        p.FullRange = full;
        const BITMAPINFOHEADER f = Header(96, 54);
        auto pic = PlanesToPicture(p.View(), f);
        ASSERT_TRUE(pic);
        TDrawDib fromBits, fromPlanes;
        Prepare(fromBits, 96, 54, f, false);
        Prepare(fromPlanes, 96, 54, f, false);
        fromBits.DrawFrame(pic->Bits.data(), pic->Bits.size(), &pic->Header);
        fromPlanes.DrawPlanes(p.View(), &f);
        const Difference d = Compare(fromBits.GrabImage(), fromPlanes.GrabImage());
        EXPECT_LE(d.mean, 1.5);
        EXPECT_LE(d.max, 8);
    }
    // The two ranges differ visibly: black in the video range is 16.
    TDevPlanes p = MakePlanes(32, 16);
    const kv::YuvView v = p.View();
    std::fill(const_cast<uint8_t*>(v.y), const_cast<uint8_t*>(v.y) + 32 * 16, 16);
    std::fill(const_cast<uint8_t*>(v.u), const_cast<uint8_t*>(v.u) + 16 * 8, 128);
    std::fill(const_cast<uint8_t*>(v.v), const_cast<uint8_t*>(v.v) + 16 * 8, 128);
    for (bool full : {true, false}) {
        p.FullRange = full;
        TDrawDib dib;
        Prepare(dib, 32, 16, Header(32, 16), false);
        dib.DrawPlanes(p.View(), nullptr);
        const QRgb px = dib.GrabImage().pixel(16, 8);
        if (full) EXPECT_GT(qGreen(px), 0);
        else EXPECT_LE(qGreen(px), 2);
    }
}

TEST(PlanesRoute, TheRenderersYUVEntryDrawsPackedPlanes) {
    const TDevPlanes p = MakePlanes(64, 48);
    const kv::YuvView v = p.View();
    TDraw draw;
    draw.GetDrawer()->SetTargetSize(64, 48);
    draw.SetFormat(Header(64, 48));
    draw.DrawYUV(v.y, v.u, v.v, 64, 48);
    TDrawDib ref;
    ref.SetTargetSize(64, 48);
    ref.SetFormat(Header(64, 48));
    ref.DrawPlanes(v);
    const Difference d = Compare(draw.GetDrawer()->GrabImage(), ref.GrabImage());
    EXPECT_EQ(d.max, 0);
}

TEST(PlanesRoute, PlanesOfAnotherSizeDrawOnlyBackgroundAndTexts) {
    TDrawDib dib;
    Prepare(dib, 160, 90, Header(320, 180), true);
    const TDevPlanes small = MakePlanes(160, 90);
    BITMAPINFOHEADER smallHeader = Header(160, 90);
    const BITMAPINFOHEADER* givens[] = {nullptr, &smallHeader};
    for (const BITMAPINFOHEADER* given : givens) {
        dib.DrawPlanes(small.View(), given);
        const QImage img = dib.GrabImage();
        EXPECT_EQ(img.pixel(80, 45), qRgb(0, 0, 0));
    }
    // A view without planes draws nothing either.
    dib.DrawPlanes(kv::YuvView{}, nullptr);
    EXPECT_EQ(dib.GrabImage().pixel(80, 45), qRgb(0, 0, 0));
}

TEST(PlanesRoute, CopyTurnsByHalfARevolution) {
    TDevPlanes src;
    src.Resize(4, 2);
    auto* y = const_cast<uint8_t*>(src.View().y);
    for (int i = 0; i < 8; ++i) y[i] = static_cast<uint8_t>(i);
    auto* u = const_cast<uint8_t*>(src.View().u);
    auto* v = const_cast<uint8_t*>(src.View().v);
    u[0] = 1, u[1] = 2, v[0] = 3, v[1] = 4;
    TDevPlanes out;
    CopyPlanes(src.View(), out, true);
    const kv::YuvView o = out.View();
    EXPECT_EQ(std::vector<uint8_t>(o.y, o.y + 8), (std::vector<uint8_t>{7, 6, 5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(o.u[0], 2);
    EXPECT_EQ(o.u[1], 1);
    EXPECT_EQ(o.v[0], 4);
    EXPECT_EQ(o.v[1], 3);
    // Rows of a padded source are read at their stride.
    std::vector<uint8_t> padded(2 * 8 + 2 * 2 * 4, 9);
    kv::YuvView pv{padded.data(), padded.data() + 16, padded.data() + 24, 8, 4, 4, 2};
    for (int i = 0; i < 4; ++i) padded[i] = padded[8 + i] = static_cast<uint8_t>(i);
    CopyPlanes(pv, out, false);
    EXPECT_EQ(std::vector<uint8_t>(out.View().y, out.View().y + 8), (std::vector<uint8_t>{0, 1, 2, 3, 0, 1, 2, 3}));
}

TEST(PlanesRoute, TwentyFourBitPictureMadeOnDemandIsFullSizeAndMatchesThePlugIn) {
    for (bool bottomUp : {true, false}) {
        const TDevPlanes p = MakePlanes(96, 54);
        BITMAPINFOHEADER f = Header(96, 54);
        if (!bottomUp) f.biHeight = -54;
        auto pic = PlanesToPicture(p.View(), f);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->Header.biWidth, 96);
        EXPECT_EQ(pic->Header.biHeight, bottomUp ? 54 : -54);
        ASSERT_EQ(pic->Bits.size(), 96u * 54u * 3u);
        std::vector<uint8_t> ref = PluginPicture(p);   // bottom-up
        int worst = 0;
        for (int r = 0; r < 54; ++r)
            for (int i = 0; i < 96 * 3; ++i) {
                const int row = bottomUp ? r : 53 - r;
                worst = std::max(worst, std::abs(pic->Bits[row * 96 * 3 + i] - ref[r * 96 * 3 + i]));
            }
        EXPECT_LE(worst, 4);
    }
    EXPECT_FALSE(PlanesToPicture(MakePlanes(96, 54).View(), Header(64, 54)));
}

namespace {

// A device that keeps its last picture as planes and hands planes to its cells.
class PlanesDevice : public FakeDevice {
public:
    using FakeDevice::FakeDevice;
    std::shared_ptr<const TDevPlanes> GetLastPlanes() override {
        std::lock_guard<std::recursive_mutex> g(FLock);
        return planes;
    }
    void DeliverPlanes(const TDevPlanes& p, kv::TDateTime t) {
        std::lock_guard<std::recursive_mutex> g(FLock);
        planes = std::make_shared<TDevPlanes>(p);
        FVideoFormat = Header(p.Width, p.Height);
        const BITMAPINFOHEADER f = FVideoFormat;
        ForEachView([&](TDeviceView* v) {
            if (v->IsVideoVisible() || v->IsFullScreen()) v->ShowPlanes(planes->View(), f, t);
        });
    }
    std::shared_ptr<const TDevPlanes> planes;
};

}  // namespace

TEST_F(WallTest, CellDrawsPlanesByTheSameRulesAndFollowsASizeChange) {
    TfrmRemote_Paint cell;
    cell.resize(320, 240);
    cell.show();
    auto dev = std::make_shared<PlanesDevice>("cam1");
    dev->SetFormats(Header(320, 180), {});
    cell.SetDevice(dev);
    const kv::TDateTime t0 = 46000.5;
    const TDevPlanes big = MakePlanes(320, 180);
    dev->DeliverPlanes(big, t0);
    EXPECT_EQ(cell.FramesDrawn(), 1u);
    dev->DeliverPlanes(big, t0 + 20 * kMs);    // within 33 ms: not drawn
    EXPECT_EQ(cell.FramesDrawn(), 1u);
    dev->DeliverPlanes(big, t0 + 54 * kMs);
    EXPECT_EQ(cell.FramesDrawn(), 2u);
    EXPECT_EQ(cell.FramesReceived(), 3u);
    // The camera changes its size mid-stream: the cell takes the new format with the frame.
    const TDevPlanes small = MakePlanes(160, 90, 5);
    dev->DeliverPlanes(small, t0 + 100 * kMs);
    EXPECT_EQ(cell.Renderer().GetFormat().biWidth, 160);
    const QImage shown = cell.Renderer().GetDrawer()->GrabImage();
    ASSERT_FALSE(shown.isNull());
    EXPECT_NE(shown.pixel(shown.width() / 2, shown.height() / 2), qRgb(0, 0, 0));

    // A redraw (resize, zoom) takes the device's last planes: this device has no 24-bit picture.
    cell.Renderer().GetDrawer()->Clear();
    ASSERT_TRUE(cell.RedrawLastFrame());
    EXPECT_EQ(Compare(cell.Renderer().GetDrawer()->GrabImage(), shown).max, 0);
    cell.SetDevice(nullptr);
}

TEST_F(WallTest, LateDeliveryDropsNoFrameOfA25FpsCameraYetAt30FpsAtMostAreDrawn) {
    TfrmRemote_Paint cell;
    cell.resize(320, 240);
    cell.show();
    const TDevPlanes p = MakePlanes(64, 48);
    const BITMAPINFOHEADER f = Header(64, 48);
    const kv::TDateTime t0 = 46000.5;
    // 25 frames per second delivered with jitter: one 12 ms late and one 15 ms late, each followed
    // by one on time; one 8 ms early.
    const double times[] = {0, 40, 92, 120, 160, 215, 240, 272, 320};
    for (double ms : times) cell.ShowPlanes(p.View(), f, t0 + ms * kMs);
    EXPECT_EQ(cell.FramesDrawn(), std::size(times));
    // Once the camera's pace is known to be below 30 fps, even later deliveries are forgiven: 28
    // and 25 ms late, each followed by one on time.
    const double later[] = {360, 400, 440, 468, 480, 520, 585, 600, 640};
    const uint64_t steady = cell.FramesDrawn();
    for (double ms : later) cell.ShowPlanes(p.View(), f, t0 + ms * kMs);
    EXPECT_EQ(cell.FramesDrawn() - steady, std::size(later));
    // 100 frames per second for a second: no more than one in 33 ms is drawn.
    const uint64_t before = cell.FramesDrawn();
    for (int i = 0; i < 100; ++i) cell.ShowPlanes(p.View(), f, t0 + (1000 + i * 10) * kMs);
    const uint64_t drawn = cell.FramesDrawn() - before;
    EXPECT_LE(drawn, 31u);
    EXPECT_GE(drawn, 24u);
}

TEST_F(WallTest, AskingBeforeDecodingDrawsExactlyTheFramesThatOfferingEachOneDraws) {
    // A device may ask the cell whether it would draw a frame and, if not, hand it over undrawn:
    // the cell then draws the very frames it would have drawn had each been offered, the pace it
    // learns from the camera included (the slack it forgives a late frame depends on it).
    TfrmRemote_Paint offered, asked;
    for (TfrmRemote_Paint* c : {&offered, &asked}) {
        c->resize(320, 240);
        c->show();
    }
    const TDevPlanes p = MakePlanes(64, 48);
    const BITMAPINFOHEADER f = Header(64, 48);
    const kv::TDateTime t0 = 46000.5;
    std::vector<double> times;
    for (int i = 0; i < 60; ++i) times.push_back(i * 10 + (i % 3) * 2);          // 100 fps, jittered
    for (int i = 0; i < 30; ++i) times.push_back(700 + i * 40 + (i % 4 == 1 ? 25 : 0));   // 25 fps, some late
    times.push_back(500);                                                          // a clock set back
    for (int i = 0; i < 40; ++i) times.push_back(520 + i * 16);                   // 60 fps
    for (double ms : times) {
        const kv::TDateTime t = t0 + ms * kMs;
        const uint64_t before = offered.FramesDrawn();
        offered.ShowPlanes(p.View(), f, t);
        const bool wants = asked.WantsFrame(t);
        EXPECT_EQ(asked.WantsFrame(t), wants) << "asking changed the cell at " << ms;
        if (wants) asked.ShowPlanes(p.View(), f, t);
        else asked.PassFrame(f, t);
        EXPECT_EQ(wants, offered.FramesDrawn() > before) << "at " << ms;
        EXPECT_EQ(asked.FramesDrawn(), offered.FramesDrawn()) << "at " << ms;
    }
    EXPECT_EQ(asked.FramesReceived(), offered.FramesReceived());
    EXPECT_LT(asked.FramesDrawn(), times.size());
}

TEST(PlanesRoute, AJpegDecodedForASmallCellDrawsWhatTheWholePictureDrawsAndHandsOutTheWholePicture) {
    // A camera's 1280 x 720 picture in a small cell: decoded at a quarter of its size, the planes
    // a reader takes and its 24-bit picture are still of the whole size.
    const std::vector<uint8_t> bgr = kvtest::Picture(1280, 720, 3);
    std::vector<uint8_t> jpeg;
    ASSERT_TRUE(kv::EncodeJpeg(bgr.data(), 1280, 720, kv::DibStride(1280), true, jpeg));
    const BITMAPINFOHEADER f = Header(1280, 720);
    struct Case {
        const char* name;
        int cw, ch, zoomSteps;
        bool turn;
        int wantW, wantH;   // the planes decoded for the cell
    } cases[] = {
        {"wall cell", 276, 156, 0, false, 320, 180},
        {"turned", 276, 156, 0, true, 320, 180},
        {"zoomed in", 276, 156, 6, false, 640, 360},
        {"zoomed and turned", 320, 180, 4, true, 480, 270},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLastPicture whole, small;
        whole.SetFormat(f, true);
        small.SetFormat(f, true);
        TDrawDib reference, cell;
        for (TDrawDib* d : {&reference, &cell}) {
            Prepare(*d, c.cw, c.ch, f, false);
            for (int i = 0; i < c.zoomSteps; ++i) d->Zoom(true, 0.04);
        }
        ASSERT_TRUE(whole.DecodeJpeg(jpeg.data(), jpeg.size(), c.turn));
        EXPECT_EQ(cell.PictureDetail(), 1.0) << "nothing drawn yet: the whole picture";
        reference.DrawPlanes(whole.View(), &f);
        cell.DrawPlanes(whole.View(), &f);
        const double detail = cell.PictureDetail();
        EXPECT_GT(detail, 0.0);
        EXPECT_LT(detail, c.zoomSteps ? 0.5 : 0.25);
        ASSERT_TRUE(small.DecodeJpeg(jpeg.data(), jpeg.size(), c.turn, detail));
        const kv::YuvView v = small.View();
        // The smallest eighth of the picture that still covers what the cell shows.
        EXPECT_EQ(v.width, c.wantW);
        EXPECT_EQ(v.height, c.wantH);
        EXPECT_EQ(v.fullWidth, 1280);
        EXPECT_EQ(v.fullHeight, 720);
        cell.DrawPlanes(v, &f);
        // The fast scaler skips samples of the whole picture where the smaller decode averaged
        // them, so single pixels at sharp edges differ: the picture as a whole is the same.
        EXPECT_LE(Compare(reference.GrabImage(), cell.GrabImage()).mean, 3.0);
        EXPECT_NE(cell.GrabImage().pixel(c.cw / 2, c.ch / 2), qRgb(0, 0, 0));

        // Readers get the whole picture, and the cells go on from it.
        const auto pic = small.Picture();
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->Header.biWidth, 1280);
        EXPECT_EQ(pic->Bits.size(), kv::DibImageSize(1280, 720));
        const auto planes = small.Planes();
        ASSERT_TRUE(planes);
        EXPECT_EQ(planes->Width, 1280);
        EXPECT_EQ(planes->Height, 720);
        EXPECT_EQ(planes->Turn, c.turn);
        EXPECT_EQ(small.View().width, 1280);
        EXPECT_EQ(small.View().fullWidth, 0);
        EXPECT_EQ(Compare(reference.GrabImage(), [&] {
                      TDrawDib again;
                      Prepare(again, c.cw, c.ch, f, false);
                      for (int i = 0; i < c.zoomSteps; ++i) again.Zoom(true, 0.04);
                      again.DrawPlanes(planes->View(), &f);
                      return again.GrabImage();
                  }()).max,
                  0);
    }
    // Planes decoded smaller are taken only for the size they stand for.
    TLastPicture small;
    small.SetFormat(f, true);
    ASSERT_TRUE(small.DecodeJpeg(jpeg.data(), jpeg.size(), false, 0.2));
    TDrawDib other;
    const BITMAPINFOHEADER f2 = Header(640, 360);
    Prepare(other, 276, 156, f2, false);
    other.DrawPlanes(small.View(), &f2);
    EXPECT_EQ(other.GrabImage().pixel(138, 78), qRgb(0, 0, 0));
}
