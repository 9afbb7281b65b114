// The library against camsim: login outcomes, streams, messages, teardown and threading.
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dev_api.h"
#include "p2p_fixture.h"

using namespace p2ptest;

namespace {

// Copies the first sizeof(TDevFrameHead) bytes of a packet into a header; a packet shorter than
// that leaves the header all zero, so the callers' field checks fail instead of reading past the
// vector.
TDevFrameHead HeadOf(const std::vector<uint8_t>& packet) {
    TDevFrameHead h;
    std::memset(&h, 0, sizeof h);
    if (packet.size() >= sizeof h) std::memcpy(&h, packet.data(), sizeof h);
    return h;
}

// A loopback port with a socket bound to it: listening (accepts, never speaks) or not.
struct Port {
    // Binds to loopback with port 0 so the kernel picks a free port, then reads it back with
    // getsockname. Bound but not listening, connections to it are refused; listening with a
    // backlog of 8, the kernel completes connections that nothing ever accepts or answers.
    explicit Port(bool listening) {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (listening) listen(fd, 8);
        socklen_t len = sizeof sa;
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        port = ntohs(sa.sin_port);
    }
    // Closing frees the port, so a camera address pointing at it must not outlive this object
    // within a case.
    ~Port() { close(fd); }
    // The bound socket's descriptor, closed by the destructor.
    int fd;
    // The chosen port in host byte order, ready to hand to the simulator as a camera address.
    uint16_t port;
};

// Counts Av events by code, a nonzero code as video and zero as audio; 12 video with 2 audio still
// waits, 10 video with 3 audio is enough.
bool HasVideoAndAudio(const std::vector<Event>& ev) {
    int video = 0, audio = 0;
    for (const Event& e : ev) {
        if (e.kind != Event::Av) continue;
        (e.code ? video : audio)++;
    }
    return video >= 10 && audio >= 3;
}

// The scratch camera, answering at Port of this machine (a port of the test's own) and otherwise
// as every other test leaves it.
bool PointScratchCamAt(int Port) {
    // Restores the password and clears any stall first, so a scratch camera left changed by an
    // earlier case still logs in; false when the password or address cannot be set.
    if (!Sim().SetPassword(kScratchCam, kPassword)) return false;
    Sim().Stall(kScratchCam, false);
    return Sim().SetAddress(kScratchCam, "127.0.0.1", Port);
}

}  // namespace

// Video and audio are asked for before Connect, so both streams follow the login without a further
// call.
TEST(P2PConnect, LogsInThenStreamsVideoAndAudioWithFrameHeaders) {
    Recorder r;
    Client c(r);
    P2PAPI_StartVideo(c.h, 0);
    P2PAPI_StartAudio(c.h);
    c.Connect("abcd-123456-efghi");   // the forms pass the ID as typed
    ASSERT_TRUE(r.WaitFor(HasVideoAndAudio));
    // One attempt that starts (3) and logs in (2), in a direct session (mode 1).
    EXPECT_EQ(r.Statuses(), (std::vector<int32_t>{3, 2}));
    EXPECT_EQ(r.Modes(), (std::vector<int32_t>{1}));   // direct

    bool first = true;
    uint32_t lastNo = 0;
    for (const Event& e : r.Events()) {
        // Every procedure runs on a library thread, never on the thread that called Connect.
        EXPECT_NE(e.thread, std::this_thread::get_id());
        if (e.kind != Event::Av) continue;
        // Each packet carries a 32-byte frame head ahead of its payload, so payloadLen must equal
        // the size less 32.
        ASSERT_GE(e.data.size(), 32u);
        TDevFrameHead h = HeadOf(e.data);
        EXPECT_EQ(h.payloadLen, e.data.size() - 32);
        if (e.code == 1) {
            if (first) {
                // Every session starts on an I frame that begins with the SPS.
                EXPECT_EQ(h.frameType, DEV_FRAME_H264_I);
                // Five payload bytes after the 32-byte head are compared, hence at least 37 bytes.
                ASSERT_GE(e.data.size(), 37u);
                EXPECT_EQ(std::vector<uint8_t>(e.data.begin() + 32, e.data.begin() + 37),
                          (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
                first = false;
            }
            EXPECT_TRUE(h.frameType == DEV_FRAME_H264_I || h.frameType == DEV_FRAME_H264_P);
            // Every video head carries the same codec marker and size code for this camera.
            EXPECT_EQ(h.codecMarker, 0x80);
            EXPECT_EQ(h.sizeCode, 1);
            // Frame numbers strictly rise across video packets; lastNo starts at 0, so the first
            // must be at least 1.
            EXPECT_GT(h.frameNo, lastNo);
            lastNo = h.frameNo;
        } else {
            // Audio packets are ADPCM with a fixed 256-byte payload.
            EXPECT_EQ(h.frameType, DEV_FRAME_ADPCM);
            EXPECT_EQ(h.payloadLen, 256u);
        }
    }
}

// The mode notice (type 1) must come right before the login notice, and no packet may be delivered
// while the login notice's procedure is still running.
TEST(P2PConnect, RelayReportsModeBeforeLoginAndNoPacketBeforeLoginReturned) {
    Recorder r;
    std::atomic<bool> loginReturned{false}, early{false};
    r.onMessage = [&](P2PHandle, int32_t type, const std::vector<uint8_t>& d) {
        // A type-0 notice whose value at offset 0 is 2 is the login; the 50 ms sleep keeps the
        // procedure busy so an Av packet delivered meanwhile sets early.
        if (type == 0 && I32(d, 0) == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));   // widen the window
            loginReturned = true;
        }
    };
    // Any packet seen before the login procedure has finished marks the run as early.
    r.onAv = [&](P2PHandle, int32_t, const std::vector<uint8_t>&) {
        if (!loginReturned) early = true;
    };
    Client c(r);
    P2PAPI_StartVideo(c.h, 0);
    c.Connect(kRelayCam);
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        for (const Event& e : ev)
            if (e.kind == Event::Av) return true;
        return false;
    }));
    // A relay session reports mode 0.
    EXPECT_EQ(r.Modes(), (std::vector<int32_t>{0}));
    // 0/3, then 1/0, then 0/2.
    std::vector<Event> ev = r.Events();
    // Scans for the first login notice; login >= 1 guarantees an event before it, which must be
    // the mode notice with code 1.
    size_t login = 0;
    while (login < ev.size() && !(ev[login].kind == Event::Message && ev[login].code == 0 && I32(ev[login].data, 0) == 2))
        ++login;
    ASSERT_TRUE(login >= 1 && login < ev.size());
    EXPECT_EQ(ev[login - 1].code, 1);
    EXPECT_EQ(r.Statuses(), (std::vector<int32_t>{3, 2}));
    // Packets were held back until the login notice's procedure returned.
    EXPECT_FALSE(early);
}

// Each case gets a fresh Recorder and a Client that is destroyed before the checks, so anything
// delivered up to teardown is counted.
TEST(P2PConnect, FailuresEndWithOneStatusAndNothingMore) {
    EnsureStarted();
    // Two scratch-camera addresses: refused gets its connection refused, silent accepts and never
    // speaks.
    Port refused(false), silent(true);
    // The scratch camera keeps the shared password, so its two cases fail only by their address.
    ASSERT_TRUE(Sim().SetPassword(kScratchCam, kPassword));
    // setup runs just before the connect; status is the one the attempt must end with.
    struct Case {
        const char* name;
        const char* id;
        const char* password;
        std::function<void()> setup;
        int32_t status;
    } cases[] = {
        {"wrong password", kCam, "wrong1", [] {}, 7},
        {"unknown ID", "NONE123456EFGHI", kPassword, [] {}, 1},
        {"malformed ID", "AB$CD", kPassword, [] {}, 1},
        {"offline", kOfflineCam, kPassword, [] {}, 6},
        {"camera unreachable", kScratchCam, kPassword, [&] { Sim().SetAddress(kScratchCam, "127.0.0.1", refused.port); }, 4},
        {"camera never answers", kScratchCam, kPassword, [&] { Sim().SetAddress(kScratchCam, "127.0.0.1", silent.port); }, 4},
    };
    for (auto& cs : cases) {
        // Moves the scratch camera for the address cases; the others leave everything as it is.
        cs.setup();
        Recorder r;
        {
            // The Client's scope ends before the checks, so the instance is gone when the events
            // are counted.
            Client c(r);
            c.Connect(cs.id, kUser, cs.password);
            // A busy machine may let the first attempt run out of time before the camera's answer
            // (4) and try it again (3): the case's outcome is the one its attempts end in.
            ASSERT_TRUE(r.WaitStatus(cs.status)) << cs.name << ": " << ::testing::PrintToString(r.AllStatuses());
        }
        // all is kept for the failure messages; outcome's first two entries must be 3 and the
        // case's status.
        const std::vector<int32_t> all = r.AllStatuses(), outcome = r.Statuses();
        ASSERT_GE(outcome.size(), 2u) << cs.name;
        EXPECT_EQ(std::vector<int32_t>(outcome.begin(), outcome.begin() + 2), (std::vector<int32_t>{3, cs.status}))
            << cs.name << ": " << ::testing::PrintToString(all);
        // Nothing more, but the start of a retry (0/3) of an attempt that may succeed another time.
        const std::vector<int32_t> rest(outcome.begin() + 2, outcome.end());
        // Only a status-4 case may go on, and only with the 3 of a new attempt: {3, 4, 3} passes,
        // {3, 7, 3} fails.
        EXPECT_TRUE(rest.empty() || (cs.status == 4 && rest == std::vector<int32_t>{3})) << cs.name;
        // Every recorded event is a status: a failed login delivers no mode notice, message or
        // packet.
        EXPECT_EQ(r.Events().size(), all.size()) << cs.name;
    }
}

// A camera that could not be reached is tried again (one retry period after the failed attempt
// began) and streams once it answers, without a new Connect of the host: the first attempt of a
// busy machine may time out.
TEST(P2PConnect, AnAttemptThatFailedBeforeItsLoginIsTriedAgain) {
    EnsureStarted();
    // The first attempt is pointed at a refused port so it fails before login.
    Port refused(false);
    ASSERT_TRUE(PointScratchCamAt(refused.port));
    Recorder r;
    Client c(r);
    P2PAPI_StartVideo(c.h, 0);
    c.Connect(kScratchCam);
    // The first attempt fails with 4; the camera is then pointed back at its usual address for the
    // retry.
    ASSERT_TRUE(r.WaitStatus(4));
    ASSERT_TRUE(Sim().SetAddress(kScratchCam, "", 0));
    // Bounded by the retry period and one attempt's deadlines, far inside this wait.
    ASSERT_TRUE(r.WaitStatus(2, 60000)) << ::testing::PrintToString(r.AllStatuses());
    const std::vector<int32_t> all = r.AllStatuses();
    // At least four statuses: the failure, the retry's start, and its login.
    ASSERT_GE(all.size(), 4u);
    // The first attempt's start and failure, then the retry's start.
    EXPECT_EQ(std::vector<int32_t>(all.begin(), all.begin() + 3), (std::vector<int32_t>{3, 4, 3}));
    // The outcome view ends in a login: 3 then 2.
    EXPECT_EQ(r.Statuses(), (std::vector<int32_t>{3, 2}));
    // The StartVideo issued before the first Connect still holds for the retried attempt.
    EXPECT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        for (const Event& e : ev)
            if (e.kind == Event::Av && e.code == 1) return true;
        return false;
    })) << "the video asked for before the first attempt comes with the second";
}

// A first attempt that runs out of time (a camera that takes the connection and never answers, as
// a busy machine's may) keeps the messages the host sent meanwhile for the retry's login.
TEST(P2PConnect, MessagesSentBeforeALoginThatIsTriedAgainReachTheCamera) {
    EnsureStarted();
    // A listening port that never answers makes the first attempt end on its deadline, not on a
    // refusal.
    Port silent(true);
    ASSERT_TRUE(PointScratchCamAt(silent.port));
    Recorder r;
    Client c(r);
    c.Connect(kScratchCam);
    // Sent while the first attempt is pending; it must be kept through the failure for the retry's
    // login.
    P2PAPI_SendMessage(c.h, 13, nullptr, 0);
    ASSERT_TRUE(r.WaitStatus(4));
    ASSERT_TRUE(Sim().SetAddress(kScratchCam, "", 0));
    ASSERT_TRUE(r.WaitStatus(2)) << ::testing::PrintToString(r.AllStatuses());
    // The camera answers in the order it was asked: the answer to a message sent after the login
    // comes after the one to the message sent before it.
    P2PAPI_SendMessage(c.h, 2, nullptr, 0);
    // Since answers keep their order, once the answer to type 2 is recorded the answer to type 13
    // must already be there.
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        for (const Event& e : ev)
            if (e.kind == Event::Message && e.code == 2) return true;
        return false;
    }));
    // The 312-byte answer to type 13 shows the message sent before the failed attempt reached the
    // camera.
    EXPECT_EQ(r.LastMessage(13).size(), 312u) << ::testing::PrintToString(r.AllStatuses());
}

TEST(P2PConnect, WrongUserFailsLikeWrongPassword) {
    Recorder r;
    {
        Client c(r);
        // An unknown user name with the right password.
        c.Connect(kCam, "nobody", kPassword);
        ASSERT_TRUE(r.WaitStatus(7)) << ::testing::PrintToString(r.AllStatuses());
    }
    // The same start-then-7 pair as a wrong password, with nothing after it.
    EXPECT_EQ(r.Statuses(), (std::vector<int32_t>{3, 7})) << ::testing::PrintToString(r.AllStatuses());
}

TEST(P2PConnect, BusyCameraRefusesSecondSession) {
    Recorder r1, r2;
    Client a(r1);
    a.Connect(kBusyCam);
    // The first session must be logged in before the second one asks.
    ASSERT_TRUE(r1.WaitStatus(2)) << ::testing::PrintToString(r1.Statuses());
    {
        Client b(r2);
        b.Connect(kBusyCam);
        // Two events, the start and its ending, are waited for before the second Client is
        // destroyed.
        ASSERT_TRUE(r2.WaitFor([](const std::vector<Event>& ev) { return ev.size() >= 2; }));
    }
    // The second session is refused with 4 while the first holds the camera.
    EXPECT_EQ(r2.Statuses(), (std::vector<int32_t>{3, 4}));
}

// Each loss case must end the logged-in session with exactly one status, chosen by how the session
// was lost.
TEST(P2PSession, LossIsReportedOnceByCause) {
    struct Case {
        const char* name;
        std::function<void()> act;
        int32_t status;
    } cases[] = {
        {"drop", [] { Sim().Drop(kScratchCam); }, 4},
        {"reset", [] { Sim().Reset(kScratchCam); }, 4},
        {"going offline", [] { Sim().Bye(kScratchCam, 2); }, 6},
        {"replaced", [] { Sim().Bye(kScratchCam, 1); }, 4},
        {"silence", [] { Sim().Stall(kScratchCam, true); }, 4},
        {"malformed frames", [] { Sim().Fuzz(kScratchCam); }, 4},
    };
    for (auto& cs : cases) {
        Recorder r;
        // Resets address and stall left by earlier cases or tests, so every case starts from a
        // camera that answers.
        Sim().SetAddress(kScratchCam, "", 0);
        Sim().Stall(kScratchCam, false);
        {
            Client c(r);
            P2PAPI_StartVideo(c.h, 0);
            c.Connect(kScratchCam);
            ASSERT_TRUE(r.WaitStatus(2)) << cs.name;
            // More than four events means packets are flowing before the loss is caused.
            ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) { return ev.size() > 4; })) << cs.name;
            cs.act();
            // The status that ends the logged-in session: a busy machine's first attempt may have
            // failed and been tried again, its 4 and 3 coming before the 2.
            ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
                // Finds the login notice (a 4-byte type-0 notice equal to 2), then returns on the
                // first status after it.
                bool loggedIn = false;
                for (const Event& e : ev) {
                    if (e.kind != Event::Message || e.code != 0 || e.data.size() != 4) continue;
                    if (loggedIn) return true;
                    loggedIn = I32(e.data, 0) == 2;
                }
                return false;
            })) << cs.name << " " << ::testing::PrintToString(r.AllStatuses());
        }
        // Start, login and the cause's status, e.g. going offline gives {3, 2, 6}, and nothing
        // else.
        EXPECT_EQ(r.Statuses(), (std::vector<int32_t>{3, 2, cs.status})) << cs.name;
        for (const Event& e : r.Events())
            if (e.kind == Event::Message) {
                // Mode notices always carry four bytes, even after malformed frames.
                EXPECT_TRUE(e.code != 1 || e.data.size() == 4) << cs.name;
            }
    }
    // The silence case leaves the camera stalled; it is cleared so later tests find it answering.
    Sim().Stall(kScratchCam, false);
}

TEST(P2PMessages, PtzAndParametersReachTheCameraAndAnswersComeBack) {
    Recorder r;
    Client c(r);
    // Both messages below are sent right after Connect, before the login, and wait for it.
    c.Connect(kCam);
    // Messages sent before login wait for it.
    const int32_t ptzUp = 0;
    // A four-byte PTZ command of type 3.
    P2PAPI_SendMessage(c.h, 3, reinterpret_cast<const uint8_t*>(&ptzUp), 4);
    P2PAPI_SendMessage(c.h, 13, nullptr, 0);
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        for (const Event& e : ev)
            if (e.kind == Event::Message && e.code == 13) return true;
        return false;
    }));
    // The answer to type 13 is 312 bytes and starts with a NUL-terminated text.
    std::vector<uint8_t> info = r.LastMessage(13);
    ASSERT_EQ(info.size(), 312u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data()), "3.5.10.2");

    // A get of the grouped settings answers with all of 31-38.
    P2PAPI_SendMessage(c.h, 4, nullptr, 0);
    // A video pair changes the store and is acknowledged with notice 6.
    int32_t pair[2] = {6, 15};
    // Type 6 carries two int32 values; the camera stores them and acknowledges with notice 6.
    P2PAPI_SendMessage(c.h, 6, reinterpret_cast<const uint8_t*>(pair), 8);
    P2PAPI_SendMessage(c.h, 2, nullptr, 0);
    // Waits until the last grouped setting (38), the acknowledgement (6) and the answer to type 2
    // have all arrived.
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        bool a = false, b = false, v = false;
        for (const Event& e : ev) {
            if (e.kind != Event::Message) continue;
            a |= e.code == 38;
            b |= e.code == 6;
            v |= e.code == 2;
        }
        return a && b && v;
    }));
    for (int t = 31; t <= 38; ++t) EXPECT_FALSE(r.LastMessage(t).empty()) << t;
    EXPECT_EQ(r.LastMessage(38).size(), 132u);
    // The answer to type 2 holds at offset 28 the 15 set by the pair above.
    EXPECT_EQ(I32(r.LastMessage(2), 28), 15);

    // The camera's log keeps sending order: the PTZ command (3) just before the pair (6) with its
    // two values.
    auto log = Sim().PtzLog(kCam);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2].type, 3);
    EXPECT_EQ(log.back().type, 6);
    EXPECT_EQ(log.back().a, 6);
    EXPECT_EQ(log.back().b, 15);
}

TEST(P2PMessages, SdCardListPagesAndPlaybackArrivesOnItsOwnProcedure) {
    Recorder r;
    Client c(r);
    c.Connect(kCam);
    ASSERT_TRUE(r.WaitStatus(2)) << ::testing::PrintToString(r.Statuses());
    // Fourteen int32 values, 56 bytes, as the type-23 query.
    int32_t q[14] = {0, 128, 2000, 1, 1, 0, 0, 0, 3000, 1, 1, 0, 0, 0};
    P2PAPI_SendMessage(c.h, 23, reinterpret_cast<const uint8_t*>(q), sizeof q);
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        for (const Event& e : ev)
            if (e.kind == Event::Message && e.code == 23) return true;
        return false;
    }));
    std::vector<uint8_t> list = r.LastMessage(23);
    // The page's first value echoes the 128 records asked for, and offset 4 holds 300.
    ASSERT_EQ(I32(list, 0), 128);
    EXPECT_EQ(I32(list, 4), 300);
    // 128 records of 132 bytes after a 20-byte head: 20 + 128 x 132 = 16916 bytes.
    ASSERT_EQ(list.size(), 20u + 128u * 132u);
    // The first record starts with a NUL-terminated file name.
    std::string name(reinterpret_cast<const char*>(list.data() + 20));
    EXPECT_TRUE(name.size() == 23 || name.size() == 24) << name;

    // A zeroed 132-byte record carrying the name, sent as type 41, starts playback of that file.
    std::vector<uint8_t> start(132, 0);
    std::memcpy(start.data(), name.data(), name.size());
    P2PAPI_SendMessage(c.h, 41, start.data(), static_cast<int32_t>(start.size()));
    // Playback frames arrive as Playback events, not Av ones; five are waited for.
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        int n = 0;
        for (const Event& e : ev) n += e.kind == Event::Playback;
        return n >= 5;
    }));
    bool first = true;
    for (const Event& e : r.Events()) {
        if (e.kind != Event::Playback) continue;
        TDevFrameHead h = HeadOf(e.data);
        EXPECT_EQ(h.payloadLen, e.data.size() - 32);
        if (first) {
            EXPECT_EQ(h.frameType, DEV_FRAME_H264_I);
        }
        first = false;
    }
    P2PAPI_SendMessage(c.h, 48, nullptr, 0);
    // Type 48 is logged by the camera after the start; the last entry has position -1, the first
    // names the file played.
    ASSERT_TRUE(WaitUntil([] { return Sim().SdLog(kCam).size() >= 2; }));
    EXPECT_EQ(Sim().SdLog(kCam).front().name, name);
    EXPECT_EQ(Sim().SdLog(kCam).back().position, -1);
}

TEST(P2PMessages, CameraSentConnectionStatesNeverReachTheHost) {
    Recorder r;
    {
        Client c(r);
        c.Connect(kScratchCam);
        ASSERT_TRUE(r.WaitStatus(2)) << ::testing::PrintToString(r.Statuses());
        // Sends malformed frames after login, which ends the session.
        Sim().Fuzz(kScratchCam);
        ASSERT_TRUE(r.WaitDropped());
    }
    // The camera's own status records never show up as statuses: only start, login and the loss.
    EXPECT_EQ(r.Statuses(), (std::vector<int32_t>{3, 2, 4}));
    // Likewise only the one mode notice from the login.
    EXPECT_EQ(r.Modes().size(), 1u);
    // The truncated records are passed on as they came; the plug-in checks them.
    EXPECT_EQ(r.LastMessage(40).size(), 95u);
}

TEST(P2PTalk, TalkBlocksReachTheCameraOnlyWhileTalkIsOn) {
    Recorder r;
    Client c(r);
    c.Connect(kCam);
    ASSERT_TRUE(r.WaitStatus(2)) << ::testing::PrintToString(r.Statuses());
    uint8_t block[256];
    std::memset(block, 0x17, sizeof block);
    // A length of 0 or 4097 is refused with -3.
    EXPECT_EQ(P2PAPI_TalkData(c.h, block, 0), -3);
    EXPECT_EQ(P2PAPI_TalkData(c.h, block, 4097), -3);
    // The camera's count before any talk block was sent.
    uint64_t before = Sim().Talk(kCam).blocks;
    // Accepted while talk is off, but the block does not reach the camera.
    EXPECT_EQ(P2PAPI_TalkData(c.h, block, 256), 0);   // talk off: dropped
    P2PAPI_StartTalk(c.h);
    // Talk on reaches the camera with the next control exchange; send until it counts.
    ASSERT_TRUE(WaitUntil([&] {
        P2PAPI_TalkData(c.h, block, 256);
        return Sim().Talk(kCam).blocks >= before + 3;
    }));
    // Blocks arrive whole, so the byte count stays a multiple of 256.
    EXPECT_EQ(Sim().Talk(kCam).bytes % 256, 0u);
}

TEST(P2PThreading, StartVideoInsideMessageProcAndSendMessageInsideAvProc) {
    Recorder r;
    std::atomic<int> asked{0};
    // StartVideo from inside the message procedure on the login notice must succeed, not block.
    r.onMessage = [](P2PHandle h, int32_t type, const std::vector<uint8_t>& d) {
        if (type == 0 && I32(d, 0) == 2) {
            EXPECT_EQ(P2PAPI_StartVideo(h, 0), 0);
        }
    };
    r.onAv = [&](P2PHandle h, int32_t isVideo, const std::vector<uint8_t>&) {
        // Only the first video packet sends type 13; asked++ == 0 keeps later packets from sending
        // more.
        if (isVideo && asked++ == 0) {
            EXPECT_EQ(P2PAPI_SendMessage(h, 13, nullptr, 0), 0);
        }
    };
    Client c(r);
    c.Connect(kCam);
    // The answer to type 13 proves neither call from a procedure blocked the library.
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        for (const Event& e : ev)
            if (e.kind == Event::Message && e.code == 13) return true;
        return false;
    }));
}

TEST(P2PThreading, NoProcedureRunsAfterDestroyReturns) {
    // Twenty rounds destroy after 4 to 10 events (3 + round % 7), catching the procedures at
    // different points.
    for (int round = 0; round < 20; ++round) {
        Recorder r;
        std::atomic<bool> destroyed{false}, late{false};
        r.onAv = [&](P2PHandle, int32_t, const std::vector<uint8_t>&) {
            if (destroyed) late = true;
        };
        r.onMessage = [&](P2PHandle, int32_t, const std::vector<uint8_t>&) {
            if (destroyed) late = true;
        };
        P2PHandle h = 0;
        EnsureStarted();
        ASSERT_EQ(P2PAPI_CreateInstance(&h), 0);
        P2PAPI_SetAVDataCallBack(h, &Recorder::OnAv, &r);
        P2PAPI_SetMessageCallBack(h, &Recorder::OnMessage, &r);
        P2PAPI_StartVideo(h, 0);
        P2PAPI_StartAudio(h);
        P2PAPI_Connect(h, kCam, kUser, kPassword, 29);
        // Waits for the round's number of events before destroying mid-stream.
        ASSERT_TRUE(r.WaitFor([round](const std::vector<Event>& ev) { return ev.size() > static_cast<size_t>(3 + round % 7); }));
        // No nil-ing of procedures first: the library alone must guarantee it.
        ASSERT_EQ(P2PAPI_DestroyInstance(h), 0);
        // Set only after Destroy returned, so any procedure call that sees it started afterwards.
        destroyed = true;
        // The destroyed handle is unknown: every call on it returns -1.
        EXPECT_EQ(P2PAPI_StartVideo(h, 0), -1);
        EXPECT_EQ(P2PAPI_DestroyInstance(h), -1);
        EXPECT_FALSE(late) << round;
    }
}

TEST(P2PThreading, DestroyFromForeignThreadWaitsForTheRunningCall) {
    Recorder r;
    std::atomic<bool> inCall{false}, finished{false};
    // The first call sleeps 200 ms before setting finished; exchange makes every later call return
    // at once.
    r.onAv = [&](P2PHandle, int32_t, const std::vector<uint8_t>&) {
        if (inCall.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        finished = true;
    };
    P2PHandle h = 0;
    EnsureStarted();
    ASSERT_EQ(P2PAPI_CreateInstance(&h), 0);
    P2PAPI_SetAVDataCallBack(h, &Recorder::OnAv, &r);
    P2PAPI_SetMessageCallBack(h, &Recorder::OnMessage, &r);
    P2PAPI_StartVideo(h, 0);
    P2PAPI_Connect(h, kCam, kUser, kPassword, 29);
    // Destroy is called from the test thread only once the first procedure call is sleeping.
    ASSERT_TRUE(WaitUntil([&] { return inCall.load(); }));
    ASSERT_EQ(P2PAPI_DestroyInstance(h), 0);
    // finished being set when Destroy returns shows it waited for the running call.
    EXPECT_TRUE(finished);
}

TEST(P2PThreading, DestroyFromInsideOwnProcedureReturnsAndStopsDeliveries) {
    Recorder r;
    std::atomic<int> destroyResult{1};
    std::atomic<bool> destroyed{false}, late{false};
    r.onMessage = [&](P2PHandle h, int32_t type, const std::vector<uint8_t>& d) {
        if (destroyed) late = true;
        if (type == 0 && I32(d, 0) == 2) {
            // Destroy from the instance's own message procedure must return 0 instead of waiting
            // on itself.
            destroyResult = P2PAPI_DestroyInstance(h);
            destroyed = true;
        }
    };
    r.onAv = [&](P2PHandle, int32_t, const std::vector<uint8_t>&) {
        if (destroyed) late = true;
    };
    P2PHandle h = 0;
    EnsureStarted();
    ASSERT_EQ(P2PAPI_CreateInstance(&h), 0);
    P2PAPI_SetAVDataCallBack(h, &Recorder::OnAv, &r);
    P2PAPI_SetMessageCallBack(h, &Recorder::OnMessage, &r);
    P2PAPI_StartVideo(h, 0);
    P2PAPI_Connect(h, kCam, kUser, kPassword, 29);
    // The result is read only after the procedure has set destroyed.
    ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
    EXPECT_EQ(destroyResult, 0);
    // The handle is already unknown, so Close returns -1.
    EXPECT_EQ(P2PAPI_Close(h), -1);
    // DeInitial (at the end of the process) joins the detached instance; here, nothing follows.
    std::this_thread::yield();
    EXPECT_FALSE(late);
}

TEST(P2PThreading, TwoInstancesOnOneCameraStreamAtOnce) {
    Recorder r1, r2;
    Client a(r1), b(r2);
    P2PAPI_StartVideo(a.h, 0);
    // Two instances on the same camera, each with its own recorder and StartVideo argument.
    P2PAPI_StartVideo(b.h, 1);
    a.Connect(kCam);
    b.Connect(kCam);
    auto tenVideo = [](const std::vector<Event>& ev) {
        int n = 0;
        for (const Event& e : ev) n += e.kind == Event::Av && e.code == 1;
        return n >= 10;
    };
    EXPECT_TRUE(r1.WaitFor(tenVideo)) << r1.Events().size() << " " << ::testing::PrintToString(r1.Statuses()) << " " << r1.Count(Event::Av);
    EXPECT_TRUE(r2.WaitFor(tenVideo)) << r2.Events().size() << " " << r2.Statuses().size() << " " << r2.Count(Event::Av);
}

TEST(P2PThreading, StopVideoDiscardsQueuedPacketsAndKeepsMessagesFlowing) {
    Recorder r;
    Client c(r);
    P2PAPI_StartVideo(c.h, 0);
    c.Connect(kCam);
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) { return ev.size() > 8; }));
    // after counts video delivered up to StopVideo; at most one already being delivered may
    // follow.
    P2PAPI_StopVideo(c.h);
    size_t after = r.Count(Event::Av, 1);
    // The message round trip shows the session still runs and leaves time for stray packets.
    P2PAPI_SendMessage(c.h, 13, nullptr, 0);
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        for (const Event& e : ev)
            if (e.kind == Event::Message && e.code == 13) return true;
        return false;
    }));
    EXPECT_LE(r.Count(Event::Av, 1), after + 1);   // at most the one being delivered
}

TEST(P2PThreading, SlowMessageProcedureDoesNotHoldBackPictures) {
    Recorder r;
    std::atomic<bool> release{false};
    r.onMessage = [&](P2PHandle, int32_t type, const std::vector<uint8_t>&) {
        // Holds the message procedure on the answer to type 13 until release is set.
        if (type == 13) WaitUntil([&] { return release.load(); });
    };
    Client c(r);
    // Declared after the Client, so it is destroyed first: the held procedure is freed before the
    // instance goes, even when an assertion returns early.
    struct Release {
        std::atomic<bool>& flag;
        ~Release() { flag = true; }   // before the instance goes, whatever failed
    } unblock{release};
    P2PAPI_StartVideo(c.h, 0);
    c.Connect(kCam);
    ASSERT_TRUE(r.WaitStatus(2)) << ::testing::PrintToString(r.Statuses());
    P2PAPI_SendMessage(c.h, 13, nullptr, 0);
    // The answer to type 13 has been delivered, so the message procedure is now held.
    ASSERT_TRUE(WaitUntil([&] { return r.Count(Event::Message, 13) == 1; }));
    // The message procedure is now held; pictures go on meanwhile.
    size_t before = r.Count(Event::Av, 1);
    // Ten more video packets while messages are held.
    EXPECT_TRUE(WaitUntil([&] { return r.Count(Event::Av, 1) >= before + 10; }));
    release = true;
}

TEST(P2PSecrets, NothingButTheLookupTravelsInClear) {
    EnsureStarted();
    // Captures what travels between library and camera from here until it is turned off.
    Sim().SetCapture(true);
    const std::string newPassword = "Zq7NewSecret9";
    const std::string wifiKey = "WifiKey4242xyz";
    Recorder r;
    {
        Client c(r);
        c.Connect(kScratchCam);
        ASSERT_TRUE(r.WaitStatus(2)) << ::testing::PrintToString(r.Statuses());
        // A 384-byte type-10 record with the user at 256 and the new password at 320.
        std::vector<uint8_t> pw(384, 0);
        std::memcpy(pw.data() + 256, "admin", 5);
        std::memcpy(pw.data() + 320, newPassword.data(), newPassword.size());
        P2PAPI_SendMessage(c.h, 10, pw.data(), static_cast<int32_t>(pw.size()));
        // An 812-byte type-11 record with its first byte set and the key at 684.
        std::vector<uint8_t> wifi(812, 0);
        wifi[0] = 1;
        std::memcpy(wifi.data() + 684, wifiKey.data(), wifiKey.size());
        P2PAPI_SendMessage(c.h, 11, wifi.data(), static_cast<int32_t>(wifi.size()));
        ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
            for (const Event& e : ev)
                if (e.kind == Event::Message && e.code == 11) return true;
            return false;
        }));
    }
    Sim().SetCapture(false);
    // The password change is answered with 1 at offset 0 and the camera now holds the new
    // password.
    EXPECT_EQ(I32(r.LastMessage(10), 0), 1);
    EXPECT_EQ(Sim().Password(kScratchCam), newPassword);
    std::vector<uint8_t> wire = Sim().Captured();
    std::string bytes(wire.begin(), wire.end());
    // An empty capture would make the searches below pass without proving anything.
    ASSERT_FALSE(bytes.empty());
    for (const std::string& secret : {std::string(kPassword), newPassword, wifiKey})
        EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
    // Restores the shared password for later tests.
    Sim().SetPassword(kScratchCam, kPassword);
}

TEST(P2PLibrary, DeInitialJoinsEveryThreadAndRefusesLibraryThreads) {
    // The library's threads that still run; it names them "p2p-...". A joined thread can stay
    // listed for a moment: the kernel wakes its joiner while the thread is still on its way out,
    // already marked as exiting (PF_EXITING in its flags). Those are not counted, a thread the
    // library left running is.
    auto threads = [] {
        // The flags bit the leading comment names PF_EXITING.
        constexpr unsigned long kExiting = 0x4;
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            // "tid (name) state ppid pgrp session tty tpgid flags ..."; gone meanwhile: empty.
            std::ifstream in(e.path() / "stat");
            std::string stat;
            std::getline(in, stat);
            // The name lies between the first '(' and the last ')', since a thread name may hold
            // either character.
            const size_t open = stat.find('('), close = stat.rfind(')');
            if (open == std::string::npos || close == std::string::npos || close < open) continue;
            std::istringstream rest(stat.substr(close + 1));
            std::string state;
            long ppid = 0, pgrp = 0, session = 0, tty = 0, tpgid = 0;
            // Starts as exiting, so a stat line that ends before the flags is not counted.
            unsigned long flags = kExiting;
            rest >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags;
            // Counts names beginning "p2p-" whose exiting bit is clear.
            n += stat.compare(open + 1, 4, "p2p-") == 0 && !(flags & kExiting);
        }
        return n;
    };
    EnsureStarted();
    Recorder r;
    std::atomic<int> fromProc{0};
    r.onMessage = [&](P2PHandle, int32_t type, const std::vector<uint8_t>& d) {
        // DeInitial from inside a library procedure is refused with -5.
        if (type == 0 && I32(d, 0) == 2) fromProc = P2PAPI_DeInitial();
    };
    std::vector<P2PHandle> hs(3);
    for (auto& h : hs) {
        ASSERT_EQ(P2PAPI_CreateInstance(&h), 0);
        P2PAPI_SetMessageCallBack(h, &Recorder::OnMessage, &r);
        P2PAPI_SetAVDataCallBack(h, &Recorder::OnAv, &r);
        P2PAPI_StartVideo(h, 0);
        // Three instances on one camera; the wait below needs a login notice from each.
        P2PAPI_Connect(h, kCam, kUser, kPassword, 29);
    }
    ASSERT_TRUE(r.WaitFor([](const std::vector<Event>& ev) {
        int n = 0;
        for (const Event& e : ev) n += e.kind == Event::Message && e.code == 0 && I32(e.data, 0) == 2;
        return n >= 3;
    }));
    EXPECT_EQ(fromProc, -5);
    // Two threads per instance for three instances.
    EXPECT_EQ(threads(), 6);   // I/O (with audio/video) and messages; playback comes with its data
    // From the test thread DeInitial succeeds and leaves no library thread running.
    ASSERT_EQ(P2PAPI_DeInitial(), 0);
    EXPECT_EQ(threads(), 0);
    // Every handle is gone after DeInitial.
    for (auto h : hs) EXPECT_EQ(P2PAPI_StartVideo(h, 0), -1);
    P2PHandle h = 0;
    // Until the library is initialised again, CreateInstance returns -2.
    EXPECT_EQ(P2PAPI_CreateInstance(&h), -2);
    ASSERT_EQ(P2PAPI_InitialWithServer(ServerText().c_str()), 0);   // for whatever runs next
}

TEST(P2PStream, ScriptedGapsAndSizeChangesShowInTheFrameHeaders) {
    Recorder r;
    Client c(r);
    P2PAPI_StartVideo(c.h, 0);
    c.Connect(kScratchCam);
    auto videoCount = [&r] { return r.Count(Event::Av, 1); };
    ASSERT_TRUE(WaitUntil([&] { return videoCount() >= 3; }));
    // Asks the camera to skip frames once at least three video packets arrived, then to change
    // size.
    ASSERT_TRUE(Sim().Gap(kScratchCam, 5));
    ASSERT_TRUE(Sim().SetSize(kScratchCam, 0));   // 640 x 368, from the next I frame on
    ASSERT_TRUE(WaitUntil([&] {
        for (const Event& e : r.Events())
            if (e.kind == Event::Av && e.code == 1 && HeadOf(e.data).sizeCode == 0) return true;
        return false;
    }));
    uint32_t last = 0;
    bool hole = false, switched = false;
    for (const Event& e : r.Events()) {
        if (e.kind != Event::Av || e.code != 1) continue;
        TDevFrameHead h = HeadOf(e.data);
        // Consecutive video numbers six apart, such as 20 then 26, show the scripted hole of five
        // frames.
        if (last && h.frameNo - last == 6) hole = true;
        if (!switched && h.sizeCode == 0) {
            switched = true;
            EXPECT_EQ(h.frameType, DEV_FRAME_H264_I);   // a new size starts on an I frame
        }
        last = h.frameNo;
    }
    EXPECT_TRUE(hole);
    EXPECT_TRUE(switched);
}

TEST(P2PStream, CameraSlowToMakeItsFirstPicturesKeepsTheSession) {
    // The encoder takes longer than the client's three missed keep-alives (3 x 2000 ms): the
    // camera goes on answering meanwhile, and the stream then starts on its first I frame.
    constexpr const char* kSlowCam = "SLOW123456EFGHI";
    // A camera of its own, added to the simulator for this test.
    camsim::CameraConfig cfg;
    cfg.id = kSlowCam;
    cfg.user = kUser;
    cfg.password = kPassword;
    cfg.sizeCode = 1;
    ASSERT_TRUE(Sim().AddCamera(cfg));
    // 7000 ms of encode delay exceeds the 6000 ms of three missed keep-alives.
    ASSERT_TRUE(Sim().SetEncodeDelay(kSlowCam, 7000));
    Recorder r;
    Client c(r);
    P2PAPI_StartVideo(c.h, 0);
    c.Connect(kSlowCam);
    ASSERT_TRUE(r.WaitStatus(2)) << ::testing::PrintToString(r.Statuses());
    // Any status after start and login means the session was lost.
    auto lost = [&r] { return r.Statuses().size() > 2; };
    ASSERT_TRUE(WaitUntil([&] { return r.Count(Event::Av, 1) >= 3 || lost(); }, 30000));
    EXPECT_EQ(r.Statuses(), (std::vector<int32_t>{3, 2}));
    for (const Event& e : r.Events()) {
        if (e.kind != Event::Av || e.code != 1) continue;
        TDevFrameHead h = HeadOf(e.data);
        EXPECT_EQ(h.frameType, DEV_FRAME_H264_I);
        EXPECT_EQ(h.frameNo, 1u);
        break;
    }
    // Resets the delay so the camera runs normally for the next test.
    ASSERT_TRUE(Sim().SetEncodeDelay(kSlowCam, 0));
}

TEST(P2PStream, SlowAvProcedureLosesVideoNotMessages) {
    Recorder r;
    // 100 ms per packet lets only ten packets a second through.
    r.onAv = [](P2PHandle, int32_t, const std::vector<uint8_t>&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    Client c(r);
    P2PAPI_StartVideo(c.h, 0);
    P2PAPI_StartAudio(c.h);
    c.Connect(kCam);
    ASSERT_TRUE(r.WaitStatus(2)) << ::testing::PrintToString(r.Statuses());
    // The live queue fills within a few seconds at 40 packets a second against 10 taken.
    for (int i = 0; i < 20; ++i) P2PAPI_SendMessage(c.h, 13, nullptr, 0);
    auto holeSeen = [&r] {
        uint32_t last = 0;
        for (const Event& e : r.Events()) {
            if (e.kind != Event::Av || e.code != 1) continue;
            uint32_t no = HeadOf(e.data).frameNo;
            // A frame number more than one above the last shows dropped video.
            if (last && no > last + 1) return true;
            last = no;
        }
        return false;
    };
    ASSERT_TRUE(WaitUntil([&] { return r.Count(Event::Message, 13) >= 20; }));
    ASSERT_TRUE(WaitUntil(holeSeen, 30000));
    // Dropping video does not end the session.
    EXPECT_EQ(r.Statuses(), (std::vector<int32_t>{3, 2}));
}

TEST(P2PMessages, ParameterStoreAnswersSetsAndKeepsThem) {
    Recorder r;
    Client c(r);
    c.Connect(kScratchCam);
    ASSERT_TRUE(r.WaitStatus(2)) << ::testing::PrintToString(r.Statuses());
    // Builds n zero bytes with int32 values and texts at given offsets; texts are copied without a
    // NUL, which the zeroed bytes supply.
    auto block = [](size_t n, std::initializer_list<std::pair<size_t, int32_t>> ints,
                    std::initializer_list<std::pair<size_t, const char*>> texts = {}) {
        std::vector<uint8_t> v(n, 0);
        for (auto [off, x] : ints) std::memcpy(v.data() + off, &x, 4);
        for (auto [off, t] : texts) std::memcpy(v.data() + off, t, strlen(t));
        return v;
    };
    struct Case {
        const char* name;
        int32_t type;
        std::vector<uint8_t> payload;
        std::function<void()> script;
        int32_t answer;    // result type, or -1 for no answer expected
        int32_t result;
    } cases[] = {
        {"date", 12, block(76, {{0, 1700000000}, {4, -3600}}), [] {}, 12, 1},
        {"alarm block", 18, block(132, {{0, 1}, {4, 7}}), [] {}, 18, 1},
        {"alarm block too short", 18, block(100, {}), [] {}, 18, 0},
        {"wifi of a scanned network", 11, block(812, {{0, 1}, {132, 80}, {136, 1}, {140, 6}}, {{4, "HomeNet"}, {684, "k%20ey"}}), [] {}, 11, 1},
        {"wifi of an unknown network", 11, block(812, {{0, 1}}, {{4, "Elsewhere"}}), [] {}, 11, 0},
        {"scripted failure", 15, block(8, {}), [] { Sim().FailSet(kScratchCam, 15); }, 15, 0},
        {"after the failure", 15, block(8, {}), [] {}, 15, 1},
        {"SD format, wrong user", 49, block(64, {}, {{0, "root"}}), [] {}, 49, -1},
        {"SD format", 49, block(64, {}, {{0, "admin"}}), [] {}, 49, 0},
        {"upgrade", 50, block(388, {}), [] {}, 10241, 1},
    };
    for (auto& cs : cases) {
        // The script runs before the send, so the failure affects only this case's set.
        cs.script();
        // Count of answers of the expected type before sending, so only a new answer ends the
        // wait.
        size_t before = r.Count(Event::Message, cs.answer);
        P2PAPI_SendMessage(c.h, cs.type, cs.payload.data(), static_cast<int32_t>(cs.payload.size()));
        ASSERT_TRUE(WaitUntil([&] { return r.Count(Event::Message, cs.answer) > before; })) << cs.name;
        // The answer's first int32 is the result, e.g. 0 for the short alarm block.
        EXPECT_EQ(I32(r.LastMessage(cs.answer), 0), cs.result) << cs.name;
    }
    // What was set comes back.
    P2PAPI_SendMessage(c.h, 4, nullptr, 0);
    // A 56-byte type-23 query to read the card's file count.
    P2PAPI_SendMessage(c.h, 23, block(56, {{0, 0}, {4, 10}, {8, 2000}, {12, 1}, {16, 1}, {32, 3000}, {36, 1}, {40, 1}}).data(), 56);
    ASSERT_TRUE(WaitUntil([&] { return r.Count(Event::Message, 37) > 0 && r.Count(Event::Message, 23) > 0; }));
    // Grouped setting 37 holds the zone of -3600 set by the date case; its clock has moved on from
    // the value set.
    EXPECT_EQ(I32(r.LastMessage(37), 4), -3600);
    EXPECT_GE(I32(r.LastMessage(37), 0), 1700000000);
    // Setting 38 holds the 7 from the alarm block.
    EXPECT_EQ(I32(r.LastMessage(38), 4), 7);
    // The SD format case left no files on the card.
    EXPECT_EQ(I32(r.LastMessage(23), 4), 0);   // the card was formatted
    // A silenced get gives nothing; answers keep their order, so the next answer proves it.
    Sim().NoAnswer(kScratchCam, 13);
    P2PAPI_SendMessage(c.h, 13, nullptr, 0);
    P2PAPI_SendMessage(c.h, 2, nullptr, 0);
    ASSERT_TRUE(WaitUntil([&] { return r.Count(Event::Message, 2) > 0; }));
    // The silenced type 13 was never answered, since its answer would have come before the one to
    // type 2.
    EXPECT_EQ(r.Count(Event::Message, 13), 0u);
}

TEST(P2PLibrary, ArgumentsAndHandlesAreChecked) {
    EnsureStarted();
    // A null handle pointer is refused with -3.
    EXPECT_EQ(P2PAPI_CreateInstance(nullptr), -3);
    P2PHandle h = 0;
    ASSERT_EQ(P2PAPI_CreateInstance(&h), 0);
    uint8_t byte = 0;
    struct Case {
        const char* name;
        int32_t result;
        int32_t expected;
    } cases[] = {
        {"unknown handle", P2PAPI_StartVideo(h + 1000, 0), -1},
        {"no handle", P2PAPI_Close(0), -1},
        {"message too long", P2PAPI_SendMessage(h, 13, &byte, 65536), -3},
        {"negative length", P2PAPI_SendMessage(h, 13, &byte, -1), -3},
        {"nil data with a length", P2PAPI_SendMessage(h, 13, nullptr, 4), -3},
        {"empty message", P2PAPI_SendMessage(h, 13, nullptr, 0), 0},
        {"talk without data", P2PAPI_TalkData(h, nullptr, 4), -3},
        {"second initialisation", P2PAPI_InitialWithServer("garbage"), 0},
    };
    // The empty message case already queued one message on the never-connected instance.
    for (const auto& c : cases) EXPECT_EQ(c.result, c.expected) << c.name;
    // Before a login at most 64 messages wait.
    int accepted = 1;
    while (accepted < 100 && P2PAPI_SendMessage(h, 13, nullptr, 0) == 0) ++accepted;
    // The 65th is refused, so 64 messages are held while no login has happened.
    EXPECT_EQ(accepted, 64);
    EXPECT_EQ(P2PAPI_DestroyInstance(h), 0);
    // A handle can be destroyed only once.
    EXPECT_EQ(P2PAPI_DestroyInstance(h), -1);
    // A new handle is never an old one.
    P2PHandle next = 0;
    ASSERT_EQ(P2PAPI_CreateInstance(&next), 0);
    // A handle created after a destroy is larger than the destroyed one.
    EXPECT_GT(next, h);
    P2PAPI_DestroyInstance(next);
}
