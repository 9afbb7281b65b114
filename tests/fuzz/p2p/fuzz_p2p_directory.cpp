// The directory's reply as the library reads it, and the server text that names the directory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kv::p2p;
    LookupReply reply;
    if (ParseLookupReplyFrame(data, size, reply) && reply.status == kLookupOnline) {
        if (reply.host.empty() || reply.port == 0) __builtin_trap();
    }
    std::string id;
    ParseLookup(data, size, id);
    std::string text(size ? reinterpret_cast<const char*>(data) : "", size);
    const ServerConfig cfg = ParseServerText(text.c_str());
    if (cfg.valid && cfg.retryMs < kRetryFloorMs) __builtin_trap();
    return 0;
}
