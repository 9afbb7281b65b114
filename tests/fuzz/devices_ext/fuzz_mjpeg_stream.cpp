// An MJPEG camera's HTTP answer as it arrives: the head, chunked coding, picture cutting and the
// alarm field. Input: a byte of read size, then the answer, fed in pieces of that size.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/mjpeg_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = 1 + data[0];
    ++data;
    --size;
    std::string headBuf, rest;
    TMjpegHead head;
    bool haveHead = false;
    TChunkDecoder chunks;
    TJpegCutter cutter(64 * 1024);
    TAlarmFieldScanner alarms;
    std::vector<uint8_t> plain;
    uint64_t sum = 0;
    auto onPicture = [&](const uint8_t* p, size_t l) {
        // Every picture handed on starts and ends with its markers and is readable.
        if (l < 4 || p[0] != 0xFF || p[1] != 0xD8 || p[l - 2] != 0xFF || p[l - 1] != 0xD9) __builtin_trap();
        for (size_t i = 0; i < l; ++i) sum += p[i];
    };
    auto feed = [&](const uint8_t* d, size_t n) -> bool {
        if (head.Chunked) {
            plain.clear();
            if (!chunks.Feed(d, n, plain)) return false;
            d = plain.data();
            n = plain.size();
        }
        alarms.Feed(reinterpret_cast<const char*>(d), n);
        cutter.Feed(d, n, onPicture);
        return true;
    };
    for (size_t at = 0; at < size; at += piece) {
        const size_t n = std::min(piece, size - at);
        if (!haveHead) {
            const int r = ParseMjpegHead(headBuf, reinterpret_cast<const char*>(data + at), n, head, rest);
            if (r < 0) return 0;
            if (r == 0) continue;
            haveHead = true;
            MjpegVendorMatches(head.Text, {"ab", "cd"});
            if (!feed(reinterpret_cast<const uint8_t*>(rest.data()), rest.size())) return 0;
            continue;
        }
        if (!feed(data + at, n)) return 0;
    }
    return static_cast<int>(sum & 0);
}
