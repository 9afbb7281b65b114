/*
 * Encodes E.Frames pictures with libx264, or with the default H.264 encoder when that name is not
 * found. Each picture is drawn through Fill, and every compressed packet the encoder returns is
 * collected into Out.
 */
#include "support/h264_encode.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace kvtest {

bool EncodeH264Stream(const H264Encoding& E, const std::function<void(AVFrame& Frame, int I)>& Fill,
                      std::vector<std::vector<uint8_t>>& Out) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_H264);
    if (!codec) return false;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->width = E.Width;
    ctx->height = E.Height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // Timestamps count pictures at 1/25 s, so frame i has pts i; the rate itself goes into the
    // stream only when AnnounceRate is set.
    ctx->time_base = AVRational{1, 25};
    if (E.AnnounceRate) ctx->framerate = AVRational{25, 1};
    ctx->gop_size = E.Gop;
    ctx->max_b_frames = 0;
    ctx->thread_count = 1;
    av_opt_set(ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
    av_opt_set(ctx->priv_data, "x264-params", E.X264Params.c_str(), 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        return false;
    }
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_YUV420P;
    f->width = E.Width;
    f->height = E.Height;
    av_frame_get_buffer(f, 0);
    AVPacket* pkt = av_packet_alloc();
    auto drain = [&] {
        while (avcodec_receive_packet(ctx, pkt) == 0) {
            Out.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
    };
    for (int i = 0; i < E.Frames; ++i) {
        // The encoder may still hold a reference to the previous buffer, so the frame is made
        // writable before Fill draws into it.
        av_frame_make_writable(f);
        Fill(*f, i);
        f->pts = i;
        avcodec_send_frame(ctx, f);
        drain();
    }
    // Sending a null frame flushes the encoder; the final drain collects the packets it still
    // held.
    avcodec_send_frame(ctx, nullptr);
    drain();
    av_packet_free(&pkt);
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return true;
}

}  // namespace kvtest
