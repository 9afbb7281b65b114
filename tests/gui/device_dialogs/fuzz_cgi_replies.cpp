// Replies of CGI cameras and of the relay: any bytes are read without a crash.
#include <cstdint>
#include <string>

#include "device_dialogs/cgi/cgi_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    cgi::ParseAmpReply(text, {"qual", "bate", "snd", "V_Rs", "A_Aenabled"});
    std::vector<std::string> keys = {"alarm_motion_armed", "mode", "framerate", "enc_bitrate"};
    for (const std::string& k : cgi::AlarmKeys608()) keys.push_back(k);
    cgi::ParseVarLines(text, keys);
    std::string hostPort;
    cgi::ParseLookupReply(text, hostPort);
    cgi::Encode(text);
    return 0;
}
