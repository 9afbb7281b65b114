// The renderer: aspect fit, orientation, zoom and pan, on-screen texts, bad frames.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QPainter>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "media/draw.h"
#include "support/alloc_probe.h"

namespace {

// A 24-bit frame of w x h filled by colour(x, y) given top-down; stored bottom-up when bottomUp.
struct Frame {
    BITMAPINFOHEADER h{};
    std::vector<uint8_t> bits;
};

template <class F>
Frame MakeFrame(int w, int hgt, bool bottomUp, F colour) {
    Frame f;
    f.h.biSize = 40;
    f.h.biWidth = w;
    f.h.biHeight = bottomUp ? hgt : -hgt;
    f.h.biPlanes = 1;
    f.h.biBitCount = 24;
    const int stride = kv::DibStride(w, 24);
    f.h.biSizeImage = static_cast<uint32_t>(stride * hgt);
    f.bits.assign(static_cast<size_t>(stride) * hgt, 0);
    for (int y = 0; y < hgt; ++y) {
        const int row = bottomUp ? hgt - 1 - y : y;
        for (int x = 0; x < w; ++x) {
            const QColor c = colour(x, y);
            uint8_t* p = &f.bits[static_cast<size_t>(row) * stride + x * 3];
            p[0] = static_cast<uint8_t>(c.blue());
            p[1] = static_cast<uint8_t>(c.green());
            p[2] = static_cast<uint8_t>(c.red());
        }
    }
    return f;
}

bool Near(QRgb a, QColor b, int tol = 24) {
    return std::abs(qRed(a) - b.red()) <= tol && std::abs(qGreen(a) - b.green()) <= tol &&
           std::abs(qBlue(a) - b.blue()) <= tol;
}

const QColor kBlue(0, 0, 255), kGreen(0, 255, 0), kRed(255, 0, 0), kBlack(0, 0, 0);

// The first text's block as the renderer makes it (outlined in black, one line, anchor 0) against
// the pixels of img where it lies over the black picture in video: the text and nothing else.
bool ShownAsItself(const TDrawBase& d, const QImage& img, const QRect& video, const QColor& colour) {
    const TOSDSet* item = d.GetOSD(0);
    QImage block(item->Width + 4, item->Height + 2, QImage::Format_ARGB32_Premultiplied);
    block.fill(Qt::transparent);
    {
        QPainter p(&block);
        p.setFont(item->Font);
        for (int pass = 0; pass < 2; ++pass) {
            p.setPen(pass == 0 ? kBlack : colour);
            const QPointF at(1, 1 + item->Ascent);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    if ((pass == 0) != (dx == 0 && dy == 0)) p.drawText(at + QPointF(dx, dy), item->Lines[0]);
        }
    }
    const QPoint o = TDrawBase::GetOSDOrigin(video, 0, item->X, item->Y, item->Width, item->Height) - QPoint(1, 1);
    int differ = 0, inked = 0;
    for (int y = 0; y < block.height(); ++y)
        for (int x = 0; x < block.width(); ++x) {
            const QPoint at = o + QPoint(x, y);
            const QRgb want = reinterpret_cast<const QRgb*>(block.constScanLine(y))[x];
            if (!video.contains(at) || qAlpha(want) == 0) continue;   // over the black picture only
            ++inked;
            if ((img.pixel(at) & 0xFFFFFF) != (want & 0xFFFFFF)) ++differ;
        }
    return inked > 20 && differ == 0;
}

}  // namespace

TEST(Renderer, AspectFitLeavesFilledBarsAboveAndBelow) {
    TDrawDib d;
    d.SetTargetSize(283, 265);
    d.SetBackColor(0xFF0000);  // COLORREF blue
    Frame f = MakeFrame(640, 480, true, [](int, int) { return kGreen; });
    d.SetFormat(f.h);
    d.DrawFrame(f.bits.data(), f.bits.size(), &f.h);
    EXPECT_EQ(d.LastVideoRect(), QRect(1, 26, 280, 212));
    const QImage img = d.GrabImage();
    ASSERT_EQ(img.size(), QSize(283, 265));
    EXPECT_TRUE(Near(img.pixel(140, 10), kBlue));    // strip above
    EXPECT_TRUE(Near(img.pixel(140, 250), kBlue));   // strip below
    EXPECT_TRUE(Near(img.pixel(0, 130), kBlue));     // 1-pixel column, filled when the picture was made
    EXPECT_TRUE(Near(img.pixel(282, 130), kBlue));
    EXPECT_TRUE(Near(img.pixel(1, 26), kGreen));
    EXPECT_TRUE(Near(img.pixel(280, 237), kGreen));
}

TEST(Renderer, WithoutKeepRatioTheFrameFillsTheWindow) {
    TDrawDib d;
    d.SetTargetSize(200, 50);
    d.SetKeepRatio(false);
    Frame f = MakeFrame(64, 48, true, [](int, int) { return kGreen; });
    d.SetFormat(f.h);
    d.DrawFrame(f.bits.data(), f.bits.size(), &f.h);
    EXPECT_EQ(d.LastVideoRect(), QRect(0, 0, 200, 50));
    const QImage img = d.GrabImage();
    EXPECT_TRUE(Near(img.pixel(0, 0), kGreen));
    EXPECT_TRUE(Near(img.pixel(199, 49), kGreen));
}

TEST(Renderer, BottomUpAndTopDownFramesBothShowUpright) {
    for (bool bottomUp : {true, false}) {
        TDrawDib d;
        d.SetTargetSize(40, 40);
        d.SetKeepRatio(false);
        Frame f = MakeFrame(5, 4, bottomUp, [](int, int y) { return y < 2 ? kRed : kBlue; });
        d.SetFormat(f.h);
        d.DrawFrame(f.bits.data(), f.bits.size(), &f.h);
        const QImage img = d.GrabImage();
        EXPECT_TRUE(Near(img.pixel(20, 2), kRed)) << "bottomUp " << bottomUp;
        EXPECT_TRUE(Near(img.pixel(20, 37), kBlue)) << "bottomUp " << bottomUp;
    }
}

TEST(Renderer, FramesThatDoNotFitTheStoredFormatDrawOnlyBackground) {
    TDrawDib d;
    d.SetTargetSize(64, 48);
    Frame big = MakeFrame(64, 48, true, [](int, int) { return kGreen; });
    Frame small = MakeFrame(32, 24, true, [](int, int) { return kGreen; });
    d.SetFormat(big.h);
    struct Case { const char* what; const Frame* f; size_t len; };
    const Case cases[] = {
        {"buffer of a smaller picture", &small, small.bits.size()},
        {"buffer cut short", &big, big.bits.size() - 1},
        {"no bits", &big, 0},
    };
    for (const Case& c : cases) {
        d.DrawFrame(c.len ? c.f->bits.data() : nullptr, c.len, &c.f->h);
        EXPECT_TRUE(Near(d.GrabImage().pixel(32, 24), kBlack)) << c.what;
    }
    d.DrawFrame(big.bits.data(), big.bits.size(), &big.h);
    EXPECT_TRUE(Near(d.GrabImage().pixel(32, 24), kGreen));
}

TEST(Renderer, ZoomStopsAtTheRatioAndZoomOutPastTheFrameShowsItAll) {
    TDrawDib d;
    Frame f = MakeFrame(640, 480, true, [](int x, int) { return x < 320 ? kRed : kGreen; });
    d.SetFormat(f.h);
    int steps = 0;
    while (d.Zoom(true, 0.04) && steps < 100) ++steps;
    const QRect r = d.SourceRect();
    EXPECT_GE(640.0 / r.width(), 12.5);
    EXPECT_LT(640.0 / (r.width() + 50), 12.5);  // one step earlier was still allowed
    EXPECT_FALSE(d.CanZoom(26));
    EXPECT_TRUE(d.CanZoom(27));
    while (d.Zoom(false, 0.04)) {}
    EXPECT_EQ(d.SourceRect(), QRect(0, 0, 640, 480));
    EXPECT_FALSE(d.Zoom(false, 0.04));
    EXPECT_DOUBLE_EQ(d.GetZoomFactor(), 1.0);
}

TEST(Renderer, ZoomedPictureShowsTheSourceRectangle) {
    TDrawDib d;
    d.SetTargetSize(320, 240);
    Frame f = MakeFrame(640, 480, true, [](int x, int) { return x < 320 ? kRed : kGreen; });
    d.SetFormat(f.h);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(d.Zoom(true, 0.04));
    EXPECT_EQ(d.SourceRect(), QRect(125, 95, 390, 290));
    EXPECT_FALSE(d.Pan(-1000, 0));                 // into the left edge: stops there
    EXPECT_EQ(d.SourceRect().left(), 0);
    EXPECT_FALSE(d.CanPan(1));
    EXPECT_TRUE(d.CanPan(2));
    d.DrawFrame(f.bits.data(), f.bits.size(), &f.h);
    const QImage img = d.GrabImage();
    // Source x 0..390 over 320 pixels: the red half (x < 320) reaches pixel 262.
    EXPECT_TRUE(Near(img.pixel(250, 120), kRed));
    EXPECT_TRUE(Near(img.pixel(275, 120), kGreen));
}

TEST(Renderer, PanAndCenterOnKeepTheRectangleInsideTheFrame) {
    TDrawDib d;
    Frame f = MakeFrame(640, 480, true, [](int, int) { return kGreen; });
    d.SetFormat(f.h);
    EXPECT_FALSE(d.CanPan(999));
    for (int i = 0; i < 5; ++i) d.Zoom(true, 0.04);
    EXPECT_TRUE(d.CanPan(999));
    EXPECT_FALSE(d.Pan(-1000, -1000));
    EXPECT_EQ(d.SourceRect().topLeft(), QPoint(0, 0));
    EXPECT_TRUE(d.Pan(10, 10));
    EXPECT_FALSE(d.CenterOn(200, 100, 100, 50));   // a click in the centre moves nothing
    EXPECT_TRUE(d.CenterOn(200, 100, 199, 50));    // towards the right edge
    EXPECT_EQ(d.SourceRect().left(), 10 + 193);
    EXPECT_TRUE(d.CenterOn(200, 100, 199, 50));    // past it: flush right
    EXPECT_EQ(d.SourceRect().left() + d.SourceRect().width(), 640);
    d.ResetZoom();
    EXPECT_EQ(d.SourceRect(), QRect(0, 0, 640, 480));
    BITMAPINFOHEADER none{};
    d.SetFormat(none);
    EXPECT_DOUBLE_EQ(d.GetZoomFactor(), 1.0);
}

TEST(Renderer, AnchorsPlaceTextsByTheTable) {
    const QRect video(1, 26, 280, 212);
    struct Case { int anchor; QPoint at; } cases[] = {
        {0, {5, 30}},   {1, {95, 30}},   {2, {177, 30}},
        {3, {5, 111}},  {4, {95, 111}},  {5, {177, 111}},
        {6, {5, 184}},  {7, {95, 184}},  {8, {177, 184}},
        {9, {5, 30}},   // outside the table: as anchor 0
    };
    for (const Case& c : cases)
        EXPECT_EQ(TDrawBase::GetOSDOrigin(video, c.anchor, 4, 4, 100, 50), c.at) << "anchor " << c.anchor;
}

TEST(Renderer, TextsAreDrawnAtTheirAnchorInTheirColour) {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(20);
    struct Case { int anchor; bool right; bool bottom; } cases[] = {
        {0, false, false}, {2, true, false}, {6, false, true}, {8, true, true},
    };
    for (const Case& c : cases) {
        TDrawDib d;
        d.SetTargetSize(320, 240);
        d.SetOSDCount(1);
        d.SetOSDFont(0, font);
        d.SetOSDText(0, "MMM");
        d.SetOSDColor(0, 0x00FFFF);  // yellow
        d.SetOSDVisible(0, true);
        d.SetOSDPos(0, c.anchor, QPoint(4, 4));
        d.DrawFrame(nullptr);
        const QImage img = d.GrabImage();
        const TOSDSet* item = d.GetOSD(0);
        ASSERT_GT(item->Width, 0);
        QRect box;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (Near(img.pixel(x, y), QColor(255, 255, 0), 60)) box |= QRect(x, y, 1, 1);
        ASSERT_FALSE(box.isEmpty()) << "anchor " << c.anchor;
        const QPoint o = TDrawBase::GetOSDOrigin(QRect(0, 0, 320, 240), c.anchor, 4, 4, item->Width, item->Height);
        const QRect block(o, QSize(item->Width, item->Height));
        EXPECT_TRUE(block.adjusted(-1, -1, 1, 1).contains(box)) << "anchor " << c.anchor;
        EXPECT_EQ(box.left() > 160, c.right) << "anchor " << c.anchor;
        EXPECT_EQ(box.top() > 120, c.bottom) << "anchor " << c.anchor;
    }
}

// The outlined text block is exactly the text drawn with the painter: eight times in the outline
// colour one pixel around, then once in its own colour, line by line. Shaping the lines once for
// the nine draws changes no pixel.
TEST(Renderer, OutlinedTextIsTheTextDrawnNineTimes) {
    QFont bold(QStringLiteral("Liberation Sans"));
    bold.setPixelSize(17);
    bold.setWeight(QFont::Bold);
    QFont italic(QStringLiteral("Liberation Serif"));
    italic.setPixelSize(13);
    italic.setItalic(true);
    QFont underlined(QStringLiteral("Liberation Sans"));
    underlined.setPixelSize(12);
    underlined.setUnderline(true);
    struct Case { const char* text; QFont font; uint32_t color; } cases[] = {
        {"2026-12-13 19:07:08", QFont(), 255},                  // the default font: the time stamp
        {"Front door\rsecond line", bold, 0x00FFFF},
        {"\xE5\x89\x8D\xE9\x97\xA8 camera 1", italic, 0x202020},  // another script, a dark colour
        {"fps 25 \t 310 KB/s", underlined, 0xFFFFFF},
    };
    for (const Case& c : cases) {
        TDrawDib d;
        d.SetTargetSize(320, 240);
        d.SetOSDCount(1);
        if (c.font.pixelSize() > 0) d.SetOSDFont(0, c.font);
        d.SetOSDText(0, c.text);
        d.SetOSDColor(0, c.color);
        d.SetOSDVisible(0, true);
        d.SetOSDPos(0, 0, QPoint(10, 10));
        d.DrawFrame(nullptr);
        const TOSDSet* item = d.GetOSD(0);
        ASSERT_GT(item->Width, 0) << c.text;
        // The same block drawn the plain way.
        QImage block(item->Width + 4, item->Height + 2, QImage::Format_ARGB32_Premultiplied);
        block.fill(Qt::transparent);
        {
            QPainter p(&block);
            p.setFont(item->Font);
            const QColor colour = ColorRefToQColor(c.color);
            const QColor edge = colour.value() < 64 ? QColor(255, 255, 255) : QColor(0, 0, 0);
            for (int pass = 0; pass < 2; ++pass) {
                p.setPen(pass == 0 ? edge : colour);
                int y = 0;
                for (const QString& line : item->Lines) {
                    const QPointF at(1, 1 + y + item->Ascent);
                    for (int dy = -1; dy <= 1 && !line.isEmpty(); ++dy)
                        for (int dx = -1; dx <= 1; ++dx)
                            if ((pass == 0) != (dx == 0 && dy == 0)) p.drawText(at + QPointF(dx, dy), line);
                    y += item->LineHeight;
                }
            }
        }
        // Over the black picture: each pixel blended the way the renderer blends.
        const QImage img = d.GrabImage();
        const QPoint o = TDrawBase::GetOSDOrigin(QRect(0, 0, 320, 240), 0, 10, 10, item->Width, item->Height) - QPoint(1, 1);
        int differ = 0;
        for (int y = 0; y < block.height(); ++y)
            for (int x = 0; x < block.width(); ++x) {
                // Premultiplied over black: its colour as it is.
                const QRgb want = reinterpret_cast<const QRgb*>(block.constScanLine(y))[x];
                if ((img.pixel(o.x() + x, o.y() + y) & 0xFFFFFF) != (want & 0xFFFFFF)) ++differ;
            }
        EXPECT_EQ(differ, 0) << c.text;
    }
}

TEST(Renderer, TextLinesBreakAtCarriageReturns) {
    TDrawBase d;
    d.SetOSDCount(1);
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(14);
    d.SetOSDFont(0, font);
    const QFontMetrics fm(font);
    struct Case { const char* text; int lines; const char* widest; } cases[] = {
        {"ab", 1, "ab"}, {"a\rbbb", 2, "bbb"}, {"a\r", 2, "a"}, {"a\r\nbb", 2, "bb"}, {"", 0, ""},
    };
    for (const Case& c : cases) {
        d.SetOSDText(0, "-");
        d.SetOSDText(0, c.text);
        const TOSDSet* item = d.GetOSD(0);
        EXPECT_EQ(item->Height, c.lines * item->LineHeight) << c.text;
        EXPECT_EQ(item->Width, fm.horizontalAdvance(QString::fromUtf8(c.widest))) << c.text;
    }
    EXPECT_FALSE(d.SetOSDText(0, ""));   // equal text: nothing changes
    EXPECT_FALSE(d.SetOSDText(5, "x"));  // out of range
}

TEST(Renderer, SetOSDCountKeepsItemsOnlyForTheSameCount) {
    TDrawBase d;
    d.SetOSDCount(2);
    const TOSDSet* fresh = d.GetOSD(1);
    EXPECT_EQ(fresh->Anchor, 2);
    EXPECT_EQ(fresh->Color, 255u);
    EXPECT_FALSE(fresh->Visible);
    EXPECT_EQ(fresh->Font.pixelSize(), 11);
    d.SetOSDText(1, "kept");
    d.SetOSDPos(1, 7, QPoint(3, 9));
    d.SetOSDCount(2);
    EXPECT_EQ(d.GetOSD(1)->Text, "kept");
    EXPECT_EQ(d.GetOSD(1)->Anchor, 7);
    d.SetOSDCount(3);
    EXPECT_EQ(d.GetOSD(1)->Text, "");
    EXPECT_EQ(d.GetOSD(1)->Anchor, 2);
    d.SetOSDPos(9, 1, QPoint());  // out of range: nothing
}

TEST(Renderer, TextIsOutlinedSoItReadsOnAPictureOfItsOwnColour) {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(20);
    const Frame red = MakeFrame(320, 240, false, [](int, int) { return QColor(255, 0, 0); });
    TDrawDib d;
    d.SetTargetSize(320, 240);
    d.SetKeepRatio(false);
    d.SetFormat(red.h);
    d.SetOSDCount(1);
    d.SetOSDFont(0, font);
    d.SetOSDText(0, "MMM");
    d.SetOSDColor(0, 255);  // red, the overlay's default colour
    d.SetOSDVisible(0, true);
    d.SetOSDPos(0, 0, QPoint(10, 10));
    d.DrawFrame(red.bits.data(), red.bits.size(), &red.h);
    const QImage img = d.GrabImage();
    const TOSDSet* item = d.GetOSD(0);
    int dark = 0;
    for (int y = 9; y <= 10 + item->Height; ++y)
        for (int x = 9; x <= 10 + item->Width; ++x)
            if (QColor(img.pixel(x, y)).value() < 80) ++dark;
    EXPECT_GT(dark, 20) << "red text on a red picture needs a dark edge";
    // Away from the text the picture is untouched.
    EXPECT_EQ(QColor(img.pixel(200, 200)), QColor(255, 0, 0));
}

// The texts are drawn once per change and blended into every picture: a changed text shows its
// new content, pixel for pixel over a plain picture, and what a text covered in the strips around
// the picture is background again once the text has moved or changed; a new background colour
// fills the strips at the next picture.
TEST(Renderer, ChangedTextsAndTheStripsTheyCoveredAreDrawnAnew) {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(20);
    const Frame black = MakeFrame(640, 480, false, [](int, int) { return kBlack; });
    TDrawDib d;
    d.SetTargetSize(283, 265);   // the picture at (1, 26) 280 x 212, strips above and below
    d.SetBackColor(0xFF0000);    // COLORREF blue
    d.SetFormat(black.h);
    d.SetOSDCount(1);
    d.SetOSDFont(0, font);
    d.SetOSDColor(0, 0xFFFFFF);
    d.SetOSDVisible(0, true);
    d.SetOSDPos(0, 0, QPoint(10, -16));   // reaching into the strip above
    const QRect video(1, 26, 280, 212);
    auto draw = [&] { d.DrawFrame(black.bits.data(), black.bits.size(), &black.h); };
    // Pixels of the strips that are not background.
    auto stripMarks = [&](const QImage& img, const QColor& back) {
        int n = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (!video.contains(x, y) && !Near(img.pixel(x, y), back, 0)) ++n;
        return n;
    };
    auto shownAsItself = [&](const QImage& img) { return ShownAsItself(d, img, video, QColor(255, 255, 255)); };
    d.SetOSDText(0, "111");
    draw();
    EXPECT_TRUE(shownAsItself(d.GrabImage()));
    EXPECT_GT(stripMarks(d.GrabImage(), kBlue), 20);
    d.SetOSDText(0, "8888");
    draw();
    draw();   // a second picture blends the same block again
    EXPECT_TRUE(shownAsItself(d.GrabImage()));
    d.SetOSDPos(0, 0, QPoint(10, 10));   // inside the picture now
    draw();
    EXPECT_TRUE(shownAsItself(d.GrabImage()));
    EXPECT_EQ(stripMarks(d.GrabImage(), kBlue), 0);
    d.SetOSDPos(0, 8, QPoint(-12, -12));   // out over the bottom right corner
    draw();
    EXPECT_GT(stripMarks(d.GrabImage(), kBlue), 20);
    d.SetOSDVisible(0, false);
    draw();
    EXPECT_EQ(stripMarks(d.GrabImage(), kBlue), 0);
    d.SetBackColor(0x0000FF);   // COLORREF red
    draw();
    EXPECT_EQ(stripMarks(d.GrabImage(), kRed), 0);
}

// A text that changes in place (the time stamp, every second) is drawn again into its block's
// picture with the painter and pens the block kept, while it is no wider than the widest drawn:
// the new text shows and nothing of the old, in its colour of the moment, and drawing it
// allocates nothing once Qt's font engine has its glyphs (measuring and shaping it is Qt's text
// layout's work, when the text is set).
TEST(Renderer, AChangedTextIsDrawnIntoThePictureOfTheWidestBefore) {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(20);
    const Frame black = MakeFrame(320, 240, false, [](int, int) { return kBlack; });
    TDrawDib d;
    d.SetTargetSize(320, 240);
    d.SetFormat(black.h);
    d.SetOSDCount(1);
    d.SetOSDFont(0, font);
    d.SetOSDColor(0, 0xFFFFFF);
    d.SetOSDVisible(0, true);
    d.SetOSDPos(0, 0, QPoint(10, 10));
    const QRect video(0, 0, 320, 240);
    auto draw = [&] { d.DrawFrame(black.bits.data(), black.bits.size(), &black.h); };
    // Every glyph below, in a text wider than any below.
    d.SetOSDText(0, "0123456789::");
    draw();
    const uchar* const picture = d.GetOSD(0)->Cache.constBits();
    struct Step { const char* text; uint32_t colour; QColor shown; } steps[] = {
        {"10:00:01", 0xFFFFFF, QColor(255, 255, 255)},
        {"18:48:58", 0xFFFFFF, QColor(255, 255, 255)},
        {"11:11:11", 0x00FFFF, QColor(255, 255, 0)},   // COLORREF yellow
        {"10:00:02", 0x00FFFF, QColor(255, 255, 0)},
    };
    for (const Step& s : steps) {
        d.SetOSDColor(0, s.colour);
        d.SetOSDText(0, s.text);
        draw();
        EXPECT_EQ(d.GetOSD(0)->Cache.constBits(), picture) << s.text;
        EXPECT_TRUE(ShownAsItself(d, d.GrabImage(), video, s.shown)) << s.text;
    }
    if (kvtest::AllocProbe::Supported()) {
        // The second time round: Qt's font engine has the glyphs at these places by then.
        for (int round = 0; round < 2; ++round)
            for (int second = 3; second < 30; ++second) {
                char text[16];
                std::snprintf(text, sizeof text, "10:00:%02d", second);
                d.SetOSDText(0, text);
                kvtest::AllocProbe probe;
                draw();
                if (round == 1) {
                    EXPECT_EQ(probe.Count(), 0) << text;
                }
            }
        EXPECT_EQ(d.GetOSD(0)->Cache.constBits(), picture);
    }
}

// A frame whose last byte is the last byte of its memory (a page-size picture such as 1280 x 720
// x 3 can end exactly at a page): drawing reads nothing past it, whichever way the rows run.
TEST(Renderer, AFrameEndingAtItsMemorysEndIsReadNoFurther) {
    const long page = sysconf(_SC_PAGESIZE);
    for (const bool bottomUp : {true, false}) {
        Frame f = MakeFrame(1280, 720, bottomUp, [](int x, int) { return x < 640 ? kRed : kGreen; });
        const size_t len = f.bits.size();
        ASSERT_EQ(len % static_cast<size_t>(page), 0u);
        // The frame's pages followed by one that cannot be read.
        void* mem = mmap(nullptr, len + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mem, MAP_FAILED);
        auto* bits = static_cast<uint8_t*>(mem);
        std::memcpy(bits, f.bits.data(), len);
        ASSERT_EQ(mprotect(bits + len, page, PROT_NONE), 0);
        TDrawDib d;
        d.SetTargetSize(320, 180);
        d.SetFormat(f.h);
        d.DrawFrame(bits, len, &f.h);
        const QImage img = d.GrabImage();
        EXPECT_TRUE(Near(img.pixel(40, 10), kRed)) << bottomUp;
        EXPECT_TRUE(Near(img.pixel(280, 170), kGreen)) << bottomUp;
        munmap(mem, len + page);
    }
}
