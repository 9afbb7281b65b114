// The directory's reply as the library reads it.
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
    ParseServerText(text.c_str());
    return 0;
}
