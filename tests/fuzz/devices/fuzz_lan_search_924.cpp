// Replies to the 924-series LAN search: any datagram is read without a crash.
#include <cstdint>
#include <cstddef>

#include "devices/discovery/t924_series.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TDevInfo info;
    TT924Series::ParseSearchReply(data, size, info);
    return 0;
}
