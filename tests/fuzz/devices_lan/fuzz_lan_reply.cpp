// One LAN search reply as any host on the network may send it, through the parser that
// KV_LAN_PARSER names (each parser has a target of its own).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "devices/discovery/lan_search.h"
#include "devices/discovery/t924_series.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly the input, so any read past it is caught.
    std::vector<uint8_t> d(data, data + size);
    TDevInfo info;
    std::vector<uint8_t> answer;
    std::string mac, pwd, user, host;
#if KV_LAN_PARSER == 0
    ParseSq610Reply(d.data(), d.size(), info);
#elif KV_LAN_PARSER == 1
    ParseImagiaReply(d.data(), d.size(), info);
#elif KV_LAN_PARSER == 2
    ParseMoIReply(d.data(), d.size(), info);
#elif KV_LAN_PARSER == 3
    ParseUiv2Reply(d.data(), d.size(), info);
#elif KV_LAN_PARSER == 5
    ParseCtpReply(d.data(), d.size(), info);
#elif KV_LAN_PARSER == 6
    ParseHdsReply(d.data(), d.size(), info);
#elif KV_LAN_PARSER == 8
    AnswerBinProbe(d.data(), d.size());
    ParseBinDevice(d.data(), d.size(), info, answer);
    ParseBinDdns(d.data(), d.size(), mac, pwd, user, host);
#elif KV_LAN_PARSER == 9
    TT924Series::ParseSearchReply(d.data(), d.size(), info);
    TT924Series::ParseCgiValues(std::string(d.begin(), d.end()));
#endif
    return 0;
}
