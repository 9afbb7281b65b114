// Sinks that remember what the players gave them.
#pragma once

#include "media/player/player_sink.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

// Records every call the player makes on the video sink, under a mutex because the player may call
// from its own thread; tests then read the counts and per-item maps.
struct FakeSink : IPlayerVideoSink {
    std::mutex m;
    // items holds the latest OSD count, while frames, formats and clears count calls.
    int frames = 0, formats = 0, clears = 0, items = 0;
    std::map<int, std::string> text;
    std::map<int, std::vector<int>> pos;
    std::map<int, bool> visible;
    // Holds the format from the latest SetFormat or ShowFrame.
    kv::BitmapInfoHeader last{};
    void SetFormat(const kv::BitmapInfoHeader& f) override { std::lock_guard l(m); ++formats; last = f; }
    void SetOSDCount(int n) override { std::lock_guard l(m); items = n; }
    void SetOSDText(int i, const std::string& t) override { std::lock_guard l(m); text[i] = t; }
    // Stored as {a, x, y} per item index, overwriting any earlier position.
    void SetOSDPos(int i, int a, int x, int y) override { std::lock_guard l(m); pos[i] = {a, x, y}; }
    void SetOSDVisible(int i, bool v) override { std::lock_guard l(m); visible[i] = v; }
    void ShowFrame(const uint8_t*, const kv::BitmapInfoHeader& f) override { std::lock_guard l(m); ++frames; last = f; }
    void Clear() override { std::lock_guard l(m); ++clears; }
};

struct FakeAudio : IPlayerAudioOut {
    std::mutex m;
    // accept decides what Open answers; a refused Open leaves open false but still records the
    // format.
    bool accept = true, open = false;
    kv::WaveFormatEx format{};
    size_t bytes = 0;
    int blocks = 0;
    bool Open(const kv::WaveFormatEx& f) override { std::lock_guard l(m); format = f; open = accept; return accept; }
    void Close() override { std::lock_guard l(m); open = false; }
    // bytes totals everything played and blocks counts the calls, so tests can check how much
    // sound went out.
    void Play(const uint8_t*, int n) override { std::lock_guard l(m); bytes += size_t(n); ++blocks; }
};
