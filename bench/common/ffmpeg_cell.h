// FFmpeg's own route for the reference figures: one packet decoded, and each of its frames scaled
// into a BGRA cell of cellW x cellH with one libswscale pass.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace kvbench {

// Frames the packet gave; without scale only decoded.
inline int DecodeIntoCell(AVCodecContext* ctx, const AVPacket* pkt, AVFrame* frame, SwsContext*& sws,
                          std::vector<uint8_t>& cell, int cellW, int cellH, bool scale) {
    int frames = 0;
    avcodec_send_packet(ctx, pkt);
    while (avcodec_receive_frame(ctx, frame) == 0) {
        if (scale) {
            sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                       cellW, cellH, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
            uint8_t* dst[4] = {cell.data(), nullptr, nullptr, nullptr};
            int dstStride[4] = {cellW * 4, 0, 0, 0};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
        }
        av_frame_unref(frame);
        ++frames;
    }
    return frames;
}

}  // namespace kvbench
