// The relay's and the ID service's answers after "GES": the camera's addresses, ports, mode and
// channel list, for the camera asked and for any channel.
#include <cstddef>
#include <cstdint>
#include <string>

#include "devices/video_thread_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    const int channel = data[0] % 8;
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    for (bool channels : {true, false}) {
        TDevIPInfo info;
        if (TVideoThread_Base::ParseLookupAnswer(body, "ABCD123456EFGHI", info, channel, channels, 5000)) {
            if (info.UseLan && info.Host != info.LanHost) __builtin_trap();
        }
    }
    return 0;
}
