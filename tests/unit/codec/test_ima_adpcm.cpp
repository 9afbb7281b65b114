#include "codec/ima_adpcm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

TEST(ImaAdpcm, GivenVectors)
{
    {   // two samples of silence: one byte 0x00, decoding to two zeros
        const int16_t pcm[2] = {0, 0};
        uint8_t out[2] = {0xAA, 0xAA};
        AdpcmEncode(pcm, 4, out);
        EXPECT_EQ(out[0], 0x00);
        EXPECT_EQ(out[1], 0xAA);   // nothing past ByteCount / 4
        int16_t dec[2] = {1, 1};
        AdpcmDecode(out, 1, dec, 0, 0);
        EXPECT_EQ(dec[0], 0);
        EXPECT_EQ(dec[1], 0);
    }
    {   // a first sample of 1000 is code 7 and comes back as 7 * 7 / 4 + 0 = 12
        const int16_t pcm[2] = {1000, 1000};
        uint8_t out[1] = {};
        AdpcmEncode(pcm, 4, out);
        EXPECT_EQ(out[0] >> 4, 7);
        int16_t dec[2] = {};
        AdpcmDecode(out, 1, dec, 0, 0);
        EXPECT_EQ(dec[0], 12);
    }
    {   // 0x80: sign only from predictor 0 gives -(7 / 8) = 0, then the low nibble 0 gives 0
        const uint8_t in[1] = {0x80};
        int16_t dec[2] = {5, 5};
        AdpcmDecode(in, 1, dec, 0, 0);
        EXPECT_EQ(dec[0], 0);
        EXPECT_EQ(dec[1], 0);
    }
}

TEST(ImaAdpcm, HighNibbleFirst)
{
    // 0x7F: the high nibble 7 is decoded first (up by 12), then the low nibble F (down).
    const uint8_t in[1] = {0x7F};
    int16_t dec[2] = {};
    AdpcmDecode(in, 1, dec, 0, 0);
    EXPECT_EQ(dec[0], 12);
    EXPECT_LT(dec[1], dec[0]);
}

TEST(ImaAdpcm, OddSampleCountNeverWritesPastTheOutput)
{
    // 6 bytes = 3 samples: only 6 / 4 = 1 byte may be written (a heap buffer so ASan sees it).
    const int16_t pcm[3] = {3000, -3000, 3000};
    std::vector<uint8_t> out(1);
    AdpcmEncode(pcm, 6, out.data());
    EXPECT_EQ(out[0] >> 4, 7);
    uint8_t none = 0x55;
    AdpcmEncode(pcm, 2, &none);   // one sample: no whole byte, nothing happens
    EXPECT_EQ(none, 0x55);
}

TEST(ImaAdpcm, SineSurvivesTheRoundTrip)
{
    const int n = 8000;
    std::vector<int16_t> pcm(n);
    for (int i = 0; i < n; ++i) pcm[i] = int16_t(8000 * std::sin(2 * M_PI * 1000 * i / 8000.0));
    std::vector<uint8_t> enc(size_t(n) / 2);
    AdpcmEncode(pcm.data(), n * 2, enc.data());
    EXPECT_EQ(kv::AdpcmEncodedBytes(n * 2), n / 2);
    std::vector<int16_t> dec(size_t(kv::AdpcmDecodedSamples(int(enc.size()))));
    AdpcmDecode(enc.data(), int(enc.size()), dec.data(), 0, 0);
    double sig = 0, err = 0;
    for (int i = 400; i < n; ++i) {   // after the step size has settled
        sig += double(pcm[i]) * pcm[i];
        err += double(pcm[i] - dec[i]) * (pcm[i] - dec[i]);
    }
    EXPECT_GT(10 * std::log10(sig / err), 15.0);
}

TEST(ImaAdpcm, SquareWaveSaturatesIndexAndClampsPredictor)
{
    const int n = 4000;
    std::vector<int16_t> pcm(n);
    for (int i = 0; i < n; ++i) pcm[i] = (i / 200) % 2 ? -32768 : 32767;
    std::vector<uint8_t> enc(size_t(n) / 2);
    int predictor = 0, index = 0;
    kv::AdpcmEncodeState(pcm.data(), n * 2, enc.data(), predictor, index);
    std::vector<int16_t> dec(static_cast<size_t>(n));
    int p = 0, k = 0;
    kv::AdpcmDecodeState(enc.data(), int(enc.size()), dec.data(), p, k);
    EXPECT_EQ(p, predictor);   // encoder and decoder track the same state
    EXPECT_EQ(k, index);
    int16_t lo = 0, hi = 0;
    for (auto s : dec) { lo = std::min(lo, s); hi = std::max(hi, s); }
    EXPECT_EQ(hi, 32767);
    EXPECT_EQ(lo, -32768);
}

// A state handed in from outside the step table (a caller's stored state, a camera's block
// header) works as the nearest state inside it, for the decoder and the encoder alike.
TEST(ImaAdpcm, StatesOutsideTheTableActAsTheNearestOne)
{
    const uint8_t codes[4] = {0x77, 0x7F, 0x08, 0xF7};
    const int16_t pcm[8] = {32767, 32767, -32768, -32768, 100, -100, 32767, 0};
    struct Case { int index, predictor, sameIndex, samePredictor; } cases[] = {
        {-5, 0, 0, 0}, {89, 0, 88, 0}, {1000, 0, 88, 0}, {10, 40000, 10, 32767}, {10, -40000, 10, -32768},
    };
    for (const auto& c : cases) {
        int16_t got[8] = {}, want[8] = {};
        int p = c.predictor, k = c.index, wp = c.samePredictor, wk = c.sameIndex;
        kv::AdpcmDecodeState(codes, 4, got, p, k);
        kv::AdpcmDecodeState(codes, 4, want, wp, wk);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], want[i]) << c.index << "/" << c.predictor << " sample " << i;
        EXPECT_EQ(p, wp);
        EXPECT_EQ(k, wk);
        uint8_t enc[2] = {}, encWant[2] = {};
        p = c.predictor, k = c.index, wp = c.samePredictor, wk = c.sameIndex;
        kv::AdpcmEncodeState(pcm, 8, enc, p, k);
        kv::AdpcmEncodeState(pcm, 8, encWant, wp, wk);
        EXPECT_EQ(enc[0], encWant[0]) << c.index << "/" << c.predictor;
        EXPECT_EQ(enc[1], encWant[1]) << c.index << "/" << c.predictor;
        EXPECT_EQ(k, wk);
    }
}
