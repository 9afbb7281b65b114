#include "media_gen.h"

#include "codec/jpeg.h"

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
    const size_t stride = kv::DibStride(w);
    std::vector<uint8_t> p(stride * size_t(h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = &p[size_t(y) * stride + size_t(x) * 3];
            const bool bar = ((x + n * 4) % w) < w / 8;
            px[0] = uint8_t(bar ? 240 : (x * 255) / w);
            px[1] = uint8_t(bar ? 240 : (y * 255) / h);
            px[2] = uint8_t(bar ? 240 : 60);
        }
    return p;
}

const std::vector<std::vector<uint8_t>>& H264Frames(int w, int h, int count, int gop)
{
    static std::mutex m;
    static std::map<std::tuple<int, int, int, int>, std::vector<std::vector<uint8_t>>> cache;
    std::lock_guard<std::mutex> lock(m);
    auto& out = cache[{w, h, count, gop}];
    if (!out.empty()) return out;
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* c = avcodec_find_encoder_by_name("libx264");
    if (!c) c = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!c) return out;
    AVCodecContext* ctx = avcodec_alloc_context3(c);
    ctx->width = w;
    ctx->height = h;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = AVRational{1, 25};
    ctx->gop_size = gop;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x264-params", ("keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) + ":scenecut=0").c_str(), 0);
    if (avcodec_open2(ctx, c, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return out;
    }
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = w;
    f->height = h;
    av_frame_get_buffer(f, 0);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    const int stride = int(kv::DibStride(w));
    for (int i = 0; i < count; ++i) {
        const auto pic = Picture(w, h, i);
        const uint8_t* src[4] = {pic.data() + size_t(h - 1) * size_t(stride), nullptr, nullptr, nullptr};
        int srcStride[4] = {-stride, 0, 0, 0};
        av_frame_make_writable(f);
        sws_scale(sws, src, srcStride, 0, h, f->data, f->linesize);
        f->pts = i;
        avcodec_send_frame(ctx, f);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    sws_freeContext(sws);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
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
    const int st = Run("ffprobe -v error -count_frames -show_entries " + entries +
                       " -of csv=p=0 '" + path + "' 2>/dev/null", &out);
    if (status) *status = st;
    return out;
}

std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

}  // namespace kvtest
