// What a P2P camera and the firmware service send the settings pages: any bytes are read
// without a crash, and no count reaches past what arrived.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "device_dialogs/cgi/p2p_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto sensors = p2pblocks::ParseSensorList(data, size);
    if (sensors.size() > static_cast<size_t>(p2pblocks::kMaxSensors)) std::abort();
    for (const auto& s : sensors)
        if (s.Slot < 0 || s.Slot >= p2pblocks::kMaxSensors || s.Name.size() > 64) std::abort();
    for (size_t entry : {size_t(204), size_t(36)})
        for (const auto& e : p2pblocks::ParseWifiList(data, size, entry, 64))
            if (e.size() != entry) std::abort();
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"\"name\"", "\"download_server\"", "\"download_file\""}) p2pblocks::ReplyValue(text, key);
    return 0;
}
