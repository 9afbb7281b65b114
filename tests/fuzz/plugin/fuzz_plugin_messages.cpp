// Camera messages as the plug-in's session receives them from the P2P library: connection
// states, alarms, the SD-card list pages and parameter answers, handed on to the connection
// object and the host's procedures.
//
// Input: records of [type, 2 bytes little-endian][length, 2 bytes little-endian][payload].
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "dquendal.h"
#include "p2p_session.h"

namespace {

volatile uint8_t gSink;

void OnList(const char* name, const char* folder, int32_t, int32_t, int32_t, int32_t, void*) {
    if (std::strlen(name) > 127 || std::strlen(folder) > 8) __builtin_trap();
}
void OnParam(int32_t, const uint8_t* data, int32_t len, void*) {
    if (len > 0) gSink = data[0] ^ data[len - 1];
}
void OnResult(int32_t, int32_t, void*) {}
void OnAlarm(int32_t, const void* info, void*) {
    if (info) gSink = static_cast<const uint8_t*>(info)[95];
}
void OnStatus(const char* key, void*) {
    if (key) gSink = static_cast<uint8_t>(std::strlen(key));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    CDQuendal owner;
    owner.SetOnGetSetParam(OnParam, nullptr, OnResult, nullptr);
    owner.SetOnAlarm(OnAlarm, nullptr);
    owner.SetOnStatus(OnStatus, nullptr);
    auto session = CP2PSession::CreateDetached(&owner);
    TSDFileQuery query{};
    session->SDSearch(query, OnList, nullptr);
    size_t at = 0;
    while (at + 4 <= size) {
        const int type = data[at] | (data[at + 1] << 8);
        size_t len = data[at + 2] | (static_cast<size_t>(data[at + 3]) << 8);
        at += 4;
        if (len > size - at) len = size - at;
        std::unique_ptr<uint8_t[]> payload(new uint8_t[len ? len : 1]);
        if (len) std::memcpy(payload.get(), data + at, len);
        at += len;
        session->DeliverMessage(type, payload.get(), static_cast<int>(len));
    }
    session->Close();
    return 0;
}
