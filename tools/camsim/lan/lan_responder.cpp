// LAN search responders: replies are built here from the families' layouts, independently of the
// client's parsers, so tests of the client check it against a separate reading of the formats.
#include "camsim/lan_responder.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <poll.h>

#include "devices/discovery/dvsnet/dvsnet_wire.h"
#include "platform/socket.h"

namespace camsim {

namespace {

using Bytes = std::vector<uint8_t>;

bool Ip4(const std::string& text, uint8_t out[4]) {
    uint32_t ip = 0;
    if (!kv::ParseIPv4(text, ip)) {
        std::memset(out, 0, 4);
        return false;
    }
    out[0] = static_cast<uint8_t>(ip >> 24);
    out[1] = static_cast<uint8_t>(ip >> 16);
    out[2] = static_cast<uint8_t>(ip >> 8);
    out[3] = static_cast<uint8_t>(ip);
    return true;
}

// Reads the hex text two digits at a time, so "0011AABBCCDD" gives 00 11 AA BB CC DD. A byte whose
// two digits are not both present stays 0, so a short or empty MAC text gives trailing zero bytes
// rather than a read past the string.
void MacBytes(const std::string& hex, uint8_t out[6]) {
    for (int i = 0; i < 6; ++i) {
        unsigned v = 0;
        if (hex.size() >= static_cast<size_t>(i * 2 + 2)) std::sscanf(hex.c_str() + i * 2, "%2x", &v);
        out[i] = static_cast<uint8_t>(v);
    }
}

// Writes text into a fixed field of n bytes and zero-extends the buffer if the field ends past it.
// At most n-1 characters are copied, so the field's last byte keeps its zero and ends the text. A
// 30-character name in a 24-byte field keeps 23.
void PutText(Bytes& b, size_t off, const std::string& t, size_t n) {
    if (off + n > b.size()) b.resize(off + n, 0);
    std::memcpy(&b[off], t.data(), std::min(t.size(), n - 1));
}

// Stores a little-endian value without growing the buffer, so off+1 must already lie inside it.
// Every caller here writes into a zero-filled buffer sized past its offsets.
void PutU16le(Bytes& b, size_t off, uint16_t v) {
    b[off] = static_cast<uint8_t>(v);
    b[off + 1] = static_cast<uint8_t>(v >> 8);
}

bool Starts(const Bytes& d, const char* p) {
    const size_t n = std::strlen(p);
    return d.size() >= n && std::memcmp(d.data(), p, n) == 0;
}

// Builds the "SQ610" magic followed by tag-length-value records: a tag byte, a one-byte length,
// then the bytes. A zero byte closes the list. Text records are cut to 16 characters (30 for the
// DDNS host) and carry no terminator.
Bytes Sq610Reply(const LanDevice& v) {
    Bytes b = {'S', 'Q', '6', '1', '0'};
    auto tag = [&](uint8_t t, const uint8_t* p, size_t n) {
        b.push_back(t);
        b.push_back(static_cast<uint8_t>(n));
        b.insert(b.end(), p, p + n);
    };
    auto text = [&](uint8_t t, const std::string& s, size_t max) {
        tag(t, reinterpret_cast<const uint8_t*>(s.data()), std::min(s.size(), max));
    };
    uint8_t mac[6], a[4];
    MacBytes(v.mac, mac);
    tag(16, mac, 6);
    Ip4(v.ip, a), tag(17, a, 4);
    Ip4(v.mask, a), tag(18, a, 4);
    Ip4(v.gateway, a), tag(19, a, 4);
    // The port record is little-endian, so 8080 gives 90 1F.
    const uint8_t port[2] = {static_cast<uint8_t>(v.httpPort), static_cast<uint8_t>(v.httpPort >> 8)};
    tag(20, port, 2);
    const uint8_t mode[4] = {0, 0, 0, 0};
    tag(31, mode, 4);
    text(32, v.name, 16);
    text(33, v.version, 16);
    text(34, v.ddnsUser, 16);
    text(35, v.ddnsPassword, 16);
    Ip4(v.dns1, a), tag(36, a, 4);
    text(37, v.ddnsHost, 30);
    Ip4(v.dns2, a), tag(40, a, 4);
    b.push_back(0);
    return b;
}

// Builds one comma-separated text with no terminator. The fixed values between the DDNS password
// and DNS1 go out as they stand. A reader that splits on commas sees a comma inside any field as a
// field boundary.
Bytes ImagiaReply(const LanDevice& v) {
    std::string t = "IMAGIAREPLY,0," + v.mac + "," + v.ip + "," + std::to_string(v.httpPort) + "," + v.mask + "," +
                    v.gateway + "," + v.name + "," + v.ddnsHost + "," + v.ddnsUser + "," + v.ddnsPassword + ",0,1,2,3,0,0,0," +
                    v.dns1 + "," + v.dns2;
    return Bytes(t.begin(), t.end());
}

Bytes MoIReply(const LanDevice& v) {
    // Builds a 23-byte head and a 195-byte record, with the record length also at byte 15. In the
    // record, the MAC is its hex text (12 bytes) and the name takes up to 20 bytes. Addresses are
    // four bytes each, and the HTTP port is big-endian at 62, so 80 gives 00 50. Bytes not written
    // stay zero.
    Bytes b(23 + 195, 0);
    std::memcpy(b.data(), "MO_I", 4);
    b[4] = 1;
    b[15] = 195;
    uint8_t* p = &b[23];
    std::memcpy(p, v.mac.data(), std::min<size_t>(v.mac.size(), 12));
    std::memcpy(p + 13, v.name.data(), std::min<size_t>(v.name.size(), 20));
    Ip4(v.ip, p + 34);
    Ip4(v.mask, p + 38);
    Ip4(v.gateway, p + 42);
    Ip4(v.dns1, p + 46);
    // Two fixed addresses fill record offsets 54 and 58, whatever the device.
    Ip4("1.2.3.4", p + 54);
    Ip4("5.6.7.8", p + 58);
    p[62] = static_cast<uint8_t>(v.httpPort >> 8);
    p[63] = static_cast<uint8_t>(v.httpPort);
    p[64] = 2;
    std::memcpy(p + 65, v.ddnsHost.data(), std::min<size_t>(v.ddnsHost.size(), 64));
    std::memcpy(p + 130, v.ddnsUser.data(), std::min<size_t>(v.ddnsUser.size(), 64));
    return b;
}

Bytes Uiv2Reply(const LanDevice& v) {
    // Builds a fixed 520-byte reply. It holds the binary MAC at 8 and a big-endian port at 14. The
    // IP, gateway, mask, DNS1 and DNS2 follow from 16, with the gateway before the mask.
    Bytes b(520, 0);
    std::memcpy(b.data(), "uiv2", 4);
    b[4] = 1;
    b[5] = 0x0a;
    MacBytes(v.mac, &b[8]);
    b[14] = static_cast<uint8_t>(v.httpPort >> 8);
    b[15] = static_cast<uint8_t>(v.httpPort);
    Ip4(v.ip, &b[16]);
    Ip4(v.gateway, &b[20]);
    Ip4(v.mask, &b[24]);
    Ip4(v.dns1, &b[28]);
    Ip4(v.dns2, &b[32]);
    b[52] = 60;   // texts from byte 68
    b[53] = 0x01;
    b[54] = 0x00;
    std::string texts;
    // Adds six NUL-terminated texts in order: a fixed relay address, empty, the DDNS host, empty,
    // a query string with the DDNS account, empty. Each empty text is a single zero byte, and the
    // block is cut at the buffer's end.
    for (const std::string& t : {std::string("relay.example:8000"), std::string(""), v.ddnsHost, std::string(""),
                                 "username=" + v.ddnsUser + "&userpwd=" + v.ddnsPassword + "&", std::string("")}) {
        texts += t;
        texts.push_back('\0');
    }
    std::memcpy(&b[68], texts.data(), std::min<size_t>(texts.size(), 520 - 68));
    return b;
}

Bytes CtpReply(const LanDevice& v) {
    std::string mac;
    // Joins the MAC into colon-separated pairs, so "0011AABBCCDD" gives "00:11:AA:BB:CC:DD". A
    // lone last digit is dropped because each step needs two characters.
    for (size_t i = 0; i + 1 < v.mac.size(); i += 2) mac += (i ? ":" : "") + v.mac.substr(i, 2);
    // Each line is "-key value" ended by CRLF, and an empty line closes the reply.
    std::string t = "REPLY\r\n-sn " + v.serial + "\r\n-name " + v.name + "\r\n-ip " + v.ip + "\r\n-netmask " + v.mask +
                    "\r\n-portctp " + std::to_string(v.httpPort) + "\r\n-mdns " + v.dns1 + "\r\n-sdns " + v.dns2 +
                    "\r\n-mac " + mac + "\r\n-gw " + v.gateway + "\r\n-ddnsuser " + v.ddnsUser + "\r\n-ddnspswd " +
                    v.ddnsPassword + "\r\n-ddns " + v.ddnsHost + "\r\n-version " + v.version + "\r\n\r\n";
    return Bytes(t.begin(), t.end());
}

Bytes HdsReply(const LanDevice& v) {
    // Kind 10 reports model QV_IPC and any other kind HD_IPC; Handle calls this for kinds 10 and 6
    // only. The DHCP and DDNS flags and the DDNS port are fixed.
    std::string t = "HDS/1.0 200 OK\r\nDevice-Model=" + std::string(v.kind == 10 ? "QV_IPC" : "HD_IPC") +
                    "\r\nDevice-ID=" + v.serial + "\r\nDevice-Name=" + v.name + "\r\nIP=" + v.ip + "\r\nMASK=" + v.mask +
                    "\r\nHttp-Port=" + std::to_string(v.httpPort) + "\r\nFdns=" + v.dns1 + "\r\nSdns=" + v.dns2 +
                    "\r\nMAC=" + v.mac + "\r\nDhcp=0\r\nDdns=0\r\nGateway=" + v.gateway + "\r\nDDNS-Enable=n" +
                    "\r\nDDNS-User=" + v.ddnsUser + "\r\nDDNS-Passwd=" + v.ddnsPassword + "\r\nDDNS-Host=" + v.ddnsHost +
                    "\r\nDDNS-Port=808\r\nSoftware-Version=" + v.version + "\r\n\r\n";
    return Bytes(t.begin(), t.end());
}

// Binary family: the device's MAC sits at 96 in every packet after the probe, so each step
// of the client's hand-shake names the device it continues with.
Bytes BinProbeReply(const LanDevice& v) {
    // Answers probe 0x0F01 with the same type plus 0x80 in its high byte, written little-endian as
    // 01 8F. The MAC sits at 12 + 88 = 100 in 140 zero bytes.
    Bytes b(140, 0);
    b[0] = b[1] = 0x10;
    PutU16le(b, 2, 0x8F01);
    MacBytes(v.mac, &b[12 + 88]);
    return b;
}

// Answers type 0x8F12. Addresses go in 16-byte text fields from 8 and the port little-endian at
// 88. The MAC sits at 96, where the client's next request repeats it. Bytes 104..110 hold 10
// through 16, followed by the name and version texts.
Bytes BinDeviceReply(const LanDevice& v) {
    Bytes b(168, 0);
    b[0] = b[1] = 0x10;
    PutU16le(b, 2, 0x8F12);
    PutText(b, 8, v.ip, 16);
    PutText(b, 24, v.mask, 16);
    PutText(b, 40, v.gateway, 16);
    PutText(b, 56, v.dns1, 16);
    PutText(b, 72, v.dns2, 16);
    PutU16le(b, 88, v.httpPort);
    PutU16le(b, 94, 0);
    MacBytes(v.mac, &b[96]);
    PutU16le(b, 102, 0);
    for (int i = 0; i < 7; ++i) b[104 + i] = static_cast<uint8_t>(0x10 + i);
    b[111] = 0;
    PutText(b, 112, v.name, 24);
    PutText(b, 136, v.version, 32);
    return b;
}

// Answers type 0x8F0F in 400 bytes with the MAC at 96. The password, user and host sit at 142, 272
// and 336, each kept to 63 characters.
Bytes BinDdnsReply(const LanDevice& v) {
    Bytes b(400, 0);
    b[0] = b[1] = 0x10;
    PutU16le(b, 2, 0x8F0F);
    MacBytes(v.mac, &b[96]);
    PutText(b, 142, v.ddnsPassword, 64);
    PutText(b, 272, v.ddnsUser, 64);
    PutText(b, 336, v.ddnsHost, 64);
    return b;
}

Bytes S924Reply(const LanDevice& v) {
    // The reply starts with magic 44 48 and 01 08, answering query 01 01. IP, mask and gateway use
    // the same offsets a network set carries and Handle reads back, as does the little-endian port
    // at 90. The flag302 field decides byte 302.
    Bytes b(516, 0);
    b[0] = 0x44, b[1] = 0x48, b[2] = 0x01, b[3] = 0x08;
    PutText(b, 4, v.ip, 16);
    PutText(b, 20, v.mask, 16);
    PutText(b, 36, v.gateway, 16);
    PutText(b, 52, v.dns1, 16);
    PutText(b, 68, v.dns2, 16);
    MacBytes(v.mac, &b[84]);
    PutU16le(b, 90, v.httpPort);
    PutText(b, 92, v.serial, 32);
    PutText(b, 124, v.name, 80);
    PutText(b, 204, v.version, 16);
    b[301] = 0;
    b[302] = v.flag302 ? 1 : 0;
    PutText(b, 324, v.ddnsHost, 64);
    PutText(b, 452, v.ddnsUser, 32);
    PutText(b, 484, v.ddnsPassword, 32);
    return b;
}

Bytes DvsnetReply(const LanDevice& v) {
    // Fills the shared wire struct and sends its bytes as laid out in memory. Copying size-1
    // characters into the zero-initialised struct keeps every text terminated. Port2, Value12 and
    // Value13 are fixed.
    TDvsnetReply r{};
    std::memcpy(r.Magic, "K2DR", 4);
    r.Version = 1;
    r.Flags = 0;
    std::strncpy(r.Name, v.name.c_str(), sizeof r.Name - 1);
    std::strncpy(r.Ip, v.ip.c_str(), sizeof r.Ip - 1);
    MacBytes(v.mac, r.Mac);
    r.HttpPort = v.httpPort;
    r.Port2 = 8000;
    std::strncpy(r.Mask, v.mask.c_str(), sizeof r.Mask - 1);
    std::strncpy(r.Gateway, v.gateway.c_str(), sizeof r.Gateway - 1);
    std::strncpy(r.Dns, v.dns1.c_str(), sizeof r.Dns - 1);
    r.Value12 = 7;
    r.Value13 = 9;
    Bytes b(sizeof r);
    std::memcpy(b.data(), &r, sizeof r);
    return b;
}

// Reads a text that stops at the first zero, at n bytes, or at the datagram's end, whichever comes
// first; a full field without a zero gives all n bytes. An offset past the end gives an empty
// string.
std::string TextAt(const Bytes& d, size_t off, size_t n) {
    if (off >= d.size()) return {};
    size_t e = off;
    while (e < std::min(d.size(), off + n) && d[e]) ++e;
    return std::string(reinterpret_cast<const char*>(&d[off]), e - off);
}

}  // namespace

// The worker thread's Handle runs while callers use AddDevice, Devices and Stats, so devices and
// stats are guarded by lock. The sockets are created by Start before the worker starts and closed
// by Stop after it joins.
struct LanResponder::Impl {
    LanOptions opt;
    mutable std::mutex lock;
    std::vector<LanDevice> devices;
    LanStats stats;
    // Maps a family name to its socket; "hds" is the group listener bound to every address.
    std::map<std::string, kv::UdpSocket> socks;
    kv::UdpSocket hdsUni;             // unicast HDS queries when bound to one address
    std::thread worker;
    std::atomic<bool> stop{false};
    // Holds this host's IPv4 addresses, read once by Start.
    std::vector<uint32_t> local;

    // Admits a sender when anyPeer is set, when the source is 127.x.x.x, or when it is one of the
    // addresses read at Start. Addresses are in host order, so bits 24..31 hold the first octet.
    bool Allowed(const kv::SockAddr& from) const {
        if (opt.anyPeer) return true;
        if ((from.ip >> 24) == 127) return true;
        for (uint32_t a : local)
            if (a == from.ip) return true;
        return false;
    }

    // Copies matching devices under the lock so replies are built and sent without holding it. The
    // order follows devices first, then kinds.
    std::vector<LanDevice> Of(std::initializer_list<int> kinds) {
        std::lock_guard<std::mutex> g(lock);
        std::vector<LanDevice> out;
        for (const auto& d : devices)
            for (int k : kinds)
                if (d.kind == k) out.push_back(d);
        return out;
    }

    void Send(kv::UdpSocket& s, const kv::SockAddr& to, const Bytes& b) { s.SendTo(to, b.data(), b.size()); }

    void Count(bool answered) {
        std::lock_guard<std::mutex> g(lock);
        answered ? ++stats.queries : ++stats.ignored;
    }

    // Dispatches on the receiving socket's family and the datagram's leading bytes. A matching
    // query counts once in queries however many devices reply, including none. Anything unmatched
    // counts in ignored.
    void Handle(const std::string& family, kv::UdpSocket& s, const Bytes& d, const kv::SockAddr& from) {
        if (!Allowed(from)) return Count(false);
        // An SQ610 query must be at least 256 bytes; only kind 0 devices answer.
        if (family == "sq610" && Starts(d, "SQ610") && d.size() >= 256) {
            for (auto& v : Of({0})) Send(s, from, Sq610Reply(v));
            return Count(true);
        }
        if (family == "imagia" && Starts(d, "IMAGIAQUERY")) {
            for (auto& v : Of({1})) Send(s, from, ImagiaReply(v));
            return Count(true);
        }
        // MO_I shares the imagia socket. It needs zeros at bytes 4 and 5, so a MO_I reply, which
        // has 1 at byte 4, is not taken as a query.
        if (family == "imagia" && Starts(d, "MO_I") && d.size() >= 27 && d[4] == 0 && d[5] == 0) {
            for (auto& v : Of({2})) Send(s, from, MoIReply(v));
            return Count(true);
        }
        if (family == "uicam" && Starts(d, "uicam query")) {
            for (auto& v : Of({3})) Send(s, from, Uiv2Reply(v));
            return Count(true);
        }
        if (family == "ctp" && Starts(d, "SEARCH * CTP/1.0")) {
            for (auto& v : Of({5})) Send(s, from, CtpReply(v));
            return Count(true);
        }
        // Kind 10 devices answer the sender directly. Kind 6 devices send to the group on the hds
        // port through the group socket, even when the query came in on the unicast socket.
        if ((family == "hds" || family == "hdsuni") && Starts(d, "SEARCH * HDS/1.0")) {
            for (auto& v : Of({10})) Send(s, from, HdsReply(v));
            // Multicast models answer to the group, where the client's listener is.
            kv::SockAddr group;
            group.ip = opt.group;
            group.port = Port("hds");
            for (auto& v : Of({6})) Send(socks["hds"], group, HdsReply(v));
            return Count(true);
        }
        if (family == "bin" && d.size() >= 4 && d[0] == 0x10 && d[1] == 0x10) {
            // The type is little-endian in bytes 2-3. Every kind 8 device answers the probe. For
            // 0x0F12 and 0x0F0F, only the device whose MAC matches bytes 96..101 replies, and
            // other types count as ignored.
            const uint16_t type = static_cast<uint16_t>(d[2] | (d[3] << 8));
            uint8_t mac[6];
            if (type == 0x0F01) {
                for (auto& v : Of({8})) Send(s, from, BinProbeReply(v));
                return Count(true);
            }
            if ((type == 0x0F12 || type == 0x0F0F) && d.size() >= 136) {
                for (auto& v : Of({8})) {
                    MacBytes(v.mac, mac);
                    if (std::memcmp(&d[96], mac, 6) != 0) continue;
                    // The client answers by broadcast to this port: reply to the family's port there.
                    kv::SockAddr to = from;
                    Send(s, to, type == 0x0F12 ? BinDeviceReply(v) : BinDdnsReply(v));
                }
                return Count(true);
            }
            return Count(false);
        }
        if (family == "924" && d.size() >= 4 && d[0] == 0x44 && d[1] == 0x48) {
            if (d[2] == 0x01 && d[3] == 0x01) {
                for (auto& v : Of({9})) Send(s, from, S924Reply(v));
                return Count(true);
            }
            // A network set needs at least 324 bytes. For each kind 9 device whose MAC matches
            // bytes 84..89, the user at 236 and password at 268 are checked. On success the stored
            // IP, mask, gateway and port are replaced, so Devices() and later replies show them.
            // Bytes 90 1F, for example, give port 8080.
            if (d[2] == 0x02 && d[3] == 0x01 && d.size() >= 324) {
                std::lock_guard<std::mutex> g(lock);
                for (auto& v : devices) {
                    uint8_t mac[6];
                    MacBytes(v.mac, mac);
                    if (v.kind != 9 || std::memcmp(&d[84], mac, 6) != 0) continue;
                    const bool ok = TextAt(d, 236, 32) == v.user && TextAt(d, 268, 32) == v.password;
                    if (ok) {
                        v.ip = TextAt(d, 4, 16);
                        v.mask = TextAt(d, 20, 16);
                        v.gateway = TextAt(d, 36, 16);
                        v.httpPort = static_cast<uint16_t>(d[90] | (d[91] << 8));
                        ++stats.networkSets;
                    }
                    // Every matching device answers with 328 bytes, but 0x80 at byte 325 marks
                    // only an applied set. The set counts only in networkSets, not in queries or
                    // ignored.
                    Bytes a(328, 0);
                    a[0] = 0x44, a[1] = 0x48, a[2] = 0x02, a[3] = 0x08;
                    if (ok) a[325] = 0x80;
                    s.SendTo(from, a.data(), a.size());
                }
                return;
            }
            return Count(false);
        }
        // A dvsnet query must be exactly the query struct's size and start with "K2DQ"; kind 4
        // devices answer.
        if (family == "dvsnet" && d.size() == sizeof(TDvsnetQuery) && Starts(d, "K2DQ")) {
            for (auto& v : Of({4})) Send(s, from, DvsnetReply(v));
            return Count(true);
        }
        Count(false);
    }

    // Uses find, so an unknown name, "hdsuni" included, gives 0 without adding an entry.
    uint16_t Port(const std::string& family) {
        auto it = socks.find(family);
        return it == socks.end() ? 0 : it->second.Port();
    }

    // Rebuilds the poll list on each pass from socks plus hdsUni when it is open. The 50 ms wait
    // means stop is seen within about that time. One datagram is read from each ready socket per
    // pass.
    void Run() {
        std::vector<uint8_t> buf(2048);
        while (!stop) {
            std::vector<pollfd> fds;
            std::vector<std::pair<std::string, kv::UdpSocket*>> who;
            for (auto& [name, s] : socks) {
                fds.push_back({s.Fd(), POLLIN, 0});
                who.push_back({name, &s});
            }
            if (hdsUni.IsOpen()) {
                fds.push_back({hdsUni.Fd(), POLLIN, 0});
                who.push_back({"hdsuni", &hdsUni});
            }
            // A timeout or poll error loops back to the stop check.
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                kv::SockAddr from;
                const long n = who[i].second->RecvFrom(buf.data(), buf.size(), from, 0);
                if (n < 0) continue;
                Handle(who[i].first, *who[i].second, Bytes(buf.begin(), buf.begin() + n), from);
            }
        }
    }
};

LanResponder::LanResponder() : impl_(std::make_unique<Impl>()) {}
LanResponder::~LanResponder() { Stop(); }

// Start always stops first, so calling it again rebinds everything. The family sockets bind on
// bindIp with broadcast enabled; a port of 0 takes a free one, which Port() reports.
bool LanResponder::Start(const LanOptions& o, std::string* error) {
    Stop();
    impl_->opt = o;
    impl_->local = kv::LocalIPv4Addresses();
    impl_->stop = false;
    const std::pair<const char*, uint16_t> list[] = {{"sq610", o.sq610}, {"imagia", o.imagia}, {"uicam", o.uicam},
                                                    {"ctp", o.ctp},     {"bin", o.bin},       {"924", o.s924},
                                                    {"dvsnet", o.dvsnet}};
    for (const auto& [name, port] : list) {
        kv::UdpSocket s;
        if (!s.Bind(o.bindIp, port, true)) {
            if (error) *error = std::string("cannot bind ") + name + ": " + s.LastError();
            // A failed bind drops the sockets already bound and returns false with that socket's
            // error.
            impl_->socks.clear();
            return false;
        }
        s.SetBroadcast(true);
        impl_->socks[name] = std::move(s);
    }
    // The group listener takes every address; with one address to serve, a second socket bound
    // to it takes the unicast queries first.
    kv::UdpSocket h;
    // The HDS listener binds every address so group traffic reaches it. A TTL of 0 keeps multicast
    // on this host, and loop stays on so local listeners hear the group replies.
    if (!h.Bind(0, o.hds, true) || !h.JoinMulticast(o.group, o.mcastIface)) {
        if (error) *error = "cannot join the HDS group: " + h.LastError();
        impl_->socks.clear();
        return false;
    }
    h.SetMulticastTtl(o.mcastTtl);
    if (o.mcastIface) h.SetMulticastInterface(o.mcastIface);
    h.SetMulticastLoop(true);
    h.SetBroadcast(true);
    // The unicast socket reuses the listener's actual port, which matters when the option asked
    // for 0.
    const uint16_t hdsPort = h.Port();
    impl_->socks["hds"] = std::move(h);
    if (o.bindIp) {
        if (!impl_->hdsUni.Bind(o.bindIp, hdsPort, true)) {
            if (error) *error = "cannot bind the HDS address";
            impl_->socks.clear();
            return false;
        }
    }
    // The worker starts only once every socket is in place. It captures this, and the destructor's
    // Stop joins it.
    impl_->worker = std::thread([this] { impl_->Run(); });
    return true;
}

// Stop joins within about one poll interval, then closes the sockets. Calling it when nothing runs
// only clears them.
void LanResponder::Stop() {
    impl_->stop = true;
    if (impl_->worker.joinable()) impl_->worker.join();
    impl_->socks.clear();
    impl_->hdsUni.Close();
}

// Handle copies the devices per datagram, so a device added here is answered from the next query
// on.
void LanResponder::AddDevice(const LanDevice& device) {
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->devices.push_back(device);
}

std::vector<LanDevice> LanResponder::Devices() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->devices;
}

uint16_t LanResponder::Port(const std::string& family) const { return impl_->Port(family); }

LanStats LanResponder::Stats() const {
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->stats;
}

}  // namespace camsim
