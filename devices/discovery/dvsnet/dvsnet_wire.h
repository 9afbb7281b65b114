#pragma once
// Wire records of our LAN search for kind-4 devices ("909/DVSNETClient.so" and camsim's
// responder): an 8-byte query and a 168-byte reply, little-endian, texts zero-padded UTF-8.

#include <cstdint>

#pragma pack(push, 1)
struct TDvsnetQuery {
    char Magic[4];          // "K2DQ"
    uint16_t Version;       // 1
    uint16_t Reserved;
};
struct TDvsnetReply {
    char Magic[4];          // "K2DR"
    uint16_t Version;       // 1
    uint16_t Flags;         // bit 0: DHCP on
    char Name[64];
    char Ip[16];
    uint8_t Mac[6];
    uint16_t HttpPort;
    uint16_t Port2;
    char Mask[16];
    char Gateway[16];
    char Address2[16];
    char Dns[16];
    uint16_t Value12;
    uint32_t Value13;
};
#pragma pack(pop)
static_assert(sizeof(TDvsnetQuery) == 8, "query record");
static_assert(sizeof(TDvsnetReply) == 168, "reply record");

constexpr uint16_t kDvsnetPort = 19909;
