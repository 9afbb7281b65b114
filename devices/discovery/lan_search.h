#pragma once
// LAN device search: the queries of every search family, the parsers of their replies into
// TDevInfo, and the small conversions they share. Qt-free; every parser reads only what arrived.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devices/discovery/dev_info.h"
#include "platform/socket.h"

// Where the searches go and which ports the forms bind from, given by whoever opens the search
// (the main window, a settings dialog). The defaults are the families' own values; tests point
// them at loopback, at ports of their own and at the loopback interface for multicast, so nothing
// they send leaves the machine.
struct TLanSearchNet {
    uint32_t Broadcast = 0xFFFFFFFFu;     // 255.255.255.255
    uint32_t Group = 0xEFFFFFFAu;         // 239.255.255.250
    uint32_t McastIface = 0;              // 0 = chosen by the routes
    int McastTtl = 2;
    uint16_t PortSq610 = 4000;
    uint16_t PortImagia = 10000;          // IMAGIA and MO_I
    uint16_t PortUicam = 10139;
    uint16_t PortCtp = 7999;
    uint16_t PortHds = 8002;
    uint16_t PortBin = 6801;
    uint16_t Port924 = 8600;
    uint16_t PortDvsnet = 19909;
    uint16_t Local924 = 3565;             // the 924 search's own port
    uint16_t LocalSet924 = 8600;          // the 924 network set's own port
    uint16_t LocalDefault = 3565;         // a form socket sending before it was bound
    // First ports the forms' five UDP servers try.
    uint16_t From1 = 10001, From2 = 10000, From3 = 10002, From4 = 7999, From5 = 6800;
};

// Search kind -> device type (0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10 -> 901, 903, 902, 906, 909, 911, 912,
// 913, 918, 924, 926; any other kind 0).
int SearchKindToDevType(int Kind);
std::string NormalizeMac(const std::string& Mac);
std::string MacToHex(const uint8_t* Mac6);
std::string BytesToHex7(const uint8_t* Bytes7);
std::string IpBytesToText(const uint8_t* Ip4);

// Query bytes.
std::vector<uint8_t> BuildSq610Query();
std::string BuildImagiaQuery();
std::vector<uint8_t> BuildMoIQuery();
std::string BuildUicamQuery();
std::string BuildCtpQuery();
std::string BuildHdsQuery(const std::string& ClientGuid);
std::vector<uint8_t> BuildBinQuery();

// Query senders: to Net's search broadcast address and the family's port; errors swallowed.
void SendSq610Query(kv::UdpSocket& s, const TLanSearchNet& Net);
void SendImagiaQuery(kv::UdpSocket& s, const TLanSearchNet& Net);
void SendMoIQuery(kv::UdpSocket& s, const TLanSearchNet& Net);
void SendUicamQuery(kv::UdpSocket& s, const TLanSearchNet& Net);
void SendCtpQuery(kv::UdpSocket& s, const TLanSearchNet& Net);
void SendBinQuery(kv::UdpSocket& s, const TLanSearchNet& Net);
// To the broadcast address (Multicast false, kind 10) or the group (kind 6).
void SendHdsQuery(kv::UdpSocket& s, const TLanSearchNet& Net, const std::string& ClientGuid, bool Multicast);

// Reply parsers: true when the reply is of the family and Info was filled (Info.SearchKind set).
bool ParseSq610Reply(const uint8_t* Data, size_t Len, TDevInfo& Info);
bool ParseImagiaReply(const uint8_t* Data, size_t Len, TDevInfo& Info);
bool ParseMoIReply(const uint8_t* Data, size_t Len, TDevInfo& Info);
bool ParseUiv2Reply(const uint8_t* Data, size_t Len, TDevInfo& Info);
bool ParseCtpReply(const uint8_t* Data, size_t Len, TDevInfo& Info);
bool ParseHdsReply(const uint8_t* Data, size_t Len, TDevInfo& Info);

// Binary family (kind 8). What a datagram beginning 0x10 0x10 asks of the client.
enum class TBinReply { None, Probe, Device, Ddns };
TBinReply ClassifyBinReply(const uint8_t* Data, size_t Len);
// 0x8F01: the 136-byte answer to broadcast to the family's port; empty when malformed.
std::vector<uint8_t> AnswerBinProbe(const uint8_t* Data, size_t Len);
// 0x8F12: the device, and the 136-byte answer to broadcast.
bool ParseBinDevice(const uint8_t* Data, size_t Len, TDevInfo& Info, std::vector<uint8_t>& Answer);
// 0x8F0F: MAC (as MacToHex) and the three dynamic DNS texts.
bool ParseBinDdns(const uint8_t* Data, size_t Len, std::string& Mac, std::string& Password,
                  std::string& User, std::string& Host);
// Sends Answer to Net's broadcast address on the family's port (errors swallowed).
void SendBinAnswer(kv::UdpSocket& s, const TLanSearchNet& Net, const std::vector<uint8_t>& Answer);

// Whole-address match: Ip occurs in Text with no digit or "." on either side; empty never matches.
bool AddressTextHasIp(const std::string& Text, const std::string& Ip);
