#pragma once
// One device found by a LAN search. A value type: every list row owns its own copy, the raw uiv2
// reply included, so copies never share or double-free anything. Texts are the bytes as received
// (UTF-8); passwords among them are secrets and are never logged.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

struct TDevInfo {
    int32_t ExtraNo = 0;
    int32_t SearchKind = 0;              // 0..10; -1 while no family matched a reply
    std::string MacText, MacKey, SerialNo, DevName, Version, IP, Mask, Gateway, Address2;
    int32_t DnsAuto = 0;
    std::string Dns1, Dns2;
    uint16_t HttpPort = 0, Port2 = 0, Port3 = 0;
    uint8_t NetMode = 0;                 // 1 DHCP, 2 fixed address, 0 a third mode
    uint8_t DdnsEnabled = 0;
    std::string DdnsUser, DdnsPassword, DdnsHost, DdnsExtra;
    int32_t DdnsPort = 0;
    std::string Text16;                  // filled by no family
    int32_t UiValue1 = 0, Extra2 = 0, UiValue2 = 0, UiValue3 = 0, UiValue4 = 0;
    std::string ExtraText3, ExtraText4, ExtraText1, ExtraText2;
    int32_t Value13 = 0;
    std::optional<std::array<uint8_t, 520>> RawReply;   // uiv2 replies only
    int32_t Port4 = 0;
};
