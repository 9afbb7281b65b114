/*
 * Tests the AVI player on recordings made with the AVI writer. It covers the texts for rates,
 * frame overlays and start times, pacing by frame rate and play rate, stepping, the end of a run,
 * and sound. Most cases drive the player by hand through Rig, which moves a manual clock one
 * millisecond per Pump, so pictures and sound depend only on that clock; the last case lets the
 * player run on its own thread. State messages reach an Owner, whose receiver collects them when
 * the event loop is pumped.
 */
#include "media/player/avi_player.h"

#include "codec/avi_writer.h"

#include "fakes.h"
#include "media_gen.h"

#include <QCoreApplication>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>

using kvtest::TempDir;

namespace {

// Picture size of every recording, passed to both the writer and the picture generator.
constexpr int W = 160, H = 96;

// A recording of `frames` H.264 pictures with 40 ms of PCM each; `fps` patches the stream rate.
std::string Recording(const TempDir& dir, const std::string& name, int frames, int fps = 25, bool sound = true,
                      const std::string& frameText = {})
{
    const std::string path = dir.File(name);
    kv::AviWriter w;
    kv::AviWriter::AudioParams a;
    EXPECT_EQ(w.Open(path, {W, H, kv::FourCC("h264")}, sound ? &a : nullptr), 0);
    EXPECT_EQ(w.WriteHeaderTexts(1709820309, "Porch", false), 0);
    // The fifty encoded pictures are reused in a cycle: picture i takes entry i % 50.
    const auto& h264 = kvtest::H264Frames(W, H, 50, 10);
    for (int i = 0; i < frames; ++i) {
        EXPECT_EQ(w.WriteVideoAt(i, h264[size_t(i % 50)].data(), uint32_t(h264[size_t(i % 50)].size())), 0);
        if (!frameText.empty()) {
            EXPECT_EQ(w.WriteTextAt(i, frameText), 0);
        }
        // Each picture gets 640 bytes of PCM, which is 40 ms at the 16000 bytes a second the sound
        // test checks, so one picture at 25 fps. Each block is filled with the picture index.
        std::vector<uint8_t> pcm(640, uint8_t(i));
        if (sound) {
            EXPECT_EQ(w.WriteAudio(pcm.data(), 640), 0);
        }
    }
    EXPECT_EQ(w.Close(), 0);
    // Rewrites the video stream header's rate. The four bytes 24 past the "vids" type tag are the
    // AVI dwRate field, set to fps*1000, so 10 fps writes 10000. The scan stops 28 bytes short of
    // the end so those bytes always fit, and only the first match is patched.
    if (fps != 25) {
        auto b = kvtest::ReadFile(path);
        for (size_t i = 0; i + 28 < b.size(); ++i)
            if (std::memcmp(&b[i], "vidsh264", 8) == 0) {
                const uint32_t rate = uint32_t(fps) * 1000;
                std::memcpy(&b[i + 24], &rate, 4);
                break;
            }
        kvtest::WriteFile(path, b);
    }
    return path;
}

// Collects WM_PLAYER_STATE messages posted to a receiver on this thread.
struct Owner {
    // Holds the wParam and lParam of each state message, in arrival order.
    std::vector<std::pair<int, int>> states;
    // The handler captures this, so it fills this Owner's list; it ignores any other message.
    kv::MsgReceiver rx{[this](const kv::Message& m) -> intptr_t {
        if (m.msg == WM_PLAYER_STATE) states.emplace_back(int(m.wParam), int(m.lParam));
        return 0;
    }};
    const std::vector<std::pair<int, int>>& Drain()
    {
        // Posted state messages are handled only while pumping, so states grows only when Drain
        // runs.
        QCoreApplication::processEvents();
        return states;
    }
};

struct Rig {
    kv::ManualClock clock;
    FakeSink sink;
    FakeAudio audio;
    Owner owner;
    // Built with true and the manual clock, the player advances only when Run calls Pump, unlike
    // the threaded player built with false and no clock.
    TAviPlayer player{true, &sink, owner.rx.Handle(), &audio, &clock};
    std::vector<std::pair<int64_t, uint64_t>> frames;   // index, clock
    Rig()
    {
        // Records each picture's index together with the clock time at which it was reported.
        player.SetOnFrame([this](TAviPlayer*, int64_t i, int64_t, const uint8_t*, size_t, int64_t) {
            frames.emplace_back(i, clock.SteadyMs());
        });
    }
    void Run(int ms)
    {
        // One millisecond per pump, so a picture due at t ms is reported exactly at t.
        for (int i = 0; i < ms; ++i) {
            clock.AdvanceMs(1);
            player.Pump();
        }
    }
};

}  // namespace

TEST(AviPlayer, RateTexts)
{
    struct Case { double rate; const char* text; } cases[] = {
        {1, "X1"}, {10, "X10"}, {0.5, "X1/2"}, {1.0 / 3, "X1/3"}, {0.1, "X1/10"}, {1.0 / 16, "X1/16"},
        {0.3, "X.30"}, {1.5, "X1.50"}, {2.000001, "X2"},
    };
    // Whole rates print as integers and reciprocals of whole numbers as 1/n. Other rates get two
    // decimals without a leading zero, so 0.3 gives "X.30", while 2.000001 is close enough to
    // print as "X2".
    for (auto& c : cases) EXPECT_EQ(TAviPlayer::GetRateText(c.rate), c.text) << c.rate;
    // In the user's language: the rate where the form says; a form without a place is not used.
    struct Form { double rate; const char* form; const char* text; } forms[] = {
        {1, "X%s", "X1"}, {0.5, "%s\u500d\u901f", "1/2\u500d\u901f"}, {0.3, "%s\u500d\u901f", ".30\u500d\u901f"},
        {2, "x %s!", "x 2!"}, {2, "rate", "X2"}, {2, "", "X2"},
    };
    // Inside a form the rate text loses its X, so 0.5 puts "1/2" where %s stands.
    for (auto& f : forms) EXPECT_EQ(TAviPlayer::GetRateText(f.rate, f.form), f.text) << f.form;
}

TEST(AviPlayer, FrameTextsAndStartTimes)
{
    // Items split on \x05 and fields on \x06; an item with the four fields anchor, x, y and text
    // is valid, while three fields are not enough.
    const auto items = TAviPlayer::SplitFrameText("1\x06" "10\x06" "20\x06" "A\x05" "x\x06" "y\x06" "z\x05" "a\x06" "b\x06" "c\x06" "d");
    ASSERT_EQ(items.size(), 3u);
    EXPECT_TRUE(items[0].valid);
    EXPECT_EQ(items[0].anchor, 1);
    EXPECT_EQ(items[0].x, 10);
    EXPECT_EQ(items[0].text, "A");
    EXPECT_FALSE(items[1].valid);   // three parts: ignored
    EXPECT_TRUE(items[2].valid);    // not numbers: 0
    EXPECT_EQ(items[2].anchor, 0);
    EXPECT_EQ(items[2].y, 0);
    EXPECT_EQ(items[2].text, "d");
    // Both texts give day 45358, with the time as a fraction of a day: 14:05:09 is 50709 s, and
    // 50709 / 86400 ≈ 0.5869.
    const double a = TAviPlayer::ParseStartTime("2024-03-07 14:05:09");
    const double b = TAviPlayer::ParseStartTime("45358.5");
    EXPECT_EQ(int(a), 45358);
    EXPECT_EQ(int(b), 45358);
    EXPECT_NEAR(a - 45358, (14 * 3600 + 5 * 60 + 9) / 86400.0, 1e-6);
    EXPECT_EQ(TAviPlayer::ParseStartTime("garbage"), 0);
    const TAviPlayer::Options o;
    // The default options print month and day without leading zeros but keep two-digit time
    // fields.
    EXPECT_EQ(TAviPlayer::DateTimeToStr(a, o), "2024-3-7 14:05:09");
    EXPECT_EQ(TAviPlayer::DateTimeToStr(45358.0, o), "2024-3-7");   // midnight: the date alone
}

TEST(AviPlayer, PacesPicturesByFrameRateAndPlayRate)
{
    TempDir dir;
    // Thirty pictures at a patched 10 fps with no sound, so picture timing alone paces the run.
    const std::string path = Recording(dir, "ten.avi", 30, 10, false);
    for (double rate : {1.0, 2.0}) {
        Rig rig;
        ASSERT_TRUE(rig.player.Open(path));
        rig.player.SetRate(rate);
        ASSERT_TRUE(rig.player.Play());
        // Drops whatever was reported before the timed run, so only paced pictures count.
        rig.frames.clear();
        rig.Run(1000);
        ASSERT_GE(rig.frames.size(), 5u) << rate;
        // At 10 fps pictures are 100 ms apart divided by the rate: 100 ms at 1x and 50 ms at 2x,
        // which over 1000 ms gives 10 and 20 pictures.
        const uint64_t step = uint64_t(100 / rate);
        for (size_t i = 1; i < rig.frames.size(); ++i) {
            EXPECT_EQ(rig.frames[i].first, rig.frames[i - 1].first + 1);
            EXPECT_EQ(rig.frames[i].second - rig.frames[i - 1].second, step) << rate << " at " << i;
        }
        EXPECT_EQ(rig.frames.size(), size_t(10 * rate));
    }
}

TEST(AviPlayer, OpenShowsFirstPictureAndOverlay)
{
    TempDir dir;
    std::string text;
    // Builds nine overlay items. Item i is i, 4, 4 and "line" plus i, with fields joined by \x06
    // and items joined by \x05. Every picture carries this text.
    for (int i = 0; i < 9; ++i) text += (i ? "\x05" : "") + std::to_string(i) + "\x06" "4\x06" "4\x06" "line" + std::to_string(i);
    const std::string path = Recording(dir, "osd.avi", 10, 25, true, text);
    Rig rig;
    EXPECT_TRUE(rig.player.Open(""));   // nothing to open
    EXPECT_FALSE(rig.player.Opened());
    EXPECT_FALSE(rig.player.Open(dir.File("missing.avi")));
    ASSERT_TRUE(rig.player.Open(path));
    EXPECT_EQ(rig.owner.Drain(), (std::vector<std::pair<int, int>>{{2, 0}}));
    // Three header items (the title, a second header text and the rate) plus nine overlay items
    // make 12.
    EXPECT_EQ(rig.sink.items, 12);
    EXPECT_EQ(rig.sink.frames, 1);
    EXPECT_EQ(rig.sink.text[0], "Porch");
    EXPECT_FALSE(rig.sink.text[1].empty());
    EXPECT_EQ(rig.sink.text[2], "X1");
    EXPECT_EQ(rig.sink.pos[2], (std::vector<int>{8, 4, 4}));
    // The first frames' text samples hold the header records; from the third on the nine items
    // fill items 3..11 beside the rate item.
    rig.player.Seek(5);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(rig.sink.text[3 + i], "line" + std::to_string(i)) << i;
    EXPECT_EQ(rig.sink.text[2], "X1");
    rig.player.SetRate(0);   // clamped, not a division by zero
    EXPECT_EQ(rig.player.Rate(), 1.0 / 16);
    EXPECT_EQ(rig.sink.text[2], "X1/16");
    // Reopening the sound at 1/16 speed scales its sample rate, and the fake keeps the format of
    // the latest Open.
    EXPECT_EQ(+(rig.audio.format.nSamplesPerSec), 500u);   // sound follows the rate
}

TEST(AviPlayer, StepsStopAtTheEnds)
{
    TempDir dir;
    const std::string path = Recording(dir, "step.avi", 6, 25, false);
    Rig rig;
    ASSERT_TRUE(rig.player.Open(path));
    rig.player.Step(true);   // at the first picture
    EXPECT_TRUE(rig.frames.empty());
    // Ten forward steps from picture 0 reach only 4 of the 6 pictures and then stop.
    for (int i = 0; i < 10; ++i) rig.player.Step(false);
    ASSERT_EQ(rig.frames.size(), 4u);   // 1..4; the last sample is never reached
    EXPECT_EQ(rig.player.Position(), 4);
    // A back step from 4 lands on 3 and reports that picture.
    rig.player.Step(true);
    EXPECT_EQ(rig.player.Position(), 3);
    EXPECT_EQ(rig.frames.back().first, 3);
}

TEST(AviPlayer, RunEndRewindsAndPosts)
{
    TempDir dir;
    // Eight pictures at 25 fps last 320 ms, so a 1000 ms run reaches the end.
    const std::string path = Recording(dir, "end.avi", 8);
    Rig rig;
    ASSERT_TRUE(rig.player.Open(path));
    ASSERT_TRUE(rig.player.Play());
    rig.Run(1000);
    EXPECT_EQ(rig.player.State(), TAviPlayer::psStopped);
    EXPECT_EQ(rig.player.Position(), 0);
    // {2,0} comes from Open, as in the overlay test; the end of the run then posts {1,0} and
    // {2,1}.
    EXPECT_EQ(rig.owner.Drain(), (std::vector<std::pair<int, int>>{{2, 0}, {1, 0}, {2, 1}}));
    EXPECT_GT(rig.audio.bytes, 0u);

    // Opening another file during a run: the old run's end comes before the new file's state.
    rig.owner.states.clear();
    ASSERT_TRUE(rig.player.Play());
    rig.Run(50);
    ASSERT_TRUE(rig.player.Open(Recording(dir, "next.avi", 8)));
    // The new file is opened 50 ms into the second run, before that run's end.
    rig.Run(5);
    EXPECT_EQ(rig.owner.Drain(), (std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {2, 0}}));
    EXPECT_EQ(rig.player.Position(), 0);
}

TEST(AviPlayer, SoundFollowsPicturesAndSeeks)
{
    TempDir dir;
    const std::string path = Recording(dir, "snd.avi", 100);
    Rig rig;
    ASSERT_TRUE(rig.player.Open(path));
    // The recording's sound is 16000 bytes a second, 640 bytes per 40 ms picture.
    EXPECT_EQ(+(rig.audio.format.nAvgBytesPerSec), 16000u);
    ASSERT_TRUE(rig.player.Play());
    rig.Run(1000);
    // One second of 16000 bytes, handed out block by block a little ahead.
    EXPECT_GE(rig.audio.bytes, 16000u);
    // The 512-byte margin bounds how far ahead of the clock the sound may be fed.
    EXPECT_LE(rig.audio.bytes, 16000u + 512);
    rig.player.Pause();
    rig.player.Seek(50);   // 2 s
    // Picture 50 is 2 s in, and the sound position reads 16000, which is 8000 per second of
    // recording.
    EXPECT_EQ(rig.player.AudioPosition(), 16000);
    // Without a sound device: pictures only, no hang.
    Rig mute;
    // The fake refuses Open, so the player must carry on with pictures alone.
    mute.audio.accept = false;
    ASSERT_TRUE(mute.player.Open(path));
    ASSERT_TRUE(mute.player.Play());
    mute.Run(200);
    EXPECT_EQ(mute.audio.bytes, 0u);
    // At 40 ms a picture, 200 ms gives about five pictures.
    EXPECT_GE(mute.frames.size(), 4u);
}

TEST(AviPlayer, ThreadPlaysToTheEnd)
{
    TempDir dir;
    const std::string path = Recording(dir, "thread.avi", 6);
    FakeSink sink;
    FakeAudio audio;
    Owner owner;
    // No clock and false: the player runs on its own thread in real time.
    TAviPlayer player(false, &sink, owner.rx.Handle(), &audio);
    ASSERT_TRUE(player.Open(path));
    ASSERT_TRUE(player.Play());
    for (int i = 0; i < 500; ++i) {   // bounded wait for the run to end
        const auto& s = owner.Drain();
        // {2,1} is the state the end of a run posts, as the manual-clock run showed.
        if (!s.empty() && s.back() == std::make_pair(2, 1)) break;
        QThread::msleep(10);
    }
    EXPECT_EQ(owner.Drain().back(), std::make_pair(2, 1));
    EXPECT_GE(sink.frames, 5);
}
