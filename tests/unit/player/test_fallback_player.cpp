/*
 * Plays a one-second 25 fps MP4 made by ffmpeg through FallbackPlayer with fake video and audio
 * sinks and a ManualClock, so time moves only when the test advances it before each Pump. It
 * checks the formats reported on open and plays to the end. It then seeks to 500 ms and plays the
 * rest. A separate case expects a missing file, an empty file and a file of text all to be
 * refused, leaving the player Closed.
 */
#include "media/player/fallback_player.h"

#include "fakes.h"
#include "media_gen.h"

#include <gtest/gtest.h>

using kvtest::TempDir;

namespace {

// One second of test picture and tone, made with the ffmpeg program into the temp folder.
std::string MakeMp4(const TempDir& dir)
{
    const std::string path = dir.File("clip.mp4");
    const int st = kvtest::Run(
        "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i sine=frequency=800:sample_rate=8000 "
        "-t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1 -c:a aac -shortest '" + path + "' 2>&1");
    // An empty path means ffmpeg failed; the caller's ASSERT_FALSE stops the test there.
    return st == 0 ? path : std::string();
}

}  // namespace

TEST(FallbackPlayer, PlaysAnMp4ToTheEnd)
{
    if (!kvtest::HaveTool("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    TempDir dir;
    const std::string mp4 = MakeMp4(dir);
    ASSERT_FALSE(mp4.empty());
    kv::ManualClock clock;
    FakeSink sink;
    FakeAudio audio;
    kv::FallbackPlayer p(&sink, &audio, &clock, true);
    ASSERT_TRUE(p.Open(mp4));
    EXPECT_TRUE(p.HasVideo());
    EXPECT_TRUE(p.HasAudio());
    EXPECT_NEAR(double(p.DurationMs()), 1000.0, 100.0);
    EXPECT_EQ(+(sink.last.biWidth), 160);
    EXPECT_EQ(+(audio.format.nSamplesPerSec), 8000u);
    ASSERT_TRUE(p.Play());
    // At most 300 steps of 10 ms gives three seconds of clock for a one-second clip, so a player
    // that never ends fails the Ended check instead of looping forever.
    for (int i = 0; i < 300 && !p.Ended(); ++i) {
        clock.AdvanceMs(10);
        p.Pump();
    }
    EXPECT_TRUE(p.Ended());
    EXPECT_EQ(p.GetState(), kv::FallbackPlayer::State::Stopped);
    EXPECT_GE(p.FramesShown(), 20);
    EXPECT_LE(p.FramesShown(), 26);
    EXPECT_GT(audio.bytes, 12000u);   // about a second of 16-bit sound at 8 kHz
    // Seeking and playing again.
    ASSERT_TRUE(p.Seek(500));
    EXPECT_EQ(p.PositionMs(), 500);
    const int64_t before = p.FramesShown();
    ASSERT_TRUE(p.Play());
    for (int i = 0; i < 300 && !p.Ended(); ++i) {
        clock.AdvanceMs(10);
        p.Pump();
    }
    // Half a second remains after the seek: 12.5 frames at 25 fps, hence 10 to 14.
    EXPECT_LE(p.FramesShown() - before, 14);
    EXPECT_GE(p.FramesShown() - before, 10);
}

TEST(FallbackPlayer, RefusesWhatItCannotPlay)
{
    TempDir dir;
    FakeSink sink;
    FakeAudio audio;
    kv::FallbackPlayer p(&sink, &audio, nullptr, true);
    EXPECT_FALSE(p.Open(dir.File("none.wmv")));
    kvtest::WriteFile(dir.File("empty.avz"), {});
    EXPECT_FALSE(p.Open(dir.File("empty.avz")));
    kvtest::WriteFile(dir.File("text.wmv"), std::vector<uint8_t>(4000, 'x'));
    EXPECT_FALSE(p.Open(dir.File("text.wmv")));
    EXPECT_FALSE(p.Play());
    EXPECT_EQ(p.GetState(), kv::FallbackPlayer::State::Closed);
}
