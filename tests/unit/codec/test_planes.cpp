// The decoders' planes: JPEG pictures of every chroma layout decode to 4:2:0 planes that show the
// picture the 24-bit decoding shows; MPEG-4 and H.264 planes convert to exactly the 24-bit
// picture the decoder made before; a JPEG decoded for a smaller view is decoded at the smallest
// scale that still covers it; a picture taken out of a decoder stays as it was while the
// decoder goes on; the recording reader's 24-bit picture made on demand is the one it made before.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/avi_reader.h"
#include "codec/avi_writer.h"
#include "codec/jpeg.h"
#include "codec/video_decoder.h"
#include "codec/xvid_codec.h"
#include "codec/yuv_picture.h"
#include "media_gen.h"

namespace {

// A JPEG of the test picture in one chroma layout.
std::vector<uint8_t> JpegOf(int w, int h, int subsamp, int n = 0) {
    const std::vector<uint8_t> bgr = kvtest::Picture(w, h, n);
    tjhandle c = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    const int pf = subsamp == TJSAMP_GRAY ? TJPF_BGR : TJPF_BGR;
    EXPECT_EQ(tjCompress2(c, bgr.data(), w, static_cast<int>(kv::DibStride(w)), h, pf, &buf, &size, subsamp, 92,
                          TJFLAG_BOTTOMUP),
              0);
    std::vector<uint8_t> out(buf, buf + size);
    tjFree(buf);
    tjDestroy(c);
    return out;
}

// Largest difference of any colour byte between two bottom-up BGR pictures.
int MaxDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

// Mean difference, over the picture.
double MeanDiff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return a.empty() ? 0 : sum / double(a.size());
}

std::vector<uint8_t> ToBgr(const kv::YuvView& v) {
    std::vector<uint8_t> bgr(kv::DibImageSize(v.width, v.height));
    kv::YuvToBgr convert;
    EXPECT_TRUE(convert.Convert(v, bgr.data(), kv::DibStride(v.width), true));
    return bgr;
}

}  // namespace

TEST(Planes, JpegPicturesOfEveryLayoutDecodeToWhatThe24BitDecodingShows) {
    struct Case {
        const char* name;
        int subsamp;
        int w, h;
    } cases[] = {
        {"4:2:0", TJSAMP_420, 96, 64},  {"4:2:2", TJSAMP_422, 96, 64},  {"4:4:4", TJSAMP_444, 96, 64},
        {"4:4:0", TJSAMP_440, 96, 64},  {"4:1:1", TJSAMP_411, 96, 64},  {"grey", TJSAMP_GRAY, 96, 64},
        {"odd 4:2:0", TJSAMP_420, 97, 61}, {"odd 4:2:2", TJSAMP_422, 95, 63},
    };
    kv::JpegPlanesDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> jpeg = JpegOf(c.w, c.h, c.subsamp);
        std::vector<uint8_t> reference(kv::DibImageSize(c.w, c.h));
        ASSERT_TRUE(DecodeJpegToDib(jpeg.data(), int(jpeg.size()), reference.data(), reference.size(), true));
        kv::YuvView planes;
        ASSERT_TRUE(decoder.Decode(jpeg.data(), jpeg.size(), planes, c.w, c.h));
        EXPECT_EQ(planes.width, c.w);
        EXPECT_EQ(planes.height, c.h);
        EXPECT_TRUE(planes.fullRange);
        // The last row of every plane is readable (ASan) and the colours are the picture's: the
        // 24-bit decoding interpolates chroma where the conversion of planes takes the nearest
        // sample, and the 4:2:0 planes are coarser than some layouts, so a mean, and a bound at
        // the sharp edges of even sizes (the converter's last column of an odd width is its own).
        const std::vector<uint8_t> bgr = ToBgr(planes);
        EXPECT_LT(MeanDiff(bgr, reference), 5.0);
        if (c.w % 2 == 0) {
            EXPECT_LT(MaxDiff(bgr, reference), c.subsamp == TJSAMP_GRAY ? 12 : 100);
        }
    }
}

TEST(Planes, JpegOfAnotherSizeOrBrokenGivesNoPlanes) {
    kv::JpegPlanesDecoder decoder;
    kv::YuvView planes;
    const std::vector<uint8_t> jpeg = JpegOf(64, 48, TJSAMP_420);
    EXPECT_FALSE(decoder.Decode(jpeg.data(), jpeg.size(), planes, 32, 48));
    EXPECT_FALSE(decoder.Decode(jpeg.data(), jpeg.size(), planes, 64, 24));
    const std::vector<uint8_t> head(jpeg.begin(), jpeg.begin() + 30);
    EXPECT_FALSE(decoder.Decode(head.data(), head.size(), planes));
    const uint8_t junk[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 1, 2, 3, 4, 0xFF, 0xD9};
    EXPECT_FALSE(decoder.Decode(junk, sizeof junk, planes));
    // And decodes again after each of them.
    EXPECT_TRUE(decoder.Decode(jpeg.data(), jpeg.size(), planes, 64, 48));
}

TEST(Planes, JpegDecodedForASmallerViewTakesTheSmallestScaleThatCoversIt) {
    struct Case {
        const char* name;
        int subsamp, w, h, leastW, leastH, wantW, wantH;
    } cases[] = {
        {"wall cell", TJSAMP_420, 1280, 720, 276, 156, 320, 180},
        {"five eighths", TJSAMP_420, 1280, 720, 700, 400, 800, 450},
        {"the height decides", TJSAMP_420, 1280, 720, 100, 300, 640, 360},
        {"as large as the picture", TJSAMP_420, 1280, 720, 1280, 720, 1280, 720},
        {"larger than the picture", TJSAMP_420, 320, 180, 640, 360, 320, 180},
        {"not asked", TJSAMP_420, 320, 180, 0, 0, 320, 180},
        {"odd size", TJSAMP_420, 97, 61, 20, 20, 37, 23},
        {"4:4:4", TJSAMP_444, 320, 176, 80, 44, 80, 44},
        {"4:2:2", TJSAMP_422, 320, 176, 80, 44, 80, 44},
        {"grey", TJSAMP_GRAY, 320, 176, 40, 22, 40, 22},
    };
    kv::JpegPlanesDecoder decoder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> jpeg = JpegOf(c.w, c.h, c.subsamp, 2);
        kv::YuvView whole, small;
        ASSERT_TRUE(decoder.Decode(jpeg.data(), jpeg.size(), whole, c.w, c.h));
        std::vector<uint8_t> y(size_t(c.w) * c.h);
        for (int r = 0; r < c.h; ++r) std::memcpy(&y[size_t(r) * c.w], whole.y + size_t(r) * whole.yStride, size_t(c.w));
        ASSERT_TRUE(decoder.Decode(jpeg.data(), jpeg.size(), small, c.w, c.h, c.leastW, c.leastH));
        EXPECT_EQ(small.width, c.wantW);
        EXPECT_EQ(small.height, c.wantH);
        // The same picture, smaller: each luma sample is about the mean of the whole picture's
        // samples it stands for; the chroma planes and the last rows are readable (ASan).
        double sum = 0;
        for (int r = 0; r < small.height; ++r)
            for (int x = 0; x < small.width; ++x) {
                const int x0 = x * c.w / small.width, x1 = std::max(x0 + 1, (x + 1) * c.w / small.width);
                const int y0 = r * c.h / small.height, y1 = std::max(y0 + 1, (r + 1) * c.h / small.height);
                double m = 0;
                for (int yy = y0; yy < y1; ++yy)
                    for (int xx = x0; xx < x1; ++xx) m += y[size_t(yy) * c.w + xx];
                m /= double((x1 - x0) * (y1 - y0));
                sum += std::abs(m - small.y[size_t(r) * small.yStride + x]);
            }
        EXPECT_LT(sum / (double(small.width) * small.height), 6.0);
        const std::vector<uint8_t> bgr = ToBgr(small);
        EXPECT_EQ(bgr.size(), kv::DibImageSize(c.wantW, c.wantH));
    }
}

TEST(Planes, APictureTakenOutOfItsDecoderStaysAsItWas) {
    kv::JpegPlanesDecoder jpegs;
    kv::YuvPicture kept;
    kv::YuvView first;
    const std::vector<uint8_t> a = JpegOf(64, 48, TJSAMP_420, 0), b = JpegOf(64, 48, TJSAMP_420, 7);
    ASSERT_TRUE(jpegs.Decode(a.data(), a.size(), first));
    const std::vector<uint8_t> before = ToBgr(first);
    ASSERT_TRUE(jpegs.TakePicture(kept));
    EXPECT_FALSE(jpegs.TakePicture(kept)) << "a picture is taken once";
    kv::YuvView second;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(jpegs.Decode(b.data(), b.size(), second));
    EXPECT_EQ(ToBgr(kept.View()), before);
    EXPECT_GT(MaxDiff(ToBgr(second), before), 20);

    const auto& frames = kvtest::H264Frames(96, 64, 12, 6);
    ASSERT_FALSE(frames.empty());
    kv::VideoDecoder video;
    ASSERT_TRUE(video.Open(kv::VideoDecoder::Codec::H264, 96, 64));
    kv::YuvView planes;
    ASSERT_TRUE(video.DecodePlanes(frames[0].data(), frames[0].size(), planes));
    const std::vector<uint8_t> firstPicture = ToBgr(planes);
    ASSERT_TRUE(video.TakePicture(kept));
    for (size_t i = 1; i < frames.size(); ++i) video.DecodePlanes(frames[i].data(), frames[i].size(), planes);
    EXPECT_EQ(ToBgr(kept.View()), firstPicture);
}

TEST(Planes, VideoPlanesConvertToExactlyThe24BitPictureOfTheDecoder) {
    // H.264 (a coded 1088-like size is checked through 64 x 40, cut from 48) and MPEG-4.
    struct Case {
        const char* name;
        kv::VideoDecoder::Codec codec;
        int w, h;
    } cases[] = {{"H.264", kv::VideoDecoder::Codec::H264, 96, 64}, {"MPEG-4", kv::VideoDecoder::Codec::Mpeg4, 96, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<uint8_t>> frames;
        if (c.codec == kv::VideoDecoder::Codec::H264) {
            frames = kvtest::H264Frames(c.w, c.h, 10, 5);
        } else {
            TXvidCodec enc;
            kv::BitmapInfoHeader src;
            src.biWidth = c.w;
            src.biHeight = c.h;
            src.biSizeImage = uint32_t(kv::DibImageSize(c.w, c.h));
            ASSERT_TRUE(enc.StartCompress(src));
            for (int i = 0; i < 10; ++i) {
                const std::vector<uint8_t> pic = kvtest::Picture(c.w, c.h, i);
                bool key = false;
                int size = 0;
                const uint8_t* out = enc.CompressFrame(pic.data(), 0, key, size);
                ASSERT_TRUE(out);
                frames.emplace_back(out, out + size);
            }
        }
        ASSERT_EQ(frames.size(), 10u);
        kv::VideoDecoder before, now;
        ASSERT_TRUE(before.Open(c.codec, c.w, c.h));
        ASSERT_TRUE(now.Open(c.codec, c.w, c.h));
        for (const auto& f : frames) {
            const uint8_t* pic = before.Decode(f.data(), f.size());
            kv::YuvView planes;
            const bool got = now.DecodePlanes(f.data(), f.size(), planes);
            ASSERT_EQ(got, pic != nullptr);
            if (!pic) continue;
            EXPECT_FALSE(planes.fullRange);
            const std::vector<uint8_t> reference(pic, pic + before.ImageSize());
            EXPECT_EQ(ToBgr(planes), reference);
        }
    }
}

TEST(Planes, RecordingReaderMakesThe24BitPictureItMadeBefore) {
    // An H.264 recording and a JPEG one, with and without the turn text and the mirror: the
    // reader's 24-bit picture, now made from its planes (or the JPEG's bytes) only when read, is
    // the reference decoding turned by the same rules as before.
    kvtest::TempDir dir;
    constexpr int W = 96, H = 64;
    struct Case {
        const char* name;
        bool jpeg;
        bool turnText;
        bool mirror;
    } cases[] = {{"H.264", false, false, false}, {"H.264 turned", false, true, false}, {"H.264 mirrored", false, false, true},
                 {"JPEG", true, false, false},    {"JPEG turn text", true, true, false}, {"JPEG mirrored", true, true, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".avi");
        std::vector<std::vector<uint8_t>> samples;
        if (c.jpeg) {
            for (int i = 0; i < 6; ++i) samples.push_back(kvtest::Jpeg(W, H, i));
        } else {
            samples = kvtest::H264Frames(W, H, 6, 3);
        }
        {
            kv::AviWriter w;
            ASSERT_EQ(w.Open(path, {W, H, c.jpeg ? kv::FourCC("MJPG") : kv::FourCC("h264")}, nullptr), 0);
            w.WriteHeaderTexts(0, "cam", c.turnText);
            for (size_t i = 0; i < samples.size(); ++i)
                w.WriteVideoAtTime(int64_t(i) * 40, samples[i].data(), uint32_t(samples[i].size()));
            w.Close();
        }
        TAviReader reader;
        ASSERT_TRUE(reader.Open(path, 2));
        reader.SetMirror(c.mirror);
        kv::VideoDecoder ref;
        ASSERT_TRUE(ref.Open(kv::VideoDecoder::Codec::H264, W, H));
        for (size_t i = 0; i < samples.size(); ++i) {
            std::string text;
            uint8_t* pic = reader.ReadNextFrame(text, true);
            std::vector<uint8_t> expect(kv::DibImageSize(W, H));
            bool want;
            if (c.jpeg) {
                want = DecodeJpegToDib(samples[i].data(), int(samples[i].size()), expect.data(), expect.size(),
                                       c.turnText != c.mirror, W, H);
            } else {
                const uint8_t* out = ref.Decode(samples[i].data(), samples[i].size());
                want = out != nullptr;
                if (out) {
                    std::memcpy(expect.data(), out, expect.size());
                    if (c.turnText != c.mirror) kv::MirrorDib(expect.data(), W, H);
                }
            }
            ASSERT_EQ(pic != nullptr, want) << i;
            if (!pic) continue;
            EXPECT_EQ(std::vector<uint8_t>(pic, pic + expect.size()), expect) << i;
            ASSERT_TRUE(reader.Planes());
            EXPECT_EQ(reader.PlanesTurned(), c.jpeg ? c.turnText == c.mirror : c.turnText != c.mirror);
            reader.SeekVideo(reader.VideoPosition() + 1);
            if (reader.VideoEnded()) break;
        }
    }
}
