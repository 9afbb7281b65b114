// Datagrams of a picture-over-UDP camera: records of a 2-byte little-endian length and that many
// bytes, fed to one picture after another.
#include <cstddef>
#include <cstdint>

#include "devices/video_thread_906_udp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    T906Picture pic;
    std::vector<uint8_t> out;
    size_t at = 0;
    uint64_t sum = 0;
    while (at + 2 <= size) {
        const size_t n = data[at] | (data[at + 1] << 8);
        at += 2;
        if (n > size - at) break;
        for (uint32_t gap : pic.Add(data + at, n)) sum += gap;
        at += n;
        if (pic.Ended()) {
            if (pic.Assemble(out))
                for (uint8_t b : out) sum += b;
            pic.Clear();
        }
    }
    (void)sum;
    return 0;
}
