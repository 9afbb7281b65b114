// The wire format on its own: server texts, IDs, frames and the directory reply, the channel's
// output buffer on a plain socket pair and its reads over loopback TCP, plain and TLS.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "support/alloc_probe.h"
#include "channel.h"
#include "wire.h"

using namespace kv::p2p;

TEST(ServerText, ParsesEncodedPlainAndOptionForms) {
    struct Case {
        std::string text;
        bool valid;
        std::string host;
        int port;
        int handshakeMs;
        int retryMs = 10000;
    } cases[] = {
        {kDefaultServerText, true, "127.0.0.1", 32100, 10000},
        {"127.0.0.1:4000", true, "127.0.0.1", 4000, 10000},
        {"127.0.0.1:4000;handshake_ms=500", true, "127.0.0.1", 4000, 500},
        {"127.0.0.1:4000;retry_ms=2500", true, "127.0.0.1", 4000, 10000, 2500},
        // A shorter retry period than the floor gets the floor: a refusing peer is not hammered.
        {"127.0.0.1:4000;retry_ms=1", true, "127.0.0.1", 4000, 10000, kRetryFloorMs},
        {"127.0.0.1:4000;retry_ms=999", true, "127.0.0.1", 4000, 10000, kRetryFloorMs},
        {"127.0.0.1:4000;retry_ms=1000", true, "127.0.0.1", 4000, 10000, 1000},
        {EncodeServerText("127.0.0.1:4;retry_ms=5"), true, "127.0.0.1", 4, 10000, kRetryFloorMs},
        {"127.0.0.1:4000;retry_ms=0", false, "", 0, 0},
        {"cams.example:1,127.0.0.1:2", true, "cams.example", 1, 10000},
        {"[::1]:80", true, "::1", 80, 10000},
        {EncodeServerText("10.0.0.2:9;keepalive_ms=7"), true, "10.0.0.2", 9, 10000},
        {"127.0.0.1:4000;colour=blue", false, "", 0, 0},
        {"127.0.0.1:4000;handshake_ms=0", false, "", 0, 0},
        {"127.0.0.1:4000;handshake_ms=abc", false, "", 0, 0},
        {"127.0.0.1:0", false, "", 0, 0},
        {"127.0.0.1:65536", false, "", 0, 0},
        {"127.0.0.1", false, "", 0, 0},
        {"a:1,b:2,c:3,d:4,e:5", false, "", 0, 0},
        {"", false, "", 0, 0},
        {"garbage text", false, "", 0, 0},
        {std::string(84, 'Q'), false, "", 0, 0},            // not all letters A..P: not the encoded form
        {"P" + std::string(83, 'A'), false, "", 0, 0},     // decodes to a byte that is not printable
    };
    for (const auto& c : cases) {
        ServerConfig cfg = ParseServerText(c.text.c_str());
        EXPECT_EQ(cfg.valid, c.valid) << c.text;
        if (!c.valid || !cfg.valid) continue;
        ASSERT_FALSE(cfg.entries.empty()) << c.text;
        EXPECT_EQ(cfg.entries[0].host, c.host) << c.text;
        EXPECT_EQ(cfg.entries[0].port, c.port) << c.text;
        EXPECT_EQ(cfg.handshakeMs, c.handshakeMs) << c.text;
        EXPECT_EQ(cfg.retryMs, c.retryMs) << c.text;
    }
    EXPECT_EQ(std::string(kDefaultServerText).size(), 84u);
    EXPECT_EQ(EncodeServerText("127.0.0.1:32100"), kDefaultServerText);
    EXPECT_FALSE(ParseServerText(nullptr).valid);
}

TEST(CameraId, NormalisesOrRefuses) {
    struct Case {
        const char* in;
        const char* out;   // nullptr: refused
    } cases[] = {
        {"abcd-123456-efghi", "ABCD123456EFGHI"},
        {"ABCD123456EFGHI", "ABCD123456EFGHI"},
        {"", nullptr},
        {"---", nullptr},
        {"AB CD", nullptr},
        {"AB:CD", nullptr},
        {"\xc3\xa9", nullptr},
    };
    for (const auto& c : cases) {
        std::string out;
        bool ok = NormaliseId(c.in, out);
        EXPECT_EQ(ok, c.out != nullptr) << c.in;
        if (ok && c.out) {
            EXPECT_EQ(out, c.out);
        }
    }
    std::string out;
    EXPECT_TRUE(NormaliseId(std::string(63, 'A'), out));
    EXPECT_FALSE(NormaliseId(std::string(64, 'A'), out));
}

namespace {

std::vector<uint8_t> AvFrame(uint32_t headerLen, size_t payload) {
    std::vector<uint8_t> body(4 + 32 + payload, 0);
    body[0] = kChanVideo;
    PutI32(body, 4 + 16, static_cast<int32_t>(headerLen));
    return MakeFrame(kAv, body);
}

// A video frame whose payload bytes all say which frame it is.
std::vector<uint8_t> MarkedAv(size_t payload, uint8_t mark) {
    std::vector<uint8_t> frame = AvFrame(static_cast<uint32_t>(payload), payload);
    std::memset(frame.data() + kHeaderSize + kAvPrefix + kFrameHeadSize, mark, payload);
    return frame;
}

// The frame MarkedAv(payload, mark) made, as the reader hands it out.
bool AllMarked(const Frame& fr, size_t payload, uint8_t mark) {
    if (fr.body.size() != kAvPrefix + kFrameHeadSize + payload) return false;
    for (size_t i = kAvPrefix + kFrameHeadSize; i < fr.body.size(); ++i)
        if (fr.body[i] != mark) return false;
    return true;
}

// Feeds a frame the way the channel reads: straight into the reader, 16 KB at a time.
bool FeedInReads(FrameReader& r, const std::vector<uint8_t>& bytes) {
    for (size_t at = 0; at < bytes.size(); at += 16384) {
        size_t n = std::min<size_t>(16384, bytes.size() - at);
        std::memcpy(r.Space(16384), bytes.data() + at, n);
        if (!r.Commit(n)) return false;
    }
    return true;
}

// A picture stream as cameras send it: an I frame every 50, sizes wandering, audio between.
size_t PictureSize(int i) {
    if (i % 50 == 0) return 60000 + static_cast<size_t>((i * 7919) % 6000);
    return 3000 + static_cast<size_t>((i * 104729) % 5000);
}

// A connected TCP pair on loopback, both ends non-blocking: {client, server}.
bool LoopbackPair(int fds[2]) {
    int lis = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bool ok = lis >= 0 && bind(lis, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(lis, 1) == 0 &&
              getsockname(lis, reinterpret_cast<sockaddr*>(&sa), &len) == 0;
    fds[0] = ok ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    ok = ok && fds[0] >= 0 && connect(fds[0], reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    fds[1] = ok ? accept4(lis, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC) : -1;
    if (lis >= 0) close(lis);
    if (fds[0] >= 0) fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    return ok && fds[1] >= 0;
}

const PskKey kChannelKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

int ServerKey(SSL* ssl, const unsigned char*, size_t, SSL_SESSION** sess) {
    *sess = MakePskSession(ssl, kChannelKey);
    return *sess ? 1 : 0;
}

int ClientKey(SSL* ssl, const EVP_MD*, const unsigned char** id, size_t* idlen, SSL_SESSION** sess) {
    static const unsigned char kIdentity[] = "channel";
    *sess = MakePskSession(ssl, kChannelKey);
    *id = kIdentity;
    *idlen = sizeof kIdentity - 1;
    return *sess ? 1 : 0;
}

}  // namespace

// The client's read stops once a receive has emptied the socket, and the session waits in
// poll() on the socket only: whatever a stopped read leaves inside TLS (records taken ahead)
// must still come out without new bytes, and a picture begun must wake the client once its
// rest is in, or the end of a burst followed by silence waits for bytes that never come.
TEST(Channel, ABurstFollowedBySilenceIsReadWholeWaitingOnTheSocketOnly) {
    struct Case {
        const char* name;
        bool tls;
        size_t maxBytes;   // per Read
    };
    const Case cases[] = {{"plain", false, 256 * 1024}, {"tls", true, 256 * 1024}, {"tls, short reads", true, 10000}};
    // Small frames of one record each between pictures of several records, a picture last.
    std::vector<size_t> sizes;
    for (int i = 0; i < 80; ++i) sizes.push_back(i % 10 == 9 ? 40000 + static_cast<size_t>(i) : 20 + 37 * static_cast<size_t>(i));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_TRUE(LoopbackPair(fds));
        SSL_CTX* clientCtx = c.tls ? NewClientContext() : nullptr;
        SSL_CTX* serverCtx = c.tls ? NewServerContext(ServerKey) : nullptr;
        SSL* clientSsl = nullptr;
        SSL* serverSsl = nullptr;
        if (c.tls) {
            ASSERT_TRUE(clientCtx && serverCtx);
            clientSsl = SSL_new(clientCtx);
            serverSsl = SSL_new(serverCtx);
            SSL_set_psk_use_session_callback(clientSsl, ClientKey);
            for (auto [ssl, fd] : {std::pair{clientSsl, fds[0]}, std::pair{serverSsl, fds[1]}}) {
                BIO* bio = NewSocketBio(fd);
                SSL_set_bio(ssl, bio, bio);
            }
        }
        Channel client(fds[0], clientSsl, {kAv});
        Channel server(fds[1], serverSsl, {kPing});
        const TimePoint deadline = SteadyClock::now() + std::chrono::seconds(20);
        if (c.tls) {
            bool clientDone = false, serverDone = false;
            while (!(clientDone && serverDone)) {
                if (!clientDone) {
                    Channel::Io io = client.Handshake(true);
                    ASSERT_NE(io, Channel::Io::Error);
                    clientDone = io == Channel::Io::Ok;
                }
                if (!serverDone) {
                    Channel::Io io = server.Handshake(false);
                    ASSERT_NE(io, Channel::Io::Error);
                    serverDone = io == Channel::Io::Ok;
                }
                ASSERT_GT(MsUntil(deadline), 0) << "handshake";
            }
        }
        Frame f;
        size_t got = 0;
        std::vector<std::pair<size_t, uint8_t>> expected;   // payload and mark of each frame sent
        // Reads as the session does until every frame sent came whole and the socket is empty.
        auto receive = [&] {
            for (;;) {
                ASSERT_GT(MsUntil(deadline), 0) << got << " of " << expected.size();
                if (server.WantsWrite()) {
                    ASSERT_NE(server.Flush(), Channel::Io::Error);
                }
                Channel::Io io = client.Read(c.maxBytes);
                ASSERT_TRUE(io == Channel::Io::Ok || io == Channel::Io::Want);
                while (client.NextFrame(f)) {
                    ASSERT_LT(got, expected.size());
                    ASSERT_TRUE(AllMarked(f, expected[got].first, expected[got].second)) << got;
                    ++got;
                }
                if (client.HasPending() || server.WantsWrite()) continue;
                if (got == expected.size()) {
                    if (io == Channel::Io::Want) return;
                    continue;
                }
                // All is sent: only bytes on the socket can wake the client now.
                ASSERT_EQ(WaitFd(fds[0], client.PollEvents(true), SteadyClock::now() + std::chrono::seconds(2), nullptr),
                          Wait::Ready)
                    << "stuck at frame " << got << " of " << expected.size();
            }
        };
        for (size_t i = 0; i < sizes.size(); ++i) {
            server.Queue(MarkedAv(sizes[i], static_cast<uint8_t>(i)));
            expected.emplace_back(sizes[i], static_cast<uint8_t>(i));
        }
        receive();
        ASSERT_FALSE(HasFatalFailure());
        // A picture whose rest comes after the client has read its start and waits for more.
        const std::vector<uint8_t> split = MarkedAv(60000, 0xA5);
        const size_t head = 12000;
        server.Queue(split.data(), head);
        receive();
        ASSERT_FALSE(HasFatalFailure());
        server.Queue(split.data() + head, split.size() - head);
        expected.emplace_back(60000, 0xA5);
        while (server.WantsWrite()) {
            ASSERT_NE(server.Flush(), Channel::Io::Error);
            ASSERT_GT(MsUntil(deadline), 0) << "sending the rest";
        }
        ASSERT_EQ(WaitFd(fds[0], client.PollEvents(true), SteadyClock::now() + std::chrono::seconds(2), nullptr),
                  Wait::Ready)
            << "the rest of the picture did not wake the client";
        receive();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_FALSE(client.ProtocolError());
        client.Close();
        server.Close();
        SSL_CTX_free(clientCtx);
        SSL_CTX_free(serverCtx);
    }
}

TEST(FrameReader, ReusedBuffersLeaveFramesHandedOutAloneAndAHugeFrameIsNotKept) {
    FrameReader r({kAv, kMsg});
    // Frames taken into separate holders keep their bytes while later frames reuse the buffers.
    Frame first, second;
    ASSERT_TRUE(FeedInReads(r, MarkedAv(50000, 1)));
    ASSERT_TRUE(r.Next(first));
    ASSERT_TRUE(FeedInReads(r, MarkedAv(70000, 2)));
    ASSERT_TRUE(FeedInReads(r, MarkedAv(100, 3)));
    ASSERT_TRUE(r.Next(second));
    Frame f;
    ASSERT_TRUE(r.Next(f));
    EXPECT_TRUE(AllMarked(first, 50000, 1));
    EXPECT_TRUE(AllMarked(second, 70000, 2));
    EXPECT_TRUE(AllMarked(f, 100, 3));

    // A steady stream goes round the same buffers: nothing is allocated once warm.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(FeedInReads(r, MarkedAv(PictureSize(i), static_cast<uint8_t>(i))));
        ASSERT_TRUE(r.Next(f));
    }
    if (kvtest::AllocProbe::Supported()) {
        std::vector<std::vector<uint8_t>> stream;
        for (int i = 300; i < 1300; ++i) stream.push_back(MarkedAv(PictureSize(i), static_cast<uint8_t>(i)));
        kvtest::AllocProbe probe;
        for (int i = 300; i < 1300; ++i) {
            ASSERT_TRUE(FeedInReads(r, stream[static_cast<size_t>(i - 300)]));
            ASSERT_TRUE(r.Next(f));
            ASSERT_TRUE(AllMarked(f, PictureSize(i), static_cast<uint8_t>(i))) << i;
        }
        EXPECT_EQ(probe.Count(), 0);
    }

    // One frame of the largest size, then small ones: within two windows of frames no buffer
    // that went round holds the huge one's room any more.
    ASSERT_TRUE(FeedInReads(r, MarkedAv(kMaxAvPayload, 9)));
    ASSERT_TRUE(r.Next(f));
    EXPECT_TRUE(AllMarked(f, kMaxAvPayload, 9));
    size_t largestHeld = 0;
    for (int i = 0; i < 2100; ++i) {
        ASSERT_TRUE(FeedInReads(r, MarkedAv(1000, 4)));
        ASSERT_TRUE(r.Next(f));
        if (i >= 2048) largestHeld = std::max(largestHeld, f.body.capacity());
    }
    EXPECT_LT(largestHeld, 2 * 1100 + kKeepFloor);
    EXPECT_LT(r.RecentLargest(), 2000u);
}

TEST(Channel, QueuedFramesLeaveWholeAndInOrderThroughAPeerThatReadsSlowly) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    Channel ch(sv[0], nullptr, {kAv});
    std::vector<uint8_t> expected, received;
    uint8_t chunk[3000];
    auto readSome = [&] {
        ssize_t n = recv(sv[1], chunk, sizeof chunk, 0);
        if (n > 0) received.insert(received.end(), chunk, chunk + n);
    };
    // Frames go in while earlier ones are half sent: the buffer both moves up and grows.
    for (int i = 0; i < 400; ++i) {
        std::vector<uint8_t> frame = MarkedAv(PictureSize(i) / 4, static_cast<uint8_t>(i));
        if (i % 3 == 0) {
            uint8_t stamp[8] = {static_cast<uint8_t>(i), 1, 2, 3, 4, 5, 6, 7};
            ch.QueueFrame(kPing, stamp, sizeof stamp);
            const std::vector<uint8_t> ping = MakeFrame(kPing, stamp, sizeof stamp);
            expected.insert(expected.end(), ping.begin(), ping.end());
        }
        ch.Queue(frame);
        expected.insert(expected.end(), frame.begin(), frame.end());
        ASSERT_NE(ch.Flush(), Channel::Io::Error);
        EXPECT_LE(ch.QueuedBytes(), expected.size() - received.size());
        EXPECT_LE(ch.QueuedFrames(), static_cast<size_t>(i + 1 + i / 3 + 1));
        readSome();
    }
    for (int spins = 0; spins < 100000 && received.size() < expected.size(); ++spins) {
        ch.Flush();
        readSome();
    }
    EXPECT_EQ(ch.QueuedBytes(), 0u);
    EXPECT_EQ(ch.QueuedFrames(), 0u);
    ASSERT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);

    // Once the buffer has its room, queueing and sending a steady stream allocates nothing.
    if (kvtest::AllocProbe::Supported()) {
        std::vector<uint8_t> frame = MarkedAv(2000, 7);
        uint8_t stamp[8] = {};
        kvtest::AllocProbe probe;
        for (int i = 0; i < 500; ++i) {
            ch.QueueFrame(kPing, stamp, sizeof stamp);
            ch.Queue(frame);
            EXPECT_EQ(ch.QueuedFrames(), 2u);
            for (int spins = 0; spins < 1000 && ch.QueuedBytes() > 0; ++spins) {
                ASSERT_NE(ch.Flush(), Channel::Io::Error);
                while (recv(sv[1], chunk, sizeof chunk, 0) > 0) {
                }
            }
            ASSERT_EQ(ch.QueuedBytes(), 0u);
        }
        EXPECT_EQ(probe.Count(), 0);
    }
    close(sv[1]);
}

TEST(FrameReader, AcceptsSplitInputAndRejectsMalformedFrames) {
    const std::vector<uint8_t> accepted = {kWelcome, kMsg, kAv, kPing, kPong, kBye};
    // A good stream split at every byte still gives both frames.
    std::vector<uint8_t> stream = AvFrame(10, 10);
    std::vector<uint8_t> msg = MakeFrame(kMsg, std::vector<uint8_t>{13, 0, 0, 0});
    stream.insert(stream.end(), msg.begin(), msg.end());
    FrameReader split(accepted);
    for (uint8_t b : stream) ASSERT_TRUE(split.Feed(&b, 1));
    Frame f;
    ASSERT_TRUE(split.Next(f));
    EXPECT_EQ(f.type, kAv);
    ASSERT_TRUE(split.Next(f));
    EXPECT_EQ(f.type, kMsg);

    auto withHeader = [](uint8_t m0, uint8_t version, uint8_t type, uint32_t len) {
        std::vector<uint8_t> v = {m0, kMagic1, version, type, 0, 0, 0, 0};
        PutI32(v, 4, static_cast<int32_t>(len));
        return v;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    } bad[] = {
        {"magic", withHeader('X', kVersion, kMsg, 4)},
        {"version", withHeader(kMagic0, 2, kMsg, 4)},
        {"type not for this side", withHeader(kMagic0, kVersion, kCtrl, 8)},
        {"unknown type", withHeader(kMagic0, kVersion, 0x77, 1)},
        {"length over the maximum", withHeader(kMagic0, kVersion, kAv, 0x7FFFFFFF)},
        {"AV header longer than the body", AvFrame(11, 10)},
        {"AV header shorter than the body", AvFrame(9, 10)},
        {"AV body without a header", MakeFrame(kAv, std::vector<uint8_t>(20, 0))},
        {"message without a type", MakeFrame(kMsg, std::vector<uint8_t>{1, 2})},
        {"welcome too long", MakeFrame(kWelcome, std::vector<uint8_t>{0, 0, 0})},
        {"welcome bad mode", MakeFrame(kWelcome, std::vector<uint8_t>{0, 5})},
        {"bye unknown reason", MakeFrame(kBye, std::vector<uint8_t>{9})},
        {"ping short", MakeFrame(kPing, std::vector<uint8_t>{1, 2, 3})},
    };
    for (const auto& c : bad) {
        FrameReader r(accepted);
        std::vector<uint8_t> bytes = c.bytes;
        bytes.resize(std::max<size_t>(bytes.size(), 64), 0);
        EXPECT_FALSE(r.Feed(bytes.data(), bytes.size())) << c.name;
        EXPECT_TRUE(r.Failed()) << c.name;
        EXPECT_FALSE(r.Feed(stream.data(), stream.size())) << c.name;   // stays failed
    }
}

TEST(DirectoryReply, ParsesOnlyExactReplies) {
    LookupReply in;
    in.status = kLookupOnline;
    in.mode = 1;
    in.port = 4321;
    in.host = "127.0.0.1";
    std::vector<uint8_t> frame = EncodeLookupReply(in);
    LookupReply out;
    ASSERT_TRUE(ParseLookupReplyFrame(frame.data(), frame.size(), out));
    EXPECT_EQ(out.status, kLookupOnline);
    EXPECT_EQ(out.mode, 1);
    EXPECT_EQ(out.port, 4321);
    EXPECT_EQ(out.host, "127.0.0.1");

    auto body = [](std::vector<uint8_t> b) { return MakeFrame(kLookupReply, b); };
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        bool ok;
    } cases[] = {
        {"unknown ID without host", body({1, 0, 0, 0, 0}), true},
        {"offline", body({2, 0, 0, 0, 0}), true},
        {"host longer than the body", body({0, 0, 1, 0, 9, '1', '2'}), false},
        {"trailing bytes", body({0, 0, 1, 0, 1, 'h', 'x'}), false},
        {"online without host", body({0, 0, 1, 0, 0}), false},
        {"online with port 0", body({0, 0, 0, 0, 1, 'h'}), false},
        {"host with a control byte", body({0, 0, 1, 0, 2, 'h', 0}), false},
        {"bad status", body({7, 0, 1, 0, 1, 'h'}), false},
        {"bad mode", body({0, 2, 1, 0, 1, 'h'}), false},
        {"truncated header", {kMagic0, kMagic1, kVersion}, false},
        {"two frames", [&] { auto f = body({1, 0, 0, 0, 0}); auto g = f; f.insert(f.end(), g.begin(), g.end()); return f; }(), false},
    };
    for (const auto& c : cases) {
        LookupReply r;
        EXPECT_EQ(ParseLookupReplyFrame(c.frame.data(), c.frame.size(), r), c.ok) << c.name;
    }
}
