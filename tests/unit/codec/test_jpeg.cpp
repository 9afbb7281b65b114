/*
 * Tests decoding generated JPEGs into bottom-up BGR buffers whose rows are padded to four bytes,
 * and writing them back to disk. They cover the turn flag, the checks on buffer room and expected
 * size, grey and odd-width pictures, saving a baseline file, and recovery of the thread's decoder
 * after damaged input. The media_gen helpers supply the source pictures, the JPEGs and the
 * temporary files.
 */
#include "codec/jpeg.h"

#include "media_gen.h"

#include <gtest/gtest.h>

TEST(Jpeg, TurnClearIsTheTurnedPicture)
{
    const int w = 64, h = 32;
    // Pattern 3 is also passed to kvtest::Picture below, so the decoded result can be compared
    // with its own source.
    const auto j = kvtest::Jpeg(w, h, 3);
    const size_t size = kv::DibImageSize(w, h);
    std::vector<uint8_t> up(size), turned(size);
    ASSERT_TRUE(DecodeJpegToDib(j.data(), int(j.size()), up.data(), up.size(), true));
    ASSERT_TRUE(DecodeJpegToDib(j.data(), int(j.size()), turned.data(), turned.size(), false));
    // The two turn settings must give different bytes, yet MirrorDib on the false-flag output must
    // reproduce the true-flag output exactly.
    EXPECT_NE(up, turned);
    kv::MirrorDib(turned.data(), w, h);
    EXPECT_EQ(up, turned);
    // Turn set gives the upright bottom-up picture: close to what was encoded.
    const auto src = kvtest::Picture(w, h, 3);
    double err = 0;
    // A mean absolute error under 6 per byte allows for JPEG loss but fails on a shifted or
    // flipped picture.
    for (size_t i = 0; i < size; ++i) err += std::abs(int(src[i]) - int(up[i]));
    EXPECT_LT(err / double(size), 6.0);
}

TEST(Jpeg, CapacityAndSizeAreChecked)
{
    const auto j = kvtest::Jpeg(640, 480, 0);
    std::vector<uint8_t> small(kv::DibImageSize(320, 240), 0xAB);
    // A 320 x 240 buffer cannot hold a 640 x 480 decode, and the untouched first byte shows the
    // room check happens before any write.
    EXPECT_FALSE(DecodeJpegToDib(j.data(), int(j.size()), small.data(), small.size(), true));
    EXPECT_EQ(small.front(), 0xAB);   // nothing written
    std::vector<uint8_t> big(kv::DibImageSize(640, 480));
    // The last two arguments are the expected width and height, so a size mismatch fails even when
    // the buffer is large enough.
    EXPECT_FALSE(DecodeJpegToDib(j.data(), int(j.size()), big.data(), big.size(), true, 320, 240));
    EXPECT_TRUE(DecodeJpegToDib(j.data(), int(j.size()), big.data(), big.size(), true, 640, 480));
    // Ten bytes cut the header short, so no format can be read.
    EXPECT_FALSE(DecodeJpegToDib(j.data(), 10, big.data(), big.size(), true));
    const uint8_t junk[64] = {0xFF, 0xD8, 0xFF};
    // A start-of-image marker followed by zeros is not a decodable picture.
    EXPECT_FALSE(DecodeJpegToDib(junk, sizeof junk, big.data(), big.size(), true));
    // A cut-off tail still decodes (a decoder warning, not an error).
    EXPECT_TRUE(DecodeJpegToDib(j.data(), int(j.size() * 3 / 4), big.data(), big.size(), true));
}

TEST(Jpeg, GreyAndOddWidthsUsePaddedBgrRows)
{
    const int w = 322, h = 10;
    const auto j = kvtest::Jpeg(w, h, 1, true);
    kv::BitmapInfoHeader bi;
    ASSERT_TRUE(ReadJpegFormat(j.data(), int(j.size()), bi));
    // Unary plus turns each header field into a plain value before EXPECT_EQ takes it by
    // reference.
    EXPECT_EQ(+(bi.biSize), 40u);
    EXPECT_EQ(+(bi.biWidth), w);
    EXPECT_EQ(+(bi.biHeight), h);
    EXPECT_EQ(+(bi.biPlanes), 1);
    EXPECT_EQ(+(bi.biBitCount), 24);
    EXPECT_EQ(+(bi.biCompression), kv::FourCC("MJPG"));
    // 322 pixels times 3 bytes is 966, rounded up to 968, the next multiple of four.
    EXPECT_EQ(kv::DibStride(w), 968u);
    EXPECT_EQ(+(bi.biSizeImage), 968u * h);
    std::vector<uint8_t> out(bi.biSizeImage);
    ASSERT_TRUE(DecodeJpegToDib(j.data(), int(j.size()), out.data(), out.size(), true));
    // Grey comes out as B = G = R.
    EXPECT_EQ(out[3 * 100], out[3 * 100 + 1]);
    EXPECT_EQ(out[3 * 100 + 1], out[3 * 100 + 2]);
}

TEST(Jpeg, SaveWritesABaselineFileOthersRead)
{
    kvtest::TempDir dir;
    const auto pic = kvtest::Picture(80, 60, 2);
    const std::string path = dir.File("snap.jpg");
    ASSERT_TRUE(kv::SaveJpeg(path, pic.data(), 80, 60, kv::DibStride(80), true));
    // Saving into a directory that does not exist must report failure.
    EXPECT_FALSE(kv::SaveJpeg(dir.File("no/such/dir.jpg"), pic.data(), 80, 60, kv::DibStride(80), true));
    const auto data = kvtest::ReadFile(path);
    std::vector<uint8_t> bgr;
    kv::BitmapInfoHeader fmt;
    ASSERT_TRUE(kv::DecodeJpegToBgr(data.data(), data.size(), bgr, fmt));
    EXPECT_EQ(+(fmt.biWidth), 80);
    // Baseline: an SOF0 marker, no progressive SOF2.
    bool sof0 = false, sof2 = false;
    // JPEG byte stuffing keeps FF C0 and FF C2 out of entropy-coded data, so scanning every byte
    // pair finds only real markers.
    for (size_t i = 0; i + 1 < data.size(); ++i) {
        sof0 |= data[i] == 0xFF && data[i + 1] == 0xC0;
        sof2 |= data[i] == 0xFF && data[i + 1] == 0xC2;
    }
    EXPECT_TRUE(sof0);
    EXPECT_FALSE(sof2);
    // The ffprobe cross-check runs only where the tool is installed.
    if (kvtest::HaveTool("ffprobe")) {
        EXPECT_EQ(kvtest::Probe(path, "stream=codec_name,width,height"), "mjpeg,80,60\n");
    }
}

// A damaged picture must not leave the thread's decoder broken: every later picture decodes.
TEST(Jpeg, DecodesAgainAfterEveryKindOfBadPicture)
{
    const auto good = kvtest::Jpeg(64, 48, 2);
    auto badMarker = good;
    badMarker[3] ^= 0xFF;                       // a segment that is not one
    const std::vector<uint8_t> noImage = {0xFF, 0xD8, 0xFF, 0xD9};
    std::vector<uint8_t> junk(64, 0);
    junk[0] = 0xFF;
    junk[1] = 0xD8;
    junk[2] = 0xFF;
    auto badTables = good;
    // Bytes 20 to 59 become 0xFF, corrupting the header tables; the size bound keeps writes inside
    // a short file.
    for (size_t i = 20; i < 60 && i < badTables.size(); ++i) badTables[i] = 0xFF;
    const std::vector<std::vector<uint8_t>> bad = {badMarker, noImage, junk, badTables,
                                                   std::vector<uint8_t>(good.begin(), good.begin() + 30)};
    std::vector<uint8_t> out(kv::DibImageSize(64, 48));
    for (size_t i = 0; i < bad.size(); ++i) {
        // The results of the bad calls are ignored; the test only requires every call on the good
        // picture afterwards to succeed.
        DecodeJpegToDib(bad[i].data(), int(bad[i].size()), out.data(), out.size(), true);
        kv::BitmapInfoHeader fmt;
        ReadJpegFormat(bad[i].data(), int(bad[i].size()), fmt);
        std::vector<uint8_t> bgr;
        kv::DecodeJpegToBgr(bad[i].data(), bad[i].size(), bgr, fmt);
        EXPECT_TRUE(DecodeJpegToDib(good.data(), int(good.size()), out.data(), out.size(), true)) << "after bad " << i;
        EXPECT_TRUE(ReadJpegFormat(good.data(), int(good.size()), fmt)) << "after bad " << i;
        EXPECT_TRUE(kv::DecodeJpegToBgr(good.data(), good.size(), bgr, fmt)) << "after bad " << i;
    }
}
