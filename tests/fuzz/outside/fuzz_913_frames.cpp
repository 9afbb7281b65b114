// A 913 library frame checked against the announced size and, when it passes, decoded to planes
// as the device does: two bytes give the format's width and height (in steps of 8), the rest is
// the frame.
#include <cstddef>
#include <cstdint>

#include "codec/jpeg.h"
#include "devices/video_thread_913.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int w = 8 * (data[0] % 64 + 1), h = 8 * (data[1] % 64 + 1);
    const uint8_t* frame = data + 2;
    const int len = static_cast<int>(size - 2);
    if (!TVideoThread_913::FrameOfSize(frame, len, w, h)) return 0;
    kv::JpegPlanesDecoder decoder;
    kv::YuvView planes;
    if (decoder.Decode(frame, static_cast<size_t>(len), planes, w, h)) {
        // Every row of every plane is readable (ASan).
        volatile uint8_t sink = planes.y[static_cast<size_t>(h - 1) * planes.yStride + w - 1] ^
                                planes.v[static_cast<size_t>((h + 1) / 2 - 1) * planes.uvStride + (w + 1) / 2 - 1];
        (void)sink;
    }
    return 0;
}
