#pragma once
// Network helpers: free local ports, IPv4 text <-> bytes, the tagged relay address record, local
// addresses, dotted-address comparison and an HTTP GET. A class without instances.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace kv {
class UdpSocket;
}

using TIPv4Bytes = std::array<uint8_t, 4>;

// Tagged address record as sent by the own UDP protocols: 9 bytes.
#pragma pack(push, 1)
struct TTaggedAddr {
    char tag[3];
    uint8_t ip[4];      // first octet first
    uint8_t port[2];    // little-endian
};
#pragma pack(pop)
static_assert(sizeof(TTaggedAddr) == 9);

// The text contains "." and its first part is neither "127" nor "0".
bool IsUsableIp(const std::string& text);

class TTools_Net {
public:
    TTools_Net() = delete;

    // Binds server (open or not) to the first free UDP port of start .. start + 999; false when none.
    static bool BindFreeUdpPort(kv::UdpSocket& server, int start, uint16_t* boundPort = nullptr);
    // Asks for a receive buffer of the given size, beyond the system's default limit where the
    // process may (the kernel may still cap it lower).
    static void WidenReceiveBuffer(kv::UdpSocket& socket, int bytes);
    // Binds the socket descriptor to the first port from start up to 65534 that binds.
    static bool BindFreePort(int socketFd, int start, uint16_t* boundPort = nullptr);
    static std::string IpToStr(const TIPv4Bytes& ip);
    // Four decimal parts 0..255; anything else throws std::invalid_argument.
    static TIPv4Bytes StrToIp(const std::string& text);
    static void PackTaggedAddr(const std::string& tag, const TIPv4Bytes& address, TTaggedAddr& record, uint16_t port);
    // Usable IPv4 addresses of the interfaces that are up, in interface order; true when any.
    static bool GetLocalIps(std::vector<std::string>& list);
    static bool IsPrivateIp(const std::string& text);
    static std::string GetLanIp();
    static std::string GetWanIp();
    // Numeric part by part (missing parts 0): -1, 0, 1.
    static int CompareIp(const std::string& a, const std::string& b);
    // Basic authorization only with a user; status 400 or more, an empty URL or any error -> false.
    static bool HttpGet(const std::string& url, std::string& text, int timeoutMs = 20000,
                        const std::string& user = "", const std::string& password = "");
};
