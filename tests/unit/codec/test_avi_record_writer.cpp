// The recording writer that drains on a thread of its own: a stalled disk never holds up the
// stream's thread, the queue stays bounded, what it drops is told, and the file is the same one the
// plain writer makes.
#include "codec/avi_reader.h"
#include "codec/avi_record_writer.h"

#include "media_gen.h"
#include "support/small_disk.h"
#include "platform/date_time.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

using kv::AviFile;
using kv::AviRecordWriter;
using kv::AviWriter;
using kvtest::TempDir;

namespace {

constexpr int W = 160, H = 96;

// A disk that stops answering until it is let go: from Stall on, the writer's writes wait for it.
// The writer is linked into this binary, so its calls land in the pwritev below; a real file
// system that stalls (a frozen or a remote one) cannot be made small and safe here.
class StalledDisk {
public:
    StalledDisk() = default;
    // Lets go first and waits until no write waits any more, so the writer can drain.
    ~StalledDisk() {
        Release();
        std::unique_lock<std::mutex> g(lock_);
        cv_.wait(g, [this] { return waiting_ == 0; });
        Current().store(nullptr);
    }
    StalledDisk(const StalledDisk&) = delete;
    StalledDisk& operator=(const StalledDisk&) = delete;

    void Stall() { Current().store(this); }
    void Release() {
        std::lock_guard<std::mutex> g(lock_);
        open_ = true;
        cv_.notify_all();
    }
    // True once the writer is stuck on the disk (bounded wait).
    bool WaitStuck() {
        std::unique_lock<std::mutex> g(lock_);
        return cv_.wait_for(g, std::chrono::seconds(10), [this] { return waiting_ > 0; });
    }
    void Write() {
        std::unique_lock<std::mutex> g(lock_);
        ++waiting_;
        cv_.notify_all();
        cv_.wait(g, [this] { return open_; });
        --waiting_;
        cv_.notify_all();
    }
    static std::atomic<StalledDisk*>& Current() {
        static std::atomic<StalledDisk*> current{nullptr};
        return current;
    }

private:
    std::mutex lock_;
    std::condition_variable cv_;
    bool open_ = false;
    int waiting_ = 0;
};

// The writer's lines in the program's event log (the system's own events) kept below a test's
// folder while it lives.
class LogCapture {
public:
    explicit LogCapture(const TempDir& dir) { kv::EventLog::SetRoot(dir.File("log/")); }
    ~LogCapture() { kv::EventLog::SetRoot(""); }
    std::string Text() const {
        std::string text;
        kv::ReadFileBytes(kv::EventLog::DayFilePath("", kv::Now()), text);
        return text;
    }
};

bool WaitDrained(const AviRecordWriter& w) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (w.Queued() > 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace

// The writer's writes, held up while a disk stalls, then passed on to the kernel.
extern "C" ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset)
{
    if (StalledDisk* disk = StalledDisk::Current().load()) disk->Write();
    return ssize_t(::syscall(SYS_pwritev, fd, iov, count, long(offset), long(uint64_t(offset) >> 32)));
}

TEST(AviRecordWriter, FileIsCompleteWhenCloseReturnsAndReadsLikeThePlainWriters)
{
    TempDir dir;
    const std::string path = dir.File("rec.avi");
    const auto& h264 = kvtest::H264Frames(W, H, 50, 10);
    AviRecordWriter w;
    AviWriter::AudioParams pcm;
    ASSERT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, &pcm, 1709820309, "Gate", false), 0);
    ASSERT_TRUE(w.IsOpen());
    EXPECT_TRUE(w.HasAudio());
    std::vector<uint8_t> block(640, 0x11);
    for (int i = 0; i < 50; ++i) {
        const auto& f = h264[size_t(i)];
        ASSERT_TRUE(w.PutVideo(1000 + i * 40, f.data(), uint32_t(f.size()), i % 10 == 0, i == 3 ? "OSD" : ""));
        ASSERT_TRUE(w.PutAudio(block.data(), uint32_t(block.size())));
    }
    ASSERT_EQ(w.Close(), 0);
    EXPECT_FALSE(w.IsOpen());
    EXPECT_EQ(w.Dropped(), 0u);
    EXPECT_EQ(w.VideoSamples(), 50);
    EXPECT_FALSE(w.PutVideo(3000, h264[0].data(), uint32_t(h264[0].size()), true)) << "closed: nothing queued";

    AviFile f;
    ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok);
    EXPECT_FALSE(f.IndexWasRebuilt()) << "the index is written at the close";
    EXPECT_EQ(f.VideoLength(), 50);
    EXPECT_EQ(f.AudioLength(), 50 * 320);
    EXPECT_EQ(f.TextValue("DEVNAME:"), "Gate");
    std::vector<uint8_t> buf(f.LargestVideoSample());
    EXPECT_EQ(f.ReadVideo(17, buf.data(), buf.size()), int64_t(h264[17].size()));
    EXPECT_TRUE(std::equal(h264[17].begin(), h264[17].end(), buf.begin()));
    if (!kvtest::HaveTool("ffprobe")) GTEST_SKIP();
    int status = 0;
    EXPECT_EQ(kvtest::Probe(path, "stream=codec_name,nb_frames -select_streams v", &status), "h264,50\n");
    EXPECT_EQ(status, 0);
}

TEST(AviRecordWriter, StalledDiskDropsBeyondTheBoundAndTellsHowMany)
{
    TempDir dir;
    const std::string path = dir.File("slow.avi");
    const auto& h264 = kvtest::H264Frames(W, H, 50, 10);
    AviRecordWriter::Options o;
    o.maxQueueSamples = 8;
    AviRecordWriter w(o);
    ASSERT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, nullptr, 0, "", false), 0);
    StalledDisk disk;
    disk.Stall();

    LogCapture log(dir);
    // The disk stalls on the first sample; the stream's thread goes on handing samples over.
    struct Step { int frame; bool key; bool taken; } steps[] = {
        {0, true, true}, {1, false, true}, {2, false, true}, {3, false, true}, {4, false, true},
        {5, false, true}, {6, false, true}, {7, false, true},   // 8 waiting: the bound
        {8, false, false},                                      // dropped: no room
        {9, false, false},                                      // dropped: it needs the one before
        {10, true, false},                                      // still no room
    };
    for (const Step& s : steps) {
        const auto& f = h264[size_t(s.frame)];
        EXPECT_EQ(w.PutVideo(1000 + s.frame * 40, f.data(), uint32_t(f.size()), s.key), s.taken) << s.frame;
        if (s.frame == 0) {
            ASSERT_TRUE(disk.WaitStuck());
        }
    }
    EXPECT_EQ(w.Queued(), 8u);
    EXPECT_EQ(w.Dropped(), 3u);

    disk.Release();
    ASSERT_TRUE(WaitDrained(w));
    // After a drop only a key frame lets the stream go on: a decoder could not use the others.
    EXPECT_FALSE(w.PutVideo(1000 + 11 * 40, h264[11].data(), uint32_t(h264[11].size()), false));
    EXPECT_TRUE(w.PutVideo(1000 + 20 * 40, h264[20].data(), uint32_t(h264[20].size()), true));
    EXPECT_TRUE(w.PutVideo(1000 + 21 * 40, h264[21].data(), uint32_t(h264[21].size()), false));
    ASSERT_EQ(w.Close(), 0);
    const std::string out = log.Text();
    EXPECT_EQ(w.Dropped(), 4u);
    // One line when a run of drops starts and one with its count when writing catches up.
    EXPECT_NE(out.find("Recording " + path + ": the disk is too slow, samples are dropped"), std::string::npos) << out;
    EXPECT_NE(out.find("Recording " + path + ": 4 samples dropped, the disk was too slow"), std::string::npos) << out;
    size_t lines = 0;
    for (char c : out) lines += c == '\n';
    EXPECT_EQ(lines, 2u) << out;

    // The samples keep their place by arrival: the gap of the dropped ones stays in the timeline.
    AviFile f;
    ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok);
    EXPECT_EQ(f.VideoLength(), 22);
    EXPECT_EQ(f.VideoSampleSize(9), 0u);
    EXPECT_EQ(f.VideoSampleSize(20), h264[20].size());
    if (kvtest::HaveTool("ffprobe")) {
        int status = 0;
        kvtest::Probe(path, "stream=codec_name", &status);
        EXPECT_EQ(status, 0);
    }
}

TEST(AviRecordWriter, QueueIsBoundedInBytesToo)
{
    TempDir dir;
    AviRecordWriter::Options o;
    o.maxQueueBytes = 3000;
    AviRecordWriter w(o);
    AviWriter::AudioParams pcm;
    ASSERT_EQ(w.Open(dir.File("bytes.avi"), {W, H, kv::FourCC("h264")}, &pcm, 0, "", false), 0);
    StalledDisk disk;
    disk.Stall();
    const std::vector<uint8_t> big(2000, 1), block(640, 2);
    LogCapture log(dir);
    EXPECT_TRUE(w.PutVideo(0, big.data(), uint32_t(big.size()), true)) << "alone, larger ones still go";
    ASSERT_TRUE(disk.WaitStuck());
    EXPECT_FALSE(w.PutVideo(40, big.data(), uint32_t(big.size()), true));
    EXPECT_TRUE(w.PutAudio(block.data(), uint32_t(block.size())));
    EXPECT_FALSE(w.PutAudio(block.data(), uint32_t(block.size()))) << "3280 bytes would wait";
    disk.Release();
    ASSERT_EQ(w.Close(), 0);
    const std::string out = log.Text();
    EXPECT_EQ(w.Dropped(), 2u);
    // Two runs of one drop each: the first ends with the sound block taken, the second at the close.
    size_t runs = 0;
    for (size_t at = out.find("1 samples dropped, the disk was too slow"); at != std::string::npos;
         at = out.find("1 samples dropped, the disk was too slow", at + 1))
        ++runs;
    EXPECT_EQ(runs, 2u) << out;
}

TEST(AviRecordWriter, OpenFailsAtOnceAndCloseReportsTheWriteError)
{
    TempDir dir;
    AviRecordWriter w;
    bool textFailed = true;
    EXPECT_EQ(w.Open(dir.File("missing/x.avi"), {W, H, kv::FourCC("h264")}, nullptr, 0, "", false, &textFailed),
              ENOENT);
    EXPECT_FALSE(textFailed);
    EXPECT_FALSE(w.IsOpen());
    const uint8_t d[4] = {1, 2, 3, 4};
    EXPECT_FALSE(w.PutVideo(0, d, 4, true));
    EXPECT_EQ(w.Close(), 0);

    // The file's size limit refuses samples on the writer's side; the caller learns it from
    // WriteError at its next sample, and the file stays valid.
    w.SetMaxFileSize(2048);
    ASSERT_EQ(w.Open(dir.File("limit.avi"), {W, H, kv::FourCC("h264")}, nullptr, 0, "", false), 0);
    const std::vector<uint8_t> big(4096, 7);
    EXPECT_TRUE(w.PutVideo(0, big.data(), uint32_t(big.size()), true));
    ASSERT_TRUE(WaitDrained(w));
    EXPECT_NE(w.WriteError(), 0);
    EXPECT_NE(w.Close(), 0);
    AviFile f;
    EXPECT_EQ(f.Open(dir.File("limit.avi")), AviFile::OpenResult::Ok);
}

// A full disk (a small file system of the test's own, which another program fills): a file that
// cannot even take its headers leaves nothing behind; one the disk fills later stops growing at the
// first refused sample (no picture after the gap would decode), tells its owner, and closes
// readable up to there.
TEST(AviRecordWriter, FullDiskEndsTheFileWhereItFilledAndLeavesNoEmptyOne)
{
    kvtest::SmallDisk disk(8 << 20);
    if (!disk.Ok()) GTEST_SKIP() << disk.Error();
    const std::string other = disk.File("other-program.dat");
    // Key frames larger than a page of the file system: what is left of the file's last page
    // never holds one.
    constexpr int BW = 640, BH = 480;
    const auto& h264 = kvtest::H264Frames(BW, BH, 50, 10);
    ASSERT_GT(h264[20].size(), 4096u);
    AviRecordWriter::Options o;
    o.endOnFailure = true;
    AviRecordWriter w(o);
    AviWriter::AudioParams pcm;
    const std::string none = disk.File("none.avi");
    ASSERT_GT(disk.Fill(other), 0u);
    EXPECT_EQ(w.Open(none, {BW, BH, kv::FourCC("h264")}, &pcm, 1709820309, "Gate", false), ENOSPC);
    EXPECT_FALSE(std::filesystem::exists(none)) << "no empty file is kept";
    // Room for the headers only (one page): the header texts fail, and the file goes too.
    std::filesystem::resize_file(other, std::filesystem::file_size(other) - 4096);
    EXPECT_EQ(w.Open(none, {BW, BH, kv::FourCC("h264")}, &pcm, 1709820309, std::string(5000, 'n'), false), ENOSPC);
    EXPECT_FALSE(std::filesystem::exists(none));

    std::filesystem::remove(other);
    const std::string path = disk.File("fills.avi");
    ASSERT_EQ(w.Open(path, {BW, BH, kv::FourCC("h264")}, &pcm, 1709820309, "Gate", false), 0);
    std::vector<uint8_t> block(640, 0x11);
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(w.PutVideo(1000 + i * 40, h264[size_t(i)].data(), uint32_t(h264[size_t(i)].size()), i % 10 == 0));
        ASSERT_TRUE(w.PutAudio(block.data(), uint32_t(block.size())));
    }
    ASSERT_TRUE(WaitDrained(w));
    EXPECT_EQ(w.Failed(), 0);
    ASSERT_GT(disk.Fill(other), 0u);   // the next picture does not fit
    ASSERT_TRUE(w.PutVideo(1000 + 20 * 40, h264[20].data(), uint32_t(h264[20].size()), true));
    ASSERT_TRUE(WaitDrained(w));
    EXPECT_EQ(w.Failed(), ENOSPC);
    // Even a sound block that would fit in what is left is no longer written.
    EXPECT_FALSE(w.PutAudio(block.data(), 16));
    EXPECT_FALSE(w.PutVideo(1000 + 21 * 40, h264[21].data(), uint32_t(h264[21].size()), false));
    EXPECT_EQ(w.Close(), ENOSPC);
    AviFile f;
    ASSERT_EQ(f.Open(path), AviFile::OpenResult::Ok);
    EXPECT_EQ(f.VideoLength(), 20);
    EXPECT_EQ(f.AudioLength(), 20 * 320);
    if (!kvtest::HaveTool("ffprobe")) return;
    int status = 0;
    EXPECT_EQ(kvtest::Probe(path, "stream=codec_name,nb_read_frames -select_streams v", &status), "h264,20\n");
    EXPECT_EQ(status, 0);
}
