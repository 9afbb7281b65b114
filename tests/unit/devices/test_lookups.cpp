// Address lookups of the stream threads against loopback fakes of the relay and the ID service.
#include <gtest/gtest.h>

#include <thread>

#include "core/settings.h"
#include "devices/video_thread_hisi.h"
#include "devices_fixture.h"
#include "platform/ini_file.h"
#include "platform/socket.h"
#include "support/loopback_http.h"
#include "support/restore.h"
#include "support/wait.h"

using devtest::AppDir;

namespace {
// Answers one HTTP request with a body and keeps its request line.
class OneShotHttp {
public:
    // The handler answers only the first request it gets and ignores later ones; port is declared
    // after server_, so the server already exists when its port is read here.
    explicit OneShotHttp(const std::string& body)
        : server_([this, body](const kvtest::HttpRequest& req, kv::TcpSocket& s) {
              if (served_) return;
              served_ = true;
              requestLine_ = req.requestLine;
              s.SendAll("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
              s.Close();
          }),
          port(server_.Port()) {}
    ~OneShotHttp() { Finish(); }
    // Waits up to ten seconds for a request to be served, then stops the server thread, which is
    // what makes requestLine_ readable here; the destructor calls it too.
    std::string Finish() {
        kvtest::WaitUntil([&] { return server_.Served() > 0; }, 10000);
        server_.Stop();
        return requestLine_;
    }

private:
    bool served_ = false;          // server thread only
    std::string requestLine_;      // read after the server thread stopped
    kvtest::LoopbackHttpServer server_;

public:
    const uint16_t port;
};
}  // namespace

// In each answer the first character tells success (1) or failure (0), and the rest is host[:port]
// or the status text. The cases show the port falling back to 80 when none is given and to 8168
// when it is not a number.
TEST(Lookups, RemoteAddressAnswersAndAnEncodedId) {
    AppDir();
    // With no sleep after a refused lookup, the failing case returns at once.
    kvtest::Restore refusedSleep{StreamTimeouts().LookupRefusedSleepMs, 0};
    struct Case { const char* answer; bool ok; const char* host; int port; const char* status; } cases[] = {
        {"1h.example:99", true, "h.example", 99, ""},
        {"1h.example", true, "h.example", 80, ""},
        {"1h.example:x", true, "h.example", 8168, ""},
        {"0IDS_NOSUCHKEY", false, "", 0, "IDS_NOSUCHKEY"},
    };
    for (const auto& c : cases) {
        OneShotHttp server(c.answer);
        GProxyHost = "127.0.0.1";
        GProxyPort = server.port;
        // The ID holds an ampersand and a space; it must reach the query string percent-encoded,
        // as %26 and %20, which the request-line check below confirms.
        TVideoThread_Hisi t(922, true, 0, false, "pw", "admin", "a&b c", "a&b c");
        std::string status;
        t.SetOnStatusText([&](const std::string& s) { status = s; });
        std::string host, pwd, acc;
        int port = 0;
        EXPECT_EQ(t.QueryRemoteAddr(host, port, pwd, acc), c.ok) << c.answer;
        EXPECT_EQ(host, c.host) << c.answer;
        EXPECT_EQ(port, c.port) << c.answer;
        EXPECT_EQ(status, c.status) << c.answer;
        // The status handler captures a local of this iteration, so it is cleared before that
        // local goes out of scope.
        t.ClearEvents();
        EXPECT_EQ(server.Finish(), "GET /func/getremote.asp?id=a%26b%20c HTTP/1.1") << c.answer;
    }
}

TEST(Lookups, GesReplyAcceptedOnlyFromTheRelayAsked) {
    AppDir();
    kv::UdpSocket relay, stranger, client;
    ASSERT_TRUE(relay.Bind(kv::kLoopback, 0));
    ASSERT_TRUE(stranger.Bind(0x7F000002u, 0));   // 127.0.0.2: another host on the path
    ASSERT_TRUE(client.Bind(kv::kLoopback, 0));
    GProxyHost = "127.0.0.1";
    GOptionIni->WriteInteger("Net", "RelayUdpPort", relay.Port());
    const std::string id = "KVID0001";
    auto reply = [&](const std::string& host, const std::string& lanHost) {
        return "GES" + std::string("kvid0001") + "\x05" + "9.9.9.9\x05" + "5000\x05" + host + "\x05" + lanHost +
               "\x05" + "8168\x05" + "1\x05" + "\x05" + "901\x05" + "1\x06" + "chan\x06" + "8000\x06" + "0";
    };
    std::string request, strangerGot;
    std::thread peer([&] {
        char buf[2048];
        kv::SockAddr from;
        const long n = relay.RecvFrom(buf, sizeof buf, from, 10000);
        if (n <= 0) return;
        request.assign(buf, static_cast<size_t>(n));
        const std::string fake = reply("6.6.6.6", "");
        stranger.SendTo(from, fake.data(), fake.size());
        const long q = stranger.RecvFrom(buf, sizeof buf, from, 10000);
        if (q > 0) strangerGot.assign(buf, static_cast<size_t>(q));
        // The reply goes to the client's port with its address set to loopback.
        kv::SockAddr to = client.LocalAddress();
        to.ip = kv::kLoopback;
        const std::string real = reply("2.2.2.2", "192.168.1.9");
        relay.SendTo(to, real.data(), real.size());
    });
    TVideoThread_Hisi t(922, true, 0, false, "pw", "admin", id, id);
    TDevIPInfo info;
    const bool ok = t.LookupByGES(&client, id, info, 1);
    peer.join();
    ASSERT_TRUE(ok);
    // The lookup asks with GES, the ID as given, a 0x05 separator and 0.
    EXPECT_EQ(request, "GES" + id + "\x05" + "0");
    EXPECT_EQ(strangerGot, "QUT");
    EXPECT_EQ(info.Host, "2.2.2.2") << "the stranger's address was taken";
    EXPECT_EQ(info.Port, 8000);
    EXPECT_EQ(info.UsePort, 8000);
    EXPECT_EQ(info.LanPort, 8175) << "LAN port 0 of a model 901";
    EXPECT_EQ(info.ChannelName, "chan");
    EXPECT_TRUE(info.Found);
}

TEST(Lookups, PunchTakesTheDevicesNewPortButNoStranger) {
    AppDir();
    kv::UdpSocket relay, device, deviceNat, stranger, client;
    ASSERT_TRUE(relay.Bind(kv::kLoopback, 0));
    ASSERT_TRUE(device.Bind(kv::kLoopback, 0));
    ASSERT_TRUE(deviceNat.Bind(kv::kLoopback, 0));   // the device as its router maps it
    ASSERT_TRUE(stranger.Bind(0x7F000002u, 0));
    ASSERT_TRUE(client.Bind(kv::kLoopback, 0));
    GProxyHost = "127.0.0.1";
    GOptionIni->WriteInteger("Net", "RelayUdpPort", relay.Port());
    TDevIPInfo info;
    info.Host = "127.0.0.1";
    info.UsePort = device.Port();
    info.Mode = 2;
    std::thread peer([&] {
        char buf[1064];
        kv::SockAddr from;
        if (device.RecvFrom(buf, sizeof buf, from, 10000) < 3) return;   // the first TST
        stranger.SendTo(from, "TST", 3);
        deviceNat.SendTo(from, "CVT", 3);
        const long n = deviceNat.RecvFrom(buf, sizeof buf, from, 10000);   // the confirmation
        if (n >= 3) deviceNat.SendTo(from, "TST", 3);
    });
    TVideoThread_Hisi t(922, true, 0, false, "pw", "admin", "X", "X");
    const bool ok = t.PunchUdpPath(&client, info, nullptr, false);
    peer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(info.Host, "127.0.0.1");
    EXPECT_EQ(info.UsePort, deviceNat.Port());
    EXPECT_FALSE(info.Relayed);
}

// A 5 ms receive wait keeps the silent case short.
TEST(Lookups, UdpRequestToASilentPeerAsksTwiceThenGivesUp) {
    AppDir();
    kvtest::Restore requestReceive{StreamTimeouts().UdpRequestReceiveMs, 5};
    kv::UdpSocket silent, client;
    ASSERT_TRUE(silent.Bind(kv::kLoopback, 0));
    ASSERT_TRUE(client.Bind(kv::kLoopback, 0));
    TVideoThread_Hisi t(922, true, 0, false, "pw", "admin", "X", "X");
    std::string reply, fromHost;
    int fromPort = 0;
    EXPECT_FALSE(t.UdpRequest(&client, "127.0.0.1", reply, "TST", nullptr, fromPort, fromHost, "TST", silent.Port()));
    int got = 0;
    char buf[64];
    kv::SockAddr from;
    while (silent.RecvFrom(buf, sizeof buf, from, 0) >= 0) ++got;
    EXPECT_EQ(got, 2);
    EXPECT_TRUE(reply.empty());
}
