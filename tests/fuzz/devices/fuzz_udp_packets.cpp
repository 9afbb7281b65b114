// Datagrams of the own UDP protocol as a camera (or anyone) sends them: admission, ordering,
// reassembly and delivery of video, and the audio queue. Input: a header-mode byte, then records
// of a 2-byte little-endian length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devices/data_que.h"
#include "devices/video_data_thread.h"
#include "devices/video_thread.h"

namespace {
struct Sink : TUdpSessionIntf {
    int level = 0;
    int GetLevel() const override { return level; }
    void SetLevel(int l) override { level = l; }
    bool GetResendEnabled() const override { return true; }
    bool GetAudioWanted() const override { return true; }
    void SendNoWait(const std::string&, const std::string&) override {}
    void DataStatusKey(const std::string&) override {}
    void DataStatusPlain(const std::string&) override {}
    void DataRates(double, double) override {}
    void DeliverVideo(int, const uint8_t* d, kv::TDateTime, bool, int l) override {
        // Every byte handed on must be readable.
        uint8_t x = 0;
        for (int i = 0; i < l; ++i) x ^= d[i];
        sum += x;
    }
    void DeliverAudio(int, const uint8_t* d, int l) override {
        if (l > 0) sum += d[l - 1];
    }
    unsigned sum = 0;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The login reply parser sees the whole input once.
    TInfReply inf;
    if (ParseInfReply(std::string(reinterpret_cast<const char*>(data), size), inf) &&
        (inf.Video.biWidth < 1 || inf.Video.biWidth > 8192))
        __builtin_trap();
    GVideoQueDepth = 4;
    Sink sink;
    TVDataQue queue(data[0] % 3);
    {
        TVideoDataThread video(&sink);
        TAudioDataThread audio(&sink);
        video.SetHeaderMode(data[0] % 3);
        size_t at = 1;
        while (at + 2 <= size) {
            uint16_t len;
            std::memcpy(&len, data + at, 2);
            at += 2;
            if (len > size - at) len = static_cast<uint16_t>(size - at);
            const uint8_t* d = data + at;
            at += len;
            if (len >= 1 && d[0] == 1) audio.AddPacket(d, len);
            else video.AddPacket(d, len);
            if (kv::udpwire::ValidVideoPacket(d, len, queue.HeaderMode()))
                queue.Add(std::make_unique<TPacket>(d, d + len));
            while (auto f = queue.GetFrame((len & 1) != 0)) {
                int32_t pl;
                std::memcpy(&pl, f->data() + 12, 4);
                if (pl < 0 || static_cast<size_t>(pl) + static_cast<size_t>(queue.HeaderSize()) != f->size())
                    __builtin_trap();
            }
        }
    }
    return 0;
}
