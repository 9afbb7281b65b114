/*
 * Checks the TTools_Net address helpers and IsUsableIp, binding to free UDP and TCP ports, and
 * HttpGet against the LoopbackHttp server.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/tools_net.h"
#include "loopback_http.h"
#include "platform/socket.h"

TEST(NetTools, PrivateAndUsableAddresses) {
    struct Case { const char* ip; bool isPrivate; bool usable; } cases[] = {
        {"172.20.1.1", true, true},    {"172.32.1.1", false, true}, {"172.5.1.1", false, true},
        {"172.16.0.1", true, true},    {"172.31.255.1", true, true}, {"172.3.1.1", false, true},
        {"10.0.0.1", true, true},      {"192.168.1.1", true, true},  {"169.254.3.4", true, true},
        {"127.0.0.1", true, false},    {"127.0.0.2", false, false},  {"0.0.0.0", false, false},
        {"8.8.8.8", false, true},      {"localhost", false, false},
    };
    for (auto& c : cases) {
        EXPECT_EQ(TTools_Net::IsPrivateIp(c.ip), c.isPrivate) << c.ip;
        EXPECT_EQ(IsUsableIp(c.ip), c.usable) << c.ip;
    }
}

TEST(NetTools, AddressTextAndRecord) {
    EXPECT_EQ(TTools_Net::IpToStr({192, 168, 1, 2}), "192.168.1.2");
    EXPECT_EQ(TTools_Net::StrToIp("10.1.2.3"), (TIPv4Bytes{10, 1, 2, 3}));
    for (const char* bad : {"1.2.3", "1.2.3.300", "a.b.c.d", "", "1..2.3"})
        EXPECT_THROW(TTools_Net::StrToIp(bad), std::invalid_argument) << bad;
    TTaggedAddr rec;
    TTools_Net::PackTaggedAddr("REQ", {192, 168, 1, 2}, rec, 60010);
    // Three tag bytes, then four address bytes, then the port low byte first: 60010 is 0xEA6A,
    // stored as 6A EA.
    const uint8_t expected[9] = {'R', 'E', 'Q', 192, 168, 1, 2, 0x6A, 0xEA};
    EXPECT_EQ(std::memcmp(&rec, expected, 9), 0);
    struct Cmp { const char* a; const char* b; int r; } cmps[] = {
        {"192.168.1.10", "192.168.1.9", 1}, {"10.0.0.1", "10.0.0.1", 0}, {"9.0.0.1", "10.0.0.1", -1},
        {"1.2.3", "1.2.3.0", 0},
    };
    for (auto& c : cmps) EXPECT_EQ(TTools_Net::CompareIp(c.a, c.b), c.r) << c.a << " " << c.b;
    std::vector<std::string> ips;
    TTools_Net::GetLocalIps(ips);
    for (auto& ip : ips) EXPECT_TRUE(IsUsableIp(ip)) << ip;
}

TEST(NetTools, FreePortsSkipTakenOnes) {
    kv::UdpSocket taken;
    ASSERT_TRUE(taken.Bind(0, 0));
    const uint16_t start = taken.Port();
    kv::UdpSocket server;
    uint16_t bound = 0;
    // The search starts at a port that is already taken and moves on, so the bound port is above
    // it.
    ASSERT_TRUE(TTools_Net::BindFreeUdpPort(server, start, &bound));
    EXPECT_GT(bound, start);
    EXPECT_EQ(server.Port(), bound);

    kv::TcpListener takenTcp;
    ASSERT_TRUE(takenTcp.Listen(0, 0));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    uint16_t tcpPort = 0;
    // The same search on a raw TCP socket, starting at the port the listener holds.
    EXPECT_TRUE(TTools_Net::BindFreePort(fd, takenTcp.Port(), &tcpPort));
    EXPECT_GT(tcpPort, takenTcp.Port());
    ::close(fd);
}

TEST(NetTools, HttpGetAuthorizesOnlyWithAUserAndFailsOnErrors) {
    LoopbackHttp server;
    std::string text;
    ASSERT_TRUE(TTools_Net::HttpGet(server.Url("/ok"), text, 5000, "", "pw"));
    EXPECT_EQ(text, "hello");
    // Without a user, no Authorization header is sent, even when a password is given.
    EXPECT_EQ(server.LastRequest().find("Authorization"), std::string::npos);
    ASSERT_TRUE(TTools_Net::HttpGet(server.Url("/ok"), text, 5000, "admin", "pw"));
    // With a user, the header carries the Basic credential built from the user and password.
    EXPECT_NE(server.LastRequest().find("Authorization: Basic YWRtaW46cHc="), std::string::npos);
    text = "unchanged";
    // An error status returns false and leaves text untouched. An empty URL fails the same way, as
    // the next checks show.
    EXPECT_FALSE(TTools_Net::HttpGet(server.Url("/404"), text, 5000));
    EXPECT_FALSE(TTools_Net::HttpGet("", text, 5000));
    EXPECT_EQ(text, "unchanged");
}
