/*
 * Generates test media from one synthetic source: a moving-bar BGR picture that H264Frames encodes
 * as a run of H.264 access units and Jpeg encodes as a single JPEG. H264Frames converts each
 * bottom-up BGR frame to YUV 4:2:0 through swscale and passes it to EncodeH264Stream. The results
 * stay in a process-wide cache guarded by one mutex. A parameter set is encoded again only while
 * its stored result is still empty. Probe, ReadFile and WriteFile are thin wrappers over an
 * ffprobe command line and whole-file stream I/O.
 */
#include "media_gen.h"

#include "codec/jpeg.h"
#include "support/h264_encode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <random>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace kvtest {

std::vector<uint8_t> Picture(int w, int h, int n)
{
    // Rows are padded to kv::DibStride(w), so pixel (x, y) sits at y*stride + x*3 rather than at
    // (y*w + x)*3.
    const size_t stride = kv::DibStride(w);
    std::vector<uint8_t> p(stride * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p[size_t(y) * stride + size_t(x) * 3];
            // The bar is w/8 wide and moves 4 pixels per frame, wrapping around; for w=160 and n=5
            // it covers x=140..159.
            const bool bar = ((x + n * 4) % w) < w / 8;
            // Bytes go blue, green, red: blue ramps with x, green ramps with y, red stays at 60,
            // and the bar is grey 240 in all three.
            px[0] = uint8_t(bar ? 240 : (x * 255) / w);
            px[1] = uint8_t(bar ? 240 : (y * 255) / h);
            px[2] = uint8_t(bar ? 240 : 60);
        }
    return p;
}

const std::vector<std::vector<uint8_t>>& H264Frames(int w, int h, int count, int gop)
{
    // The lock is held through the whole encode, so a second caller with the same key waits and
    // then gets the cached frames; std::map never moves its nodes, so the returned reference stays
    // valid.
    static std::mutex m;
    static std::map<std::tuple<int, int, int, int>, std::vector<std::vector<uint8_t>>> cache;
    std::lock_guard<std::mutex> lock(m);
    auto& out = cache[{w, h, count, gop}];
    if (!out.empty()) return out;
    H264Encoding e;
    e.Width = w;
    e.Height = h;
    e.Frames = count;
    e.Gop = gop;
    // Equal keyint and min-keyint with scene cuts off put a key frame exactly every gop frames.
    e.X264Params = "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) + ":scenecut=0";
    // Source and target sizes match, so swscale only changes the pixel format; point sampling is
    // enough.
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    const int stride = int(kv::DibStride(w));
    EncodeH264Stream(e, [&](AVFrame& f, int i) {
        // The bottom-up BGR picture, read top row first.
        const auto pic = Picture(w, h, i);
        // For h=96 and w=160 the stride is 480, so reading starts at byte 95*480 = 45600, the last
        // stored row.
        const uint8_t* src[4] = {pic.data() + size_t(h - 1) * size_t(stride), nullptr, nullptr, nullptr};
        int srcStride[4] = {-stride, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, h, f.data, f.linesize);
    }, out);
    sws_freeContext(sws);
    return out;
}

std::vector<uint8_t> Jpeg(int w, int h, int n, bool grey)
{
    auto pic = Picture(w, h, n);
    if (grey)
        for (size_t i = 0; i + 2 < pic.size(); i += 3) pic[i + 1] = pic[i + 2] = pic[i];
    std::vector<uint8_t> out;
    kv::EncodeJpeg(pic.data(), w, h, kv::DibStride(w), true, out, 90);
    return out;
}

std::string Probe(const std::string& path, const std::string& entries, int* status)
{
    std::string out;
    // csv=p=0 drops the section names, so the output holds only the requested values; the path is
    // single-quoted for the shell.
    const int st = Run("ffprobe -v error -count_frames -show_entries " + entries +
                       " -of csv=p=0 '" + path + "' 2>/dev/null", &out);
    if (status) *status = st;
    return out;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from parsing as a function declaration; a file that cannot
    // be opened yields an empty vector.
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    // trunc discards any old content, so the file holds exactly the given bytes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

}  // namespace kvtest
