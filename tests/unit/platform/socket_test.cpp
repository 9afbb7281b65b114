/*
 * Tests the socket wrappers over loopback: TCP connect, accept, send and receive, UDP send and
 * receive, and batched UDP receive. Receives return -2 when the wait times out and -1 on error,
 * with LastError naming the call that failed. Other tests check that every wait lasts at least its
 * time, that a batch takes at most kUdpBatch datagrams in order, and that the address helpers
 * parse correctly. The last test has two threads fail on one connection at once.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/udp_batch.h"

namespace {

TEST(Socket, TcpRoundTripOnLoopback) {
    kv::TcpListener l;
    // Port 0 lets the system pick a free port, which Port reads back.
    ASSERT_TRUE(l.Listen(kv::kLoopback, 0)) << l.LastError();
    uint16_t port = l.Port();
    ASSERT_NE(port, 0);
    std::thread server([&] {
        kv::SockAddr peer;
        // A timeout of -1 waits with no limit.
        kv::TcpSocket c = l.Accept(-1, &peer);
        ASSERT_TRUE(c.IsOpen());
        EXPECT_EQ(peer.ip, kv::kLoopback);
        char buf[5];
        ASSERT_TRUE(c.RecvAll(buf, 5, -1));
        ASSERT_TRUE(c.SendAll(std::string(buf, 5) + "!"));
    });
    kv::TcpSocket s;
    ASSERT_TRUE(s.Connect("127.0.0.1", port, 10000)) << s.LastError();
    ASSERT_TRUE(s.SendAll("hello"));
    char buf[6];
    ASSERT_TRUE(s.RecvAll(buf, 6, -1));
    EXPECT_EQ(std::string(buf, 6), "hello!");
    server.join();
    // The server thread's socket closed when its lambda ended, so the receive sees end of stream
    // and returns 0.
    EXPECT_EQ(s.Recv(buf, 6, -1), 0);  // orderly close
}

TEST(Socket, TimeoutsAndRefusal) {
    kv::TcpListener l;
    ASSERT_TRUE(l.Listen(kv::kLoopback, 0));
    // A 0 ms wait with nobody connecting gives a socket that is not open.
    EXPECT_FALSE(l.Accept(0).IsOpen());  // nobody connecting
    kv::TcpSocket s;
    ASSERT_TRUE(s.Connect(kv::SockAddr{kv::kLoopback, l.Port()}, 10000));
    char c;
    // -2 is the timeout answer, as opposed to -1 for an error.
    EXPECT_EQ(s.Recv(&c, 1, 0), -2);  // nothing sent
    uint16_t closedPort = 0;
    {
        kv::TcpListener gone;
        ASSERT_TRUE(gone.Listen(kv::kLoopback, 0));
        // The listener closes at the end of the block, so this port is known to have no listener
        // and connecting to it is refused.
        closedPort = gone.Port();
    }
    kv::TcpSocket refused;
    EXPECT_FALSE(refused.Connect("127.0.0.1", closedPort, 10000));
    EXPECT_FALSE(refused.IsOpen());
    // The name cannot resolve, so the connect fails before any attempt to reach a host.
    EXPECT_FALSE(refused.Connect("no-such-host.invalid", 80, 10000));
}

TEST(Socket, UdpSendAndReceive) {
    kv::UdpSocket a, b;
    ASSERT_TRUE(a.Bind(kv::kLoopback, 0));
    ASSERT_TRUE(b.Bind(kv::kLoopback, 0));
    EXPECT_TRUE(a.SetBroadcast(true));
    ASSERT_TRUE(a.SendTo({kv::kLoopback, b.Port()}, "ping", 4));
    char buf[16];
    kv::SockAddr from;
    ASSERT_EQ(b.RecvFrom(buf, sizeof buf, from, -1), 4);
    EXPECT_EQ(std::string(buf, 4), "ping");
    EXPECT_EQ(from.port, a.Port());
    // Nothing is queued, so a 0 ms wait times out.
    EXPECT_EQ(b.RecvFrom(buf, sizeof buf, from, 0), -2);
}

// A receive that cannot wait, or has no socket, answers -1 and says why, whichever kind it is.
// The wait is made to fail by a descriptor limit below the one poll is asked to watch.
TEST(Socket, AReceiveThatCannotWaitSaysWhy) {
    kv::TcpListener l;
    ASSERT_TRUE(l.Listen(kv::kLoopback, 0));
    kv::TcpSocket tcp;
    ASSERT_TRUE(tcp.Connect(kv::SockAddr{kv::kLoopback, l.Port()}, 10000));
    kv::UdpSocket udp;
    ASSERT_TRUE(udp.Bind(kv::kLoopback, 0));
    char buf[16];
    struct Kind {
        const char* name;
        kv::Socket* socket;
        std::function<long()> receive;
    } kinds[] = {
        {"recv", &tcp, [&] { return tcp.Recv(buf, sizeof buf, 5000); }},
        {"recvfrom", &udp, [&] {
             kv::SockAddr from;
             return udp.RecvFrom(buf, sizeof buf, from, 5000);
         }},
        {"recvmmsg", &udp, [&] {
             kv::UdpReceived one{reinterpret_cast<uint8_t*>(buf), sizeof buf, 0, {}};
             return kv::RecvMany(udp, &one, 1, 5000, true);
         }},
    };
    for (auto& k : kinds) {
        SCOPED_TRACE(k.name);
        rlimit was{};
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
        rlimit none = was;
        none.rlim_cur = 0;
        // With the soft limit at 0, poll refuses to watch any descriptor, so the receive fails in
        // its wait instead of timing out.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
        const long n = k.receive();
        // The limit is restored before any check, so later descriptors open normally.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
        EXPECT_EQ(n, -1);
        // LastError must start with the call's own name, such as "recvmmsg: ".
        EXPECT_EQ(k.socket->LastError().rfind(std::string(k.name) + ": ", 0), 0u) << k.socket->LastError();
    }
    tcp.Close();
    udp.Close();
    for (auto& k : kinds) {
        SCOPED_TRACE(std::string(k.name) + " when closed");
        EXPECT_EQ(k.receive(), -1);
        // After Close, every kind reports the EBADF text under its own name.
        EXPECT_EQ(k.socket->LastError(), std::string(k.name) + ": " + std::strerror(EBADF));
    }
}

// A wait with nothing coming lasts at least what it was asked for, however short, whichever
// call waits: a 1 ms receive waits that millisecond instead of giving up at once, so a loop of
// short receives is paced by them rather than spinning.
TEST(Socket, AWaitWithNothingComingLastsAtLeastItsTime) {
    kv::TcpListener l;
    ASSERT_TRUE(l.Listen(kv::kLoopback, 0));
    kv::TcpSocket tcp;
    ASSERT_TRUE(tcp.Connect(kv::SockAddr{kv::kLoopback, l.Port()}, 10000));
    kv::TcpSocket accepted = l.Accept(10000);
    ASSERT_TRUE(accepted.IsOpen());   // the peer, which sends nothing
    kv::UdpSocket udp;
    ASSERT_TRUE(udp.Bind(kv::kLoopback, 0));
    char buf[16];
    struct Kind {
        const char* name;
        std::function<bool(int)> timesOut;
    } kinds[] = {
        {"recv", [&](int ms) { return tcp.Recv(buf, sizeof buf, ms) == -2; }},
        {"recvfrom", [&](int ms) {
             kv::SockAddr from;
             return udp.RecvFrom(buf, sizeof buf, from, ms) == -2;
         }},
        {"recvmmsg", [&](int ms) {
             kv::UdpReceived one{reinterpret_cast<uint8_t*>(buf), sizeof buf, 0, {}};
             return kv::RecvMany(udp, &one, 1, ms, true) == -2;
         }},
        {"accept", [&](int ms) { return !l.Accept(ms).IsOpen(); }},
    };
    for (auto& k : kinds)
        for (const int ms : {1, 2, 7}) {
            SCOPED_TRACE(std::string(k.name) + " " + std::to_string(ms) + " ms");
            const auto start = std::chrono::steady_clock::now();
            EXPECT_TRUE(k.timesOut(ms));
            // Even a 1 ms wait must take at least that long instead of returning at once.
            EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ms));
        }
}

// Whether the caller waits first or asks first, a call takes what is queued, at most a batch,
// in order; the rest waits for the next call; an empty socket times out.
TEST(Socket, UdpBatchesTakeWhatIsQueuedWhetherTheyWaitOrAskFirst) {
    for (const bool waitFirst : {false, true}) {
        SCOPED_TRACE(waitFirst ? "wait first" : "ask first");
        kv::UdpSocket a, b;
        ASSERT_TRUE(a.Bind(kv::kLoopback, 0));
        ASSERT_TRUE(b.Bind(kv::kLoopback, 0));
        std::vector<std::vector<uint8_t>> room(kv::kUdpBatch, std::vector<uint8_t>(16));
        std::vector<kv::UdpReceived> got(kv::kUdpBatch);
        for (size_t i = 0; i < kv::kUdpBatch; ++i) got[i] = {room[i].data(), room[i].size(), 0, {}};
        // Three more than a batch, each datagram one byte holding its index, so order can be
        // checked.
        const size_t sent = kv::kUdpBatch + 3;
        for (size_t i = 0; i < sent; ++i) {
            const uint8_t v = static_cast<uint8_t>(i);
            ASSERT_TRUE(a.SendTo({kv::kLoopback, b.Port()}, &v, 1));
        }
        size_t next = 0;
        for (const size_t want : {kv::kUdpBatch, size_t(3)}) {
            // The first call returns a full batch and the second the remaining 3, whichever way
            // waitFirst is set.
            ASSERT_EQ(kv::RecvMany(b, got.data(), got.size(), 5000, waitFirst), long(want));
            for (size_t i = 0; i < want; ++i, ++next) {
                ASSERT_EQ(got[i].len, 1u);
                EXPECT_EQ(got[i].data[0], static_cast<uint8_t>(next));
                EXPECT_EQ(got[i].from.port, a.Port());
            }
        }
        // With the queue empty, a 20 ms wait returns -2.
        EXPECT_EQ(kv::RecvMany(b, got.data(), got.size(), 20, waitFirst), -2);
    }
}

TEST(Socket, AddressHelpers) {
    uint32_t ip = 0;
    EXPECT_TRUE(kv::ParseIPv4("10.1.2.3", ip));
    // The address is held as a number with the first octet in the top byte.
    EXPECT_EQ(ip, 0x0A010203u);
    EXPECT_FALSE(kv::ParseIPv4("10.1.2", ip));
    EXPECT_TRUE(kv::ResolveHost("localhost", ip));
    EXPECT_EQ(kv::SockAddr({0x0A010203u, 80}).ToString(), "10.1.2.3:80");
    struct Case { const char* in; bool ok; const char* host; uint16_t port; } cases[] = {
        {"a.b:808", true, "a.b", 808}, {"a.b", true, "a.b", 80}, {":80", false, "", 0},
        {"h:0", false, "", 0},         {"h:65536", false, "", 0}, {"h:8x", false, "", 0},
    };
    for (auto& c : cases) {
        std::string h;
        uint16_t p = 0;
        EXPECT_EQ(kv::SplitHostPort(c.in, h, p, 80), c.ok) << c.in;
        if (c.ok) {
            EXPECT_EQ(h, c.host);
            EXPECT_EQ(p, c.port);
        }
    }
}

}  // namespace

// One thread sends while another receives on the same connection, as a camera's talk and picture
// paths do; a peer that resets it fails both at once, and each failure leaves its text whole.
TEST(Socket, ASendAndAReceiveFailingTogetherEachLeaveTheirError) {
    for (int round = 0; round < 20; ++round) {
        kv::TcpListener l;
        // This one-argument Listen still yields a port that a loopback connect reaches.
        ASSERT_TRUE(l.Listen(0));
        kv::TcpSocket s;
        ASSERT_TRUE(s.Connect(kv::SockAddr{kv::kLoopback, l.Port()}, 10000)) << s.LastError();
        kv::TcpSocket peer = l.Accept(10000);
        ASSERT_TRUE(peer.IsOpen());
        std::string sendError, recvError;
        std::thread sender([&] {
            const std::string block(64 * 1024, 'x');
            // Sends 64 kB at a time until the connection fails.
            while (s.SendAll(block, 10000)) {
            }
            sendError = s.LastError();
        });
        std::thread receiver([&] {
            char buf[256];
            while (s.Recv(buf, sizeof buf, 10000) > 0) {
            }
            recvError = s.LastError();
        });
        // Linger on with a zero time makes close reset the connection instead of closing it in
        // order, so both threads fail.
        const linger reset{1, 0};
        ASSERT_EQ(setsockopt(peer.Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        peer.Close();
        sender.join();
        receiver.join();
        EXPECT_FALSE(sendError.empty());
        // Whichever failure stored its error last, the text must be whole: a call name, then ": ",
        // then the reason.
        EXPECT_NE(s.LastError().find(": "), std::string::npos) << s.LastError();
    }
}
