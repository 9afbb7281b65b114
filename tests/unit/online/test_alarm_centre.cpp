// The alarm-centre client against the local centre on loopback: registration bursts and
// keep-alives, pushed alarms, and pushes that must be refused.

#include "online/alarmcentre/client_alarm_reg.h"
#include "tools/centresim/centre_sim.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// 250 IDs fill three registration datagrams of 101, 101 and 48 IDs. Each is "ALS" followed by its
// IDs joined by character 6, in list order. An empty list gives no datagram at all.
TEST(ClientAlarmReg, RegistrationDatagrams)
{
    std::vector<std::string> ids;
    for (int i = 0; i < 250; ++i) ids.push_back("ID" + std::to_string(i));
    auto d = TClientAlarmReg::BuildRegistrations(ids);
    ASSERT_EQ(3u, d.size());
    size_t k = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        ASSERT_EQ(0u, d[i].find("ALS"));
        std::string expect = "ALS";
        // 101 + 101 + 48 = 250, and k walks the IDs once, so no ID is repeated or lost across the
        // datagrams.
        size_t n = i < 2 ? 101 : 48;
        for (size_t j = 0; j < n; ++j) expect += (j ? "\x06" : "") + ids[k++];
        EXPECT_EQ(expect, d[i]);
    }
    EXPECT_EQ("ALSAB12\x06" "CD34", TClientAlarmReg::BuildRegistrations({"AB12", "CD34"})[0]);
    EXPECT_TRUE(TClientAlarmReg::BuildRegistrations({}).empty());
}

TEST(ClientAlarmReg, AlarmDatagrams)
{
    struct Case { std::string d; bool ok; std::string id; int type, value; };
    // An alarm is "ALR" followed by type, value and ID, split by character 5. A type or value that
    // does not read as a number, or that overflows, becomes 1. A field after the ID is ignored and
    // a negative value stays negative. A missing ID, or the prefix in another case, is refused.
    const std::vector<Case> cases = {
        {"ALR2\x05" "1\x05" "AB12", true, "AB12", 2, 1},
        {"ALR", false, "", 0, 0},
        {"ALR2\x05" "1", false, "", 0, 0},
        {"ALRx\x05y\x05ID", true, "ID", 1, 1},
        {"ALR1\x05" "2\x05ID\x05junk", true, "ID", 1, 2},
        {"ALR$10\x05 5\x05ID", true, "ID", 1, 1},
        {"ALR99999999999\x05-7\x05ID", true, "ID", 1, -7},
        {"alr2\x05" "1\x05" "AB12", false, "", 0, 0},
        {"XYZ2\x05" "1\x05" "AB12", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        TServerAlarmInfo info;
        ASSERT_EQ(c.ok, TClientAlarmReg::ParseAlarm(c.d, info)) << c.d;
        // For a refused datagram the contents of info are left unchecked.
        if (!c.ok) continue;
        EXPECT_EQ(c.id, info.DevID);
        EXPECT_EQ(c.type, info.Type);
        EXPECT_EQ(c.value, info.Value);
    }
}

class CentreFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim.Start());
        // The client gets a function that yields the centre's address, the centre's port, and
        // 61000 as the local port it tries first; TakenPortMovesOn shows it moving past a taken
        // one.
        client = std::make_unique<TClientAlarmReg>([] { return std::string("127.0.0.1"); }, sim.Port(), 61000, 5, 2);
        // The handler runs off the test thread, so got is only touched under lock, both here and
        // in Got.
        client->SetOnServerAlarm([this](const TServerAlarmInfo& i) {
            std::lock_guard<std::mutex> g(lock);
            got.push_back(i);
            return true;
        });
        client->Start();
        ASSERT_NE(0, client->LocalPort());
    }
    // The client is ended while the simulator still runs.
    void TearDown() override { client.reset(); }

    size_t Got()
    {
        std::lock_guard<std::mutex> g(lock);
        return got.size();
    }
    std::string Sequence()
    {
        auto eps = sim.Endpoints();
        // Gives the letters of the first endpoint's sequence, or an empty string before any
        // endpoint is known.
        return eps.empty() ? std::string() : eps.begin()->second.sequence;
    }
    bool Holds(const std::string& id)
    {
        for (const auto& [k, e] : sim.Endpoints())
            if (e.ids.count(id)) return true;
        return false;
    }

    centresim::CentreSim sim;
    std::unique_ptr<TClientAlarmReg> client;
    std::mutex lock;
    std::vector<TServerAlarmInfo> got;
};

TEST_F(CentreFixture, RegistersKeepsAliveAndReceivesPushes)
{
    client->AddDevice("AB12");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Holds("AB12"); }));
    // A stable list: one ALS, six ECH, then ALS again.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Sequence().size() >= 8; }));
    EXPECT_EQ("AEEEEEEA", Sequence().substr(0, 8));
    // The push spells the ID in lower case, yet it reaches the handler for the registered "AB12",
    // and DevID keeps the push's spelling.
    ASSERT_EQ(1, sim.Push("ab12", 2, 1));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Got() == 1; }));
    // The lock keeps the handler from growing got while it is read.
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ("ab12", got[0].DevID);
    EXPECT_EQ(2, got[0].Type);
    EXPECT_EQ(1, got[0].Value);
}

TEST_F(CentreFixture, RefusesPushesNotFromTheCentreOrForOtherIds)
{
    client->AddDevice("AB12");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Holds("AB12"); }));
    kv::SockAddr me{kv::kLoopback, client->LocalPort()};
    // Drops are counted from this value, taken after registration.
    uint64_t dropped0 = client->DroppedDatagrams();
    const std::string alarm = std::string("ALR2\x05" "1\x05") + "AB12";
    // From the centre's address but another port.
    ASSERT_TRUE(sim.SendRaw(me, alarm, true));
    // From another address with the centre's port.
    kv::UdpSocket other;
    ASSERT_TRUE(other.Bind(0x7F000002u, sim.Port()));
    ASSERT_TRUE(other.SendTo(me, alarm.data(), alarm.size()));
    // From the centre, for an ID never registered, and malformed.
    ASSERT_TRUE(sim.SendRaw(me, std::string("ALR2\x05" "1\x05") + "ZZ99"));
    ASSERT_TRUE(sim.SendRaw(me, "ALR2\x05" "1"));
    // All four refused datagrams are counted before the valid one is sent, so the single delivery
    // below can only be that one.
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client->DroppedDatagrams() >= dropped0 + 4; }));
    // A real push after them still arrives, and is the only one.
    ASSERT_TRUE(sim.SendRaw(me, alarm));
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Got() >= 1; }));
    EXPECT_EQ(1u, Got());
}

TEST_F(CentreFixture, IdCountedPerDeviceAndChangesRegisterAtOnce)
{
    client->AddDevice("SAME");
    // The second add of the same ID is counted, so one remove leaves it registered and the second
    // remove takes it out.
    client->AddDevice("SAME");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Holds("SAME"); }));
    client->RemoveDevice("SAME");
    EXPECT_EQ(std::vector<std::string>{"SAME"}, client->RegisteredIDs());
    client->RemoveDevice("SAME");
    EXPECT_TRUE(client->RegisteredIDs().empty());
    uint64_t dropped0 = client->DroppedDatagrams();
    // The ID is already gone, so its alarm is dropped at once and the handler never runs.
    sim.SendRaw(kv::SockAddr{kv::kLoopback, client->LocalPort()}, std::string("ALR1\x05" "1\x05") + "SAME");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return client->DroppedDatagrams() > dropped0; }));
    EXPECT_EQ(0u, Got());
}

TEST_F(CentreFixture, TypeThreeValueStaysANumber)
{
    client->AddDevice("AB12");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Holds("AB12"); }));
    sim.Push("AB12", 3, 12345);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Got() == 1; }));
    std::lock_guard<std::mutex> g(lock);
    EXPECT_EQ(3, got[0].Type);
    EXPECT_EQ(12345, got[0].Value);
}

TEST_F(CentreFixture, StopsWhileFlooded)
{
    client->AddDevice("AB12");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Holds("AB12"); }));
    std::atomic<bool> run{true};
    std::thread flood([&] {
        // The flood ends when run turns false or after 100000 pushes.
        for (int i = 0; i < 100000 && run; ++i) sim.Push("AB12", 2, 1);
    });
    ASSERT_TRUE(kvtest::WaitUntil([&] { return Got() > 10; }));
    client->Stop();
    // Counted after Stop returns, so any later delivery would raise Got above n.
    size_t n = Got();
    run = false;
    flood.join();
    EXPECT_EQ(n, Got());   // nothing reaches the handler after Stop
}

TEST(ClientAlarmReg, StopWakesTheReceiverWaitingOnItsSocket)
{
    // A receiver whose wait on the socket lasts a minute: the window's close must not wait it out.
    centresim::CentreSim sim;
    ASSERT_TRUE(sim.Start());
    // The sixth argument sets the receiver's wait on its socket, here a minute.
    TClientAlarmReg client([] { return std::string("127.0.0.1"); }, sim.Port(), 61000, 5, 2, 60000);
    client.Start();
    ASSERT_NE(0, client.LocalPort());
    client.AddDevice("AB12");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return !sim.Endpoints().empty(); }));
    std::atomic<bool> stopped{false};
    // Stop runs on its own thread so the test can bound it: it must return within ten seconds,
    // well before the socket wait would end.
    std::thread stopper([&] {
        client.Stop();
        stopped = true;
    });
    EXPECT_TRUE(kvtest::WaitUntil([&] { return stopped.load(); }, 10000));
    stopper.join();
}

TEST(ClientAlarmReg, TakenPortMovesOn)
{
    kv::UdpSocket taken;
    uint16_t first = 0;
    // Holds the first port from 61500 up that binds, so the client's start port stays taken for
    // the whole run.
    for (uint16_t p = 61500; p < 61900 && !first; ++p)
        if (taken.Bind(0, p)) first = p;
    ASSERT_NE(0, first);
    // Port 9 serves only as the centre's port; the test checks nothing but the local port.
    TClientAlarmReg c([] { return std::string("127.0.0.1"); }, 9, first, 5, 2);
    c.Start();
    // The client bound a higher port instead of failing.
    EXPECT_GT(c.LocalPort(), first);
    c.Stop();
}

}  // namespace
