// Datagrams of a MO_P camera: records of a 2-byte little-endian length and that many bytes, then
// stored and assembled as the session does (a clock byte before each record).
#include <cstddef>
#include <cstdint>

#include "devices/video_thread_608_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TMopFrames f;
    size_t at = 0;
    uint64_t tick = 0, sum = 0;
    while (at + 3 <= size) {
        tick += data[at];
        const size_t n = data[at + 1] | (data[at + 2] << 8);
        at += 3;
        if (n > size - at) break;
        const uint8_t* d = data + at;
        at += n;
        if (n > 4 && d[4] == 0x0E) f.StoreVideo(d, n);
        else if (n > 4 && d[4] == 0x10) f.StoreAudio(d, n);
        f.Assemble(
            tick,
            [&](const TMopFrames::Frame& fr) {
                for (uint8_t b : fr.Jpeg) sum += b;
                return (fr.Id & 1) == 0;
            },
            [&](const uint8_t* a) { sum += a[159]; }, [&](bool b) { sum += b; });
    }
    (void)sum;
    return 0;
}
