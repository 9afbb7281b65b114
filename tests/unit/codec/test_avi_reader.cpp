// TAviReader over files from our writer: decoding by kind, positions, sound blocks, the turn flag.
#include "codec/avi_reader.h"
#include "codec/avi_writer.h"
#include "codec/jpeg.h"
#include "codec/video_decoder.h"

#include "media_gen.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using kv::AviWriter;
using kvtest::TempDir;

namespace {

constexpr int W = 160, H = 96;

struct Rec {
    int frames = 40;
    uint32_t handler = kv::FourCC("h264");
    bool turn = false;
    bool audio = true;
    int gapAt = -1;          // frame index after which 2 s pass
    int audioTag = 1;
    uint32_t audioHandler = 0;
};

// Writes one recording through AviWriter and returns its path. Frame times advance 40 ms each, so
// 25 frames per second, except after frame gapAt, where 2000 ms pass. For example, with gapAt 10,
// frame 11 lands at 400 + 2000 = 2400 ms, which is sample 60. Samples 11 to 59, 49 of them, stay
// empty. For H.264, frames must stay at 50 or fewer, the size of the generated set.
std::string Write(const TempDir& dir, const std::string& name, const Rec& r)
{
    const std::string path = dir.File(name);
    AviWriter w;
    AviWriter::AudioParams a;
    a.format.wFormatTag = uint16_t(r.audioTag);
    a.handler = r.audioHandler;
    // Only the ADPM handler gets 4-bit samples, a block align of 1 and 4000 bytes a second. Other
    // handlers keep the format's own values.
    if (r.audioHandler == kv::FourCC("ADPM")) {
        a.format.wBitsPerSample = 4;
        a.format.nBlockAlign = 1;
        a.format.nAvgBytesPerSec = 4000;
    }
    // EXPECT rather than ASSERT: a failed writer call marks the case failed, but the function
    // still goes on and returns the path.
    EXPECT_EQ(w.Open(path, {W, H, r.handler}, r.audio ? &a : nullptr), 0);
    // The last argument is the turn flag that the reader later reports through TurnFlag.
    EXPECT_EQ(w.WriteHeaderTexts(1709820309, "Yard", r.turn), 0);
    // This is the same 50-frame set that Sequential decodes, so read pictures can be compared byte
    // for byte with the reference.
    const auto& h264 = kvtest::H264Frames(W, H, 50, 10);
    int64_t t = 0;
    for (int i = 0; i < r.frames; ++i) {
        std::vector<uint8_t> f = r.handler == kv::FourCC("MJPG") ? kvtest::Jpeg(W, H, i) : h264[size_t(i)];
        EXPECT_EQ(w.WriteVideoAtTime(t, f.data(), uint32_t(f.size())), 0);
        // Each sample's text ends in "frame" and its index, so a case can tell which sample's text
        // the reader gave back.
        EXPECT_EQ(w.WriteTextAt(w.LastVideoIndex(), "0\x06" "1\x06" "2\x06" "frame" + std::to_string(i)), 0);
        std::vector<uint8_t> pcm(640);
        // The bytes run from i upward, so the first byte of frame 0's block is 0. The PCM case
        // checks exactly that.
        for (size_t k = 0; k < pcm.size(); ++k) pcm[k] = uint8_t(i + k);
        if (r.audio) {
            EXPECT_EQ(w.WriteAudio(pcm.data(), uint32_t(pcm.size())), 0);
        }
        t += i == r.gapAt ? 2000 : 40;
    }
    EXPECT_EQ(w.Close(), 0);
    return path;
}

// Reference pictures: every frame decoded in order.
std::vector<std::vector<uint8_t>> Sequential(int frames)
{
    kv::VideoDecoder d;
    EXPECT_TRUE(d.Open(kv::VideoDecoder::Codec::H264, W, H, true));
    std::vector<std::vector<uint8_t>> out;
    const auto& h264 = kvtest::H264Frames(W, H, 50, 10);
    for (int i = 0; i < frames; ++i) {
        // The decoded picture is copied out at once, ImageSize bytes from the returned pointer.
        const uint8_t* p = d.Decode(h264[size_t(i)].data(), h264[size_t(i)].size());
        out.emplace_back(p, p + d.ImageSize());
    }
    return out;
}

// Overwrites every 4-byte match in the whole file, sample data included, not only the first one. A
// buffer shorter than 4 bytes is left as it is.
void PatchAll(std::vector<uint8_t>& b, const char* from, const char* to)
{
    for (size_t i = 0; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], from, 4) == 0) std::memcpy(&b[i], to, 4);
}

}  // namespace

TEST(AviReader, H264ExactSeekMatchesSequentialDecoding)
{
    TempDir dir;
    const std::string path = Write(dir, "a.avi", Rec{});
    const auto ref = Sequential(40);
    TAviReader r;
    ASSERT_TRUE(r.Open(path, 0));
    EXPECT_EQ(r.VideoKind(), 8);
    // 40 ms per frame gives 25 frames per second.
    EXPECT_EQ(r.Fps(), 25);
    // The unary plus turns the narrow field into an int, so a failure prints a number.
    EXPECT_EQ(+(r.GetOutputFormat().biBitCount), 24);
    EXPECT_EQ(r.GetFrameSize(), kv::DibImageSize(W, H));
    std::string text;
    // Sequential play: not exact, the caller moves the position on.
    for (int i = 0; i < 20; ++i) {
        const uint8_t* p = r.ReadNextFrame(text, false);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(std::memcmp(p, ref[size_t(i)].data(), ref[size_t(i)].size()), 0) << i;
        if (i >= 3) {
            EXPECT_EQ(text, "0\x06" "1\x06" "2\x06" "frame" + std::to_string(i)) << i;
        }
        // A non-exact read leaves the position where it was; the caller steps it on.
        r.SeekVideo(r.VideoPosition() + 1);
    }
    // Exact reads land on the same pictures from anywhere, also mid-GOP and backwards.
    for (int target : {27, 13, 39 - 1, 5}) {
        r.SeekVideo(target);
        const uint8_t* p = r.ReadNextFrame(text, true);
        ASSERT_NE(p, nullptr) << target;
        EXPECT_EQ(std::memcmp(p, ref[size_t(target)].data(), ref[size_t(target)].size()), 0) << target;
    }
    r.SeekVideo(20);
    // Reading back from position 20 moves the reader to 19 and gives that picture.
    const uint8_t* back = r.ReadPrevFrame(text);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(r.VideoPosition(), 19);
    EXPECT_EQ(std::memcmp(back, ref[19].data(), ref[19].size()), 0);
    // The last sample cannot be sought: that is the end.
    r.SeekVideo(39);
    EXPECT_TRUE(r.VideoEnded());
    EXPECT_EQ(r.ReadNextFrame(text, false), nullptr);
    r.SeekVideo(10);
    // Position 10 at 25 frames per second gives 10 x 1000 / 25 = 400 ms.
    EXPECT_EQ(r.GetVideoTime(), 400);
    // 40 samples at 25 frames per second give 1600 ms.
    EXPECT_EQ(r.GetDurationMs(), 1600);
    r.SeekVideo(39);
    // After the seek to the last sample the position is -1, so the time comes out as -1 x 1000 /
    // 25 = -40.
    EXPECT_EQ(r.GetVideoTime(), -1000 / 25) << "position x 1000 / frames per second, at the end too";
}

// One damaged picture in an MJPEG recording costs that picture only: the rest of the file and
// the next file (read on the same thread) still decode.
TEST(AviReader, OneDamagedJpegCostsOnlyItsOwnPicture)
{
    TempDir dir;
    Rec rec;
    rec.frames = 9;
    rec.handler = kv::FourCC("MJPG");
    const std::string clean = Write(dir, "clean.avi", rec);
    auto bytes = kvtest::ReadFile(clean);
    int seen = 0;
    // Finds the bytes FF D8 FF that open each JPEG. The post-increment picks the fourth match,
    // where seen was 3 before the test.
    for (size_t i = 0; i + 3 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF && seen++ == 3) {
            bytes[i + 3] ^= 0xFF;   // the fourth picture's first segment is no segment
            break;
        }
    const std::string damaged = dir.File("damaged.avi");
    kvtest::WriteFile(damaged, bytes);
    auto pictures = [](const std::string& path) {
        TAviReader r;
        EXPECT_TRUE(r.Open(path, 0));
        int n = 0;
        std::string text;
        for (int64_t p = 0; p < r.VideoLength(); ++p) {
            r.SeekVideo(p);
            // With 9 frames, positions 0 to 7 are read, so a clean file gives 8 pictures.
            if (p == r.VideoLength() - 1) break;   // the last sample cannot be sought
            if (r.ReadNextFrame(text, false)) ++n;
        }
        return n;
    };
    EXPECT_EQ(pictures(damaged), 8 - 1);   // every sought sample but the damaged one
    EXPECT_EQ(pictures(clean), 8);
}

// A sample that gives no picture still gives its text (the plug-in kinds excepted, which end
// before they get to it).
TEST(AviReader, TextOfASampleWithoutAPicture)
{
    TempDir dir;
    Rec rec;
    rec.frames = 10;
    rec.handler = kv::FourCC("MJPG");
    auto bytes = kvtest::ReadFile(Write(dir, "m.avi", rec));
    // Spoil every JPEG's start marker: no sample decodes.
    for (size_t i = 0; i + 3 < bytes.size(); ++i)
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xD8 && bytes[i + 2] == 0xFF) bytes[i + 1] = 0x00;
    const std::string path = dir.File("spoilt.avi");
    kvtest::WriteFile(path, bytes);
    TAviReader r;
    ASSERT_TRUE(r.Open(path, 0));
    // The text is preset, so the check shows that a read without a picture still overwrites it.
    std::string text = "before";
    r.SeekVideo(4);
    EXPECT_EQ(r.ReadNextFrame(text, false), nullptr);
    EXPECT_EQ(text, "0\x06" "1\x06" "2\x06" "frame4");
    text = "before";
    // Going back from 4 lands on sample 3 and gives its text, even though no picture decodes.
    EXPECT_EQ(r.ReadPrevFrame(text), nullptr);
    EXPECT_EQ(text, "0\x06" "1\x06" "2\x06" "frame3");
}

TEST(AviReader, EmptySamplesArePassedOver)
{
    TempDir dir;
    Rec rec;
    rec.gapAt = 10;
    const std::string path = Write(dir, "gap.avi", rec);
    TAviReader r;
    ASSERT_TRUE(r.Open(path, 0));
    // 40 frames plus the 49 empty samples of the 2-second gap after frame 10.
    EXPECT_EQ(r.VideoLength(), 40 + 49);
    std::string text;
    r.SeekVideo(11);
    ASSERT_NE(r.ReadNextFrame(text, false), nullptr);
    EXPECT_EQ(r.VideoPosition(), 60);   // the 49 empty samples after sample 10 are skipped
    EXPECT_EQ(text, "0\x06" "1\x06" "2\x06" "frame11");
    ASSERT_NE(r.ReadPrevFrame(text), nullptr);
    // Going back from 60 also passes over the empty samples and stops at 10.
    EXPECT_EQ(r.VideoPosition(), 10);
}

TEST(AviReader, TurnFlagAndMirrorSwitch)
{
    TempDir dir;
    for (uint32_t handler : {kv::FourCC("h264"), kv::FourCC("MJPG")}) {
        Rec plain, turned;
        plain.handler = turned.handler = handler;
        turned.turn = true;
        const std::string a = Write(dir, "plain.avi", plain), b = Write(dir, "turned.avi", turned);
        TAviReader ra, rb;
        ASSERT_TRUE(ra.Open(a, 0));
        ASSERT_TRUE(rb.Open(b, 0));
        EXPECT_FALSE(ra.TurnFlag());
        EXPECT_TRUE(rb.TurnFlag());
        std::string text;
        // The range runs from the returned picture to the end of the reader's frame buffer, so it
        // relies on the picture being that buffer.
        std::vector<uint8_t> pa(ra.ReadNextFrame(text, true), ra.GetFrameBuffer() + ra.GetFrameSize());
        std::vector<uint8_t> pb(rb.ReadNextFrame(text, true), rb.GetFrameBuffer() + rb.GetFrameSize());
        EXPECT_NE(pa, pb);
        kv::MirrorDib(pb.data(), W, H);
        EXPECT_EQ(pa, pb);   // the turn flag turns the picture by 180 degrees
        rb.SetMirror(true);  // ...and the mirror switch turns it back at once
        // The switch acts on the picture already held, without another read.
        EXPECT_EQ(std::memcmp(rb.GetFrameBuffer(), pa.data(), pa.size()), 0);
        if (handler == kv::FourCC("MJPG")) {
            // A JPEG recording with "TURNIMAGE:1" decodes like DecodeJpegToDib with Turn set.
            const auto j = kvtest::Jpeg(W, H, 0);
            std::vector<uint8_t> up(kv::DibImageSize(W, H));
            ASSERT_TRUE(DecodeJpegToDib(j.data(), int(j.size()), up.data(), up.size(), true));
            // Switching the mirror off again gives back the turned picture, which must match the
            // JPEG decoded with Turn set.
            rb.SetMirror(false);
            EXPECT_EQ(std::memcmp(rb.GetFrameBuffer(), up.data(), up.size()), 0);
        }
    }
}

TEST(AviReader, PcmBlocksAndSoundKinds)
{
    TempDir dir;
    const std::string path = Write(dir, "s.avi", Rec{});
    TAviReader r;
    ASSERT_TRUE(r.Open(path, 0));
    ASSERT_TRUE(r.HasSound());
    // Kind 0 for the default recording, whose tag is 1, the PCM format tag.
    EXPECT_EQ(r.SoundKind(), 0);
    // 16000 bytes a second with the default audio parameters.
    EXPECT_EQ(+(r.GetAudioFormat().nAvgBytesPerSec), 16000u);
    int len = 0;
    const uint8_t* b = r.ReadAudioBlock(len);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(len, 256);                 // 128 two-byte samples
    EXPECT_EQ(r.AudioPosition(), 128);
    EXPECT_EQ(b[0], 0);
    r.SeekAudio(r.AudioLength() - 1);    // the last sample cannot be sought
    // A seek to the last sample leaves the position at -1, the end, and no more blocks come.
    EXPECT_EQ(r.AudioPosition(), -1);
    EXPECT_EQ(r.ReadAudioBlock(len), nullptr);

    // Mode 1 opens no decoder; other modes no sound.
    TAviReader v;
    ASSERT_TRUE(v.Open(path, 2));
    EXPECT_FALSE(v.HasSound());

    // Camera ADPCM recorded as is: 512 bytes give 2048 bytes of PCM.
    Rec adpcm;
    // Tag 2 with the ADPM handler makes Write set 4-bit samples. 512 bytes are 1024 samples, which
    // at 16 bits are 2048 bytes.
    adpcm.audioHandler = kv::FourCC("ADPM");
    adpcm.audioTag = 2;
    TAviReader ra;
    ASSERT_TRUE(ra.Open(Write(dir, "adpcm.avi", adpcm), 0));
    EXPECT_EQ(ra.SoundKind(), 4);
    ASSERT_NE(ra.ReadAudioBlock(len), nullptr);
    EXPECT_EQ(len, 2048);

    // No sound stream: pictures only.
    Rec silent;
    silent.audio = false;
    const std::string s = Write(dir, "silent.avi", silent);
    // A file without sound still probes as 0.
    EXPECT_EQ(ProbeAviFile(s), 0);
    TAviReader rs;
    ASSERT_TRUE(rs.Open(s, 0));
    EXPECT_FALSE(rs.HasSound());
    EXPECT_EQ(rs.ReadAudioBlock(len), nullptr);
}

TEST(AviReader, ProbeAndLyingHeaders)
{
    TempDir dir;
    const std::string good = Write(dir, "g.avi", Rec{});
    // 0 for a readable file, -1 for one that does not exist.
    EXPECT_EQ(ProbeAviFile(good), 0);
    EXPECT_EQ(ProbeAviFile(dir.File("none.avi")), -1);
    const auto bytes = kvtest::ReadFile(good);

    // Each case gives a patch, the result ProbeAviFile must return, and whether Open must succeed.
    struct Case { const char* name; std::function<void(std::vector<uint8_t>&)> patch; int probe; bool opens; } cases[] = {
        {"unknown handler", [](auto& b) { PatchAll(b, "h264", "abcd"); }, 1, false},
        {"huge width", [](auto& b) {
             // strf of the video stream: width right after its 40 size field
             for (size_t i = 0; i + 12 < b.size(); ++i)
                 if (std::memcmp(&b[i], "strf\x28\0\0\0\x28\0\0\0", 12) == 0) {
                     // The BITMAPINFOHEADER's biWidth follows its 4-byte biSize, so it sits 12
                     // bytes after the chunk id.
                     const int32_t w = 100000;
                     std::memcpy(&b[i + 12], &w, 4);
                     break;
                 }
         }, 0, false},
        {"scale zero", [](auto& b) {
             // Offset 20 from the stream type is dwScale in the AVI stream header, so the frame
             // rate can no longer be worked out.
             for (size_t i = 0; i + 8 < b.size(); ++i)
                 if (std::memcmp(&b[i], "vidsh264", 8) == 0) { std::memset(&b[i + 20], 0, 4); break; }
         }, -1, false},
        {"audio without bits", [](auto& b) {
             // The sound strf has size 18. wBitsPerSample lies 14 bytes into that WAVEFORMATEX,
             // after the 8-byte chunk header. Such a file opens with pictures only.
             for (size_t i = 0; i + 8 < b.size(); ++i)
                 if (std::memcmp(&b[i], "strf\x12\0\0\0", 8) == 0) { std::memset(&b[i + 8 + 14], 0, 2); break; }
         }, 0, true},
    };
    for (auto& c : cases) {
        // Each case patches a fresh copy of the good file, so the patches never add up.
        auto b = bytes;
        c.patch(b);
        const std::string p = dir.File(std::string(c.name) + ".avi");
        kvtest::WriteFile(p, b);
        EXPECT_EQ(ProbeAviFile(p), c.probe) << c.name;
        TAviReader r;
        EXPECT_EQ(r.Open(p, 0), c.opens) << c.name;
        if (c.opens) {
            EXPECT_FALSE(r.HasSound()) << c.name;
            std::string text;
            EXPECT_NE(r.ReadNextFrame(text, true), nullptr) << c.name;
        }
    }
}

TEST(AviReader, XvidRecordingWithDroppedFrames)
{
    TempDir dir;
    const std::string path = dir.File("x.avi");
    kv::BitmapInfoHeader src;
    src.biWidth = W;
    src.biHeight = H;
    src.biSizeImage = uint32_t(kv::DibImageSize(W, H));
    TXvidCodec enc;
    ASSERT_TRUE(enc.StartCompress(src));
    kv::VideoDecoder ref;
    ASSERT_TRUE(ref.Open(kv::VideoDecoder::Codec::Mpeg4, W, H, true));
    std::vector<std::vector<uint8_t>> pics;
    AviWriter w;
    ASSERT_EQ(w.Open(path, {W, H, kv::FourCC("XVID")}, nullptr), 0);
    for (int i = 0; i < 40; ++i) {
        const auto pic = kvtest::Picture(W, H, i);
        bool key = false;
        int size = 0;
        const uint8_t* d = enc.CompressFrame(pic.data(), 1 << 20, key, size);
        ASSERT_NE(d, nullptr);
        const uint8_t* p = ref.Decode(d, size_t(size));
        pics.emplace_back(p, p + ref.ImageSize());
        // Frames from 20 on go 5 places later, leaving samples 20 to 24 empty, 45 samples in all.
        ASSERT_EQ(w.WriteVideoAt(i < 20 ? i : i + 5, d, uint32_t(size)), 0);   // 5 dropped frames
    }
    ASSERT_EQ(w.Close(), 0);
    EXPECT_EQ(ProbeAviFile(path), 0);
    if (kvtest::HaveTool("ffprobe")) {
        int status = 0;
        EXPECT_EQ(kvtest::Probe(path, "stream=codec_name,codec_tag_string,nb_frames -select_streams v", &status), "mpeg4,XVID,45\n");
        EXPECT_EQ(status, 0);
    }
    TAviReader r;
    ASSERT_TRUE(r.Open(path, 0));
    // Kind 1 for the XVID handler, against 8 for h264.
    EXPECT_EQ(r.VideoKind(), 1);
    std::string text;
    int shown = 0;
    while (!r.VideoEnded()) {
        if (r.ReadNextFrame(text, false)) ++shown;
        r.SeekVideo(r.VideoPosition() + 1);
    }
    EXPECT_EQ(shown, 39);   // all but the last, which cannot be sought; the gap plays through
    r.SeekVideo(33);        // frame 28, mid-GOP
    const uint8_t* p = r.ReadNextFrame(text, true);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, pics[28].data(), pics[28].size()), 0);
}

TEST(AviReader, DamagedRecordingsDecodeWithoutHarm)
{
    TempDir dir;
    for (uint32_t handler : {kv::FourCC("h264"), kv::FourCC("MJPG")}) {
        Rec rec;
        rec.frames = 20;
        rec.handler = handler;
        const auto bytes = kvtest::ReadFile(Write(dir, "d.avi", rec));
        // A fixed seed makes every run damage the same bytes.
        std::mt19937 rng(99);
        for (int round = 0; round < 25; ++round) {
            auto b = bytes;
            // The first 2048 bytes are left alone; 40 random bytes after them are overwritten.
            for (int k = 0; k < 40; ++k) b[2048 + rng() % (b.size() - 2048)] = uint8_t(rng());
            // Rounds 0, 5, 10, 15 and 20 also cut the file to somewhere between half and all of
            // its size.
            if (round % 5 == 0) b.resize(b.size() / 2 + rng() % (b.size() / 2));
            const std::string p = dir.File("damaged.avi");
            kvtest::WriteFile(p, b);
            TAviReader r;
            // A damaged file is allowed to fail to open. What counts is that reading one that
            // opens does no harm.
            if (!r.Open(p, 0)) continue;
            std::string text;
            for (int i = 0; i < 25 && !r.VideoEnded(); ++i) {
                // Every third read is an exact one, so both paths see the damage.
                r.ReadNextFrame(text, i % 3 == 0);
                r.SeekVideo(r.VideoPosition() + 1);
            }
            r.SeekVideo(r.VideoLength() / 2);
            r.ReadPrevFrame(text);
            int len = 0;
            while (r.ReadAudioBlock(len)) EXPECT_LE(len, 256);
        }
    }
}
