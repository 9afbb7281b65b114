// The plug-in's frame handler as a camera drives it: a run of packets (frame header and payload)
// with decoding on, through the picture size, the H.264 and JPEG decoders, audio and format
// changes. Every byte handed to the host must lie inside the picture it announced.
//
// Input: records of [flags][length, 2 bytes little-endian][packet bytes]. Flag bit 0 sets the
// header's payload length to what follows the header, so most packets reach the decoders.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dquendal.h"

namespace {

int gWidth = 0, gHeight = 0;
volatile uint8_t gSink;

void OnConnected(const BITMAPINFOHEADER* format, const WAVEFORMATEX*, void*) {
    if (!format) return;
    gWidth = format->biWidth;
    gHeight = format->biHeight < 0 ? -format->biHeight : format->biHeight;
}

void OnData(const uint8_t* data, int32_t len, void*) {
    if (len > 0) gSink = data[0] ^ data[len - 1];
}

void OnYuv(const uint8_t* y, int32_t yStride, const uint8_t* u, const uint8_t* v, int32_t uvStride, void*) {
    if (gWidth <= 0 || gHeight <= 0) return;
    if (yStride != gWidth || uvStride != (gWidth + 1) / 2) __builtin_trap();
    const size_t chroma = static_cast<size_t>(uvStride) * ((gHeight + 1) / 2);
    gSink = y[static_cast<size_t>(yStride) * gHeight - 1] ^ u[chroma - 1] ^ v[chroma - 1];
}

void OnStatus(const char*, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    gWidth = gHeight = 0;
    auto q = std::make_unique<CDQuendal>();
    q->SetOnConnected(OnConnected, nullptr);
    q->SetOnStatus(OnStatus, nullptr);
    q->SetOnVSample(OnData, nullptr);
    q->SetOnUnVSample(OnData, nullptr);
    q->SetOnASample(OnData, nullptr);
    q->SetOnYUVSample(OnYuv, nullptr);
    q->StartDec();
    size_t at = 0;
    while (at + 3 <= size) {
        const uint8_t flags = data[at];
        size_t len = data[at + 1] | (static_cast<size_t>(data[at + 2]) << 8);
        at += 3;
        if (len > size - at) len = size - at;
        // An exact-size copy of the packet, so a read past its end is caught.
        std::unique_ptr<uint8_t[]> packet(new uint8_t[len ? len : 1]);
        if (len) std::memcpy(packet.get(), data + at, len);
        at += len;
        if ((flags & 1) && len >= sizeof(TDevFrameHead)) {
            const uint32_t payload = static_cast<uint32_t>(len - sizeof(TDevFrameHead));
            std::memcpy(packet.get() + offsetof(TDevFrameHead, payloadLen), &payload, 4);
        }
        if (flags & 2) q->StopDec();
        if (flags & 4) q->StartDec();
        q->OnFrame(packet.get(), static_cast<int>(len));
    }
    return 0;
}
