/*
 * Builds the plug-in tests' inputs at run time. EncodeH264 gives EncodeH264Stream a callback that
 * paints each frame and returns the encoded access units. EncodeJpeg paints an RGB or grey buffer
 * and compresses it with TurboJPEG. The two functions share no state.
 */
#include "media_fixture.h"

#include "support/h264_encode.h"

#include <turbojpeg.h>

#include <cstring>
#include <stdexcept>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace kvtest {

std::vector<std::vector<uint8_t>> EncodeH264(int width, int height, int frames, int gop, bool interlaced)
{
    std::vector<std::vector<uint8_t>> out;
    H264Encoding e;
    e.Width = width;
    e.Height = height;
    e.Frames = frames;
    e.Gop = gop;
    // repeat-headers=1 makes libx264 send the SPS and PPS again before each keyframe, so every GOP
    // decodes on its own. The interlaced string also turns on field coding, top field first.
    e.X264Params = interlaced ? "repeat-headers=1:interlaced=1:tff=1" : "repeat-headers=1";
    e.AnnounceRate = true;
    const bool ok = EncodeH264Stream(e, [&](AVFrame& f, int i) {
        // Luma is x + y + 3i, wrapping at 256. At frame 2, pixel (10, 5) gets 21, so each frame
        // differs from the one before and P frames carry data.
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) f.data[0][y * f.linesize[0] + x] = static_cast<uint8_t>(x + y + i * 3);
        // The chroma planes are half size in both directions (4:2:0). Cb runs 128..159 across x
        // and Cr runs 97..128 down y, and both shift with the frame index.
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x) {
                f.data[1][y * f.linesize[1] + x] = static_cast<uint8_t>(128 + ((x + i) & 31));
                f.data[2][y * f.linesize[2] + x] = static_cast<uint8_t>(128 - ((y + i) & 31));
            }
    }, out);
    if (!ok) throw std::runtime_error("cannot open libx264");
    return out;
}

std::vector<uint8_t> EncodeJpeg(int width, int height, bool grey)
{
    tjhandle h = tjInitCompress();
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3, 0);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 3];
            if (y < 8 && !grey) {            // a red band on top (one MCU row, survives the encode)
                p[0] = 255; p[1] = 0; p[2] = 0;   // R, G, B
            } else {
                p[0] = p[1] = p[2] = 100;
            }
        }
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (grey) {
        std::vector<uint8_t> g(static_cast<size_t>(width) * height, 100);
        tjCompress2(h, g.data(), width, 0, height, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 90, 0);
    } else {
        tjCompress2(h, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0);
    }
    // TurboJPEG allocated the compressed bytes, so they are copied into the vector before tjFree
    // releases them.
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(h);
    return out;
}

}  // namespace kvtest
