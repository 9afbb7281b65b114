// The recording file as written by our writer and read back by the RIFF core and by ffprobe.
#include "codec/avi_reader.h"
#include "codec/avi_writer.h"

#include "media_gen.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>

using kv::AviFile;
using kv::AviWriter;
using kvtest::TempDir;

// Counts the data syncs of the code under test (the writer is linked into this binary, so its
// calls land here) and passes them on. While gSyncFails holds an errno, a sync fails with it: a
// file system that takes writes into its cache and finds no room only when it writes them out
// (network or thinly provisioned storage) tells it at the sync, which no small file system a test
// can make here does.
static std::atomic<int> gDataSyncs{0};
static std::atomic<int> gSyncFails{0};
extern "C" int fdatasync(int fd)
{
    ++gDataSyncs;
    if (const int err = gSyncFails.load()) {
        errno = err;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace {

constexpr int W = 160, H = 96;

AviWriter::AudioParams Pcm8k()
{
    return AviWriter::AudioParams{};   // PCM, 1 channel, 8000 Hz, 16 bits, 16000 B/s
}

std::vector<uint8_t> PcmBlock(int n, int seed)
{
    std::vector<uint8_t> b(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) b[size_t(i)] = uint8_t(seed * 7 + i);
    return b;
}

// 3 s of H.264 at 25 fps with 256-byte PCM blocks every 16 ms of sound between frames.
std::string WriteH264(const TempDir& dir, const std::string& name, int frames, std::vector<uint8_t>* audio = nullptr,
                      const std::string& devName = "Gate")
{
    const auto& h264 = kvtest::H264Frames(W, H, 75, 10);
    const std::string path = dir.File(name);
    AviWriter w;
    auto a = Pcm8k();
    EXPECT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, &a), 0);
    EXPECT_EQ(w.WriteHeaderTexts(1709820309, devName, true), 0);
    for (int i = 0; i < frames; ++i) {
        const auto& f = h264[size_t(i) % h264.size()];
        EXPECT_EQ(w.WriteVideoAtTime(1000 + i * 40, f.data(), uint32_t(f.size())), 0);
        const auto pcm = PcmBlock(640, i);   // 40 ms of sound
        EXPECT_EQ(w.WriteAudio(pcm.data(), uint32_t(pcm.size())), 0);
        if (audio) audio->insert(audio->end(), pcm.begin(), pcm.end());
    }
    EXPECT_EQ(w.Close(), 0);
    return path;
}

}  // namespace

TEST(AviWriter, RoundTripVideoAudioAndText)
{
    setenv("TZ", "UTC", 1);
    tzset();
    TempDir dir;
    std::vector<uint8_t> audio;
    const std::string path = WriteH264(dir, "rt.avi", 75, &audio);
    const auto& h264 = kvtest::H264Frames(W, H, 75, 10);

    AviFile f;
    ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok);
    EXPECT_FALSE(f.IndexWasRebuilt());
    EXPECT_EQ(f.Video().handler, kv::FourCC("h264"));
    EXPECT_EQ(+(f.VideoFormat().biCompression), kv::FourCC("h264"));
    EXPECT_EQ(+(f.VideoFormat().biWidth), W);
    EXPECT_EQ(f.Fps(), 25);
    ASSERT_EQ(f.VideoLength(), 75);
    std::vector<uint8_t> buf(f.LargestVideoSample());
    for (int i = 0; i < 75; ++i) {
        const int64_t n = f.ReadVideo(i, buf.data(), buf.size());
        ASSERT_EQ(n, int64_t(h264[size_t(i)].size())) << i;
        EXPECT_TRUE(std::equal(h264[size_t(i)].begin(), h264[size_t(i)].end(), buf.begin())) << i;
    }
    // Sound: the true byte rate, read back whole across chunk boundaries.
    EXPECT_EQ(f.Audio().rate / f.Audio().scale, 8000u);
    EXPECT_EQ(+(f.AudioFormat().nAvgBytesPerSec), 16000u);
    EXPECT_EQ(f.AudioSampleBytes(), 2u);
    EXPECT_EQ(f.AudioLength(), int64_t(audio.size() / 2));
    std::vector<uint8_t> back(audio.size());
    size_t got = 0;
    for (int64_t pos = 0; pos < f.AudioLength();) {
        size_t bytes = 0;
        int64_t samples = 0;
        ASSERT_TRUE(f.ReadAudio(pos, 1000, back.data() + got, 999, bytes, samples));
        EXPECT_EQ(bytes % 2, 0u);   // whole samples only
        got += bytes;
        pos += samples;
    }
    EXPECT_EQ(back, audio);
    // Text records, in order, found by prefix.
    EXPECT_EQ(f.TextAt(0), "STARTTIME:2024-03-07 14:05:09");
    EXPECT_EQ(f.TextAt(1), "DEVNAME:Gate");
    EXPECT_EQ(f.TextAt(2), "TURNIMAGE:1");
    EXPECT_EQ(f.TextValue("DEVNAME:"), "Gate");
    EXPECT_EQ(f.TextValue("NOPE:"), "");

    if (!kvtest::HaveTool("ffprobe")) GTEST_SKIP() << "ffprobe missing";
    int status = 0;
    const std::string streams = kvtest::Probe(path, "stream=codec_type,codec_name,sample_rate,channels,nb_read_frames", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(streams.find("h264,video,75"), std::string::npos) << streams;
    EXPECT_NE(streams.find("pcm_s16le,audio,8000,1"), std::string::npos) << streams;
    EXPECT_NE(streams.find("subtitle"), std::string::npos) << streams;
    // ffprobe times the sound right: the last of 75 blocks of 40 ms starts at 2.96 s.
    std::string pts;
    kvtest::Run("ffprobe -v error -select_streams a -show_entries packet=pts_time -of csv=p=0 '" + path + "'", &pts);
    pts.erase(pts.find_last_not_of('\n') + 1);
    const std::string last = pts.substr(pts.find_last_of('\n') + 1);
    EXPECT_NEAR(std::atof(last.c_str()), 2.96, 0.001) << last;
}

TEST(AviWriter, MjpegAndHeaderRecordsWithoutName)
{
    TempDir dir;
    const std::string path = dir.File("mj.avi");
    AviWriter w;
    auto a = Pcm8k();
    ASSERT_EQ(w.Open(path, {W, H, kv::FourCC("MJPG")}, &a), 0);
    ASSERT_EQ(w.WriteHeaderTexts(0, "", true), 0);
    for (int i = 0; i < 10; ++i) {
        const auto j = kvtest::Jpeg(W, H, i);
        ASSERT_EQ(w.WriteVideoAt(i, j.data(), uint32_t(j.size())), 0);
    }
    ASSERT_EQ(w.Close(), 0);
    AviFile f;
    ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok);
    EXPECT_EQ(f.TextLength(), 2);
    EXPECT_EQ(f.TextAt(1), "TURNIMAGE:1");   // no DEVNAME record: the mirror record is second
    if (!kvtest::HaveTool("ffprobe")) GTEST_SKIP();
    int status = 0;
    const std::string s = kvtest::Probe(path, "stream=codec_name,nb_read_frames -select_streams v", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(s, "mjpeg,10\n");
}

TEST(AviWriter, TimelinePlacesFramesByArrival)
{
    TempDir dir;
    const std::string path = dir.File("tl.avi");
    AviWriter w;
    ASSERT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, nullptr), 0);
    const uint8_t data[3] = {1, 2, 3};
    struct Step { int64_t ms; int64_t index; } steps[] = {
        {5000, 0},    // the first sample sets the origin
        {5010, 1},    // faster than 25 per second: consecutive
        {5020, 2},
        {5120, 3},    // 120 ms -> 3, not above 2... = 3
        {7120, 53},   // a 2-second gap jumps by 50
        {7100, 54},   // time going back: next index
    };
    for (auto& s : steps) {
        ASSERT_EQ(w.WriteVideoAtTime(s.ms, data, 3), 0);
        EXPECT_EQ(w.LastVideoIndex(), s.index) << s.ms;
    }
    // A wild jump (a clock step of days) is not filled with empty samples.
    ASSERT_EQ(w.WriteVideoAtTime(5000 + 86400000LL * 30, data, 3), 0);
    EXPECT_EQ(w.LastVideoIndex(), 55);
    ASSERT_EQ(w.Close(), 0);
    AviFile f;
    ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok);
    ASSERT_EQ(f.VideoLength(), 56);
    EXPECT_EQ(f.VideoSampleSize(4), 0u);        // empty samples fill the gap
    EXPECT_EQ(f.FindVideo(4, 1), 53);
    EXPECT_EQ(f.FindVideo(52, -1), 3);
    if (!kvtest::HaveTool("ffprobe")) GTEST_SKIP();
    const std::string s = kvtest::Probe(path, "stream=nb_frames -select_streams v");
    EXPECT_EQ(s, "56\n");   // the header length counts the empty entries
}

TEST(AviWriter, FileCutAfterACheckpointIsReadable)
{
    TempDir dir;
    const std::string path = dir.File("cut.avi");
    const auto& h264 = kvtest::H264Frames(W, H, 75, 10);
    AviWriter w;
    auto a = Pcm8k();
    ASSERT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, &a), 0);
    ASSERT_EQ(w.WriteHeaderTexts(0, "cam", false), 0);
    std::vector<uint8_t> atCheckpoint;
    for (int i = 0; i < 1100; ++i) {
        const auto& f = h264[size_t(i) % 50];   // GOPs 0-49 repeat cleanly
        const int syncs = gDataSyncs.load();
        const uint64_t written = w.BytesWritten();
        ASSERT_EQ(w.WriteVideoAt(i, f.data(), uint32_t(f.size())), 0);
        const uint64_t chunk = 8 + ((f.size() + 1) & ~size_t(1));
        if (i == AviWriter::kCheckpointSamples - 1) {
            // The checkpoint holds after a power loss too: its bytes are synced to the disk.
            EXPECT_GT(gDataSyncs.load(), syncs) << "no sync at the checkpoint";
            // It writes what was added and patches a few sizes; the growing index is not
            // written again (1001 samples of sound and video would be 32 KB every time).
            EXPECT_LE(w.BytesWritten() - written, chunk + 64) << "the checkpoint rewrote more than sizes";
            atCheckpoint = kvtest::ReadFile(path);
        } else {
            EXPECT_EQ(w.BytesWritten() - written, chunk) << i;
        }
        const auto pcm = PcmBlock(64, i);
        ASSERT_EQ(w.WriteAudio(pcm.data(), 64), 0);
    }
    // Killed right after the checkpoint: every sample up to it plays, in our reader and in FFmpeg.
    {
        const std::string at = dir.File("at.avi");
        kvtest::WriteFile(at, atCheckpoint);
        AviFile f;
        ASSERT_EQ(f.Open(at), AviFile::OpenResult::Ok);
        EXPECT_EQ(f.VideoLength(), AviWriter::kCheckpointSamples);
        EXPECT_EQ(f.TextValue("DEVNAME:"), "cam");
        if (kvtest::HaveTool("ffprobe")) {
            std::string out;
            kvtest::Run("ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets -of csv=p=0 '" + at + "'", &out);
            EXPECT_EQ(std::atoi(out.c_str()), AviWriter::kCheckpointSamples) << out;
        }
    }
    // The writer is "killed": copy what is on disk without closing.
    const auto bytes = kvtest::ReadFile(path);
    const std::string copy = dir.File("copy.avi");
    kvtest::WriteFile(copy, bytes);
    {
        AviFile f;
        ASSERT_EQ(f.Open(copy), AviFile::OpenResult::Ok);
        EXPECT_TRUE(f.IndexWasRebuilt());
        EXPECT_EQ(f.VideoLength(), 1100);   // every whole chunk, past the last checkpoint too
        EXPECT_EQ(f.TextValue("DEVNAME:"), "cam");
    }
    // Cut in the middle of a chunk: read up to the last whole one.
    const std::string cut = dir.File("cut2.avi");
    kvtest::WriteFile(cut, std::vector<uint8_t>(bytes.begin(), bytes.end() - 37));
    {
        AviFile f;
        ASSERT_EQ(f.Open(cut), AviFile::OpenResult::Ok);
        EXPECT_GE(f.VideoLength(), 1099);
        std::vector<uint8_t> buf(f.LargestVideoSample());
        EXPECT_EQ(f.ReadVideo(1000, buf.data(), buf.size()), int64_t(h264[1000 % 50].size()));
    }
    if (kvtest::HaveTool("ffprobe")) {
        int status = 0;
        const std::string s = kvtest::Probe(copy, "stream=codec_name -select_streams v", &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(s, "h264\n");
        std::string out;
        kvtest::Run("ffprobe -v error -count_packets -select_streams v -show_entries stream=nb_read_packets -of csv=p=0 '" + copy + "'", &out);
        EXPECT_EQ(std::atoi(out.c_str()), 1100) << "FFmpeg reads the samples written, no more: " << out;
    }
    ASSERT_EQ(w.Close(), 0);
    AviFile done;
    ASSERT_EQ(done.Open(path), AviFile::OpenResult::Ok);
    EXPECT_FALSE(done.IndexWasRebuilt());
    EXPECT_EQ(done.VideoLength(), 1100);
}

TEST(AviWriter, IndexLostAfterCloseStillReads)
{
    TempDir dir;
    const std::string path = WriteH264(dir, "idx.avi", 30);
    auto bytes = kvtest::ReadFile(path);
    // Drop the index chunk at the end.
    const size_t idx = bytes.size() - (8 + 16 * (3 + 30 + 30));
    ASSERT_EQ(std::string(bytes.begin() + long(idx), bytes.begin() + long(idx) + 4), "idx1");
    bytes.resize(idx);
    kvtest::WriteFile(path, bytes);
    AviFile f;
    ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok);
    EXPECT_TRUE(f.IndexWasRebuilt());
    EXPECT_EQ(f.VideoLength(), 30);
    EXPECT_EQ(f.AudioLength(), 30 * 320);
    if (kvtest::HaveTool("ffprobe")) {
        int status = 0;
        kvtest::Probe(path, "stream=codec_name", &status);
        EXPECT_EQ(status, 0);
    }
}

// The disk fills while a recording is written: a small file system of the test's own, which
// another program fills. Wherever the disk refuses bytes (inside a chunk, in the index at the
// close, at a checkpoint's sync), the closed file holds every chunk written whole before, for our
// reader and for FFmpeg; what a refused write left past them is gone.
TEST(AviWriter, FullDiskLeavesEveryWholeChunkReadable)
{
    enum class Where { Chunk, Index, Checkpoint };
    struct Case {
        const char* name;
        Where where;
        int frames;         // offered, while the writer takes them
        int expectVideo;    // whole video samples in the closed file (Chunk: the first picture it may cut)
    } cases[] = {
        {"inside a picture after the 600th", Where::Chunk, 1100, 600},
        {"in the index at the close", Where::Index, 1100, 1100},
        {"in the sync of the checkpoint", Where::Checkpoint, 1100, AviWriter::kCheckpointSamples},
    };
    const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const auto& h264 = kvtest::H264Frames(W, H, 75, 10);
    // Whole groups of pictures repeat.
    const auto frame = [&](int i) -> const std::vector<uint8_t>& { return h264[size_t(i) % 50]; };
    for (const Case& c : cases) {
        kvtest::SmallDisk disk(16 << 20);
        if (!disk.Ok()) {
            GTEST_SKIP() << disk.Error();
        }
        const std::string path = disk.File("full.avi"), other = disk.File("other-program.dat");
        AviWriter w;
        auto a = Pcm8k();
        ASSERT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, &a), 0) << c.name;
        ASSERT_EQ(w.WriteHeaderTexts(0, "cam", false), 0) << c.name;
        int audioBytes = 0;
        int expectVideo = c.expectVideo;
        bool filled = false;
        for (int i = 0; i < c.frames; ++i) {
            const auto& f = frame(i);
            // The file owns its pages up to its end: once the disk is full it can grow to the end
            // of its last page, no further. The disk fills before the first picture whose bytes
            // run past that end, so the write stops inside the picture.
            const uint64_t data = w.FileSize() + 8, end = (w.FileSize() + page - 1) / page * page;
            if (c.where == Where::Chunk && i >= c.expectVideo && !filled && end > data && end < data + f.size()) {
                ASSERT_GT(disk.Fill(other), 0u);
                filled = true;
                expectVideo = i;
            }
            if (c.where == Where::Checkpoint && i == AviWriter::kCheckpointSamples - 1) gSyncFails = ENOSPC;
            if (w.WriteVideoAt(i, f.data(), uint32_t(f.size())) != 0) break;
            const auto pcm = PcmBlock(64, i);
            if (w.WriteAudio(pcm.data(), 64) != 0) break;
            audioBytes += 64;
        }
        if (c.where == Where::Chunk) {
            ASSERT_TRUE(filled) << c.name;
        }
        if (c.where == Where::Index) {
            ASSERT_GT(disk.Fill(other), 0u);   // the index begins, no more
        }
        EXPECT_EQ(w.Close(), ENOSPC) << c.name;
        gSyncFails = 0;

        AviFile f;
        ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok) << c.name;
        EXPECT_EQ(f.VideoLength(), expectVideo) << c.name;
        EXPECT_EQ(f.AudioLength(), audioBytes / 2) << c.name;
        EXPECT_EQ(f.TextValue("DEVNAME:"), "cam") << c.name;
        std::vector<uint8_t> buf(f.LargestVideoSample());
        for (int i = 0; i < expectVideo; i += 97) {
            const auto& want = frame(i);
            ASSERT_EQ(f.ReadVideo(i, buf.data(), buf.size()), int64_t(want.size())) << c.name << " " << i;
            EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin())) << c.name << " " << i;
        }
        // The file ends where its RIFF size says.
        const auto bytes = kvtest::ReadFile(path);
        ASSERT_GE(bytes.size(), 8u);
        const uint32_t riff =
            uint32_t(bytes[4]) | uint32_t(bytes[5]) << 8 | uint32_t(bytes[6]) << 16 | uint32_t(bytes[7]) << 24;
        EXPECT_EQ(uint64_t(riff) + 8, bytes.size()) << c.name;
        if (!kvtest::HaveTool("ffprobe")) continue;
        std::string out;
        kvtest::Run("ffprobe -v error -count_packets -show_entries stream=codec_type,nb_read_packets -of csv=p=0 '" +
                        path + "'",
                    &out);
        const std::string video = "video," + std::to_string(expectVideo) + "\n";
        const std::string audio = "audio," + std::to_string(audioBytes / 64) + "\n";
        EXPECT_NE(out.find(video), std::string::npos) << c.name << "\n" << out;
        EXPECT_NE(out.find(audio), std::string::npos) << c.name << "\n" << out;
        std::string errors;
        kvtest::Run("ffmpeg -v error -i '" + path + "' -map 0:v -f null - 2>&1", &errors);
        EXPECT_EQ(errors, "") << c.name << ": every whole picture decodes";
    }
}

TEST(AviWriter, RefusesAndDropsSafely)
{
    TempDir dir;
    AviWriter w;
    auto a = Pcm8k();
    // No folders are created; the error says why.
    EXPECT_EQ(w.Open(dir.File("missing/x.avi"), {W, H, kv::FourCC("h264")}, &a), ENOENT);
    EXPECT_FALSE(w.IsOpen());
    const uint8_t d[4] = {};
    EXPECT_NE(w.WriteVideoAt(0, d, 4), 0);
    EXPECT_NE(w.WriteAudio(d, 4), 0);
    EXPECT_EQ(w.Open(dir.File("bad.avi"), {0, H, kv::FourCC("h264")}, &a), EINVAL);
    // A sound format with no byte rate or no bits gives a file without sound.
    AviWriter::AudioParams none;
    none.format.nAvgBytesPerSec = 0;
    ASSERT_EQ(w.Open(dir.File("nosound.avi"), {W, H, kv::FourCC("h264")}, &none), 0);
    EXPECT_FALSE(w.HasAudio());
    EXPECT_NE(w.WriteAudio(d, 4), 0);
    w.Close();
    // The size limit drops samples, keeps the file valid and open.
    w.SetMaxFileSize(4096);
    ASSERT_EQ(w.Open(dir.File("limit.avi"), {W, H, kv::FourCC("h264")}, &a), 0);
    std::vector<uint8_t> big(1000, 7);
    int ok = 0;
    for (int i = 0; i < 10; ++i) ok += w.WriteVideoAt(i, big.data(), 1000) == 0;
    EXPECT_EQ(ok, 3);
    EXPECT_EQ(w.DroppedSamples(), 7);
    EXPECT_TRUE(w.IsOpen());
    EXPECT_EQ(w.Close(), 0);
    EXPECT_LE(std::filesystem::file_size(dir.File("limit.avi")), 4096u);
    AviFile f;
    ASSERT_EQ(f.Open(dir.File("limit.avi")), AviFile::OpenResult::Ok);
    EXPECT_EQ(f.FindVideo(3, 1), -1);   // three whole samples; later positions at most empty
    EXPECT_EQ(f.VideoSampleSize(2), 1000u);
    EXPECT_FALSE(f.IndexWasRebuilt());
}

TEST(AviWriter, OwnProtocolWriterAlignsFrameTextsWithTheirFrames)
{
    TempDir dir;
    const std::string path = dir.File("own.avi");
    TAviWriter w;
    kv::BitmapInfoHeader bi;
    bi.biWidth = W;
    bi.biHeight = H;
    EXPECT_FALSE(w.StartFile(dir.File("no/dir.avi"), bi, kv::FourCC("XVID"), 30, 0, nullptr));
    w.AddVideoFrame("x", 1, true, 0, 0, "lost");   // nothing without a file
    ASSERT_TRUE(w.StartFile(path, bi, kv::FourCC("XVID"), 30, 0, nullptr));
    w.AddTextFrame("STARTTIME:2024-03-07 14:05:09");
    w.AddTextFrame("DEVNAME:door");
    const uint64_t base = 133000000000000000ULL;   // 100-ns stamps
    for (int i = 0; i < 8; ++i) {
        const uint64_t stamp = base + uint64_t(i) * 400000;   // 40 ms apart
        w.AddVideoFrame("abcd", 4, i == 0, uint32_t(stamp), uint32_t(stamp >> 32), "0\x06" "4\x06" "4\x06" "t" + std::to_string(i));
    }
    EXPECT_EQ(w.VideoBytes(), 32u);
    w.StopFile();
    AviFile f;
    ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok);
    EXPECT_EQ(f.Video().handler, kv::FourCC("XVID"));
    EXPECT_EQ(f.VideoLength(), 8);
    EXPECT_EQ(f.TextAt(0), "STARTTIME:2024-03-07 14:05:09");
    EXPECT_EQ(f.TextAt(1), "DEVNAME:door");
    for (int i = 2; i < 8; ++i) EXPECT_EQ(f.TextAt(i), "0\x06" "4\x06" "4\x06" "t" + std::to_string(i)) << i;
}

TEST(AviFile, CutAndDamagedFilesNeverCrash)
{
    TempDir dir;
    const std::string path = WriteH264(dir, "dmg.avi", 20);
    const auto bytes = kvtest::ReadFile(path);
    AviFile f;
    // Every cut point: header cuts are "not AVI", later cuts read what is whole.
    for (size_t n = 0; n < bytes.size(); n += 7) {
        const auto r = f.OpenMemory(bytes.data(), n);
        if (n < 12) {
            EXPECT_EQ(r, AviFile::OpenResult::NotAvi) << n;
        }
        if (r != AviFile::OpenResult::Ok) continue;
        EXPECT_LE(f.VideoLength(), 20);
        std::vector<uint8_t> buf(f.LargestVideoSample() + 1);
        for (int64_t i = 0; i < f.VideoLength(); ++i) EXPECT_GE(f.ReadVideo(i, buf.data(), buf.size()), 0);
    }
    // Random damage.
    std::mt19937 rng(1234);
    for (int round = 0; round < 300; ++round) {
        auto b = bytes;
        for (int k = 0; k < 8; ++k) b[rng() % b.size()] = uint8_t(rng());
        if (f.OpenMemory(b.data(), b.size()) != AviFile::OpenResult::Ok) continue;
        std::vector<uint8_t> buf(4096);
        for (int64_t i = 0; i < f.VideoLength(); ++i) f.ReadVideo(i, buf.data(), buf.size());
        size_t bytesRead = 0;
        int64_t samples = 0;
        f.ReadAudio(0, 100000, buf.data(), buf.size(), bytesRead, samples);
        EXPECT_LE(bytesRead, buf.size());
        f.TextValue("TURNIMAGE:");
    }
    EXPECT_EQ(f.Open(dir.File("nothing.avi")), AviFile::OpenResult::CannotOpen);
    kvtest::WriteFile(dir.File("text.avi"), {'h', 'e', 'l', 'l', 'o'});
    EXPECT_EQ(f.Open(dir.File("text.avi")), AviFile::OpenResult::NotAvi);
}

TEST(AviFile, LongTextIsCutAndTerminated)
{
    TempDir dir;
    const std::string path = dir.File("t.avi");
    AviWriter w;
    ASSERT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, nullptr), 0);
    ASSERT_EQ(w.WriteText(std::string(5000, 'a')), 0);
    ASSERT_EQ(w.WriteText("KEY:" + std::string(400, 'b')), 0);
    w.Close();
    AviFile f;
    ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok);
    EXPECT_EQ(f.TextAt(0, 1300), std::string(1299, 'a'));
    EXPECT_EQ(f.TextValue("KEY:"), std::string(255, 'b'));   // header values read up to 260 bytes
}
