// The picture size from an H.264 sequence parameter set, as the frame handler reads it from a
// camera's I frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "sps_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    // An exact-size copy, so a read past the end is caught.
    std::vector<uint8_t> nal(data, data + size);
    int w = -1, h = -1;
    if (ParseSPS(nal.empty() ? nullptr : nal.data(), static_cast<int>(nal.size()), &w, &h)) {
        if (w <= 0 || h <= 0 || w > 4096 || h > 4096 || w % 16 || h % 16) __builtin_trap();
    }
    return 0;
}
