#pragma once
// Readers of what a P2P camera and the firmware service send the settings pages: the sensor
// list, the Wi-Fi scan lists and the service's flat JSON reply. Every count and text is bounded
// by what arrived.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace p2pblocks {

struct Sensor {
    int Slot = 0;          // the record's index, 0-32
    uint32_t Code = 0;     // three bytes, low first
    int32_t Type = 0;
    std::string Name;      // UTF-8, at most 64 bytes
    int32_t Preset = 0;
};
constexpr size_t kSensorRecord = 144;
constexpr int kMaxSensors = 33;
// The listed sensors (empty slots left out): only the records that arrived, at most 33, whatever
// the count says.
std::vector<Sensor> ParseSensorList(const uint8_t* Data, size_t Len);

// One Wi-Fi scan entry as it arrived (EntrySize bytes); at most MaxEntries of those that arrived.
std::vector<std::vector<uint8_t>> ParseWifiList(const uint8_t* Data, size_t Len, size_t EntrySize, size_t MaxEntries);

// The value of QuotedKey ("\"name\"") in a flat JSON object: the outer two characters dropped,
// parts split at ",", each at its first ":"; quotes removed from the value. "" when absent.
std::string ReplyValue(const std::string& Reply, const std::string& QuotedKey);

// A zero-terminated text of at most Width bytes at Off, cut at the end of the data.
std::string Text(const uint8_t* Data, size_t Len, size_t Off, size_t Width);
int32_t I32(const uint8_t* Data, size_t Len, size_t Off);

}  // namespace p2pblocks
