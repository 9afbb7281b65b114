// The 913 camera's answer line to the talk request, fed in pieces whose sizes the first byte picks.
#include <cstddef>
#include <cstdint>

#include "devices/video_thread_913.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 16;
    T913TalkReply reply;
    int result = 0;
    for (size_t at = 1; at < size && result == 0; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        result = reply.Feed(data + at, n);
    }
    return result > 1 ? 1 : 0;
}
