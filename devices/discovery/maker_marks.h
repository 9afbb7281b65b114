#pragma once
// The device maker's marks that editions with a maker filter look for: version prefixes of MO_I
// cameras, and the text the status page of a uiv2 camera carries.

#include <string>

inline constexpr const char* kMoIMakerPrefixes[] = {"1.2.", "2.4."};
inline constexpr const char* kUiv2StatusPage = "/get_status.cgi";
inline constexpr const char* kUiv2MakerMark = "maker_mark=\"K2\"";

inline bool MoIVersionAccepted(const std::string& Version) {
    for (const char* p : kMoIMakerPrefixes)
        if (Version.rfind(p, 0) == 0) return true;
    return false;
}
