// XviD through FFmpeg and the camera audio decoders, checked against FFmpeg's own codecs.
#include "codec/audio_codec.h"
#include "codec/ima_adpcm.h"
#include "codec/xvid_codec.h"

#include "media_gen.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <gtest/gtest.h>

// The compressor refuses a source image size of 0 or less, and takes odd sizes and 32-bit rows.
TEST(XvidCodec, StartCompressRefusesOnlyEmptySizes)
{
    // Each case gives a source header and the image size it claims, and ok says whether
    // StartCompress must accept it; the last case sets only the top bit of the 32-bit biSizeImage,
    // which is below 0 when read as a signed value.
    struct Case { const char* name; int w, h, bits; int64_t image; bool ok; } cases[] = {
        {"odd size", 321, 241, 24, int64_t(kv::DibImageSize(321, 241)), true},
        {"32-bit rows", 96, 64, 32, 96 * 64 * 4, true},
        {"image size 0", 96, 64, 24, 0, false},
        {"image size below 0", 96, 64, 24, int64_t(0x80000000u), false},
    };
    // Each accepted case compresses one frame of mid-grey 0x80 bytes, which must come out as a key
    // frame because nothing comes before it, and then a second codec object must decode that
    // packet.
    for (const auto& c : cases) {
        kv::BitmapInfoHeader src;
        src.biWidth = c.w;
        src.biHeight = c.h;
        src.biBitCount = uint16_t(c.bits);
        src.biSizeImage = uint32_t(c.image);
        TXvidCodec enc;
        ASSERT_EQ(enc.StartCompress(src), c.ok) << c.name;
        // Refused cases stop before pic is built, since pic is sized from the claimed image size,
        // which is 0 or 0x80000000 bytes for them.
        if (!c.ok) continue;
        std::vector<uint8_t> pic(size_t(c.image), 0x80);
        bool isKey = false;
        int size = 0;
        const uint8_t* data = enc.CompressFrame(pic.data(), 1 << 20, isKey, size);
        ASSERT_NE(data, nullptr) << c.name;
        EXPECT_TRUE(isKey) << c.name;
        TXvidCodec dec;
        // The decoder's header is the source header with the compression set to XVID;
        // StartDecompress also takes the FourCC as its own argument.
        kv::BitmapInfoHeader xv = src;
        xv.biCompression = kv::FourCC("XVID");
        ASSERT_TRUE(dec.StartDecompress(kv::FourCC("XVID"), xv)) << c.name;
        EXPECT_NE(dec.DecompressFrame(data, size, false), nullptr) << c.name;
    }
}

// Thirty frames from one encoder are each decoded as they come; the test records which ones came
// out as key frames and checks that they include frame 0 and the forced frame 7, with gaps of at
// most 15.
TEST(XvidCodec, EncodesKeysOnRequestAndDecodesEveryFrame)
{
    const int w = 96, h = 64;
    kv::BitmapInfoHeader src;
    src.biWidth = w;
    src.biHeight = h;
    // The same encoder is first refused with a size of 0 and then started with the real DIB size,
    // so a refused StartCompress leaves the object usable.
    src.biSizeImage = 0;
    TXvidCodec enc;
    EXPECT_FALSE(enc.StartCompress(src));   // an image size of 0 is refused
    src.biSizeImage = uint32_t(kv::DibImageSize(w, h));
    ASSERT_TRUE(enc.StartCompress(src));
    TXvidCodec dec;
    EXPECT_EQ(dec.SendUserMessage(reinterpret_cast<const uint8_t*>("x"), 1), -1);   // no decoder
    kv::BitmapInfoHeader xv = src;
    xv.biCompression = kv::FourCC("XVID");
    // The header already says XVID, so this refusal comes from the FourCC argument "abcd".
    EXPECT_FALSE(dec.StartDecompress(kv::FourCC("abcd"), xv));
    ASSERT_TRUE(dec.StartDecompress(kv::FourCC("XVID"), xv));
    // The unary plus promotes the narrow header field to int before it is compared with the int
    // literal.
    EXPECT_EQ(+(dec.GetOutputFormat().biBitCount), 24);
    // The output is 24-bit and the same size as the source image, so out can be compared with pic
    // byte for byte below.
    EXPECT_EQ(+(dec.GetOutputFormat().biSizeImage), kv::DibImageSize(w, h));
    std::vector<int> keys;
    for (int i = 0; i < 30; ++i) {
        // The request is made just before frame 7 is compressed, and the search in keys after the
        // loop checks that frame 7 is a key frame.
        if (i == 7) enc.RequestKeyFrame(true);
        const auto pic = kvtest::Picture(w, h, i);
        bool isKey = false;
        int size = 0;
        const uint8_t* data = enc.CompressFrame(pic.data(), 1 << 20, isKey, size);
        ASSERT_NE(data, nullptr) << i;
        if (isKey) keys.push_back(i);
        // Once decoding has started, SendUserMessage gives 0 for a key-frame packet and 1 for any
        // other, so it must agree with the isKey flag from the encoder.
        EXPECT_EQ(dec.SendUserMessage(data, size), isKey ? 0 : 1) << i;
        // The decoder reads from its own copy of the packet rather than from the encoder's output
        // buffer.
        const std::vector<uint8_t> copy(data, data + size);
        const uint8_t* out = dec.DecompressFrame(copy.data(), size, false);
        ASSERT_NE(out, nullptr) << i;
        double err = 0;
        // This is the mean absolute byte difference: for the 96x64 picture at 3 bytes a pixel, pic
        // holds 18432 bytes, so a summed error of 18432 gives 1.0, well under the limit of 12.
        for (size_t k = 0; k < pic.size(); ++k) err += std::abs(int(pic[k]) - int(out[k]));
        EXPECT_LT(err / double(pic.size()), 12.0) << i;   // the same picture, upright
    }
    // At least two key frames are needed: frame 0 and the forced frame 7.
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[0], 0);
    EXPECT_NE(std::find(keys.begin(), keys.end(), 7), keys.end());
    // Consecutive key frames are at most 15 apart, and 30 minus the last key is at most 15; for
    // example keys 0, 7, 22 pass, while 0 and 7 alone fail because 30 - 7 = 23.
    for (size_t k = 1; k < keys.size(); ++k) EXPECT_LE(keys[k] - keys[k - 1], 15);
    EXPECT_LE(30 - keys.back(), 15);
}

TEST(AudioCodec, G711MatchesFFmpeg)
{
    // The reference decoder opens FFmpeg's decoder for id at 8000 Hz mono, sends the whole input
    // as one packet, and collects every 16-bit sample the decoder returns.
    auto ffDecode = [](AVCodecID id, const std::vector<uint8_t>& in) {
        const AVCodec* c = avcodec_find_decoder(id);
        AVCodecContext* ctx = avcodec_alloc_context3(c);
        ctx->sample_rate = 8000;
        av_channel_layout_default(&ctx->ch_layout, 1);
        avcodec_open2(ctx, c, nullptr);
        AVPacket* p = av_packet_alloc();
        std::vector<uint8_t> buf(in);
        // FFmpeg needs AV_INPUT_BUFFER_PADDING_SIZE spare bytes after the packet data; p->size
        // stays at in.size(), so the padding is never decoded.
        buf.resize(in.size() + AV_INPUT_BUFFER_PADDING_SIZE);
        p->data = buf.data();
        p->size = int(in.size());
        // No flush packet is sent; the size check on mu below confirms that all 256 samples arrive
        // from this single packet.
        avcodec_send_packet(ctx, p);
        AVFrame* f = av_frame_alloc();
        std::vector<int16_t> out;
        while (avcodec_receive_frame(ctx, f) == 0) {
            // The PCM mu-law and A-law decoders give packed signed 16-bit samples, so data[0]
            // holds nb_samples values for the one channel.
            auto* s = reinterpret_cast<const int16_t*>(f->data[0]);
            out.insert(out.end(), s, s + f->nb_samples);
        }
        av_frame_free(&f);
        // The bytes belong to buf, not to the packet, so the pointer is cleared before the packet
        // is freed.
        p->data = nullptr;
        av_packet_free(&p);
        avcodec_free_context(&ctx);
        return out;
    };
    // Every 8-bit code from 0 to 255 appears once, so both tables are compared over all their
    // codes.
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[size_t(i)] = uint8_t(i);
    const auto mu = ffDecode(AV_CODEC_ID_PCM_MULAW, all);
    const auto a = ffDecode(AV_CODEC_ID_PCM_ALAW, all);
    ASSERT_EQ(mu.size(), 256u);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(kv::ULawToLinear(uint8_t(i)), mu[size_t(i)]) << i;
        EXPECT_EQ(kv::ALawToLinear(uint8_t(i)), a[size_t(i)]) << i;
        // Encoding the decoded value gives the code back (0x7F/0xFF and 0x55/0xD5 pairs aside).
        EXPECT_EQ(kv::ALawToLinear(kv::LinearToALaw(a[size_t(i)])), a[size_t(i)]) << i;
        EXPECT_EQ(kv::ULawToLinear(kv::LinearToULaw(mu[size_t(i)])), mu[size_t(i)]) << i;
    }
}

// The hi-audio path refuses to decode before CreateHiDecoder; with format 7, a 4-byte header plus
// 320 payload bytes gives 640 output bytes, and with format 6 at 2 bits, a 44-byte block gives
// 320.
TEST(AudioCodec, CameraBlocksDecodeToTheirSizes)
{
    TAudioCodec codec;
    // Without the decoder made, nothing happens.
    uint8_t out[1024];
    int len = sizeof out;
    const std::vector<uint8_t> g711(324, 0xFF);
    EXPECT_FALSE(codec.DecodeHiAudio(g711.data(), 324, out, len));
    ASSERT_TRUE(codec.CreateHiDecoder());
    ASSERT_TRUE(codec.SetHiAudioFormat(7));
    // 160 words are 320 bytes, and with the 4-byte header that makes the 324 passed; the expected
    // 640 is two output bytes for each payload byte.
    std::vector<uint8_t> framed = {0x00, 0x01, 0xA0, 0x00};   // 160 words follow
    framed.resize(324, 0xFF);
    len = sizeof out;
    ASSERT_TRUE(codec.DecodeHiAudio(framed.data(), 324, out, len));
    EXPECT_EQ(len, 640);
    ASSERT_TRUE(codec.SetHiAudioFormat(6, 2));
    // With the 4-byte header the block is 44 bytes; 40 bytes of 2-bit codes hold 160 codes, and at
    // 2 bytes per sample that is the 320 expected.
    std::vector<uint8_t> g726 = {0x00, 0x01, 0x14, 0x00};      // 20 words = 40 bytes of 2-bit codes
    g726.resize(44, 0x5A);
    len = sizeof out;
    ASSERT_TRUE(codec.DecodeHiAudio(g726.data(), 44, out, len));
    EXPECT_EQ(len, 320);
    // len is both in and out: it carries the capacity in and the byte count back, and the 640-byte
    // result is cut to exactly 100 rather than refused.
    len = 100;   // the caller's capacity bounds the output
    ASSERT_TRUE(codec.SetHiAudioFormat(7));
    ASSERT_TRUE(codec.DecodeHiAudio(framed.data(), 324, out, len));
    EXPECT_EQ(len, 100);
}

// ADPCM decoding is refused before CreateADPCMState, ADPCMToPCM accepts 1024-byte blocks but not
// 1023 or 1025, ADPCMToPCM2 must match the shared AdpcmDecode, and PCMToADPCM3 carries its state
// through p and k.
TEST(AudioCodec, ImaBlocksUseTheCamerasCodec)
{
    TAudioCodec codec;
    // out is filled with 0xEE so the test can see that a refused call wrote nothing.
    std::vector<uint8_t> in(1025, 0x17), out(4 * 1025, 0xEE);
    EXPECT_FALSE(codec.ADPCMToPCM(in.data(), 1024, out.data()));   // no state made
    codec.CreateADPCMState();
    EXPECT_FALSE(codec.ADPCMToPCM(in.data(), 1023, out.data()));
    EXPECT_FALSE(codec.ADPCMToPCM(in.data(), 1025, out.data()));
    EXPECT_EQ(out[0], 0xEE);
    EXPECT_TRUE(codec.ADPCMToPCM(in.data(), 1024, out.data()));
    // 160 bytes give 640, identical to the shared codec.
    ASSERT_TRUE(codec.ADPCMToPCM2(in.data(), 160, out.data()));
    std::vector<int16_t> ref(320);
    // ref holds those 320 samples, which are exactly the 640 bytes that memcmp compares.
    AdpcmDecode(in.data(), 160, ref.data(), 0, 0);
    EXPECT_EQ(std::memcmp(out.data(), ref.data(), 640), 0);
    // Encoding with the caller's state continues across blocks.
    std::vector<int16_t> pcm(512);
    // This is a sawtooth from 0 to 18900 in steps of 300 that repeats every 64 samples, so the
    // encoder state is still moving at the split point of 256 samples.
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t((i % 64) * 300);
    std::vector<uint8_t> whole(256), parts(256);
    int p = 0, k = 0;
    // 1024 bytes are 512 samples, which encode to 256 ADPCM bytes in whole; p and k start at 0 and
    // are written back.
    ASSERT_TRUE(codec.PCMToADPCM3(reinterpret_cast<uint8_t*>(pcm.data()), 1024, whole.data(), p, k));
    p = 0, k = 0;
    // The same samples go in as two 512-byte halves, each giving 128 bytes; the second call starts
    // from the p and k the first one left, so equal output shows the state is carried over.
    ASSERT_TRUE(codec.PCMToADPCM3(reinterpret_cast<uint8_t*>(pcm.data()), 512, parts.data(), p, k));
    ASSERT_TRUE(codec.PCMToADPCM3(reinterpret_cast<uint8_t*>(pcm.data() + 256), 512, parts.data() + 128, p, k));
    EXPECT_EQ(whole, parts);
}

// 60 bytes are six 10-byte frames of 80 samples each, which is 480 samples or 960 bytes.
TEST(AudioCodec, G729DecoderTakesTenByteFrames)
{
    TAudioCodec codec;
    uint8_t out[960];
    int len = sizeof out;
    const std::vector<uint8_t> in(60, 0x33);
    EXPECT_FALSE(codec.Decode(in.data(), 60, out, len));   // not initialised
    // A false result from DecodeInit is taken to mean that the linked FFmpeg has no G.729 decoder,
    // so the test is skipped rather than failed.
    if (!codec.DecodeInit()) GTEST_SKIP() << "FFmpeg without G.729";
    len = sizeof out;
    ASSERT_TRUE(codec.Decode(in.data(), 60, out, len));
    EXPECT_EQ(len, 960);   // 6 frames of 80 samples
}
