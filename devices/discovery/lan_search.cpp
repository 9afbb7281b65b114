/*
 * Builds each search family's query, sends it to the broadcast or group address and the port given
 * in TLanSearchNet, and turns replies into TDevInfo records tagged with a SearchKind. Every parser
 * first checks the reply's leading marker or length and returns false without touching Info when
 * the check fails. Otherwise it fills a local record and moves it into Info. Text replies are
 * split into lines or comma fields, while binary replies are read at fixed offsets through
 * FieldText or a zero-filled copy, so reads stay inside the datagram. For the binary family (kind
 * 8), the code also builds the answers the client broadcasts back. Each parser that fills a record
 * derives MacKey from MacText last.
 */
#include "devices/discovery/lan_search.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "platform/strings.h"

namespace {

// Null data, or a datagram shorter than the prefix, gives false. The prefix's terminating zero is
// not compared.
bool StartsWith(const uint8_t* d, size_t len, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return d && len >= n && std::memcmp(d, prefix, n) == 0;
}

// A zero-padded text field at off of at most n bytes, cut at the end of what arrived.
std::string FieldText(const uint8_t* d, size_t len, size_t off, size_t n) {
    // Example: with off 8, n 16 and len 20, only bytes 8 to 19 are scanned, and the text stops at
    // the first zero byte.
    if (off >= len) return {};
    const size_t end = std::min(len, off + n);
    size_t i = off;
    while (i < end && d[i] != 0) ++i;
    return std::string(reinterpret_cast<const char*>(d + off), i - off);
}

// Low byte first: the bytes 0x50 0x00 give 80.
uint16_t U16le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Decimal number of at most nine digits (an optional sign for plain numbers); false otherwise.
bool ReadNumber(const std::string& text, long& out) {
    // Surrounding whitespace is trimmed first, so " 554 " reads as 554. A lone "-", an empty text
    // or any non-digit gives false and leaves out unchanged.
    std::string t = kv::Trim(text);
    if (t.empty() || t.size() > 10) return false;
    size_t i = (t[0] == '-') ? 1 : 0;
    if (i == t.size()) return false;
    long v = 0;
    for (; i < t.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
        v = v * 10 + (t[i] - '0');
    }
    out = t[0] == '-' ? -v : v;
    return true;
}

// "8080" gives 8080, while "70000", "-1", "abc" or an empty text give dflt.
uint16_t PortOr(const std::string& text, uint16_t dflt) {
    long v = 0;
    if (!ReadNumber(text, v) || v < 0 || v > 65535) return dflt;
    return static_cast<uint16_t>(v);
}

// Splits at '\n', drops one trailing '\r', and cuts each line at its first zero byte. Input ending
// in '\n' adds a final empty line, and empty input yields a single empty line.
std::vector<std::string> Lines(const uint8_t* d, size_t len) {
    std::vector<std::string> out;
    std::string all(reinterpret_cast<const char*>(d), len);
    size_t start = 0;
    while (start <= all.size()) {
        size_t nl = all.find('\n', start);
        std::string line = all.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t zero = line.find('\0');
        if (zero != std::string::npos) line.resize(zero);
        out.push_back(line);
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// The rest of the first line beginning with Key, after SkipSep characters. With SkipSep 1 the key
// must be followed by a character that cannot continue a key ("-ddns" is not "-ddnsuser").
bool LineValue(const std::vector<std::string>& lines, const std::string& key, size_t skipSep, std::string& value) {
    for (const std::string& l : lines) {
        // Only lines that begin with the whole key pass this test; shorter lines fail the compare.
        if (l.compare(0, key.size(), key) != 0) continue;
        if (skipSep) {
            if (l.size() > key.size() && (std::isalnum(static_cast<unsigned char>(l[key.size()])) || l[key.size()] == '_'))
                continue;
            value = l.size() > key.size() + 1 ? l.substr(key.size() + 1) : std::string();
        } else {
            value = l.substr(key.size());
        }
        return true;
    }
    return false;
}

std::string HostPart(const std::string& t, std::string& port) {
    const size_t c = t.find(':');
    if (c == std::string::npos) {
        port.clear();
        return t;
    }
    port = t.substr(c + 1);
    return t.substr(0, c);
}

// The key may occur anywhere in the text, and the value runs to the next '&' or to the end. For
// example, "a?username=u1&userpwd=p1" with "username=" gives "u1". A missing key gives an empty
// value.
std::string QueryValue(const std::string& t, const std::string& key) {
    size_t p = t.find(key);
    if (p == std::string::npos) return {};
    p += key.size();
    const size_t amp = t.find('&', p);
    return t.substr(p, amp == std::string::npos ? std::string::npos : amp - p);
}

void SendTo(kv::UdpSocket& s, const TLanSearchNet& Net, uint32_t ip, uint16_t port, const void* data, size_t size) {
    // Broadcast is enabled only at this first bind. If the bind fails, the datagram is dropped
    // without any report.
    if (!s.IsOpen()) {
        // A socket that was never bound takes the default search port first.
        if (!s.Bind(0, Net.LocalDefault)) return;
        s.SetBroadcast(true);
    }
    kv::SockAddr to;
    to.ip = ip;
    to.port = port;
    s.SendTo(to, data, size);
}

}  // namespace

int SearchKindToDevType(int Kind) {
    // Eleven entries cover kinds 0 to 10; for example, kind 4 gives 909.
    static const int types[] = {901, 903, 902, 906, 909, 911, 912, 913, 918, 924, 926};
    return Kind >= 0 && Kind <= 10 ? types[Kind] : 0;
}

// Drops '-' and ':', turns spaces into '0' and uppercases the rest, so "a1-b2-c3-d4-e5-f6" becomes
// "A1B2C3D4E5F6".
std::string NormalizeMac(const std::string& Mac) {
    std::string out;
    for (char c : Mac) {
        if (c == '-' || c == ':') continue;
        out += c == ' ' ? '0' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Two lowercase hex digits per byte, so {0x0A, 0xFF} gives "0aff". The three-byte buffer holds two
// digits and the terminator.
static std::string HexBytes(const uint8_t* b, int n) {
    std::string out;
    char buf[3];
    for (int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%.2x", b[i]);
        out += buf;
    }
    return out;
}

std::string MacToHex(const uint8_t* Mac6) { return HexBytes(Mac6, 6); }
std::string BytesToHex7(const uint8_t* Bytes7) { return HexBytes(Bytes7, 7); }

std::string IpBytesToText(const uint8_t* Ip4) {
    char buf[20];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", Ip4[0], Ip4[1], Ip4[2], Ip4[3]);
    return buf;
}

// --- queries --------------------------------------------------------------------------------

std::vector<uint8_t> BuildSq610Query() {
    // The query is "SQ610", then for each entry its tag byte, its length byte and that many zeros.
    // That comes to 5 + 28 + 129 = 162 bytes, which are then padded with zeros to 256.
    std::vector<uint8_t> q = {'S', 'Q', '6', '1', '0'};
    static const uint8_t tags[][2] = {{0x10, 6},  {0x20, 16}, {0x21, 16}, {0x11, 4}, {0x12, 4},
                                      {0x13, 4},  {0x14, 4},  {0x1F, 4},  {0x22, 16}, {0x23, 16},
                                      {0x24, 4},  {0x28, 4},  {0x25, 30}, {0x26, 1}};
    for (const auto& t : tags) {
        q.push_back(t[0]);
        q.push_back(t[1]);
        q.insert(q.end(), t[1], 0);
    }
    q.resize(256, 0);
    return q;
}

std::string BuildImagiaQuery() { return "IMAGIAQUERY,0"; }

std::vector<uint8_t> BuildMoIQuery() {
    // 27 zero bytes, except "MO_I" at bytes 0 to 3, the value 4 at byte 15 and 1 at byte 26.
    std::vector<uint8_t> q(27, 0);
    std::memcpy(q.data(), "MO_I", 4);
    q[15] = 4;
    q[26] = 1;
    return q;
}

std::string BuildUicamQuery() { return "uicam query"; }
std::string BuildCtpQuery() { return "SEARCH * CTP/1.0\r\nFrom:0.0.0.0\r\n\r\n"; }

std::string BuildHdsQuery(const std::string& ClientGuid) {
    return "SEARCH * HDS/1.0\r\nCSeq:1\r\nClient-ID:" + ClientGuid +
           "\r\nAccept-Type:text/HDP\r\nContent-Length:0\r\n\r\n";
}

// The 0x10 0x10 marker is followed by type bytes 0x01 0x0F, which read little-endian as 0x0F01.
// The reply types handled below are 0x8F01, 0x8F12 and 0x8F0F, and the answers use 0x0F12 and
// 0x0F0F.
std::vector<uint8_t> BuildBinQuery() { return {0x10, 0x10, 0x01, 0x0F, 0, 0, 0, 0}; }

void SendSq610Query(kv::UdpSocket& s, const TLanSearchNet& Net) {
    auto q = BuildSq610Query();
    SendTo(s, Net, Net.Broadcast, Net.PortSq610, q.data(), q.size());
}
void SendImagiaQuery(kv::UdpSocket& s, const TLanSearchNet& Net) {
    auto q = BuildImagiaQuery();
    SendTo(s, Net, Net.Broadcast, Net.PortImagia, q.data(), q.size());
}
void SendMoIQuery(kv::UdpSocket& s, const TLanSearchNet& Net) {
    auto q = BuildMoIQuery();
    SendTo(s, Net, Net.Broadcast, Net.PortImagia, q.data(), q.size());
}
void SendUicamQuery(kv::UdpSocket& s, const TLanSearchNet& Net) {
    auto q = BuildUicamQuery();
    SendTo(s, Net, Net.Broadcast, Net.PortUicam, q.data(), q.size());
}
void SendCtpQuery(kv::UdpSocket& s, const TLanSearchNet& Net) {
    auto q = BuildCtpQuery();
    SendTo(s, Net, Net.Broadcast, Net.PortCtp, q.data(), q.size());
}
void SendBinQuery(kv::UdpSocket& s, const TLanSearchNet& Net) {
    auto q = BuildBinQuery();
    SendTo(s, Net, Net.Broadcast, Net.PortBin, q.data(), q.size());
}
void SendHdsQuery(kv::UdpSocket& s, const TLanSearchNet& Net, const std::string& ClientGuid, bool Multicast) {
    auto q = BuildHdsQuery(ClientGuid);
    SendTo(s, Net, Multicast ? Net.Group : Net.Broadcast, Net.PortHds, q.data(), q.size());
}
void SendBinAnswer(kv::UdpSocket& s, const TLanSearchNet& Net, const std::vector<uint8_t>& Answer) {
    // An empty answer, as a malformed probe produces, sends nothing.
    if (!Answer.empty()) SendTo(s, Net, Net.Broadcast, Net.PortBin, Answer.data(), Answer.size());
}

// --- parsers --------------------------------------------------------------------------------

bool ParseSq610Reply(const uint8_t* d, size_t len, TDevInfo& info) {
    if (!StartsWith(d, len, "SQ610")) return false;
    TDevInfo r;
    r.SearchKind = 0;
    size_t pos = 5;
    while (pos < len) {
        const uint8_t tag = d[pos];
        if (tag == 0) break;
        if (pos + 2 > len) return false;
        const size_t n = d[pos + 1];
        if (pos + 2 + n > len) return false;
        const uint8_t* v = d + pos + 2;
        // Text is read only within this entry's n bytes, so a shorter value ends before the 16- or
        // 30-byte limit.
        auto text = [&](size_t max) { return FieldText(v, n, 0, max); };
        switch (tag) {
        case 16: if (n >= 6) r.MacText = MacToHex(v); break;
        case 17: if (n >= 4) r.IP = IpBytesToText(v); break;
        case 18: if (n >= 4) r.Mask = IpBytesToText(v); break;
        case 19: if (n >= 4) r.Gateway = IpBytesToText(v); break;
        case 20: if (n >= 2) r.HttpPort = U16le(v); break;
        case 31:
            // A first byte of 1 gives 0; otherwise a third byte of 1 gives 1; otherwise 2.
            if (n >= 3) r.NetMode = v[0] == 1 ? 0 : (v[2] == 1 ? 1 : 2);
            break;
        case 32: r.DevName = text(16); break;
        case 33: r.Version = text(16); break;
        case 34: r.DdnsUser = text(16); break;
        case 35: r.DdnsPassword = text(16); break;
        case 36: if (n >= 4) r.Dns1 = IpBytesToText(v); break;
        case 40: if (n >= 4) r.Dns2 = IpBytesToText(v); break;
        case 37: r.DdnsHost = text(30); break;
        case 38: if (n >= 1) r.Extra2 = v[0]; break;
        default: break;
        }
        pos += 2 + n;
    }
    r.MacKey = NormalizeMac(r.MacText);
    info = std::move(r);
    return true;
}

bool ParseImagiaReply(const uint8_t* d, size_t len, TDevInfo& info) {
    if (!StartsWith(d, len, "IMAGIAREPLY")) return false;
    std::string all(reinterpret_cast<const char*>(d), len);
    const size_t zero = all.find('\0');
    if (zero != std::string::npos) all.resize(zero);
    all = kv::Trim(all, "\r\n");
    std::vector<std::string> f = kv::Split(all, ',');
    // The text is cut at its first zero byte and trimmed of CR/LF before splitting. At least 19
    // comma fields are required.
    if (f.size() <= 18 || f[0] != "IMAGIAREPLY") return false;
    const bool dnsAuto = f[17] == "1";
    // When f[17] is "1", DnsAuto is set and no DNS fields are read; otherwise fields 18 and 19
    // must exist.
    if (!dnsAuto && f.size() < 20) return false;
    TDevInfo r;
    r.SearchKind = 1;
    r.MacText = f[2];
    r.IP = f[3];
    r.HttpPort = PortOr(f[4], 80);
    r.Mask = f[5];
    r.Gateway = f[6];
    r.DevName = f[7];
    r.DdnsHost = f[8];
    r.DdnsUser = f[9];
    r.DdnsPassword = f[10];
    long v = 0;
    r.Extra2 = ReadNumber(f[11], v) ? static_cast<int32_t>(v) : 0;
    // Fields "2", "1" and "7" give "2.1.7".
    r.Version = f[12] + "." + f[13] + "." + f[14];
    // f[15] being "1" gives 0; otherwise f[16] being "1" gives 1; otherwise 2.
    r.NetMode = f[15] == "1" ? 0 : (f[16] == "1" ? 1 : 2);
    if (dnsAuto) {
        r.DnsAuto = 1;
    } else {
        r.Dns1 = f[18];
        r.Dns2 = f[19];
    }
    // Only replies with 22 or more fields carry DdnsExtra and ExtraNo.
    if (f.size() > 21) {
        r.DdnsExtra = f[20];
        r.ExtraNo = ReadNumber(f[21], v) ? static_cast<int32_t>(v) : 0;
    }
    r.MacKey = NormalizeMac(r.MacText);
    info = std::move(r);
    return true;
}

bool ParseMoIReply(const uint8_t* d, size_t len, TDevInfo& info) {
    if (!StartsWith(d, len, "MO_I") || len < 23) return false;
    if (U16le(d + 4) != 1) return false;
    // The body length is read little-endian from bytes 15 to 18. Only 64, 65 or 195 are accepted,
    // and the whole body, starting at byte 23, must have arrived; for example, 195 needs at least
    // 218 bytes.
    const uint32_t n = d[15] | (d[16] << 8) | (d[17] << 16) | (static_cast<uint32_t>(d[18]) << 24);
    if (n != 64 && n != 65 && n != 195) return false;
    if (len < 23 + static_cast<size_t>(n)) return false;
    const uint8_t* p = d + 23;
    TDevInfo r;
    r.SearchKind = 2;
    // Body layout: MAC text in bytes 0 to 12, name in 13 to 33, and address quads at 34, 38, 42
    // and 46. The quads at 54 and 58 are joined by ':' into Version.
    r.MacText = FieldText(p, n, 0, 13);
    r.DevName = FieldText(p, n, 13, 21);
    r.IP = IpBytesToText(p + 34);
    r.Mask = IpBytesToText(p + 38);
    r.Gateway = IpBytesToText(p + 42);
    r.Dns1 = IpBytesToText(p + 46);
    r.Version = IpBytesToText(p + 54) + ":" + IpBytesToText(p + 58);
    // The port is big-endian here, so the bytes 0x1F 0x90 give 8080.
    r.HttpPort = static_cast<uint16_t>((p[62] << 8) | p[63]);
    r.NetMode = 2;
    // Only the 195-byte body carries the flag at 64 and the two 65-byte texts at 65 and 130.
    // Bodies of 64 or 65 bytes keep NetMode 2.
    if (n == 195) {
        r.NetMode = p[64] == 1 ? 1 : 2;
        r.DdnsHost = FieldText(p, n, 65, 65);
        r.DdnsUser = FieldText(p, n, 130, 65);
    }
    r.MacKey = NormalizeMac(r.MacText);
    info = std::move(r);
    return true;
}

bool ParseUiv2Reply(const uint8_t* d, size_t len, TDevInfo& info) {
    if (!StartsWith(d, len, "uiv2") || len < 55) return false;
    // Up to 520 bytes are copied into a zero-filled array, so fixed offsets and the text walk read
    // zeros rather than past a short datagram.
    std::array<uint8_t, 520> raw{};
    const size_t used = std::min<size_t>(len, raw.size());
    std::memcpy(raw.data(), d, used);
    TDevInfo r;
    r.SearchKind = 3;
    char ver[8];
    // Bytes 4 and 5; for example, 0x01 0x0A gives "01-0a".
    std::snprintf(ver, sizeof ver, "%.2x-%.2x", raw[4], raw[5]);
    r.Version = ver;
    r.MacText = MacToHex(&raw[8]);
    // Big-endian, from bytes 14 and 15.
    r.HttpPort = static_cast<uint16_t>((raw[14] << 8) | raw[15]);
    r.IP = IpBytesToText(&raw[16]);
    r.Gateway = IpBytesToText(&raw[20]);
    r.Mask = IpBytesToText(&raw[24]);
    r.Dns1 = IpBytesToText(&raw[28]);
    r.Dns2 = IpBytesToText(&raw[32]);
    const uint8_t b53 = raw[53], b54 = raw[54];
    // Byte 53 is split into its low four bits, bits 4 and 5, and bit 7.
    r.UiValue1 = b53 & 0x0F;
    r.UiValue4 = (b53 >> 4) & 3;
    r.UiValue3 = (b53 >> 7) & 1;
    // In byte 54, bit 7 gives 1; otherwise bit 3 gives 0; otherwise 2. The low three bits go to
    // UiValue2.
    r.NetMode = (b54 & 0x80) ? 1 : ((b54 & 0x08) ? 0 : 2);
    r.UiValue2 = b54 & 7;
    // Zero-terminated texts from 8 + byte 52, never past what arrived.
    size_t pos = 8 + static_cast<size_t>(raw[52]);
    // Up to six zero-ended texts, of which only texts 1, 3, 5 and 6 are kept. The walk stops early
    // once pos reaches the copied length.
    for (int i = 1; i <= 6 && pos < used; ++i) {
        size_t e = pos;
        while (e < used && raw[e] != 0) ++e;
        const std::string t(reinterpret_cast<const char*>(&raw[pos]), e - pos);
        std::string port;
        switch (i) {
        case 1: r.ExtraText1 = HostPart(t, port); r.ExtraText2 = port; break;
        case 3: r.DdnsHost = t; break;
        case 5:
            r.DdnsUser = QueryValue(t, "username=");
            r.DdnsPassword = QueryValue(t, "userpwd=");
            break;
        case 6: r.ExtraText3 = HostPart(t, port); r.ExtraText4 = port; break;
        default: break;
        }
        pos = e + 1;
    }
    // The zero-padded copy is kept whole, not just the bytes that arrived.
    r.RawReply = raw;
    r.MacKey = NormalizeMac(r.MacText);
    info = std::move(r);
    return true;
}

bool ParseCtpReply(const uint8_t* d, size_t len, TDevInfo& info) {
    if (!StartsWith(d, len, "REPLY")) return false;
    const auto lines = Lines(d, len);
    TDevInfo r;
    r.SearchKind = 5;
    std::string v;
    // LineValue takes the first matching line. Because a letter after the key disqualifies a line,
    // "-ddns" ignores "-ddnsuser" and "-ddnspswd" lines whatever their order.
    auto get = [&](const char* key, std::string& field) {
        if (LineValue(lines, key, 1, v)) field = v;
    };
    get("-sn", r.SerialNo);
    get("-name", r.DevName);
    get("-ip", r.IP);
    get("-netmask", r.Mask);
    // A missing or unreadable -portctp gives 80.
    r.HttpPort = LineValue(lines, "-portctp", 1, v) ? PortOr(v, 80) : 80;
    get("-mdns", r.Dns1);
    get("-sdns", r.Dns2);
    if (LineValue(lines, "-mac", 1, v)) {
        // Colons are removed, so "00:11:22:33:44:55" becomes "001122334455".
        for (char c : v)
            if (c != ':') r.MacText += c;
    }
    get("-gw", r.Gateway);
    get("-ddnsuser", r.DdnsUser);
    get("-ddnspswd", r.DdnsPassword);
    get("-ddns", r.DdnsHost);
    get("-version", r.Version);
    // CTP replies always get NetMode 2.
    r.NetMode = 2;
    r.MacKey = NormalizeMac(r.MacText);
    info = std::move(r);
    return true;
}

bool ParseHdsReply(const uint8_t* d, size_t len, TDevInfo& info) {
    if (!StartsWith(d, len, "HDS/1.0 200 OK")) return false;
    const auto lines = Lines(d, len);
    TDevInfo r;
    std::string v;
    // Keys here include their '=', so no separator is skipped.
    auto get = [&](const char* key, std::string& field) {
        if (LineValue(lines, key, 0, v)) field = v;
    };
    std::string model, dhcp, ddns, enable, httpPort, ddnsPort;
    get("Device-Model=", model);
    // Model "QV_IPC" gives kind 10; any other model, or none, gives 6.
    r.SearchKind = model == "QV_IPC" ? 10 : 6;
    get("Device-ID=", r.SerialNo);
    get("Device-Name=", r.DevName);
    get("IP=", r.IP);
    get("MASK=", r.Mask);
    r.HttpPort = LineValue(lines, "Http-Port=", 0, v) ? PortOr(v, 80) : 80;
    get("Fdns=", r.Dns1);
    get("Sdns=", r.Dns2);
    get("MAC=", r.MacText);
    get("Dhcp=", dhcp);
    // A missing Dhcp value or "0" gives 2; any other value gives 1.
    r.NetMode = (dhcp.empty() || dhcp == "0") ? 2 : 1;
    get("Ddns=", ddns);
    if (ddns == "1") r.DnsAuto = 1;
    get("Gateway=", r.Gateway);
    get("DDNS-Enable=", enable);
    // Only the exact text "y" marks DDNS as enabled.
    if (enable == "y") r.DdnsEnabled = 1;
    get("DDNS-User=", r.DdnsUser);
    get("DDNS-Passwd=", r.DdnsPassword);
    get("DDNS-Host=", r.DdnsHost);
    long p = 0;
    // A missing or unreadable DDNS-Port, or one outside 0 to 65535, gives 808.
    r.DdnsPort = LineValue(lines, "DDNS-Port=", 0, v) && ReadNumber(v, p) && p >= 0 && p <= 65535 ? static_cast<int32_t>(p) : 808;
    get("Software-Version=", r.Version);
    r.MacKey = NormalizeMac(r.MacText);
    info = std::move(r);
    return true;
}

TBinReply ClassifyBinReply(const uint8_t* d, size_t len) {
    // The type is read little-endian from bytes 2 and 3, and each type has its own minimum length.
    // For example, the bytes 01 8F give 0x8F01, a probe, but only when at least 140 bytes arrived.
    if (!d || len < 4 || d[0] != 0x10 || d[1] != 0x10) return TBinReply::None;
    switch (U16le(d + 2)) {
    case 0x8F01: return len >= 140 ? TBinReply::Probe : TBinReply::None;
    case 0x8F12: return len >= 136 ? TBinReply::Device : TBinReply::None;
    case 0x8F0F: return len >= 337 ? TBinReply::Ddns : TBinReply::None;
    default: return TBinReply::None;
    }
}

// The answer copies the first 8 bytes, writes type low byte first, sets bytes 6 and 7 to 128 and
// 0, then appends 128 body bytes, 136 in all. The caller must ensure bodyFrom + 128 is within the
// datagram, which the minimum lengths do: 12 + 128 = 140 for a probe and 8 + 128 = 136 for a
// device.
static std::vector<uint8_t> BinAnswer(const uint8_t* d, uint16_t type, size_t bodyFrom) {
    std::vector<uint8_t> a(d, d + 8);
    a[2] = static_cast<uint8_t>(type & 0xFF);
    a[3] = static_cast<uint8_t>(type >> 8);
    a[6] = 128;
    a[7] = 0;
    a.insert(a.end(), d + bodyFrom, d + bodyFrom + 128);
    return a;
}

std::vector<uint8_t> AnswerBinProbe(const uint8_t* d, size_t len) {
    if (ClassifyBinReply(d, len) != TBinReply::Probe) return {};
    // A probe is answered with type 0x0F12 and the body from byte 12.
    return BinAnswer(d, 0x0F12, 12);
}

bool ParseBinDevice(const uint8_t* d, size_t len, TDevInfo& info, std::vector<uint8_t>& answer) {
    if (ClassifyBinReply(d, len) != TBinReply::Device) return false;
    TDevInfo r;
    r.SearchKind = 8;
    // Texts at fixed offsets are cut at len, so a datagram of exactly 136 bytes leaves Version, at
    // 136, empty.
    r.IP = FieldText(d, len, 8, 16);
    r.Mask = FieldText(d, len, 24, 16);
    r.Gateway = FieldText(d, len, 40, 16);
    r.Dns1 = FieldText(d, len, 56, 16);
    r.Dns2 = FieldText(d, len, 72, 16);
    r.HttpPort = U16le(d + 88);
    r.Port2 = U16le(d + 94);
    r.MacText = MacToHex(d + 96);
    r.Port4 = U16le(d + 102);
    // Seven bytes from offset 104 give 14 hex digits.
    r.SerialNo = BytesToHex7(d + 104);
    // A nonzero byte 111 gives 1; a zero byte gives 2.
    r.NetMode = d[111] != 0 ? 1 : 2;
    r.DevName = FieldText(d, len, 112, 24);
    r.Version = FieldText(d, len, 136, 32);
    r.ExtraNo = 0;
    r.MacKey = NormalizeMac(r.MacText);
    info = std::move(r);
    // A device is answered with type 0x0F0F and the body from byte 8.
    answer = BinAnswer(d, 0x0F0F, 8);
    return true;
}

bool ParseBinDdns(const uint8_t* d, size_t len, std::string& mac, std::string& password, std::string& user,
                  std::string& host) {
    if (ClassifyBinReply(d, len) != TBinReply::Ddns) return false;
    mac = MacToHex(d + 96);
    // Texts at 142, 272 and 336 are cut at len. The 337-byte minimum leaves at least one byte for
    // the host.
    password = FieldText(d, len, 142, 130);
    user = FieldText(d, len, 272, 64);
    host = FieldText(d, len, 336, 64);
    return true;
}

bool AddressTextHasIp(const std::string& Text, const std::string& Ip) {
    if (Ip.empty()) return false;
    auto part = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; };
    for (size_t p = Text.find(Ip); p != std::string::npos; p = Text.find(Ip, p + 1)) {
        const bool left = p == 0 || !part(Text[p - 1]);
        const size_t e = p + Ip.size();
        const bool right = e >= Text.size() || !part(Text[e]);
        if (left && right) return true;
    }
    return false;
}
