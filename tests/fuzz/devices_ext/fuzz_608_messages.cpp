// Bytes a 608 camera sends: awaited control replies with other messages in between, then the
// media stream of pictures and audio.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "devices/video_thread_608.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    auto read = [&](void* d, size_t n) {
        if (n > size - at) return false;
        std::memcpy(d, data + at, n);
        at += n;
        return true;
    };
    T608Reader reader(read);
    uint8_t res[2];
    if (reader.AwaitReply(1, 50) && reader.Read(res, 2)) {
        T608Media m;
        uint64_t sum = 0;
        for (int i = 0; i < 1000 && Read608Media(reader, m); ++i)
            for (uint8_t b : m.Data) sum += b;
        (void)sum;
    }
    return 0;
}
