// Plays files the own reader cannot (".avz", ".wmv", MP4, recordings of unknown codecs) through
// FFmpeg's demuxers and decoders: pictures to a video sink, sound (16-bit PCM) to an audio out,
// paced by their time stamps on an injectable clock. The form around it (buttons, position bar,
// status text) drives it from the UI thread.
#pragma once

#include "player_sink.h"

#include "platform/clock.h"
#include "platform/thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kv {

class FallbackPlayer : public Thread {
public:
    enum class State { Closed, Stopped, Paused, Playing };

    // A suspended player is driven by Pump() (tests).
    FallbackPlayer(IPlayerVideoSink* sink, IPlayerAudioOut* audio, Clock* clock = nullptr,
                   bool suspended = false);
    ~FallbackPlayer() override;

    // Opens the file (size above 0, a demuxer that finds a video or audio stream). False plays
    // nothing. Opening another file stops the current one.
    bool Open(const std::string& path);
    void Close();
    bool Play();
    void Pause();
    void Stop();                     // back to the start
    bool Seek(int64_t ms);
    void SetVolume(double gain);     // 0..1, linear

    State GetState() const { return state_.load(); }
    int64_t PositionMs() const { return positionMs_.load(); }
    int64_t DurationMs() const { return durationMs_.load(); }
    bool HasVideo() const;
    bool HasAudio() const;
    int64_t FramesShown() const { return framesShown_.load(); }
    bool Ended() const { return ended_.load(); }

    // One round: decodes and presents what is due. Answers true while playing.
    bool Pump();

protected:
    void Execute() override;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
    IPlayerVideoSink* sink_;
    IPlayerAudioOut* audio_;
    Clock* clock_;
    bool suspended_;
    mutable std::recursive_mutex lock_;
    std::atomic<State> state_{State::Closed};
    std::atomic<int64_t> positionMs_{0};
    std::atomic<int64_t> durationMs_{0};
    std::atomic<int64_t> framesShown_{0};
    std::atomic<bool> ended_{false};
};

}  // namespace kv
