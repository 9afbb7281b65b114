// What the players draw into and play through. The video cell or viewer implements the sink,
// the audio layer the output; both are called on the player's thread or, for stepping and
// seeking, on the caller's thread, always under the player's frame lock: an implementation
// must never wait there for the UI thread (post a repaint instead).
#pragma once

#include "codec/dib.h"
#include "codec/yuv_picture.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
    // One picture as the decoder gave it, 4:2:0 planes of the format's size, valid during the
    // call only, shown turned by 180 degrees when `turned`. A sink that draws planes scales them
    // straight into its picture; this default makes the 24-bit picture and hands it to ShowFrame.
    virtual void ShowPlanes(const kv::YuvView& planes, bool turned, const kv::BitmapInfoHeader& format)
    {
        const int w = format.biWidth, h = format.biHeight < 0 ? -format.biHeight : format.biHeight;
        if (planes.width != w || planes.height != h || !planes.Valid()) return;
        std::vector<uint8_t> bits(kv::DibImageSize(w, h));
        kv::YuvToBgr convert;
        if (!convert.Convert(planes, bits.data(), kv::DibStride(w), true)) return;
        if (turned) kv::MirrorDib(bits.data(), w, h);
        kv::BitmapInfoHeader f = format;
        f.biHeight = h;
        f.biBitCount = 24;
        f.biCompression = 0;
        f.biSizeImage = uint32_t(bits.size());
        ShowFrame(bits.data(), f);
    }
    virtual void Clear() = 0;
    // A sink that keeps no copy of the planes asks for the last picture again through this
    // request (its window got a new size): the player shows it again from its own thread. Set by
    // the player (null to stop); the sink calls it from any thread, never under its own lock.
    virtual void SetRepaintRequest(std::function<void()> request) { (void)request; }
};

class IPlayerAudioOut {
public:
    virtual ~IPlayerAudioOut() = default;
    virtual bool Open(const kv::WaveFormatEx& format) = 0;   // PCM; false when no device takes it
    virtual void Close() = 0;
    virtual void Play(const uint8_t* data, int length) = 0;  // queues a copy; never blocks long
    virtual void SetVolume(double /*gain 0..1*/) {}
};
