// Replies of the cloud account service, the places its redirects name, and request paths reaching
// cloudsim: any bytes are read without a crash.
#include <cstdint>
#include <string>

#include "online/net_get.h"
#include "online/tavik.h"
#include "tools/cloudsim/cloud_sim.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    TTavikReply reply;
    TavikService::ParseReply(text, reply);
    kv::UrlOrigin(text);
    for (const auto& seg : cloudsim::SplitPath(text)) cloudsim::DecodeSegment(seg);
    return 0;
}
