/*
 * Reads the device information record sent by the P2P camera and turns it into capability answers.
 * LoadDevInfo drives the work: the subclass's ReadRecord pulls fixed-offset fields from the
 * record, then CalcModelClass caches a class from the series number. The series number is the
 * second dot-separated part of the version text. The other tests parse the version again each time
 * they are asked.
 */
#include "devices/dev_func.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A zero-terminated text from [From, Limit) of the record, never past Len.
std::string Text(const uint8_t* Data, size_t Len, size_t From, size_t Limit) {
    // A start past the record gives an empty text. The scan stops at the first zero or at min(Len,
    // Limit), so no terminator is needed.
    if (From >= Len) return "";
    const size_t end = std::min(Len, Limit);
    size_t i = From;
    while (i < end && Data[i] != 0) ++i;
    return std::string(reinterpret_cast<const char*>(Data) + From, i - From);
}

// The version's parts, each read as a number (0 for anything else).
std::vector<long> Parts(const std::string& Version) {
    // Example: "3.12.x" gives {3, 12, 0} and "1..2" gives {1, 0, 2}; an empty version gives no
    // parts.
    std::vector<long> out;
    if (Version.empty()) return out;
    size_t start = 0;
    for (;;) {
        const size_t dot = Version.find('.', start);
        const std::string p = Version.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        char* end = nullptr;
        const long v = std::strtol(p.c_str(), &end, 10);
        out.push_back(!p.empty() && end && *end == 0 ? v : 0);
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

void TDevFunc_Base::LoadDevInfo(const void* Data, size_t Len) {
    // A null record still marks the set loaded, and the class comes from the defaults: for 925 an
    // empty version means series 0, class 2.
    if (Data) ReadRecord(static_cast<const uint8_t*>(Data), Len);
    FLoaded = true;
    FModelClass = CalcModelClass();
}

void TDevFunc_925::ReadRecord(const uint8_t* Data, size_t Len) {
    FVersion = Text(Data, Len, 0, 244);
    // A record too short for the flag word counts as one that offers everything.
    uint32_t flags = 0x7FFFFFFF;
    // The flag word is copied in host byte order. The value 0x7FFFFFFF turns into 0, which
    // HasCapBit reads as every bit offered.
    if (Len >= 248) std::memcpy(&flags, Data + 244, 4);
    FFlags = flags == 0x7FFFFFFF ? 0 : flags;
    FSecond = Text(Data, Len, 248, 280);
    FThird = Text(Data, Len, 280, Len);
}

int TDevFunc_925::GetSeriesNumber() const {
    const auto p = Parts(FVersion);
    return p.size() >= 2 ? static_cast<int>(p[1]) : 0;
}

int TDevFunc_925::CalcModelClass() const {
    const int b = GetSeriesNumber();
    // Example: version 1.12.5 has series 12, so class 0; a series of 100 or more, or below 0,
    // gives 1.
    if (b >= 0 && b <= 9) return 2;
    if (b >= 10 && b <= 99) return 0;
    return 1;
}

bool TDevFunc_925::IsSeriesA() const {
    const int s = GetSeriesNumber();
    return s == 0 || s == 3 || s == 63;
}

bool TDevFunc_925::IsResolutionOnlyModel() const {
    const auto p = Parts(FVersion);
    if (p.size() < 3) return false;
    // A third part is required: 1.2.40 qualifies, while 1.2.41 and 1.2 do not.
    return (p[2] >= 0 && p[2] <= 40) || p[2] == 128;
}

bool TDevFunc_925::HasSensorMatching() const {
    const int s = GetSeriesNumber();
    return s == 0 || s == 5 || s == 65;
}

bool TDevFunc_925::HasFixedSensors() const {
    const int s = GetSeriesNumber();
    return s == 0 || s == 6 || s == 57;
}

std::unique_ptr<TDevFunc_Base> CreateDevFuncForType(int DevType) {
    if (DevType == 922) return std::make_unique<TDevFunc_925>();
    return std::make_unique<TDevFunc_Base>();
}
