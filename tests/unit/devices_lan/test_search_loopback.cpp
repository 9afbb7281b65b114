// The 924-series search and network set, and the kind-4 search library, against camsim's LAN
// responders on loopback; the 924 CGI calls against a loopback HTTP server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QObject>

#include "devices/discovery/find_hisi.h"
#include "devices/discovery/t924_series.h"
#include "lan_world.h"
#include "platform/socket.h"
#include "support/loopback_http.h"
#include "support/wait.h"

using lantest::WaitPumping;

namespace {

// The flagged copy has byte 302 set, which ParseSearchReply refuses, so only the plain kind-9
// camera may be found.
TEST(Lan924Search, FindsCameraAndSkipsFlaggedReply) {
    lantest::LoopbackLan lan(false);
    ASSERT_TRUE(lan.ok) << lan.error;
    lan.responder.AddDevice(lantest::Device(9));
    auto flagged = lantest::Device(9);
    flagged.mac = "0200AABBCCEE";
    flagged.flag302 = true;
    lan.responder.AddDevice(flagged);
    TT924Series s;
    // A short wait step keeps each empty wait, and so the search, brief.
    s.SetWaitStepMs(20);
    QObject ctx;
    std::vector<TDevInfo> found;
    // Replies reach the callback through events delivered to ctx, which is why the test pumps
    // events while it waits.
    s.Search(lan.net, [&](const TDevInfo& i) {
        found.push_back(i);
        return true;
    }, &ctx);
    // The search can finish before its queued deliveries have run, so found is checked only after
    // a second pumping wait.
    ASSERT_TRUE(WaitPumping([&] { return s.RunningSearches() == 0; }));
    WaitPumping([&] { return !found.empty(); }, 2000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].SearchKind, 9);
    // Kind 9's MAC text is colon-separated; port and serial follow Device(9): 8000 + 9 and KVLN +
    // (1000 + 9).
    EXPECT_EQ(found[0].MacText, "02:00:aa:bb:cc:09");
    EXPECT_EQ(found[0].HttpPort, 8009);
    EXPECT_EQ(found[0].SerialNo, "KVLN1009");
}

TEST(Lan924Search, EndsWithoutRepliesAndDropsForGoneReceiver) {
    lantest::LoopbackLan lan;
    ASSERT_TRUE(lan.ok) << lan.error;
    TT924Series s;
    s.SetWaitStepMs(10);
    std::atomic<int> calls{0};
    {
        auto ctx = std::make_unique<QObject>();
        s.Search(lan.net, [&](const TDevInfo&) {
            ++calls;
            return true;
        }, ctx.get());
        // No event runs meanwhile: the reply's delivery stays queued.
        ASSERT_TRUE(kvtest::WaitUntil([&] { return s.RunningSearches() == 0; }));
    }   // the receiver goes before its queued delivery runs
    // Running the queued delivery now must not reach the lambda, since its receiver was destroyed.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 0);
    // Nobody answers on this port: the search ends by its empty waits.
    kv::UdpSocket idle;
    ASSERT_TRUE(idle.Bind(0x7F000001u, 0));
    QObject ctx2;
    TLanSearchNet idleNet = lan.net;
    idleNet.Port924 = idle.Port();
    s.Search(idleNet, [&](const TDevInfo&) { return true; }, &ctx2);
    EXPECT_TRUE(WaitPumping([&] { return s.RunningSearches() == 0; }, 5000));
}

TEST(Lan924Search, NetworkSetNeedsTheAccount) {
    lantest::LoopbackLan lan(false);
    ASSERT_TRUE(lan.ok) << lan.error;
    lan.responder.AddDevice(lantest::Device(9));
    TT924Series s(lan.net);
    // A half-second step leaves the responder time to answer each network set.
    s.SetWaitStepMs(500);
    TDevInfo oldInfo;
    oldInfo.MacKey = "0200AABBCC09";
    TDevInfo newInfo;
    newInfo.IP = "127.0.0.9";
    newInfo.HttpPort = 8100;
    newInfo.NetMode = 2;
    // A wrong password fails; only the right one moves the camera to 127.0.0.9.
    EXPECT_FALSE(s.SetNetwork(oldInfo, newInfo, "wrong", "admin"));
    EXPECT_TRUE(s.SetNetwork(oldInfo, newInfo, "secret", "admin"));
    EXPECT_EQ(lan.responder.Devices()[0].ip, "127.0.0.9");
    TDevInfo bad;
    bad.MacKey = "XYZ";
    // MacKey "XYZ" fails without a record being sent, and the responder counts one set in all, the
    // accepted one.
    EXPECT_FALSE(s.SetNetwork(bad, newInfo, "secret", "admin"));
    EXPECT_EQ(lan.responder.Stats().networkSets, 1);
}

// Datagrams that are no answer keep arriving after a network set: the wait for the answer still
// ends at its deadline, while they go on.
TEST(Lan924Search, NetworkSetWaitEndsWhileOtherDatagramsArrive) {
    lantest::LoopbackLan lan(false);
    ASSERT_TRUE(lan.ok) << lan.error;
    kv::UdpSocket peer;
    ASSERT_TRUE(peer.Bind(0x7F000001u, 0));
    // Network sets now go to this socket, which answers only with datagrams that are no answer to
    // them.
    lan.net.Port924 = peer.Port();
    std::atomic<bool> returned{false};
    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        uint8_t buf[1100];
        kv::SockAddr from;
        // Waits up to ten seconds for the set request, learning where to send back.
        if (peer.RecvFrom(buf, sizeof buf, from, 10000) < 0) return;
        // Every 2 ms a datagram of another kind, far inside one wait step, until the wait ended
        // (or 20 s passed).
        const uint8_t other[8] = {'D', 'H', 0x01, 0x01, 0, 0, 0, 0};
        for (int i = 0; i < 10000 && !returned.load(); ++i) {
            peer.SendTo(from, other, sizeof other);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        flooding = false;
    });
    TT924Series s(lan.net);
    // The step is longer than the 300 ms answer deadline and a datagram arrives every 2 ms, so
    // only the deadline can end the wait.
    s.SetWaitStepMs(1000);
    s.SetAnswerDeadlineMs(300);
    TDevInfo oldInfo;
    oldInfo.MacKey = "0200AABBCC09";
    TDevInfo newInfo;
    newInfo.IP = "127.0.0.9";
    EXPECT_FALSE(s.SetNetwork(oldInfo, newInfo, "secret", "admin"));
    // If the flood had already stopped, SetNetwork returned only after its roughly 20 s run, not
    // at the deadline.
    EXPECT_TRUE(flooding.load()) << "the wait outlasted the other datagrams";
    // Ends the flood loop so the thread can be joined.
    returned = true;
    flood.join();
}

TEST(LanKind4, LibraryFindsServerAndStopsCleanly) {
    lantest::LoopbackLan lan(false);
    ASSERT_TRUE(lan.ok) << lan.error;
    lan.responder.AddDevice(lantest::Device(4));
    std::mutex m;
    std::vector<TDevInfo> found;
    {
        // The callback runs on the library's own thread, so found is guarded by the mutex on both
        // sides.
        TFind_Hisi f([&](const TDevInfo& i) {
            std::lock_guard<std::mutex> g(m);
            found.push_back(i);
        }, KV_DVSNET_SO);
        ASSERT_TRUE(f.Loaded());
        f.Search(lan.net);
        f.Search(lan.net);   // a search already running starts its window again
        ASSERT_TRUE(WaitPumping([&] {
            std::lock_guard<std::mutex> g(m);
            return !found.empty();
        }));
    }   // destroyed mid-search: the library's thread is joined before it is unloaded
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].SearchKind, 4);
    // The MAC comes lower case without separators, and the port is Device(4)'s 8000 + 4.
    EXPECT_EQ(found[0].MacText, "0200aabbcc04");
    EXPECT_EQ(found[0].IP, "127.0.0.1");
    EXPECT_EQ(found[0].HttpPort, 8004);
    EXPECT_EQ(found[0].Port2, 8000);
    EXPECT_EQ(found[0].Port3, 7);
    EXPECT_EQ(found[0].Value13, 9);
    EXPECT_EQ(found[0].NetMode, 2);
}

TEST(LanKind4, MissingLibraryDoesNothing) {
    // The library path does not exist: nothing is loaded, Search returns without work, and the
    // FAIL callback never runs.
    TFind_Hisi f([](const TDevInfo&) { FAIL(); }, "/nonexistent/909/DVSNETClient.so");
    EXPECT_FALSE(f.Loaded());
    f.Search(TLanSearchNet{});
}

TEST(Lan924Cgi, CredentialsEncodedAndAuthFailureIsFalse) {
    std::mutex m;
    std::vector<std::string> paths;
    // Answers by path: "pwd=bad" gives 200 with an "Auth Failed" body, "nope" gives 401,
    // get_params returns var lines, and anything else gets "OK".
    kvtest::LoopbackHttpServer http([&](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        {
            std::lock_guard<std::mutex> g(m);
            paths.push_back(r.path);
        }
        if (r.path.find("pwd=bad") != std::string::npos) s.SendAll(kvtest::HttpReply("200 OK", "Auth Failed"));
        else if (r.path.find("nope") != std::string::npos) s.SendAll(kvtest::HttpReply("401 Unauthorized", ""));
        else if (r.path.find("get_params") != std::string::npos)
            s.SendAll(kvtest::HttpReply("200 OK", "var ip=\"10.1.1.2\";\r\nvar geteway=\"10.1.1.1\";\r\nvar port=81;\r\n"));
        else s.SendAll(kvtest::HttpReply("200 OK", "OK"));
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(http.Port());
    TT924Series s;
    // The user is trimmed and the password percent-encoded, as paths[0] shows:
    // user=admin&pwd=a%26b%20c.
    EXPECT_TRUE(s.CheckLogin(base, " admin ", "a&b c"));
    // A 200 reply whose body says "Auth Failed" still counts as a failed login, as does the 401
    // below.
    EXPECT_FALSE(s.CheckLogin(base, "admin", "bad"));
    EXPECT_FALSE(s.CheckLogin(base, "nope", "x"));
    TDevInfo cur;
    cur.IP = "127.0.0.1";
    cur.HttpPort = http.Port();
    s.SetCurrentDevice(&cur);
    // The base URL comes from the current device's IP and HTTP port.
    EXPECT_EQ(s.BaseUrl(), base);
    // Three login checks went first, so this request is paths[3]; its '#' is sent as %23.
    EXPECT_TRUE(s.ResetDefaults("admin", "p#1"));
    TDevInfo got;
    ASSERT_TRUE(s.GetParams("admin", "x", got));
    EXPECT_EQ(got.IP, "10.1.1.2");
    EXPECT_EQ(got.Gateway, "10.1.1.1");
    EXPECT_EQ(got.HttpPort, 81);
    std::lock_guard<std::mutex> g(m);
    ASSERT_GE(paths.size(), 4u);
    EXPECT_EQ(paths[0], "/get_params.cgi?user=admin&pwd=a%26b%20c");
    EXPECT_EQ(paths[3], "/set_default.cgi?&loginuse=admin&loginpas=p%231");
}

}  // namespace

namespace {

// A 924 camera's CGI side: answers by path and records every request with its authorization.
struct Cgi924 {
    std::mutex m;
    // Written from the server's thread and read by the test, hence the mutex around it.
    std::vector<std::pair<std::string, bool>> log;   // path, Basic authorization sent
    std::string setWifiAnswer = "reboot";
    bool answerReboot = true;
    kvtest::LoopbackHttpServer http{[this](const kvtest::HttpRequest& r, kv::TcpSocket& s) {
        {
            std::lock_guard<std::mutex> g(m);
            log.emplace_back(r.path, r.headers.count("authorization") > 0);
        }
        // rfind with position 0 tests for a prefix; set_wifi answers with setWifiAnswer, and
        // reboot answers 404 when answerReboot is false.
        if (r.path.rfind("/set_wifi.cgi", 0) == 0) s.SendAll(kvtest::HttpReply("200 OK", setWifiAnswer));
        else if (r.path.rfind("/reboot.cgi", 0) == 0 && !answerReboot) s.SendAll(kvtest::HttpReply("404 Not Found", ""));
        else s.SendAll(kvtest::HttpReply("200 OK", "ok"));
    }};
    // Returns a copy taken under the lock, so the test reads it while the server may still append.
    std::vector<std::pair<std::string, bool>> Log() {
        std::lock_guard<std::mutex> g(m);
        return log;
    }
};

TEST(Lan924Cgi, SetWifiRebootsWithBasicAuthorizationOnly) {
    struct Case {
        const char* answer;
        bool rebootAnswered;
        int result;
    } cases[] = {{"reboot", true, 1}, {"reboot", false, 2}, {"ok", true, 0}};
    for (const auto& c : cases) {
        Cgi924 cam;
        cam.setWifiAnswer = c.answer;
        cam.answerReboot = c.rebootAnswered;
        TT924Series s;
        TDevInfo cur;
        cur.IP = "127.0.0.1";
        cur.HttpPort = cam.http.Port();
        s.SetCurrentDevice(&cur);
        EXPECT_EQ(s.SetWifi("admin", "pw", {{"ssid", "my net&x=1"}, {"wpa_psk", "k#1"}}), c.result) << c.answer;
        const auto log = cam.Log();
        ASSERT_GE(log.size(), 1u);
        // Fixed parameters precede the SSID, and its '&' and '=' are encoded so the value cannot
        // add parameters of its own.
        EXPECT_NE(log[0].first.find("&channel=5&enable=&ssid=my%20net%26x%3D1"), std::string::npos) << log[0].first;
        EXPECT_NE(log[0].first.find("&wpa_psk=k%231"), std::string::npos);
        // set_wifi goes without an Authorization header; only the reboot request carries Basic
        // authorization.
        EXPECT_FALSE(log[0].second);
        if (c.result != 0) {
            ASSERT_EQ(log.size(), 2u);
            EXPECT_EQ(log[1].first, "/reboot.cgi?next_url=reboot.htm");
            EXPECT_TRUE(log[1].second);
        }
    }
}

TEST(Lan924Cgi, FactoryParamsNeverResetAnOlderCamera) {
    lantest::LoopbackLan lan(false);
    ASSERT_TRUE(lan.ok) << lan.error;
    lan.responder.AddDevice(lantest::Device(9));
    struct Case {
        const char* version;
        bool moved;
        const char* expectPath;   // the request after the factory parameters, "" for a network set
    } cases[] = {{"48.2.0.120", true, ""},
                 {"48.2.0.120", false, "/reboot.cgi?loginuse=admin&loginpas=secret"},
                 {"48.2.0.121", false, "/set_default.cgi?&loginuse=admin&loginpas=secret"},
                 {"48.2.0.99", true, ""}};
    for (const auto& c : cases) {
        // A fresh server per case keeps each log to that case's requests, while the shared
        // responder's count is read as a difference.
        Cgi924 cam;
        TT924Series s(lan.net);
        s.SetWaitStepMs(500);
        TDevInfo oldInfo;
        oldInfo.IP = "127.0.0.1";
        oldInfo.HttpPort = cam.http.Port();
        oldInfo.MacKey = "0200AABBCC09";
        oldInfo.Version = c.version;
        s.SetCurrentDevice(&oldInfo);
        // The new settings copy the old ones, so only the IP differs when the camera is moved.
        TDevInfo newInfo = oldInfo;
        if (c.moved) newInfo.IP = "127.0.0.20";
        const int setsBefore = lan.responder.Stats().networkSets;
        EXPECT_TRUE(s.SetFactoryParams("admin", "secret", "wm", oldInfo, newInfo)) << c.version;
        const auto log = cam.Log();
        ASSERT_GE(log.size(), 1u);
        EXPECT_EQ(log[0].first.rfind("/set_factory_param.cgi?user=admin&pwd=secret&mac=", 0), 0u);
        if (*c.expectPath) {
            ASSERT_EQ(log.size(), 2u) << c.version;
            EXPECT_EQ(log[1].first, c.expectPath);
        } else {
            EXPECT_EQ(log.size(), 1u) << c.version;
            EXPECT_EQ(lan.responder.Stats().networkSets, setsBefore + 1) << c.version;
        }
    }
}

}  // namespace
