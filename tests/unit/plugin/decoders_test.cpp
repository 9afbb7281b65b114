// Picture pieces of the plug-in: SPS size parse, 4:2:0 to BGR, field deinterlacer, the H.264
// and JPEG decoders.
#include "media_fixture.h"
#include "plugin/src/deinterlacer.h"
#include "plugin/src/jpeg_dec.h"
#include "plugin/src/sps_parse.h"
#include "plugin/src/video_decoder.h"
#include "plugin/src/yuv_convert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

// Writes an SPS the way an encoder would: RBSP bits, then emulation prevention.
class SpsWriter {
public:
    // Appends the low n bits of v, most significant first, one vector element per bit.
    void Bits(uint32_t v, int n)
    {
        for (int i = n - 1; i >= 0; --i) bits_.push_back((v >> i) & 1);
    }
    // Unsigned Exp-Golomb: with x = v + 1 and len the index of x's top bit, writes len zeros and
    // then x in len + 1 bits; for v = 3, x = 4 and len = 2, giving 00100. x is 64-bit so v + 1
    // cannot wrap for the largest values.
    void Ue(uint32_t v)
    {
        const uint64_t x = uint64_t(v) + 1;
        int len = 0;
        while ((x >> len) > 1) ++len;
        Bits(0, len);
        Bits(static_cast<uint32_t>(x), len + 1);
    }
    // Signed Exp-Golomb mapping: a positive v becomes 2v - 1, and zero or a negative v becomes
    // -2v, so 5 is coded as 9 and -3 as 6.
    void Se(int32_t v) { Ue(v > 0 ? 2 * v - 1 : -2 * v); }
    // Ends the bit string with the stop bit and zero padding and packs it into bytes. It then
    // inserts emulation prevention: after two zero bytes, a byte of 0 to 3 is preceded by 3, so 00
    // 00 01 becomes 00 00 03 01.
    std::vector<uint8_t> Nal()
    {
        Bits(1, 1);                                         // rbsp_stop_one_bit
        while (bits_.size() % 8) bits_.push_back(0);
        std::vector<uint8_t> rbsp;
        for (size_t i = 0; i < bits_.size(); i += 8) {
            uint8_t b = 0;
            for (int k = 0; k < 8; ++k) b = static_cast<uint8_t>((b << 1) | bits_[i + k]);
            rbsp.push_back(b);
        }
        std::vector<uint8_t> nal;
        int zeros = 0;
        for (uint8_t b : rbsp) {
            if (zeros >= 2 && b <= 3) {
                nal.push_back(3);
                // The inserted 3 restarts the zero count, so four zero bytes come out as 00 00 03
                // 00 00.
                zeros = 0;
            }
            nal.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return nal;
    }

private:
    std::vector<int> bits_;
};

struct SpsCase {
    const char* name;
    int profile;
    uint32_t spsId;
    bool scaling;
    int pocType;
    uint32_t widthMbsMinus1, heightMapsMinus1;
};

// Builds an SPS NAL unit: the one-byte header with the given type, the profile, a zero constraint
// byte and the level, then the fields up to the picture size. Only profile 100 writes the chroma
// and scaling-list fields. nalType 8 gives the same bits under another type.
std::vector<uint8_t> MakeSps(const SpsCase& c, int nalType = 7)
{
    SpsWriter w;
    w.Bits(0, 1);
    w.Bits(3, 2);
    w.Bits(nalType, 5);
    w.Bits(c.profile, 8);
    w.Bits(0, 8);
    w.Bits(0, 8);                                           // level 0: zero bytes for the EPB case
    w.Ue(c.spsId);
    if (c.profile == 100) {
        w.Ue(1);                                            // 4:2:0
        w.Ue(0);
        w.Ue(0);
        w.Bits(0, 1);
        // When set, all eight lists are sent, six of 16 entries and two of 64, each a delta of 8
        // followed by deltas of 1, so the parser must walk every one to reach the picture size.
        w.Bits(c.scaling ? 1 : 0, 1);
        if (c.scaling) {
            for (int i = 0; i < 8; ++i) {
                w.Bits(1, 1);                               // list present
                const int size = i < 6 ? 16 : 64;
                for (int j = 0; j < size; ++j) w.Se(j == 0 ? 8 : 1);
            }
        }
    }
    w.Ue(0);                                                // log2_max_frame_num_minus4
    w.Ue(c.pocType);
    if (c.pocType == 0) w.Ue(2);
    if (c.pocType == 1) {
        // delta_pic_order_always_zero_flag, two offsets, then a cycle of three offsets, all of
        // which the parser must skip.
        w.Bits(1, 1);
        w.Se(-3);
        w.Se(5);
        w.Ue(3);
        w.Se(1);
        w.Se(-1);
        w.Se(2);
    }
    w.Ue(1);                                                // max_num_ref_frames
    w.Bits(0, 1);
    w.Ue(c.widthMbsMinus1);
    w.Ue(c.heightMapsMinus1);
    w.Bits(1, 1);                                           // frame_mbs_only_flag
    w.Bits(1, 1);
    w.Bits(0, 1);
    w.Bits(0, 1);
    return w.Nal();
}

TEST(ParseSPS, ReadsPictureSizeInMacroblocks)
{
    const SpsCase cases[] = {
        {"baseline 1280x720", 66, 0, false, 0, 79, 44},
        {"high with scaling lists", 100, 0, true, 0, 39, 29},
        {"poc type 1", 66, 0, false, 1, 19, 14},
        {"poc type 2", 77, 0, false, 2, 119, 67},
        {"emulation prevention in the header", 66, 255, false, 2, 39, 22},
    };
    for (const auto& c : cases) {
        const auto nal = MakeSps(c);
        int w = 0, h = 0;
        ASSERT_TRUE(ParseSPS(nal.data(), static_cast<int>(nal.size()), &w, &h)) << c.name;
        // The size is reported in whole macroblocks: 79 + 1 = 80 and 44 + 1 = 45 give 1280 x 720.
        EXPECT_EQ(w, static_cast<int>(c.widthMbsMinus1 + 1) * 16) << c.name;
        EXPECT_EQ(h, static_cast<int>(c.heightMapsMinus1 + 1) * 16) << c.name;
    }
    // sps id 255 is coded with eight zero bits first, so the byte after the zero constraint and
    // level bytes is 0 and Nal inserts a 3 before it; this check keeps that case real.
    const auto epb = MakeSps(cases[4]);
    const uint8_t marker[3] = {0, 0, 3};
    EXPECT_NE(std::search(epb.begin(), epb.end(), marker, marker + 3), epb.end())
        << "the fixture must hold an emulation-prevention byte";
}

TEST(ParseSPS, FailsOnWrongTypeTruncationAndAbsurdSizes)
{
    const SpsCase good{"good", 66, 0, false, 0, 79, 44};
    int w = 0, h = 0;
    const auto pps = MakeSps(good, 8);
    EXPECT_FALSE(ParseSPS(pps.data(), static_cast<int>(pps.size()), &w, &h));
    const auto nal = MakeSps(good);
    // Every prefix shorter than seven bytes must fail, including the empty one.
    for (int len = 0; len < 7; ++len) EXPECT_FALSE(ParseSPS(nal.data(), len, &w, &h)) << len;
    // A width of a million macroblocks must be refused.
    const auto huge = MakeSps({"huge", 66, 0, false, 0, 1000000, 44});
    EXPECT_FALSE(ParseSPS(huge.data(), static_cast<int>(huge.size()), &w, &h));
    EXPECT_FALSE(ParseSPS(nullptr, 10, &w, &h));
}

TEST(ParseSPS, HugeScalingDeltaFromACameraIsRejectedOrReadSafely)
{
    // A scaling list whose first delta is the largest signed Exp-Golomb value.
    SpsWriter w;
    w.Bits(0, 1);
    w.Bits(3, 2);
    w.Bits(7, 5);
    w.Bits(100, 8);
    w.Bits(0, 8);
    w.Bits(30, 8);
    w.Ue(0);
    w.Ue(1);
    w.Ue(0);
    w.Ue(0);
    w.Bits(0, 1);
    w.Bits(1, 1);                                           // scaling matrix present
    w.Bits(1, 1);                                           // first list present
    // The code is 63 bits long, 31 zeros then 32 value bits.
    w.Ue(0xFFFFFFFDu);                                      // delta 2^31 - 1
    for (int j = 1; j < 16; ++j) w.Se(1);
    // The other seven lists are absent; the rest of the SPS follows with poc type 2 and a 20 x 15
    // macroblock picture.
    for (int i = 1; i < 8; ++i) w.Bits(0, 1);
    w.Ue(0);
    w.Ue(2);
    w.Ue(1);
    w.Bits(0, 1);
    w.Ue(19);
    w.Ue(14);
    w.Bits(1, 1);
    const auto nal = w.Nal();
    int width = 0, height = 0;
    // Either outcome is accepted, but a reported size must still be the true 320 x 240.
    if (ParseSPS(nal.data(), static_cast<int>(nal.size()), &width, &height)) {
        EXPECT_EQ(width, 320);
        EXPECT_EQ(height, 240);
    }
}

TEST(ParseSPS, ReadsTheCodedSizeOfARealStream)
{
    const auto units = kvtest::EncodeH264(1920, 1080, 1);
    ASSERT_FALSE(units.empty());
    int w = 0, h = 0;
    ASSERT_TRUE(ParseSPS(units[0].data() + 4, static_cast<int>(units[0].size()) - 4, &w, &h));
    EXPECT_EQ(w, 1920);
    // 1080 is 67.5 macroblocks, so the stream codes 68 rows of 16, that is 1088.
    EXPECT_EQ(h, 1088);   // cropping is not applied
}

TEST(YUV420ToRGB24, KnownValuesInBlueGreenRedOrder)
{
    // Case two: G = 255 - (183*127 >> 8) - (88*127 >> 8) = 255 - 90 - 43 = 122. Case three: -23424
    // >> 8 is -92 and -11264 >> 8 is -44, so G = 0 + 92 + 44 = 136.
    struct Case { uint8_t y, cr, cb, b, g, r; } cases[] = {
        {128, 128, 128, 128, 128, 128},
        {255, 255, 255, 255, 122, 255},   // B and R saturate high
        {0, 0, 0, 0, 136, 0},             // B and R saturate low; negative terms round down
        {81, 240, 90, 13, 15, 238},       // red-ish
    };
    for (const auto& c : cases) {
        // A 2 x 2 picture shares a single chroma sample, so all four pixels must come out the
        // same; the struct's cr and cb are passed as the second and third arguments.
        const uint8_t y[4] = {c.y, c.y, c.y, c.y};
        const uint8_t cr = c.cr, cb = c.cb;
        uint8_t out[12] = {};
        YUV420ToRGB24(y, &cr, &cb, out, 2, 2);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(out[i * 3], c.b) << int(c.y) << "," << int(c.cr) << "," << int(c.cb);
            EXPECT_EQ(out[i * 3 + 1], c.g) << int(c.y) << "," << int(c.cr) << "," << int(c.cb);
            EXPECT_EQ(out[i * 3 + 2], c.r) << int(c.y) << "," << int(c.cr) << "," << int(c.cb);
        }
    }
}

TEST(YUV420ToRGB24, BottomUpRowsAndRejectedInput)
{
    const uint8_t y[4] = {200, 200, 50, 50};   // top row bright
    const uint8_t c = 128;
    uint8_t out[12] = {};
    YUV420ToRGB24(y, &c, &c, out, 2, 2);
    // The 2-pixel rows are 6 bytes apart, so out[0] starts the first output row and out[6] the
    // second.
    EXPECT_EQ(out[0], 50);                     // first output row is the bottom source row
    EXPECT_EQ(out[6], 200);

    uint8_t untouched[6];
    std::memset(untouched, 0xAB, sizeof(untouched));
    // Width 1, a null luma plane and height 0 must each leave the buffer untouched.
    YUV420ToRGB24(y, &c, &c, untouched, 1, 2);
    YUV420ToRGB24(nullptr, &c, &c, untouched, 2, 1);
    YUV420ToRGB24(y, &c, &c, untouched, 2, 0);
    for (uint8_t b : untouched) EXPECT_EQ(b, 0xAB);
}

TEST(YUV420ToRGB24, WidePicturesMatchThePerPixelFormula)
{
    // Odd sizes and widths past the 16-pixel blocks exercise every path.
    const int w = 45, h = 7, cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::mt19937 rng(7);
    std::vector<uint8_t> y(w * h), cr(cw * ch), cb(cw * ch);
    for (auto* v : {&y, &cr, &cb})
        for (auto& b : *v) b = static_cast<uint8_t>(rng());
    std::vector<uint8_t> out(w * h * 3);
    YUV420ToRGB24(y.data(), cr.data(), cb.data(), out.data(), w, h);
    auto clamp = [](int v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            const int yy = y[r * w + x], c1 = cr[(r / 2) * cw + x / 2], c2 = cb[(r / 2) * cw + x / 2];
            // Source row r lands at output row h - 1 - r, and each pixel uses the chroma sample of
            // its 2 x 2 block.
            const uint8_t* o = &out[((h - 1 - r) * w + x) * 3];
            // ASSERT stops the test at the first mismatching pixel.
            ASSERT_EQ(o[0], clamp(yy + ((454 * (c2 - 128)) >> 8))) << r << "," << x;
            ASSERT_EQ(o[1], clamp(yy - ((183 * (c1 - 128)) >> 8) - ((88 * (c2 - 128)) >> 8))) << r << "," << x;
            ASSERT_EQ(o[2], clamp(yy + ((359 * (c1 - 128)) >> 8))) << r << "," << x;
        }
}

// One field: fh luma rows of the given value, and chroma planes of half width and half the field's
// rows, filled with 90 and 160.
struct Fields {
    int w, fh;
    std::vector<uint8_t> y, u, v;
    Fields(int width, int fieldHeight, uint8_t luma)
        : w(width), fh(fieldHeight), y(width * fieldHeight, luma), u(width / 2 * (fieldHeight / 2), 90),
          v(width / 2 * (fieldHeight / 2), 160)
    {
    }
};

// An output frame: twice the field's luma rows, and chroma planes of half width with fh rows, the
// height of two fields' chroma.
struct Frame {
    std::vector<uint8_t> y, u, v;
    Frame(int w, int fh) : y(w * 2 * fh), u(w / 2 * fh), v(w / 2 * fh) {}
};

TEST(CDeinterlacer, RefusesSmallPictures)
{
    CDeinterlacer d;
    // Width 127 and height 3 are refused; 128 x 4 is accepted.
    EXPECT_FALSE(d.Init(127, 8));
    EXPECT_FALSE(d.Init(128, 3));
    EXPECT_TRUE(d.Init(128, 4));
}

TEST(CDeinterlacer, StillSceneSettlesOnTheAverageOfTheSameField)
{
    const int w = 128, fh = 8;
    CDeinterlacer d;
    ASSERT_TRUE(d.Init(w, fh));
    Fields top(w, fh, 100), bottom(w, fh, 60);
    Frame f(w, fh);
    std::vector<int> interpolated;
    for (int frame = 0; frame < 6; ++frame) {
        // The first field of each pair returns false with no output; the second, flagged true,
        // completes the frame.
        EXPECT_FALSE(d.AddField(top.y.data(), w, top.u.data(), top.v.data(), w / 2, false, nullptr, nullptr, nullptr));
        ASSERT_TRUE(d.AddField(bottom.y.data(), w, bottom.u.data(), bottom.v.data(), w / 2, true, f.y.data(),
                               f.u.data(), f.v.data()));
        interpolated.push_back(f.y[3 * w + 10]);   // row 2i+1 with i = 1
        EXPECT_EQ(f.y[2 * w + 10], 100);            // even rows are the first field
        EXPECT_EQ(f.u[0], 90);
        EXPECT_EQ(f.v[(fh - 1) * (w / 2)], 160);
    }
    // Moving history first (edge interpolation from the first field), then three quiet frames
    // bring the counter to rest and the second field's average is used.
    EXPECT_EQ(interpolated, (std::vector<int>{100, 100, 100, 100, 60, 60}));
}

TEST(CDeinterlacer, MotionUsesEdgeBasedLineAveraging)
{
    // The first field is black and the second white, so every pixel looks like motion. The odd row
    // is interpolated from the first field's rows i and i + 1 around column x.
    const int w = 128, fh = 8, x = 20, i = 2;
    // The pair with the smallest difference is averaged. In the first case, 150 and 150 differ by
    // 0, against 60 vertically and 10 the other way, giving 150. In the last case all three pairs
    // differ by 10, and the vertical average (100 + 90) / 2 = 95 wins.
    struct Case { const char* name; uint8_t a[3], b[3]; int expect; } cases[] = {
        {"above-right with below-left", {50, 100, 150}, {150, 40, 60}, 150},
        {"above-left with below-right", {50, 100, 150}, {20, 160, 52}, 51},
        {"vertical", {50, 100, 150}, {10, 98, 250}, 99},
        {"tie goes to vertical", {0, 100, 150}, {140, 90, 10}, 95},
    };
    for (const auto& c : cases) {
        CDeinterlacer d;
        ASSERT_TRUE(d.Init(w, fh));
        Fields first(w, fh, 0), second(w, fh, 255);
        for (int k = 0; k < 3; ++k) {
            first.y[i * w + x - 1 + k] = c.a[k];
            first.y[(i + 1) * w + x - 1 + k] = c.b[k];
        }
        Frame f(w, fh);
        d.AddField(first.y.data(), w, first.u.data(), first.v.data(), w / 2, false, nullptr, nullptr, nullptr);
        ASSERT_TRUE(d.AddField(second.y.data(), w, second.u.data(), second.v.data(), w / 2, true, f.y.data(),
                               f.u.data(), f.v.data()));
        EXPECT_EQ(f.y[(2 * i + 1) * w + x], c.expect) << c.name;
    }
}

TEST(CVideoDecoder, OnePictureOutPerAccessUnitIn)
{
    // Six access units, one picture expected from each, with strides at least the picture width.
    const auto units = kvtest::EncodeH264(320, 240, 6, 3);
    ASSERT_EQ(units.size(), 6u);
    CVideoDecoder dec;
    ASSERT_TRUE(dec.Init(320, 240));
    for (size_t i = 0; i < units.size(); ++i) {
        kv::YuvView p;
        ASSERT_TRUE(dec.Decode(units[i].data(), static_cast<int>(units[i].size()), p, 320, 240)) << i;
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
        EXPECT_GE(p.yStride, 320);
        EXPECT_GE(p.uvStride, 160);
    }
}

TEST(CVideoDecoder, FitsMacroblockPaddingAndReportsOtherSizes)
{
    // Padding is trimmed: 1088 coded rows come out as the announced 1080, and 192 rows come out as
    // 180 even with no fit size given. An unrelated size such as 640 x 480 is reported as coded.
    struct Case { const char* name; int codedW, codedH, fitW, fitH, outW, outH; } cases[] = {
        {"1088 coded, 1080 announced", 1920, 1088, 1920, 1080, 1920, 1080},
        {"192 coded without a fit size", 320, 192, 0, 0, 320, 180},
        {"another size entirely", 640, 480, 1280, 720, 640, 480},
    };
    for (const auto& c : cases) {
        const auto units = kvtest::EncodeH264(c.codedW, c.codedH, 1);
        CVideoDecoder dec;
        ASSERT_TRUE(dec.Init(c.fitW, c.fitH));
        kv::YuvView p;
        ASSERT_TRUE(dec.Decode(units[0].data(), static_cast<int>(units[0].size()), p, c.fitW, c.fitH)) << c.name;
        EXPECT_EQ(p.width, c.outW) << c.name;
        EXPECT_EQ(p.height, c.outH) << c.name;
        EXPECT_GE(p.yStride, c.outW) << c.name;
    }
}

TEST(CVideoDecoder, FieldCodedPicturesAreWovenToFullFrames)
{
    // Field-coded 336 x 240, 21 macroblocks wide; each picture still comes out as a full 336 x 240
    // frame.
    const auto units = kvtest::EncodeH264(336, 240, 3, 25, true);
    CVideoDecoder dec;
    ASSERT_TRUE(dec.Init(336, 240));
    for (const auto& u : units) {
        kv::YuvView p;
        ASSERT_TRUE(dec.Decode(u.data(), static_cast<int>(u.size()), p, 336, 240));
        EXPECT_EQ(p.width, 336);
        EXPECT_EQ(p.height, 240);
        EXPECT_EQ(p.yStride, 336);     // the deinterlacer's own contiguous frame
        EXPECT_EQ(p.uvStride, 168);
    }
}

TEST(CVideoDecoder, GarbageAndFlushGiveNoPicture)
{
    CVideoDecoder dec;
    ASSERT_TRUE(dec.Init(320, 240));
    std::vector<uint8_t> junk(1000, 0x5A);
    kv::YuvView p;
    // Junk and an empty null input give no picture, and a real unit afterwards still decodes on
    // the same decoder.
    EXPECT_FALSE(dec.Decode(junk.data(), static_cast<int>(junk.size()), p));
    EXPECT_FALSE(dec.Decode(nullptr, 0, p));
    const auto units = kvtest::EncodeH264(320, 240, 1);
    EXPECT_TRUE(dec.Decode(units[0].data(), static_cast<int>(units[0].size()), p));
}

TEST(CJpegDec, DecodesBottomUpBgrAndSkipsWhatDoesNotFit)
{
    CJpegDec dec;
    const auto red = kvtest::EncodeJpeg(64, 48, false);
    std::vector<uint8_t> out(64 * 48 * 3, 0x11);
    // The buffer is filled with 0x11 first so untouched bytes would show.
    ASSERT_TRUE(dec.Decode(red.data(), static_cast<int>(red.size()), out.data(), 64, 48, true));
    const uint8_t* lastRow = &out[47 * 64 * 3];
    EXPECT_LT(lastRow[0], 40);    // B
    EXPECT_LT(lastRow[1], 40);    // G
    EXPECT_GT(lastRow[2], 215);   // R: the top row of the picture is the buffer's last row
    EXPECT_NEAR(out[0], 100, 6);

    const auto grey = kvtest::EncodeJpeg(32, 16, true);
    std::vector<uint8_t> small(64 * 48 * 3, 0x11);
    ASSERT_TRUE(dec.Decode(grey.data(), static_cast<int>(grey.size()), small.data(), 64, 48, true));
    // The 32 x 16 picture sits at the top-left of the 64 x 48 buffer, whose top row is last; grey
    // means blue equals green.
    const uint8_t* topLeft = &small[47 * 64 * 3];
    EXPECT_NEAR(topLeft[0], 100, 3);
    EXPECT_EQ(topLeft[0], topLeft[1]);
    // Rows below the smaller picture are cleared to 0, overwriting the 0x11 fill.
    EXPECT_EQ(small[0], 0);       // below the smaller picture: black

    const auto big = kvtest::EncodeJpeg(128, 96, false);
    std::vector<uint8_t> guard(64 * 48 * 3, 0x11);
    // A picture larger than the buffer is refused without writing a byte, and a 10-byte prefix is
    // refused too.
    EXPECT_FALSE(dec.Decode(big.data(), static_cast<int>(big.size()), guard.data(), 64, 48, true));
    for (uint8_t b : guard) ASSERT_EQ(b, 0x11);
    EXPECT_FALSE(dec.Decode(red.data(), 10, guard.data(), 64, 48, true));
}

// One damaged MJPEG frame must not blank the rest of the stream.
TEST(CJpegDec, DecodesAgainAfterADamagedFrame)
{
    CJpegDec dec;
    const auto good = kvtest::EncodeJpeg(64, 48, false);
    auto damaged = good;
    // Flipping the fourth byte and cutting after 30 bytes give two different failures.
    damaged[3] ^= 0xFF;
    const std::vector<uint8_t> headerOnly(good.begin(), good.begin() + 30);
    std::vector<uint8_t> out(64 * 48 * 3);
    for (const std::vector<uint8_t>* bad : std::initializer_list<const std::vector<uint8_t>*>{&damaged, &headerOnly}) {
        EXPECT_FALSE(dec.Decode(bad->data(), static_cast<int>(bad->size()), out.data(), 64, 48, true));
        // A good frame right after each bad one must decode, so a failure must not leave the
        // decoder stuck.
        EXPECT_TRUE(dec.Decode(good.data(), static_cast<int>(good.size()), out.data(), 64, 48, true));
    }
}

}  // namespace
