/*
 * Network helpers over POSIX sockets and getifaddrs: port binding, IPv4 text and byte conversion,
 * packing of the 9-byte tagged address record, and sorting of local addresses into private and
 * public. GetLanIp and GetWanIp both take the list from GetLocalIps and return its first entry
 * that IsPrivateIp accepts or rejects, in interface order. StrToIp throws on a bad part, while
 * CompareIp reads a bad part as 0. No state is kept between calls.
 */
#include "core/tools_net.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <vector>
#include <cstring>
#include <stdexcept>

#include "core/tools.h"
#include "platform/socket.h"

namespace {

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// Reads one part for CompareIp. A part that is missing, empty, non-digit or longer than 9 digits
// counts as 0, and the 9-digit cap keeps v inside int.
int PartValue(const std::vector<std::string>& parts, size_t i) {
    if (i >= parts.size() || parts[i].empty() || parts[i].size() > 9) return 0;
    int v = 0;
    for (char c : parts[i]) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

bool IsUsableIp(const std::string& text) {
    size_t dot = text.find('.');
    if (dot == std::string::npos) return false;
    std::string first = text.substr(0, dot);
    return first != "127" && first != "0";
}

void TTools_Net::WidenReceiveBuffer(kv::UdpSocket& socket, int bytes) {
    // On Linux, SO_RCVBUFFORCE may go beyond the system maximum when the process has the
    // privilege. If that fails, plain SO_RCVBUF is set, which the kernel caps. Both results are
    // ignored.
    if (setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
        setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

bool TTools_Net::BindFreeUdpPort(kv::UdpSocket& server, int start, uint16_t* boundPort) {
    // Binds the real socket directly: a scratch socket would leave a moment in which the port
    // could be taken by someone else.
    for (int port = std::max(start, 1); port < start + 1000 && port <= 65535; ++port) {
        // Closing before each Bind leaves no earlier try open. At most 1000 ports are tried, and
        // never one above 65535.
        server.Close();
        if (server.Bind(0, static_cast<uint16_t>(port))) {
            if (boundPort) *boundPort = static_cast<uint16_t>(port);
            return true;
        }
    }
    server.Close();
    return false;
}

bool TTools_Net::BindFreePort(int socketFd, int start, uint16_t* boundPort) {
    if (socketFd < 0) return false;
    for (int port = std::max(start, 1); port <= 65534; ++port) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        if (::bind(socketFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
            if (boundPort) *boundPort = static_cast<uint16_t>(port);
            return true;
        }
        // EADDRINUSE and other errors move on to the next port. These three mean no port can ever
        // bind this descriptor, so the search stops at once.
        if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return false;  // already bound or no socket
    }
    return false;
}

std::string TTools_Net::IpToStr(const TIPv4Bytes& ip) {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]);
}

TIPv4Bytes TTools_Net::StrToIp(const std::string& text) {
    std::vector<std::string> parts;
    TTools::SplitString(text, ".", parts);
    if (parts.size() < 4) throw std::invalid_argument("not an IPv4 address");
    TIPv4Bytes ip{};
    for (size_t i = 0; i < 4; ++i) {
        const std::string& p = parts[i];
        // Each part must be one to three decimal digits, so signs, spaces and hex are refused
        // before the range test. "256" passes here and is caught below.
        if (p.empty() || p.size() > 3) throw std::invalid_argument("not an IPv4 address");
        int v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') throw std::invalid_argument("not an IPv4 address");
            v = v * 10 + (c - '0');
        }
        if (v > 255) throw std::invalid_argument("not an IPv4 address");
        ip[i] = static_cast<uint8_t>(v);
    }
    return ip;
}

void TTools_Net::PackTaggedAddr(const std::string& tag, const TIPv4Bytes& address, TTaggedAddr& record,
                                uint16_t port) {
    // Zeroing first pads a tag shorter than three bytes with zeros.
    std::memset(&record, 0, sizeof record);
    for (size_t i = 0; i < 3 && i < tag.size(); ++i) record.tag[i] = tag[i];
    for (size_t i = 0; i < 4; ++i) record.ip[i] = address[i];
    // Low byte first: port 8168 (0x1FE8) gives port[0] = 0xE8 and port[1] = 0x1F.
    record.port[0] = static_cast<uint8_t>(port & 0xFF);
    record.port[1] = static_cast<uint8_t>(port >> 8);
}

bool TTools_Net::GetLocalIps(std::vector<std::string>& list) {
    // The interfaces themselves: resolving the host name gives 127.0.1.1 on this platform.
    ifaddrs* addrs = nullptr;
    // The list is appended to and never cleared. Entries the caller put in survive, and the result
    // is true whenever the list holds anything, even when getifaddrs fails.
    if (::getifaddrs(&addrs) != 0) return !list.empty();
    for (ifaddrs* a = addrs; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
        char buf[INET_ADDRSTRLEN] = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        if (!::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) continue;
        std::string text = buf;
        if (IsUsableIp(text)) list.push_back(text);
    }
    ::freeifaddrs(addrs);
    return !list.empty();
}

bool TTools_Net::IsPrivateIp(const std::string& text) {
    if (text == "127.0.0.1") return true;
    if (StartsWithNoCase(text, "10.") || text.rfind("169.254", 0) == 0 || text.rfind("192.168", 0) == 0) return true;
    if (text.rfind("172", 0) == 0 && text.size() >= 6) {
        char a = text[4], b = text[5];
        if (a >= '0' && a <= '9' && b >= '0' && b <= '9') {
            int v = (a - '0') * 10 + (b - '0');
            return v >= 16 && v <= 31;
        }
    }
    return false;
}

std::string TTools_Net::GetLanIp() {
    std::vector<std::string> ips;
    GetLocalIps(ips);
    for (const auto& ip : ips)
        if (IsPrivateIp(ip)) return ip;
    return {};
}

std::string TTools_Net::GetWanIp() {
    std::vector<std::string> ips;
    GetLocalIps(ips);
    for (const auto& ip : ips)
        if (!IsPrivateIp(ip)) return ip;
    return {};
}

int TTools_Net::CompareIp(const std::string& a, const std::string& b) {
    std::vector<std::string> pa, pb;
    TTools::SplitString(a, ".", pa);
    TTools::SplitString(b, ".", pb);
    for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        int x = PartValue(pa, i), y = PartValue(pb, i);
        if (x != y) return x > y ? 1 : -1;
    }
    return 0;
}

bool TTools_Net::HttpGet(const std::string& url, std::string& text, int timeoutMs, const std::string& user,
                         const std::string& password) {
    kv::TextGetOptions o;   // no reply of a service is larger than its cap
    o.timeoutMs = timeoutMs;
    o.user = user;
    o.password = password;
    return kv::GetText(url, text, o);
}
