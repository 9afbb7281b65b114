/*
 * Reads binary blocks and a flat JSON reply from P2P cameras. Text and I32 are the primitives the
 * list parsers build on, and each returns empty or 0 rather than read past Len.
 */
#include "device_dialogs/cgi/p2p_blocks.h"

#include <algorithm>
#include <cstring>

namespace p2pblocks {

std::string Text(const uint8_t* Data, size_t Len, size_t Off, size_t Width) {
    if (!Data || Off >= Len) return {};
    // With Len 100, Off 90 and Width 64, at most 10 bytes are read, and strnlen stops earlier at a
    // NUL.
    const size_t n = std::min(Width, Len - Off);
    const char* p = reinterpret_cast<const char*>(Data + Off);
    return std::string(p, strnlen(p, n));
}

int32_t I32(const uint8_t* Data, size_t Len, size_t Off) {
    if (!Data || Off + 4 > Len) return 0;
    int32_t v;
    // memcpy avoids an unaligned read; the bytes are taken in host byte order.
    std::memcpy(&v, Data + Off, 4);
    return v;
}

std::vector<Sensor> ParseSensorList(const uint8_t* Data, size_t Len) {
    std::vector<Sensor> out;
    if (!Data || Len < 4) return out;
    const int32_t count = I32(Data, Len, 0);
    const size_t arrived = (Len - 4) / kSensorRecord;
    // n is the smallest of the claimed count, the whole records that arrived and 33. Count 5 with
    // Len 302 gives (302 - 4) / 144 = 2 records.
    const size_t n = std::min<size_t>({count > 0 ? static_cast<size_t>(count) : 0, arrived, static_cast<size_t>(kMaxSensors)});
    for (size_t i = 0; i < n; ++i) {
        const size_t at = 4 + i * kSensorRecord;
        const uint32_t code = Data[at] | (Data[at + 1] << 8) | (static_cast<uint32_t>(Data[at + 2]) << 16);
        // Codes 0 and 0xFFFFFF mark empty slots. Slot keeps the record index, so the result may
        // have gaps.
        if (code == 0 || code == 0xFFFFFF) continue;
        Sensor s;
        s.Slot = static_cast<int>(i);
        s.Code = code;
        s.Type = I32(Data, Len, at + 4);
        s.Name = Text(Data, Len, at + 8, 64);
        s.Preset = I32(Data, Len, at + 140);
        out.push_back(std::move(s));
    }
    return out;
}

std::vector<std::vector<uint8_t>> ParseWifiList(const uint8_t* Data, size_t Len, size_t EntrySize, size_t MaxEntries) {
    std::vector<std::vector<uint8_t>> out;
    if (!Data || Len < 4 || EntrySize == 0) return out;
    const int32_t count = I32(Data, Len, 0);
    const size_t n = std::min<size_t>({count > 0 ? static_cast<size_t>(count) : 0, (Len - 4) / EntrySize, MaxEntries});
    for (size_t i = 0; i < n; ++i) out.emplace_back(Data + 4 + i * EntrySize, Data + 4 + (i + 1) * EntrySize);
    return out;
}

std::string ReplyValue(const std::string& Reply, const std::string& QuotedKey) {
    if (Reply.size() < 2) return {};
    // The first and last characters are dropped without checking that they are braces, and no
    // whitespace is trimmed, so a key written after ", " does not match. For {"a":"x","b":2} and
    // "\"b\"" the result is "2".
    const std::string body = Reply.substr(1, Reply.size() - 2);
    size_t at = 0;
    while (at <= body.size()) {
        size_t end = body.find(',', at);
        if (end == std::string::npos) end = body.size();
        const std::string part = body.substr(at, end - at);
        const size_t colon = part.find(':');
        if (colon != std::string::npos && part.substr(0, colon) == QuotedKey) {
            std::string v = part.substr(colon + 1);
            v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
            return v;
        }
        at = end + 1;
    }
    return {};
}

}  // namespace p2pblocks
