// The library against a hostile camera of its own: the directory (camsim) sends the client to a
// peer in this test that logs in properly and then misbehaves at the transport level.
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "channel.h"
#include "p2p_fixture.h"
#include "wire.h"

using namespace p2ptest;
using namespace kv::p2p;

namespace {

PskKey gKey;

int FindKey(SSL* ssl, const unsigned char*, size_t, SSL_SESSION** sess) {
    *sess = MakePskSession(ssl, gKey);
    return *sess ? 1 : 0;
}

// One TLS session with the library: handshake, HELLO, WELCOME, then the behaviour. The
// behaviour gets the channel and a stop flag; it returns when told to stop.
class HostileCamera {
public:
    using Behaviour = std::function<void(Channel&, const std::atomic<bool>& stop)>;

    explicit HostileCamera(Behaviour b, int rcvbuf = 0) : behaviour_(std::move(b)) {
        gKey = DerivePsk(kPassword, kScratchCam);
        ctx_ = NewServerContext(FindKey);
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small receive window, so a peer that never reads pushes back on the client at once.
        if (rcvbuf > 0) setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        listen(listen_, 4);
        socklen_t len = sizeof sa;
        getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~HostileCamera() {
        stop_ = true;
        shutdown(listen_, SHUT_RDWR);
        thread_.join();
        close(listen_);
        SSL_CTX_free(ctx_);
    }

    uint16_t port = 0;
    std::atomic<bool> loggedIn{false};
    std::atomic<bool> peerClosed{false};   // the client closed the session on us

private:
    void Serve() {
        pollfd p{listen_, POLLIN, 0};
        while (!stop_ && poll(&p, 1, 50) == 0) {
        }
        if (stop_) return;
        int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        SSL* ssl = SSL_new(ctx_);
        BIO* bio = NewSocketBio(fd);
        SSL_set_bio(ssl, bio, bio);
        Channel ch(fd, ssl, {kHello, kMsg, kCtrl, kTalk, kPing, kPong, kBye});
        TimePoint deadline = SteadyClock::now() + std::chrono::seconds(20);
        for (;;) {
            Channel::Io io = ch.Handshake(false);
            if (io == Channel::Io::Ok) break;
            if (io != Channel::Io::Want || stop_) return;
            if (WaitFd(fd, ch.PollEvents(false) ? ch.PollEvents(false) : POLLIN, deadline, nullptr) != Wait::Ready)
                return;
        }
        Frame hello;
        for (;;) {
            if (ch.WantsWrite()) ch.Flush();
            Channel::Io io = ch.Read();
            if (io == Channel::Io::Error || io == Channel::Io::Closed) return;
            if (ch.NextFrame(hello)) break;
            if (ch.HasPending()) continue;
            if (WaitFd(fd, ch.PollEvents(true), deadline, nullptr) != Wait::Ready) return;
        }
        uint8_t welcome[2] = {kWelcomeOk, 0};
        ch.QueueFrame(kWelcome, welcome, 2);
        while (ch.WantsWrite() && ch.Flush() == Channel::Io::Want)
            if (WaitFd(fd, POLLOUT, deadline, nullptr) != Wait::Ready) return;
        loggedIn = true;
        behaviour_(ch, stop_);
        // Did the client give up on us? A closed socket reads as EOF or a reset.
        char b;
        for (int i = 0; i < 2000 && !stop_; ++i) {
            ssize_t n = recv(fd, &b, 1, MSG_PEEK);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                peerClosed = true;
                break;
            }
            if (n > 0) {
                char sink[65536];
                while (recv(fd, sink, sizeof sink, 0) > 0) {
                }
                continue;
            }
            pollfd q{fd, POLLIN, 0};
            poll(&q, 1, 10);
        }
    }

    Behaviour behaviour_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs a session of the library against the hostile camera; true when the library ended it
// with status 4 (and nothing after), before the bound.
void ExpectDroppedWithConnectFailed(HostileCamera& cam, const std::function<bool()>& done, const char* what) {
    Recorder r;
    EnsureStarted();
    ASSERT_TRUE(Sim().SetAddress(kScratchCam, "127.0.0.1", cam.port));
    {
        Client c(r);
        P2PAPI_StartVideo(c.h, 0);
        c.Connect(kScratchCam);
        ASSERT_TRUE(r.WaitStatus(2)) << what;
        EXPECT_TRUE(r.WaitDropped(30000)) << what << ": the session was never dropped";
        EXPECT_TRUE(done()) << what;
    }
    Sim().SetAddress(kScratchCam, "", 0);
    EXPECT_EQ(r.Statuses(), (std::vector<int32_t>{3, 2, 4})) << what;
}

}  // namespace

// A camera that floods PINGs and never reads its socket: the answers pile up on our side. The
// queue of answers is bounded and the camera is dropped, instead of growing without end.
TEST(P2PHostile, PingFloodWithoutReadingIsDropped) {
    std::atomic<size_t> pingsSent{0};
    HostileCamera cam(
        [&](Channel& ch, const std::atomic<bool>& stop) {
            std::vector<uint8_t> burst;
            uint8_t stamp[8] = {};
            for (int i = 0; i < 1000; ++i) AppendFrame(burst, kPing, stamp, sizeof stamp);
            TimePoint end = SteadyClock::now() + std::chrono::seconds(60);
            while (!stop && SteadyClock::now() < end) {
                if (ch.QueuedBytes() < (1u << 20)) {
                    ch.Queue(burst);
                    pingsSent += 1000;
                }
                Channel::Io io = ch.Flush();
                if (io == Channel::Io::Error) return;   // the client went away
                if (io == Channel::Io::Want &&
                    WaitFd(ch.Fd(), POLLOUT, SteadyClock::now() + std::chrono::milliseconds(50), nullptr) ==
                        Wait::Error)
                    return;
            }
        },
        4096);
    ExpectDroppedWithConnectFailed(cam, [&] { return WaitUntil([&] { return cam.peerClosed.load(); }); }, "ping flood");
    EXPECT_GT(pingsSent.load(), 0u);
}

// A camera that sends one byte per TLS record, slower than frames would need: bytes arrive all
// the time but no frame is ever whole. "No frame for three keep-alive periods" ends it.
TEST(P2PHostile, DribbledBytesWithoutAWholeFrameAreDropped) {
    HostileCamera cam([](Channel& ch, const std::atomic<bool>& stop) {
        // The header of a large AV frame, then its body a byte at a time.
        std::vector<uint8_t> frame = MakeFrame(kAv, std::vector<uint8_t>(kAvPrefix + kFrameHeadSize + 200000, 0));
        size_t at = 0;
        TimePoint end = SteadyClock::now() + std::chrono::seconds(60);
        while (!stop && SteadyClock::now() < end && at < frame.size()) {
            ch.Queue(std::vector<uint8_t>(1, frame[at++]));
            if (ch.Flush() == Channel::Io::Error) return;
            // Drain whatever the client sends (its PINGs) without answering.
            ch.Read();
            Frame f;
            while (ch.NextFrame(f)) {
            }
            if (ch.ProtocolError()) return;
            pollfd p{ch.Fd(), POLLIN, 0};
            poll(&p, 1, 100);
            if (p.revents & (POLLHUP | POLLERR)) return;
        }
    });
    ExpectDroppedWithConnectFailed(cam, [&] { return WaitUntil([&] { return cam.peerClosed.load(); }); }, "dribble");
}
