// What a camera sends once the TLS session stands, as the library's session handles it: the
// WELCOME check, BYE, messages, audio, video and playback frames, PINGs, and any order of them.
#include <cstddef>
#include <cstdint>

#include "instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kv::p2p;
    if (size > 1 << 20) return 0;
    static ServerConfig cfg;
    auto inst = std::make_shared<Instance>(1, cfg, nullptr);
    int32_t status = inst->ReplayCameraBytes(data, size);
    // Only the statuses a session may end with.
    if (status != 0 && status != 4 && status != 6 && status != -1) __builtin_trap();
    return 0;
}
