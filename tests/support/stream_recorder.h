#pragma once
// What a stream thread hands its device, recorded on the threads that raise it: counts of every
// event, the status texts, the last formats and alarm, and (when asked) checks of each JPEG.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "codec/jpeg.h"
#include "devices/video_thread_base.h"
#include "platform/clock.h"

namespace kvtest {

// What the recorder checks of each picture.
struct StreamChecks {
    bool Jpeg = false;     // a picture that is no whole JPEG (start and end marker) counts in badJpeg
    bool Decode = false;   // a picture that does not decode counts in undecodable
};

struct StreamRecorder {

    std::atomic<int> frames{0}, keyFrames{0}, raw{0}, audio{0}, audioBeforeVideo{0}, connected{0}, disconnected{0};
    std::atomic<int> alarms{0}, alarmStarts{0}, alarmEnds{0}, lastTrigger{0}, lastStart{0}, errors{0}, errorClears{0};
    std::atomic<int> lastFrameNo{0}, outOfOrder{0}, badJpeg{0}, undecodable{0};
    std::atomic<size_t> lastLen{0};
    std::atomic<bool> firstWasKey{false}, alarmInfo{false};
    std::mutex m;
    std::vector<std::string> statuses;    // under m
    std::vector<uint64_t> frameTicks;     // under m: arrival of each picture
    BITMAPINFOHEADER video{};             // under m: the last format announced
    WAVEFORMATEX wave{};

    bool HasStatus(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (auto& t : statuses)
            if (t == s) return true;
        return false;
    }
    bool StatusContains(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (auto& t : statuses)
            if (t.find(s) != std::string::npos) return true;
        return false;
    }
    int CountStatus(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        int n = 0;
        for (auto& t : statuses) n += t == s;
        return n;
    }

    void Wire(TVideoThread_Base& t, StreamChecks c = StreamChecks()) {
        t.SetOnVideoSample([this, c](int i, const uint8_t* d, kv::TDateTime, bool k, int l) {
            {
                // The picture's arrival, before any check takes its time.
                std::lock_guard<std::mutex> g(m);
                frameTicks.push_back(kv::TickCountMs());
            }
            if (d && l > 0) {
                volatile uint8_t end = d[l - 1];   // the whole length is readable (ASan)
                (void)end;
            }
            if (c.Jpeg && (l < 4 || d[0] != 0xFF || d[1] != 0xD8 || d[l - 2] != 0xFF || d[l - 1] != 0xD9)) ++badJpeg;
            if (c.Decode) {
                std::vector<uint8_t> bgr;
                kv::BitmapInfoHeader f{};
                if (l <= 0 || !kv::DecodeJpegToBgr(d, static_cast<size_t>(l), bgr, f)) ++undecodable;
            }
            if (frames.load() == 0) firstWasKey = k;
            if (i <= lastFrameNo.load()) ++outOfOrder;
            lastFrameNo = i;
            if (k) ++keyFrames;
            lastLen = static_cast<size_t>(l);
            ++frames;
            return true;
        });
        t.SetOnRawVideo([this](int, const uint8_t*, kv::TDateTime, bool, int) {
            ++raw;
            return true;
        });
        t.SetOnAudioSample([this](int, const uint8_t*, int l) {
            if (frames.load() == 0) ++audioBeforeVideo;
            if (l > 0) ++audio;
        });
        t.SetOnStatusText([this](const std::string& s) {
            std::lock_guard<std::mutex> g(m);
            statuses.push_back(s);
        });
        t.SetOnConnected([this](TVideoThread_Base*, const BITMAPINFOHEADER& v, const WAVEFORMATEX& a) {
            {
                std::lock_guard<std::mutex> g(m);
                video = v;
                wave = a;
            }
            ++connected;
            return true;
        });
        t.SetOnDisconnected([this] { ++disconnected; });
        t.SetOnAlarm([this](void*, bool start, int trigger, const TAlarmInfo& info, kv::TDateTime) {
            lastTrigger = trigger;
            lastStart = start;
            alarmInfo = info.Data != nullptr;
            ++(start ? alarmStarts : alarmEnds);
            ++alarms;
            return true;
        });
        t.SetOnError([this](int) { ++errors; });
        t.SetOnErrorClear([this](int) { ++errorClears; });
    }
};

}  // namespace kvtest
