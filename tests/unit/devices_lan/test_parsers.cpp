// Reply parsers of every search family, from bytes built here by the layouts (not by the parsers).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "devices/discovery/lan_search.h"
#include "devices/discovery/t924_series.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Turns text into its bytes with no terminating zero, so B("SQ610") is exactly five bytes.
Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Every reply parser takes start, length and the record to fill, and returns whether it accepted
// the reply; this only adapts a byte vector to that shape.
template <typename F>
bool Parse(F f, const Bytes& b, TDevInfo& info) { return f(b.data(), b.size(), info); }

TEST(LanHelpers, Conversions) {
    // Separators and spaces are dropped and letters are upper-cased; the expected result is nine
    // characters, so the output is not padded out to twelve.
    EXPECT_EQ(NormalizeMac("00-1a:2b 3c"), "001A2B03C");
    const uint8_t mac[7] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
    // The array holds seven bytes: MacToHex reads only the first six, BytesToHex7 reads all seven,
    // and both write lower case.
    EXPECT_EQ(MacToHex(mac), "001a2b3c4d5e");
    EXPECT_EQ(BytesToHex7(mac), "001a2b3c4d5e6f");
    const uint8_t ip[4] = {0xC0, 0xA8, 0x01, 0x0A};
    EXPECT_EQ(IpBytesToText(ip), "192.168.1.10");
    // Search kinds 0 to 10 map to these types by position, e.g. kind 2 gives 902 and kind 9 gives
    // 924; any kind outside 0..10 gives 0.
    const int expect[] = {901, 903, 902, 906, 909, 911, 912, 913, 918, 924, 926};
    for (int k = 0; k <= 10; ++k) EXPECT_EQ(SearchKindToDevType(k), expect[k]);
    EXPECT_EQ(SearchKindToDevType(-1), 0);
    EXPECT_EQ(SearchKindToDevType(11), 0);
}

TEST(LanHelpers, AddressMatchIsWholeAddress) {
    EXPECT_FALSE(AddressTextHasIp(";192.168.1.10", "192.168.1.1"));
    EXPECT_TRUE(AddressTextHasIp(";192.168.1.10", "192.168.1.10"));
    EXPECT_TRUE(AddressTextHasIp("192.168.1.10:8080", "192.168.1.10"));
    EXPECT_FALSE(AddressTextHasIp(";192.168.1.10", ""));
}

TEST(LanQueries, ExactBytes) {
    // The SQ610 query is a fixed 256-byte record; the checked offsets pin its magic text and a few
    // tag bytes inside it.
    const Bytes sq = BuildSq610Query();
    ASSERT_EQ(sq.size(), 256u);
    EXPECT_EQ(std::string(sq.begin(), sq.begin() + 5), "SQ610");
    EXPECT_EQ(sq[5], 0x10);
    EXPECT_EQ(sq[6], 6);
    EXPECT_EQ(sq[13], 0x20);
    EXPECT_EQ(sq[73], 0x1F);
    EXPECT_EQ(sq[127], 0x25);
    EXPECT_EQ(sq[159], 0x26);
    const Bytes mo = BuildMoIQuery();
    // 27 bytes: the four-letter magic, 4 at offset 15, 1 at the last byte and zeros elsewhere.
    const Bytes moExpect = {'M', 'O', '_', 'I', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(mo, moExpect);
    EXPECT_EQ(BuildBinQuery(), (Bytes{0x10, 0x10, 0x01, 0x0F, 0, 0, 0, 0}));
    // The HDS query is a text request ending in an empty line, with the given text as its
    // Client-ID.
    EXPECT_EQ(BuildHdsQuery("G"), "SEARCH * HDS/1.0\r\nCSeq:1\r\nClient-ID:G\r\nAccept-Type:text/HDP\r\nContent-Length:0\r\n\r\n");
}

TEST(LanParsers, Sq610) {
    TDevInfo r;
    Bytes b = B("SQ610");
    b.insert(b.end(), {16, 6, 0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e, 17, 4, 10, 0, 0, 7, 20, 2, 0x90, 0x1F, 31, 3, 0, 0, 1});
    const std::string longName = "ABCDEFGHIJKLMNOPQRST";
    // Tag 32 carries a 20-character name, of which only the first 16 are kept.
    b.push_back(32), b.push_back(static_cast<uint8_t>(longName.size()));
    b.insert(b.end(), longName.begin(), longName.end());
    // A zero tag ends the entry list.
    b.push_back(0);
    ASSERT_TRUE(Parse(ParseSq610Reply, b, r));
    EXPECT_EQ(r.SearchKind, 0);
    EXPECT_EQ(r.MacText, "001a2b3c4d5e");
    EXPECT_EQ(r.MacKey, "001A2B3C4D5E");
    EXPECT_EQ(r.IP, "10.0.0.7");
    EXPECT_EQ(r.HttpPort, 8080);
    EXPECT_EQ(r.NetMode, 1);
    EXPECT_EQ(r.DevName, "ABCDEFGHIJKLMNOP");   // at most 16

    Bytes first0 = B("SQ610");
    first0.push_back(0);
    // A reply whose list ends at once is still accepted.
    EXPECT_TRUE(Parse(ParseSq610Reply, first0, r));
    Bytes pastEnd = B("SQ610");
    // Tag 17 declares 40 bytes with only two left in the datagram, so the reply is refused instead
    // of read past its end.
    pastEnd.insert(pastEnd.end(), {17, 40, 1, 2});
    EXPECT_FALSE(Parse(ParseSq610Reply, pastEnd, r));
    // Tag 31's bytes choose the mode: first byte set gives 0, third byte set gives 1, none set
    // gives 2.
    const std::pair<Bytes, int> modes[] = {{{1, 0, 0}, 0}, {{0, 0, 1}, 1}, {{0, 0, 0}, 2}};
    for (const auto& [v, mode] : modes) {
        Bytes m = B("SQ610");
        m.push_back(31), m.push_back(3);
        m.insert(m.end(), v.begin(), v.end());
        ASSERT_TRUE(Parse(ParseSq610Reply, m, r));
        EXPECT_EQ(r.NetMode, mode);
    }
}

TEST(LanParsers, Imagia) {
    TDevInfo r;
    // Fields 0 to 16 are fixed and field 17 is given; fields 18 up to n-1 hold their own index, so
    // fields(19, ...) ends with ",18".
    auto fields = [](int n, const std::string& f17) {
        std::string t = "IMAGIAREPLY,0,00AABB,10.0.0.5,x,255.0.0.0,10.0.0.1,Name,h,u,p,zz,1,2,3,1,1," + f17;
        for (int i = 18; i < n; ++i) t += "," + std::to_string(i);
        return Bytes(t.begin(), t.end());
    };
    // How many fields a reply needs depends on field 17: with 1, eighteen are too few and nineteen
    // suffice; with 0, nineteen are still too few.
    EXPECT_FALSE(Parse(ParseImagiaReply, fields(18, "1"), r));
    ASSERT_TRUE(Parse(ParseImagiaReply, fields(19, "1"), r));
    EXPECT_EQ(r.DnsAuto, 1);
    EXPECT_EQ(r.HttpPort, 80);
    EXPECT_EQ(r.Extra2, 0);
    EXPECT_EQ(r.NetMode, 0);
    // The version joins fields 12, 13 and 14 with dots.
    EXPECT_EQ(r.Version, "1.2.3");
    EXPECT_FALSE(Parse(ParseImagiaReply, fields(19, "0"), r));
    ASSERT_TRUE(Parse(ParseImagiaReply, fields(22, "0"), r));
    // With field 17 at 0 the parser reads fields 18, 20 and 21 as well, which therefore hold their
    // own index numbers.
    EXPECT_EQ(r.Dns1, "18");
    EXPECT_EQ(r.DdnsExtra, "20");
    EXPECT_EQ(r.ExtraNo, 21);
}

// A 23-byte header ("MO_I", byte 4 set, declared payload length in byte 15) followed by `actual`
// payload bytes; payload bytes 62 and 63 hold the port big-endian, 0x1F90 = 8080.
Bytes MoI(uint32_t payloadLen, size_t actual) {
    Bytes b(23 + actual, 0);
    std::memcpy(b.data(), "MO_I", 4);
    b[4] = 1;
    b[15] = static_cast<uint8_t>(payloadLen);
    if (actual >= 64) {
        b[23 + 62] = 0x1F;
        b[23 + 63] = 0x90;
    }
    return b;
}

TEST(LanParsers, MoI) {
    TDevInfo r;
    ASSERT_TRUE(Parse(ParseMoIReply, MoI(64, 64), r));
    EXPECT_EQ(r.HttpPort, 8080);   // big-endian
    EXPECT_EQ(r.NetMode, 2);
    // Only the 64-byte payload is accepted: 100 declared and present is refused, and so is 195
    // declared with only 100 present.
    EXPECT_FALSE(Parse(ParseMoIReply, MoI(100, 100), r));
    EXPECT_FALSE(Parse(ParseMoIReply, MoI(195, 100), r));   // declared past the datagram
}

TEST(LanParsers, Uiv2) {
    TDevInfo r;
    Bytes b(200, 0);
    std::memcpy(b.data(), "uiv2", 4);
    // Bytes 4 and 5 become the version as two hex pairs joined by a dash, "01-0a".
    b[4] = 1, b[5] = 0x0a;
    b[16] = 10, b[19] = 5;    // IP
    b[20] = 10, b[23] = 1;    // gateway
    b[24] = 255;              // mask
    // Bytes 52 to 54 are unpacked into several small values; the expectations below pin that
    // unpacking.
    b[53] = 0xB5;
    b[54] = 0x8D;
    b[52] = 100;
    // From offset 108, zero-separated texts: "relay:81" splits at the colon, an empty text sits
    // between them, and the query-like text yields the username and userpwd values.
    const std::string texts = std::string("relay:81") + '\0' + '\0' + "ddns.host" + '\0' + '\0' +
                              "a=1&username=U&userpwd=P&" + '\0' + "unterminated";
    std::memcpy(&b[108], texts.data(), texts.size());
    // The buffer ends right after "unterminated", so the last text runs to the datagram's end
    // without a zero.
    b.resize(108 + texts.size());
    ASSERT_TRUE(Parse(ParseUiv2Reply, b, r));
    EXPECT_EQ(r.Version, "01-0a");
    EXPECT_EQ(r.IP, "10.0.0.5");
    EXPECT_EQ(r.Gateway, "10.0.0.1");
    EXPECT_EQ(r.Mask, "255.0.0.0");
    EXPECT_EQ(r.UiValue1, 5);
    EXPECT_EQ(r.UiValue4, 3);
    EXPECT_EQ(r.UiValue3, 1);
    EXPECT_EQ(r.NetMode, 1);
    EXPECT_EQ(r.UiValue2, 5);
    EXPECT_EQ(r.ExtraText1, "relay");
    EXPECT_EQ(r.ExtraText2, "81");
    EXPECT_EQ(r.DdnsHost, "ddns.host");
    EXPECT_EQ(r.DdnsUser, "U");
    EXPECT_EQ(r.DdnsPassword, "P");
    EXPECT_EQ(r.ExtraText3, "unterminated");
    ASSERT_TRUE(r.RawReply.has_value());
    Bytes small(40, 0);
    std::memcpy(small.data(), "uiv2", 4);
    // Forty bytes are too few for this layout even with the right magic.
    EXPECT_FALSE(Parse(ParseUiv2Reply, small, r));
}

TEST(LanParsers, CtpKeysMatchWhole) {
    TDevInfo r;
    // "-ddns" must not match the "-ddnsuser" or "-ddnspswd" lines; the MAC loses its colons, and
    // the unreadable "-portctp x" leaves the port at 80.
    ASSERT_TRUE(Parse(ParseCtpReply, B("REPLY\r\n-ddnsuser bob\r\n-ddnspswd pw\r\n-ddns host.example\r\n-mac 00:11:22:33:44:55\r\n-portctp x\r\n"), r));
    EXPECT_EQ(r.DdnsHost, "host.example");
    EXPECT_EQ(r.DdnsUser, "bob");
    EXPECT_EQ(r.DdnsPassword, "pw");
    EXPECT_EQ(r.MacText, "001122334455");
    EXPECT_EQ(r.HttpPort, 80);
    EXPECT_EQ(r.SearchKind, 5);
}

TEST(LanParsers, Hds) {
    TDevInfo r;
    // Unreadable DDNS-Port and DDNS-Enable values come out as 808 and 1; model QV_IPC gives kind
    // 10 and any other model kind 6, and Dhcp=1 gives mode 1 while Dhcp=0 gives mode 2.
    ASSERT_TRUE(Parse(ParseHdsReply, B("HDS/1.0 200 OK\r\nDevice-Model=QV_IPC\r\nDDNS-Port=x\r\nDDNS-Enable=y\r\nDhcp=1\r\n"), r));
    EXPECT_EQ(r.SearchKind, 10);
    EXPECT_EQ(r.DdnsPort, 808);
    EXPECT_EQ(r.DdnsEnabled, 1);
    EXPECT_EQ(r.NetMode, 1);
    EXPECT_EQ(r.HttpPort, 80);
    ASSERT_TRUE(Parse(ParseHdsReply, B("HDS/1.0 200 OK\r\nDevice-Model=X\r\nDhcp=0\r\n"), r));
    EXPECT_EQ(r.SearchKind, 6);
    EXPECT_EQ(r.NetMode, 2);
}

TEST(LanParsers, Binary) {
    const Bytes three = {0x10, 0x10, 0x01};
    // Three bytes are too short to be classified as any reply.
    EXPECT_EQ(ClassifyBinReply(three.data(), three.size()), TBinReply::None);
    Bytes probe(140, 0);
    probe[0] = probe[1] = 0x10, probe[2] = 0x01, probe[3] = 0x8F;
    // The answer copies the probe's 128 bytes from offset 12 to its offset 8, so a[8] is 12 and
    // a[135] is 139, giving 8 + 128 = 136 bytes with the length 128 in byte 6.
    for (int i = 12; i < 140; ++i) probe[i] = static_cast<uint8_t>(i);
    const Bytes a = AnswerBinProbe(probe.data(), probe.size());
    ASSERT_EQ(a.size(), 136u);
    EXPECT_EQ(a[2], 0x12);
    EXPECT_EQ(a[3], 0x0F);
    EXPECT_EQ(a[6], 128);
    EXPECT_EQ(a[8], 12);
    EXPECT_EQ(a[135], 139);

    // A device record: IP text at 8, port byte at 88 (0x50 = 80), MAC from 96, mode at 111, name
    // at 112 and version at 136.
    Bytes dev(150, 0);
    dev[0] = dev[1] = 0x10, dev[2] = 0x12, dev[3] = 0x8F;
    std::memcpy(&dev[8], "10.0.0.9", 8);
    dev[88] = 0x50;
    dev[96] = 0xAA;
    dev[111] = 1;
    std::memcpy(&dev[112], "Bin cam", 7);
    std::memcpy(&dev[136], "v1", 2);
    TDevInfo r;
    Bytes answer;
    ASSERT_TRUE(ParseBinDevice(dev.data(), dev.size(), r, answer));
    EXPECT_EQ(r.IP, "10.0.0.9");
    EXPECT_EQ(r.HttpPort, 80);
    EXPECT_EQ(r.MacText, "aa0000000000");
    EXPECT_EQ(r.NetMode, 1);
    EXPECT_EQ(r.DevName, "Bin cam");
    EXPECT_EQ(r.Version, "v1");
    // Accepting a device record also produces a 136-byte answer to send back.
    ASSERT_EQ(answer.size(), 136u);
    EXPECT_EQ(answer[2], 0x0F);
    EXPECT_EQ(answer[3], 0x0F);
    // A 100-byte record ends before the fields at 111 and beyond and is refused.
    EXPECT_FALSE(ParseBinDevice(dev.data(), 100, r, answer));
}

TEST(Lan924, SearchReply) {
    // 516 bytes: header 0x44 0x48 0x01 0x08, IP text at 4, MAC at 84..89, port at 90 little-endian
    // (0x51 = 81) and serial at 92; DDNS port 808 and enabled 1 come with no bytes set for them.
    Bytes b(516, 0);
    b[0] = 0x44, b[1] = 0x48, b[2] = 0x01, b[3] = 0x08;
    std::memcpy(&b[4], "10.0.0.3", 8);
    b[84] = 0xAA, b[89] = 0xFF;
    b[90] = 0x51, b[91] = 0x00;
    std::memcpy(&b[92], "ID924", 5);
    TDevInfo r;
    ASSERT_TRUE(TT924Series::ParseSearchReply(b.data(), b.size(), r));
    EXPECT_EQ(r.SearchKind, 9);
    EXPECT_EQ(r.MacText, "aa:00:00:00:00:ff");
    EXPECT_EQ(r.MacKey, "AA00000000FF");
    EXPECT_EQ(r.HttpPort, 81);
    EXPECT_EQ(r.SerialNo, "ID924");
    EXPECT_EQ(r.DdnsPort, 808);
    EXPECT_EQ(r.DdnsEnabled, 1);
    // 302 bytes are too short, and a nonzero byte 302 makes a full-length reply refused.
    EXPECT_FALSE(TT924Series::ParseSearchReply(b.data(), 302, r));
    b[302] = 1;
    EXPECT_FALSE(TT924Series::ParseSearchReply(b.data(), b.size(), r));
}

TEST(Lan924, NetworkSetRecord) {
    TDevInfo oldInfo, newInfo;
    oldInfo.MacKey = "AABBCCDDEEFF";
    newInfo.IP = "10.0.0.8";
    newInfo.HttpPort = 8080;
    newInfo.NetMode = 1;
    // The 324-byte record repeats the MAC at 84, puts port 8080 little-endian at 90, the user at
    // 236, the password at 268 and the mode at 301.
    const Bytes p = TT924Series::BuildNetworkSet(oldInfo, newInfo, "pw", "admin");
    ASSERT_EQ(p.size(), 324u);
    EXPECT_EQ(p[84], 0xAA);
    EXPECT_EQ(p[89], 0xFF);
    EXPECT_EQ(p[90], 0x90);
    EXPECT_EQ(p[91], 0x1F);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[236])), "admin");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[268])), "pw");
    EXPECT_EQ(p[301], 1);
    // A MacKey that is not twelve hex digits gives an empty record, so nothing can be sent.
    oldInfo.MacKey = "AABB";
    EXPECT_TRUE(TT924Series::BuildNetworkSet(oldInfo, newInfo, "pw", "admin").empty());
}

TEST(Lan924, VersionsCompareByNumber) {
    // Parts compare as numbers: 99 < 121 and 10 > 2, the opposite of text order.
    EXPECT_LT(TT924Series::CompareVersion("48.2.0.99", "48.2.0.121"), 0);
    EXPECT_EQ(TT924Series::CompareVersion("48.2.0.121", "48.2.0.121"), 0);
    EXPECT_GT(TT924Series::CompareVersion("48.10.0.1", "48.2.0.121"), 0);
}

TEST(Lan924, CgiValues) {
    // The "var " prefix is optional, double and single quotes are stripped, and lines may end in
    // "\r\n" or "\n".
    auto v = TT924Series::ParseCgiValues("var ip=\"10.0.0.2\";\r\nvar geteway='10.0.0.1';\nport=81\n");
    EXPECT_EQ(v["ip"], "10.0.0.2");
    EXPECT_EQ(v["geteway"], "10.0.0.1");
    EXPECT_EQ(v["port"], "81");
}

}  // namespace
