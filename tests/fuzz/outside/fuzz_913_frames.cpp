// A 913 library frame decoded at the announced size: two bytes give the format's width and height
// (in steps of 8), the rest is the frame.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/video_thread_913.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int w = 8 * (data[0] % 64 + 1), h = 8 * (data[1] % 64 + 1);
    std::vector<uint8_t> picture(TVideoThread_913::PictureBytes(w, h), 0);
    const bool ok = TVideoThread_913::DecodeFrameAtSize(data + 2, static_cast<int>(size - 2), w, h, picture);
    return ok && picture.size() == TVideoThread_913::PictureBytes(w, h) ? 0 : 0;
}
