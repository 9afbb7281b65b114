#include "media_fixture.h"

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
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) throw std::runtime_error("libx264 encoder missing");
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = {1, 25};
    ctx->framerate = {25, 1};
    ctx->gop_size = gop;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x264-params", interlaced ? "repeat-headers=1:interlaced=1:tff=1" : "repeat-headers=1", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) throw std::runtime_error("cannot open libx264");
    AVFrame* f = av_frame_alloc();
    f->format = ctx->pix_fmt;
    f->width = width;
    f->height = height;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < frames; ++i) {
        av_frame_make_writable(f);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(x + y + i * 3);
        for (int y = 0; y < height / 2; ++y)
            for (int x = 0; x < width / 2; ++x) {
                f->data[1][y * f->linesize[1] + x] = static_cast<uint8_t>(128 + ((x + i) & 31));
                f->data[2][y * f->linesize[2] + x] = static_cast<uint8_t>(128 - ((y + i) & 31));
            }
        f->pts = i;
        avcodec_send_frame(ctx, f);
        drain();
    }
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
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
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(h);
    return out;
}

}  // namespace kvtest
