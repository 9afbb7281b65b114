/*
 * Encodes bytes as standard Base64 with the `+` and `/` alphabet and `=` padding, in one line with
 * no breaks.
 */
#include "base64.h"

#include <cstdint>

namespace camsim {

std::string Base64(const std::string& In) {
    static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each pass takes three whole bytes. For five input bytes, one pass runs and the last two
    // bytes fall to the two-byte branch below, which gives one `=`. An empty input returns an
    // empty string.
    for (; i + 2 < In.size(); i += 3) {
        const uint32_t v = (uint8_t(In[i]) << 16) | (uint8_t(In[i + 1]) << 8) | uint8_t(In[i + 2]);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], a[v & 63]};
    }
    if (i + 1 == In.size()) {
        const uint32_t v = uint8_t(In[i]) << 16;
        out += {a[v >> 18], a[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == In.size()) {
        const uint32_t v = (uint8_t(In[i]) << 16) | (uint8_t(In[i + 1]) << 8);
        out += {a[v >> 18], a[(v >> 12) & 63], a[(v >> 6) & 63], '='};
    }
    return out;
}

}  // namespace camsim
