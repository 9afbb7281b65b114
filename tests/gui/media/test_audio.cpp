// Audio output queue, capture blocks and G.711 with the fake sound device.
#include <gtest/gtest.h>

#include <QAudioDevice>
#include <QMediaDevices>
#include <QTest>

#include <atomic>
#include <thread>
#include <vector>

#include "media/acm_wave_in.h"
#include "media/audio_show.h"
#include "support/fake_audio_backend.h"

namespace {

// Builds a format description from its arguments: block align is channels × bits / 8, and bytes
// per second is rate × block align. The defaults give 1 × 16 / 8 = 2 bytes and 8000 × 2 = 16000
// bytes a second. Tag 1 is the format the tests play and capture as plain PCM; other tags test
// refusal and G.711.
WAVEFORMATEX Pcm(uint32_t rate = 8000, uint16_t bits = 16, uint16_t channels = 1, uint16_t tag = 1) {
    WAVEFORMATEX f{};
    f.wFormatTag = tag;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = bits;
    f.nBlockAlign = static_cast<uint16_t>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    return f;
}

// Each test gets a fresh fake backend, installed before the test and removed after it, so the one
// test that asks for the real Qt backend finds no fake left over.
class AudioTest : public ::testing::Test {
protected:
    void SetUp() override { kv::SetAudioBackend(fake); }
    void TearDown() override { kv::SetAudioBackend(nullptr); }
    std::shared_ptr<kv::FakeAudioBackend> fake = std::make_shared<kv::FakeAudioBackend>();
};

}  // namespace

// Each of the 22 blocks is filled with its own index, so the played bytes show which blocks
// reached the device. The queue holds 21 blocks, so the 22nd Play of the burst is dropped rather
// than queued.
TEST_F(AudioTest, TwentyOneBlocksWaitAndTheNextIsDropped) {
    TACMWaveOut out;
    const WAVEFORMATEX f = Pcm();
    ASSERT_TRUE(out.Open(&f));
    std::vector<uint8_t> block(320);
    for (int i = 0; i < 22; ++i) {
        block.assign(320, static_cast<uint8_t>(i));
        out.Play(block.data(), block.size());
    }
    EXPECT_EQ(out.QueuedBlocks(), 21u);
    // Completing one block frees one place, so the block of 99s fits and the queue is back at 21.
    EXPECT_EQ(fake->CompleteBlocks(1), 1u);
    block.assign(320, 99);
    out.Play(block.data(), block.size());
    EXPECT_EQ(out.QueuedBlocks(), 21u);
    // Asked for 100, the fake completes only the 21 it holds. Played is then 20 + 1 + 1 = 22
    // blocks of 320, so the byte at 20 × 320 is block 20 and the last byte belongs to the block of
    // 99s.
    EXPECT_EQ(fake->CompleteBlocks(100), 21u);
    const std::vector<uint8_t> played = fake->Played();
    ASSERT_EQ(played.size(), 22u * 320);
    EXPECT_EQ(played[0], 0);
    EXPECT_EQ(played[20 * 320], 20);
    EXPECT_EQ(played.back(), 99);  // the 22nd of the first burst never played
}

// Each refusal must leave the output closed, so the later Open of the good format still succeeds;
// only the second Open of an open output and an Open without a device fail on a good format.
TEST_F(AudioTest, OpenRefusesWhatItCannotPlay) {
    TACMWaveOut out;
    const WAVEFORMATEX ok = Pcm(), tag2 = Pcm(8000, 16, 1, 2), noChannels = Pcm(8000, 16, 0), bits12 = Pcm(8000, 12);
    EXPECT_FALSE(out.Open(nullptr));
    EXPECT_FALSE(out.Open(&tag2));
    EXPECT_FALSE(out.Open(&noChannels));
    EXPECT_FALSE(out.Open(&bits12));
    EXPECT_TRUE(out.Open(&ok));
    EXPECT_FALSE(out.Open(&ok));  // already open
    out.Close();
    fake->SetAvailable(false);
    EXPECT_FALSE(out.Open(&ok));  // no sound device
    EXPECT_FALSE(out.IsOpen());
    std::vector<uint8_t> block(10);
    out.Play(block.data(), block.size());  // closed: ignored
    EXPECT_EQ(out.QueuedBlocks(), 0u);
}

// After Close, no block stays queued and no output stays open at the fake. Open twice in a row
// leaves exactly one output. The rate given once to SetFormat (16000) is the one the device sees
// on reopening.
TEST_F(AudioTest, CloseFreesQueuedBlocksAndShowReopensWithItsFormat) {
    TAudioShow show;
    EXPECT_TRUE(show.SetFormat(Pcm(16000)));
    ASSERT_TRUE(show.Open());
    std::vector<uint8_t> block(640, 1);
    for (int i = 0; i < 10; ++i) show.Play(block.data(), block.size());
    EXPECT_EQ(show.Output().QueuedBlocks(), 10u);
    show.Close();
    EXPECT_EQ(show.Output().QueuedBlocks(), 0u);
    EXPECT_EQ(fake->OpenOutputs(), 0);
    ASSERT_TRUE(show.Open());
    ASSERT_TRUE(show.Open());  // opening again closes first
    EXPECT_EQ(fake->OpenOutputs(), 1);
    const uint32_t rate = fake->LastOutputFormat().nSamplesPerSec;
    EXPECT_EQ(rate, 16000u);
}

// Four threads keep playing while the main thread completes blocks and reopens the output every
// tenth round, 20 times in all. The test passes when nothing hangs or crashes and no output is
// left open after Close.
TEST_F(AudioTest, PlayFromDeviceThreadsWhileTheOutputClosesAndOpens) {
    TAudioShow show;
    show.SetFormat(Pcm());
    ASSERT_TRUE(show.Open());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            std::vector<uint8_t> block(320, 7);
            while (!stop) show.Play(block.data(), block.size());
        });
    for (int i = 0; i < 200; ++i) {
        fake->CompleteBlocks(5);
        if (i % 10 == 0) show.Open();
    }
    stop = true;
    for (auto& t : threads) t.join();
    show.Close();
    EXPECT_EQ(fake->OpenOutputs(), 0);
}

// With a 2048-byte buffer, 2500 samples of 2 bytes (5000 bytes) make two whole blocks (4096 bytes)
// and 904 bytes left over. Only whole blocks reach OnData, and they arrive on the test thread
// although the feeder thread supplied them.
TEST_F(AudioTest, CaptureDeliversWholeBlocksOnTheOpeningThread) {
    TACMWaveIn in;
    in.SetBufferSize(2048);
    std::vector<int> sizes;
    std::vector<std::thread::id> threads;
    in.OnData = [&](const void*, int size) {
        sizes.push_back(size);
        threads.push_back(std::this_thread::get_id());
    };
    const WAVEFORMATEX f = Pcm();
    ASSERT_TRUE(in.Open(&f));
    std::thread feeder([&] { fake->Feed(std::vector<int16_t>(2500, 100)); });  // 5000 bytes
    feeder.join();
    // The wait processes events while it polls, and that is how blocks fed from the other thread
    // reach OnData here.
    QTRY_COMPARE_WITH_TIMEOUT(sizes.size(), size_t(2), 10000);
    EXPECT_EQ(sizes[0], 2048);
    EXPECT_EQ(sizes[1], 2048);
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    in.Close();  // the 904 bytes left are dropped
    EXPECT_EQ(fake->OpenInputs(), 0);
    // Events still pending after Close must not deliver the leftover bytes.
    QCoreApplication::processEvents();
    EXPECT_EQ(sizes.size(), 2u);
}

TEST_F(AudioTest, CaptureEncodesMuLawAndALaw) {
    struct Case { uint16_t tag; int16_t sample; uint8_t expect; } cases[] = {
        {7, 0, 0xFF}, {7, 32767, 0x80}, {7, -32768, 0x00}, {7, -1, 0x7F},
        {6, 0, 0xD5}, {6, 32767, 0xAA}, {6, -32768, 0x2A},
        {1, 0x1234, 0x34},  // PCM as is, little-endian
    };
    for (const Case& c : cases) {
        TACMWaveIn in;
        // A one-byte buffer lets the first encoded byte through at once, and the test expects it
        // in OnData before Feed returns.
        in.SetBufferSize(1);
        std::vector<uint8_t> got;
        in.OnData = [&](const void* d, int n) { got.insert(got.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n); };
        // G.711 tags are opened with 8 bits a sample and PCM with 16.
        const WAVEFORMATEX f = Pcm(44100, c.tag == 1 ? 16 : 8, 1, c.tag);
        ASSERT_TRUE(in.Open(&f)) << c.tag;
        fake->Feed({c.sample});
        ASSERT_FALSE(got.empty()) << c.tag;
        EXPECT_EQ(got[0], c.expect) << "tag " << c.tag << " sample " << c.sample;
    }
    TACMWaveIn in;
    // A tag the capture cannot encode is refused even with every other field filled.
    const WAVEFORMATEX gsm = Pcm(8000, 0, 1, 49);
    EXPECT_FALSE(in.Open(&gsm));
}

TEST(AudioQtBackend, WithoutASoundDeviceOpenAnswersFalse) {
    // Without the fake, the real Qt multimedia backend answers; the test is skipped wherever a
    // default output exists.
    kv::SetAudioBackend(nullptr);
    if (!QMediaDevices::defaultAudioOutput().isNull()) GTEST_SKIP() << "this machine has a sound device";
    TACMWaveOut out;
    const WAVEFORMATEX f = Pcm();
    EXPECT_FALSE(out.Open(&f));
}
