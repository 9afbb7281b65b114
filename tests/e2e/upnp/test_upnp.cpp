// The port-mapping keeper against a real gateway: miniupnpd in a namespace "gw", the keeper's
// thread inside a namespace "cl", both joined by a veth pair, nothing routed outside. upnpc and
// nft cross-check what the gateway holds. Skips when namespaces cannot be made.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include "core/settings.h"
#include "online/net_type_check.h"
#include "platform/ini_file.h"
#include "support/restore.h"
#include "support/process.h"
#include "support/ssdp_responder.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

using kvtest::Run;

TEST(UPnPSearch, RequestAndAnswerParsing) {
    EXPECT_EQ(TUPNP::SearchRequest("urn:schemas-upnp-org:service:WANPPPConnection:1"),
              "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 6\r\n"
              "ST: urn:schemas-upnp-org:service:WANPPPConnection:1\r\n\r\n");
    const std::string st = "urn:schemas-upnp-org:service:WANIPConnection:1";
    struct Case {
        std::string reply;
        bool ok;
        std::string location;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\nST: " + st + "\r\nLOCATION: http://10.77.0.1:5555/rootDesc.xml\r\n\r\n", true,
         "http://10.77.0.1:5555/rootDesc.xml"},
        {"HTTP/1.1 200 OK\r\nST: " + st + "\r\nLocation:\t  http://h/d.xml  \r\n", true, "http://h/d.xml"},
        {"HTTP/1.1 200 OK\r\nST: " + st + "\r\nlocation:http://h:80/x\r\n", true, "http://h:80/x"},
        {"HTTP/1.1 200 OK\r\nST: other\r\nLOCATION: http://h/d.xml\r\n", false, ""},
        {"HTTP/1.1 200 OK\r\nST: " + st + "\r\n\r\n", false, ""},
    };
    for (const auto& c : cases) {
        std::string loc;
        EXPECT_EQ(TUPNP::ParseSearchReply(c.reply, st, loc), c.ok) << c.reply;
        if (c.ok) {
            EXPECT_EQ(loc, c.location);
        }
    }
}

// A gateway that answers every search at once with a description nothing can use: the keeper
// asks it again no sooner than the search interval, however often mappings are requested, and
// maps at the next search once the gateway behaves.
TEST(UPnPKeeper, SearchesAtMostOncePerIntervalUntilAGatewayIsUsable) {
    kvtest::TempDir tmp("kvupnp");
    kvtest::SsdpResponder gw;
    kv::IniFile ini(tmp.path() + "Option.ini");
    const std::string at = "127.0.0.1:" + std::to_string(gw.Port());
    ini.WriteString("Net", "SSDPBroadcast", at);
    ini.WriteString("Net", "SSDPMulticast", at);
    // Put back also when an assertion ends the test early: the next test of the binary reads both.
    kvtest::Restore<kv::IniFile*> iniBack(GOptionIni, &ini);
    TUPnPTimings quick = UPnPTimings();
    quick.StepMs = 20;
    quick.SearchWaitMs = 200;
    quick.SearchIntervalMs = 1000;
    kvtest::Restore<TUPnPTimings> timingsBack(UPnPTimings(), quick);
    // One discovery sends at most 24 searches of two datagrams each.
    constexpr int kPerDiscovery = 48;
    {
        auto keeper = std::make_shared<TNetTypeCheck>();
        ASSERT_TRUE(keeper->Start());
        keeper->AddPortMapping("UDP", 25000, "Pelorand Live");
        ASSERT_TRUE(kvtest::WaitUntil([&] { return gw.Searches() > 0; }, 10000));
        // 2.5 s of requests arriving all the time: three discoveries at most.
        int port = 25001;
        EXPECT_FALSE(kvtest::WaitUntil(
            [&] {
                keeper->AddPortMapping("UDP", port++ % 8 + 25001, "Pelorand Live");
                return gw.Searches() > 4 * kPerDiscovery;
            },
            2500))
            << gw.Searches() << " searches";
        EXPECT_LE(gw.Searches(), 4 * kPerDiscovery);
        EXPECT_FALSE(keeper->GatewayFound());
        // The gateway behaves: the next search finds it and every requested mapping is made.
        gw.SetUsable(true);
        EXPECT_TRUE(kvtest::WaitUntil([&] { return gw.Mappings() >= 9; }, 15000)) << gw.Mappings();
        EXPECT_TRUE(keeper->GatewayFound());
        keeper->Stop();
        EXPECT_TRUE(keeper->WaitFor(15000));
    }
}

// Two namespaces and a gateway daemon; torn down in the destructor.
class Gateway {
public:
    Gateway() : gw_("kvgw" + std::to_string(getpid())), cl_("kvcl" + std::to_string(getpid())) {}
    ~Gateway() {
        if (!pidFile_.empty()) Run("kill $(cat '" + pidFile_ + "') 2>/dev/null");
        Run("ip netns del " + gw_ + " 2>/dev/null; ip netns del " + cl_ + " 2>/dev/null");
    }
    // False with a reason when this machine cannot hold the setup.
    bool Up(std::string& why) {
        for (const char* tool : {"ip", "nft", "miniupnpd", "upnpc"})
            if (!kvtest::HaveTool(tool) && Run(std::string("test -x /usr/sbin/") + tool) != 0) {
                why = std::string(tool) + " is not installed";
                return false;
            }
        if (Run("ip netns add " + gw_ + " 2>/dev/null") != 0) {
            why = "network namespaces cannot be made here (needs root and CAP_SYS_ADMIN)";
            return false;
        }
        made_ = true;
        const std::string g = "ip -n " + gw_ + " ", c = "ip -n " + cl_ + " ";
        const std::string script =
            "set -e; ip netns add " + cl_ + "; ip link add lan netns " + gw_ + " type veth peer name cl0 netns " + cl_ +
            "; " + g + "link add wan0 type veth peer name wanpeer; " + g + "addr add 10.77.0.1/24 dev lan; " + c +
            "addr add 10.77.0.2/24 dev cl0; " + g + "addr add 192.0.2.2/24 dev wan0; for i in lo lan wan0 wanpeer; do " +
            g + "link set $i up; done; " + c + "link set lo up; " + c + "link set cl0 up; " + c +
            "route add default via 10.77.0.1; " + g + "route add default via 192.0.2.1 dev wan0 onlink";
        if (Run("sh -c '" + script + "' 2>&1") != 0) {
            why = "the veth pair could not be made";
            return false;
        }
        dir_ = kvtest::MakeTempDir("kv-upnp");
        std::ofstream(dir_ + "rules.nft") << "table inet miniupnpd {\n  chain forward_miniupnpd {\n  }\n"
                                             "  chain prerouting_miniupnpd {\n  }\n  chain postrouting_miniupnpd {\n  }\n"
                                             "  chain forward {\n    type filter hook forward priority 0; policy accept;\n"
                                             "    jump forward_miniupnpd\n  }\n  chain prerouting {\n"
                                             "    type nat hook prerouting priority -100; policy accept;\n"
                                             "    jump prerouting_miniupnpd\n  }\n  chain postrouting {\n"
                                             "    type nat hook postrouting priority 100; policy accept;\n"
                                             "    jump postrouting_miniupnpd\n  }\n}\n";
        // The external address is only written into the namespace's rules and replies; a
        // reserved one would make the daemon refuse to map anything.
        std::ofstream(dir_ + "miniupnpd.conf")
            << "ext_ifname=wan0\nlistening_ip=lan\nport=5555\nenable_upnp=yes\nenable_natpmp=no\nsecure_mode=yes\n"
               "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\next_ip=11.22.33.44\nforce_igd_desc_v1=yes\n"
               "upnp_table_name=miniupnpd\nupnp_nat_table_name=miniupnpd\nupnp_forward_chain=forward_miniupnpd\n"
               "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
               "allow 1024-65535 10.77.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        if (Run("ip netns exec " + gw_ + " nft -f '" + dir_ + "rules.nft' 2>&1") != 0) {
            why = "nft rules could not be loaded in the namespace";
            return false;
        }
        pidFile_ = dir_ + "miniupnpd.pid";
        if (Run("ip netns exec " + gw_ + " miniupnpd -f '" + dir_ + "miniupnpd.conf' -P '" + pidFile_ + "' 2>&1") != 0) {
            why = "miniupnpd did not start";
            return false;
        }
        return kvtest::WaitUntil([&] { return List().find("Desc") != std::string::npos || Listed(); }, 10000);
    }
    bool Listed() {
        std::string out;
        return Run("ip netns exec " + cl_ + " upnpc -u http://10.77.0.1:5555/rootDesc.xml -l 2>&1", &out) == 0 &&
               out.find("ExternalIPAddress") != std::string::npos;
    }
    std::string List() {
        std::string out;
        Run("ip netns exec " + cl_ + " upnpc -u http://10.77.0.1:5555/rootDesc.xml -l 2>&1", &out);
        return out;
    }
    std::string NatChain() {
        std::string out;
        Run("ip netns exec " + gw_ + " nft list chain inet miniupnpd prerouting_miniupnpd 2>&1", &out);
        return out;
    }
    // Runs fn on a thread inside the client namespace (threads it starts stay there).
    void InClient(const std::function<void()>& fn) {
        std::thread t([&] {
            const int fd = open(("/var/run/netns/" + cl_).c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
            close(fd);
            fn();
        });
        t.join();
    }

private:
    std::string gw_, cl_, dir_, pidFile_;
    bool made_ = false;
};

bool Mapped(const std::string& list, int port) {
    return list.find("UDP " + std::to_string(port) + "->10.77.0.2:" + std::to_string(port)) != std::string::npos;
}

TEST(UPnPGateway, MappingsAddedAndRemovedOnMiniupnpd) {
    Gateway gw;
    std::string why;
    if (!gw.Up(why)) GTEST_SKIP() << "UPnP gateway test skipped: " << why;
    kvtest::Restore keeperStep{UPnPTimings().StepMs, 50};
    std::shared_ptr<TNetTypeCheck> keeper;
    gw.InClient([&] {
        keeper = std::make_shared<TNetTypeCheck>();
        ASSERT_TRUE(keeper->Start());
    });
    ASSERT_TRUE(keeper);
    keeper->AddPortMapping("UDP", 25000, "Pelorand Live");
    keeper->AddPortMapping("UDP", 25000, "Pelorand Live");   // one record
    keeper->AddPortMapping("UDP", 25001, "Pelorand Live");
    EXPECT_EQ(keeper->Mappings().size(), 2u);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Mapped(gw.List(), 25000) && Mapped(gw.List(), 25001); }, 60000))
        << gw.List();
    EXPECT_NE(gw.List().find("Pelorand Live"), std::string::npos);
    EXPECT_NE(gw.NatChain().find("25000"), std::string::npos) << gw.NatChain();
    // Released, then the same port used again: a later removal of another port keeps it.
    keeper->RemovePortMapping("UDP", 25000);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return !Mapped(gw.List(), 25000); }, 30000));
    keeper->AddPortMapping("UDP", 25000, "Pelorand Live");
    keeper->RemovePortMapping("UDP", 25001);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return !Mapped(gw.List(), 25001) && Mapped(gw.List(), 25000); }, 30000));
    keeper->RemovePortMapping("UDP", 9);   // never added: nothing happens
    // Stopping removes every mapping.
    keeper->Stop();
    ASSERT_TRUE(keeper->WaitFor(30000));
    EXPECT_FALSE(Mapped(gw.List(), 25000)) << gw.List();
    EXPECT_EQ(gw.NatChain().find("25000"), std::string::npos);
    keeper.reset();
}

}  // namespace
