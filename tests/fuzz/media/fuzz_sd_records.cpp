// What a camera sends the SD-card browser: file names of the list records (first byte 'N') and
// playback packets (anything else). Both must be answered or dropped without reading outside
// what arrived.
#include "media/frm_sd_925.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    if (data[0] == 'N') {
        TfrmSD_925::TFileInfo info;
        if (TfrmSD_925::ParseFileName(std::string(reinterpret_cast<const char*>(data + 1), size - 1), info)) {
            if (info.DateTime.size() != 19 || info.AlarmKind < 0 || info.AlarmKind > 2) __builtin_trap();
        }
        return 0;
    }
    TDevFrameHead head;
    const uint8_t* body = nullptr;
    const int32_t len = size > 1 << 20 ? 1 << 20 : static_cast<int32_t>(size);
    const int kind = TfrmSD_925::ParsePacket(data, len, head, body);
    if (kind != 0) {
        // The payload lies inside the packet.
        if (body < data || body + head.payloadLen > data + len) __builtin_trap();
        volatile uint8_t sum = 0;
        for (uint32_t i = 0; i < head.payloadLen; ++i) sum = static_cast<uint8_t>(sum + body[i]);
    }
    return 0;
}
