#pragma once
// One sample handed to an FFmpeg decoder without a copy of FFmpeg's own: the bytes go into a
// reusable padded buffer that the packet lends. The decoder takes a reference of its own while
// it needs the data (a packet without one it would copy into a new buffer every time), so the
// buffer is the caller's again, writable, for the next sample, and nothing is allocated per sample.

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kv {

// avcodec_send_packet's result, or AVERROR(ENOMEM) when no buffer could be had. `input` is the
// caller's, freed with av_buffer_unref; `packet` is left empty.
inline int SendLentPacket(AVCodecContext* ctx, AVPacket* packet, AVBufferRef*& input, const uint8_t* data,
                          size_t size) {
    const size_t need = size + AV_INPUT_BUFFER_PADDING_SIZE;
    if (!input || input->size < need || !av_buffer_is_writable(input)) {
        av_buffer_unref(&input);
        input = av_buffer_alloc(need + need / 2);
        if (!input) return AVERROR(ENOMEM);
    }
    std::memcpy(input->data, data, size);
    std::memset(input->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    av_packet_unref(packet);
    packet->buf = input;
    packet->data = input->data;
    packet->size = static_cast<int>(size);
    const int rc = avcodec_send_packet(ctx, packet);
    packet->buf = nullptr;
    packet->data = nullptr;
    packet->size = 0;
    return rc;
}

}  // namespace kv
