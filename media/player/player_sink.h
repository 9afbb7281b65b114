// What the players draw into and play through. The video cell or viewer implements the sink,
// the audio layer the output; both are called on the player's thread or, for stepping and
// seeking, on the caller's thread, always under the player's frame lock: an implementation
// must never wait there for the UI thread (post a repaint instead).
#pragma once

#include "codec/dib.h"

#include <cstdint>
#include <string>

class IPlayerVideoSink {
public:
    virtual ~IPlayerVideoSink() = default;
    // A new file's picture format; the renderer also resets its zoom.
    virtual void SetFormat(const kv::BitmapInfoHeader& format) = 0;
    // On-screen text items (the player uses 12: 0 device name, 1 start time, 2 play rate,
    // 3..11 the recorded per-frame texts). Fonts and colours are the sink's (overlay font).
    virtual void SetOSDCount(int count) = 0;
    virtual void SetOSDText(int item, const std::string& text) = 0;
    virtual void SetOSDPos(int item, int anchor, int x, int y) = 0;
    virtual void SetOSDVisible(int item, bool visible) = 0;
    // One 24-bit BGR picture (bottom-up when format.biHeight > 0); copy what must outlive the call.
    virtual void ShowFrame(const uint8_t* bits, const kv::BitmapInfoHeader& format) = 0;
    virtual void Clear() = 0;
};

class IPlayerAudioOut {
public:
    virtual ~IPlayerAudioOut() = default;
    virtual bool Open(const kv::WaveFormatEx& format) = 0;   // PCM; false when no device takes it
    virtual void Close() = 0;
    virtual void Play(const uint8_t* data, int length) = 0;  // queues a copy; never blocks long
    virtual void SetVolume(double /*gain 0..1*/) {}
};
