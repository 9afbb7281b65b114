// The picture-over-UDP session against the simulator's 906 camera: login and picture requests,
// chunk gaps and re-sends, lying lengths, pictures without end, foreign senders.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

#include "camsim/cam906.h"
#include "ext_fixture.h"
#include "support/datagram_receives.h"
#include "support/restore.h"

using exttest::Recorder;
using exttest::WaitUntil;

namespace {

using Cam = exttest::SimCamera<camsim::Cam906, camsim::Cam906Config>;
using Session = exttest::DirectSession<TVideoThread_906_UDP>;

std::string Chunk(uint8_t type, uint16_t len, uint32_t off, const std::string& data) {
    return Make906(type, len, off, 0, data);
}

std::vector<uint32_t> Add(T906Picture& p, const std::string& d) {
    return p.Add(reinterpret_cast<const uint8_t*>(d.data()), d.size());
}

}  // namespace

TEST(Proto906, RequestTexts) {
    EXPECT_EQ(TVideoThread_906_UDP::LoginText("admin", "abc123"),
              "GET /cmmd=52 HTTP/1.1\r\nAuthorization: Basic YWRtaW46YWJjMTIz=\r\n\r\n");
    EXPECT_EQ(TVideoThread_906_UDP::PictureText("admin", "abc123", "", 0),
              "GET /image.jpg HTTP/1.1\r\nAuthorization: Basic YWRtaW46YWJjMTIz\r\n\r\nyourip: :0\r\n");
    const std::string h = Make906(42, 0x1234, 0x01020304, 5, "x");
    EXPECT_EQ(h.substr(0, 12), std::string("\xA0\x2A\x12\x34\x01\x02\x03\x04\x00\x00\x00\x05", 12));
}

TEST(Proto906, PictureAssemblyRules) {
    const std::string a(900, 'a'), b(900, 'b'), c(100, 'c');
    {
        T906Picture p;
        Add(p, Chunk(33, 900, 0, a));
        Add(p, Chunk(34, 900, 900, b));
        Add(p, Chunk(34, 900, 900, std::string(900, 'x')));   // a copy changes nothing
        Add(p, Chunk(34, 100, 1800, c));
        Add(p, Chunk(44, 0, 0, ""));
        std::vector<uint8_t> out;
        ASSERT_TRUE(p.Ended());
        ASSERT_TRUE(p.Assemble(out));
        EXPECT_EQ(std::string(out.begin(), out.end()), a + b + c);
        // The next picture, in the room the first one left, out of order: only its own bytes.
        p.Clear();
        Add(p, Chunk(34, 50, 900, std::string(50, 'e')));
        Add(p, Chunk(33, 900, 0, b));
        Add(p, Chunk(44, 0, 0, ""));
        ASSERT_TRUE(p.Assemble(out));
        EXPECT_EQ(std::string(out.begin(), out.end()), b + std::string(50, 'e'));
    }
    {
        // A gap asks for the missing offset; a jump of five chunks or more does not.
        T906Picture p;
        Add(p, Chunk(33, 900, 0, a));
        EXPECT_EQ(Add(p, Chunk(34, 900, 2700, b)), (std::vector<uint32_t>{900, 1800}));
        EXPECT_TRUE(Add(p, Chunk(34, 900, 2700 + 4500, b)).empty());
        std::vector<uint8_t> out;
        EXPECT_FALSE(p.Assemble(out));   // holes: nothing delivered
    }
    {
        // A length that does not fit the datagram, a short datagram, no start chunk.
        T906Picture p;
        Add(p, Chunk(33, 1200, 0, a));
        Add(p, std::string("\xA0\x21\x00", 3));
        Add(p, Chunk(34, 900, 900, b));
        std::vector<uint8_t> out;
        EXPECT_FALSE(p.Assemble(out));
    }
    {
        // Endless chunks are bounded.
        T906Picture p;
        for (uint32_t off = 0; off < 4 * 1024 * 1024 && !p.Overflow(); off += 900) Add(p, Chunk(off ? 34 : 33, 900, off, a));
        EXPECT_TRUE(p.Overflow());
    }
}

TEST(Proto906, StreamsPictures) {
    for (int answer : {42, 4, 17}) {
        camsim::Cam906Config cfg;
        cfg.loginAnswerType = answer;
        Cam c(cfg);
        Session s(c.cam.Port());
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 5; }, 10000)) << answer;
        EXPECT_EQ(s.rec.connected.load(), 1);
        EXPECT_EQ(s.rec.video.biWidth, 320);
        EXPECT_EQ(s.rec.badJpeg.load(), 0);
        EXPECT_EQ(s.rec.undecodable.load(), 0);
        EXPECT_TRUE(s.thread->Streaming());
        EXPECT_EQ(s.thread->PTZ(0, 0, 0, 1, 0, 0, 0, 0), 1);
        EXPECT_EQ(s.thread->LastPtzCode(), 4);
    }
}

// The camera answers every request at once, so the session's own pace is the stream's: pictures
// are asked for no faster than the device's frame rate, and without pause at a rate of 0.
TEST(Proto906, AsksForPicturesAtTheFrameRate) {
    {
        Cam c;
        auto asked = [&] {
            size_t n = 0;
            for (const auto& r : c.cam.Requests()) n += r.rfind("GET /image.jpg", 0) == 0;
            return n;
        };
        Session s(c.cam.Port(), "abc123", 5);   // one picture every 200 ms at most
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
        const auto start = std::chrono::steady_clock::now();
        const size_t before = asked();
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 12; }, 20000));
        const size_t requests = asked() - before;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // However slow this machine, five requests a second are the most the camera may see.
        EXPECT_LE(requests, static_cast<size_t>(ms.count() / 200 + 2)) << ms.count() << " ms";
        EXPECT_EQ(s.rec.badJpeg.load(), 0);
    }
    {
        Cam c;
        Session s(c.cam.Port(), "abc123", 0);
        EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 5; }, 10000));
    }
}

// A picture whose chunks come spread out is taken in few receives: the rest of it is let gather.
TEST(Proto906, ChunksOfAPictureAreTakenInFewReceives) {
    kvtest::Restore gather{Timings906().GatherUs, 60000};
    Cam c;
    c.cam.Fault("slow 1");   // a millisecond before each chunk
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000));
    const uint64_t calls = kvtest::DatagramReceives("stream");
    const int frames = s.rec.frames.load();
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= frames + 4; }, 20000));
    const double perPicture = double(kvtest::DatagramReceives("stream") - calls) / double(s.rec.frames.load() - frames);
    EXPECT_GE(perPicture, 1.0) << "the pictures are apart: each takes a receive of its own";
    EXPECT_LE(perPicture, 3.0) << s.thread->LargestPicture() << " chunks";
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
}

TEST(Proto906, FaultsAreSurvived) {
    struct Case {
        const char* fault;
        bool delivered;
    };
    for (const Case k : {Case{"gap", true}, Case{"dup", true}, Case{"short", true}, Case{"spoof", true},
                         Case{"lenlie", true}, Case{"dropfirst", false}, Case{"gapnoresend", false},
                         Case{"noend", false}, Case{"slow 40", true}, Case{"oversize 1", true}}) {
        Cam c;
        c.cam.Fault(k.fault);
        Session s(c.cam.Port());
        if (k.delivered) {
            EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 10000)) << k.fault;
        } else {
            EXPECT_TRUE(WaitUntil([&] { return c.cam.Requests().size() >= 6; }, 10000)) << k.fault;
            EXPECT_EQ(s.rec.frames.load(), 0) << k.fault;
            // Cleared: the next pictures come through intact.
            c.cam.Clear();
            EXPECT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 10000)) << k.fault;
        }
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << k.fault;
        EXPECT_EQ(s.rec.undecodable.load(), 0) << k.fault;
        // A dropped chunk (cut out, or lying about its length) is asked for again.
        if (std::string(k.fault) == "gap" || std::string(k.fault) == "lenlie") {
            EXPECT_FALSE(c.cam.Resends().empty());
        }
        if (std::string(k.fault) == "spoof") {
            EXPECT_GT(s.thread->Foreign(), 0u);
        }
    }
}

// A camera sends pictures past the limit until the session gives up on it, then behaves again. What
// it sent of those pictures still fills the session's socket; the login that follows is not lost
// behind it, and that one reconnect streams again.
TEST(Proto906, OneLoginStreamsAgainAfterPicturesOverTheLimit) {
    // The camera answers the login only once it has sent the picture over the limit it is busy
    // with (megabytes, seconds on a busy machine): the login waits longer than this test does, so
    // a login that ends unanswered is one lost behind what fills the socket, never a slow camera.
    // A login that ends unanswered asks twice in every round; any second login asks more.
    kvtest::Restore rounds{Timings906().LoginRounds, 50};
    Cam c;
    c.cam.Fault("oversize");
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.errors.load() > 0; }, 60000));
    auto logins = [&] {
        size_t n = 0;
        for (const auto& r : c.cam.Requests()) n += r.rfind("GET /cmmd=52", 0) == 0;
        return n;
    };
    const size_t before = logins();
    c.cam.Clear();
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 20000)) << logins() - before << " logins asked";
    // One login asks twice a round at most; a login that failed asked that many already.
    EXPECT_LE(logins() - before, 2u * static_cast<size_t>(Timings906().LoginRounds));
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
    EXPECT_LE(s.thread->LargestPicture(), T906Picture::kMaxChunks);
}

TEST(Proto906, SilentCameraEndsInNoDataAndStopIsSent) {
    Cam c;
    c.cam.Fault("noend");
    Session s(c.cam.Port());
    // The status comes first, then the error: both are waited for.
    EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_NOREMOTEDATA") && s.rec.errors.load() > 0; }, 20000));
    s.thread->StopVideo();
    EXPECT_TRUE(WaitUntil([&] {
        for (const auto& r : c.cam.Requests())
            if (r == "GET /stop HTTP/1.1\r\n\r\n") return true;
        return false;
    }, 5000));
}

TEST(Proto906, WrongPasswordGetsNoLogin) {
    Cam c;
    Session s(c.cam.Port(), "wrong");
    EXPECT_TRUE(WaitUntil([&] { return c.cam.Requests().size() >= 4; }, 10000));
    EXPECT_EQ(c.cam.Logins(), 0);
    EXPECT_EQ(s.rec.frames.load(), 0);
}

TEST(Proto906, EmptyChunksAreRefusedAndChunksPerPictureBounded) {
    {
        // An empty chunk adds nothing, wherever it claims to lie.
        T906Picture p;
        Add(p, Chunk(33, 900, 0, std::string(900, 'a')));
        for (uint32_t k = 1; k <= 50; ++k) Add(p, Chunk(34, 0, 900 * (k + 100), ""));
        EXPECT_EQ(p.Chunks(), 1u);
    }
    {
        // One-byte chunks at new offsets: the count is bounded long before the byte limit.
        T906Picture p;
        for (uint32_t off = 0; off < 2 * T906Picture::kMaxChunks && !p.Overflow(); ++off)
            Add(p, Chunk(off ? 34 : 33, 1, off * 900, "x"));
        EXPECT_TRUE(p.Overflow());
        EXPECT_LE(p.Chunks(), T906Picture::kMaxChunks);
    }
}

// A camera that answers a picture request with empty chunks at ever new offsets and no end: the
// session holds no more than a picture's chunks, gives the picture up and streams on.
TEST(Proto906, FloodOfEmptyChunksIsBounded) {
    Cam c;
    c.cam.Fault("zeroflood");
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 20000));
    EXPECT_LE(s.thread->LargestPicture(), T906Picture::kMaxChunks);
    EXPECT_LT(s.thread->LargestPicture(), 100u);
    EXPECT_EQ(s.rec.badJpeg.load(), 0);
}

// The endpoint that answers the login is the camera from then on, as a router may map another
// port: its pictures are taken, and once one came the picture requests go there (before, they go
// where the login went: they carry the user and password).
TEST(Proto906, LoginAdoptsTheAnsweringEndpoint) {
    camsim::Cam906Config cfg;
    cfg.answerFromSecond = true;
    Cam c(cfg);
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 20000));
    EXPECT_GE(c.cam.Logins(), 1);
    EXPECT_TRUE(WaitUntil([&] { return c.cam.PicturesAskedAtSecond() > 0; }, 5000));
}

// Another port of the camera's address answers the first login just before the camera does. The
// answers echo nothing of the request, so only the port tells them apart: the answer from the
// port the login went to wins, and the camera streams without a loss. A camera that answers from
// another port (a router's mapping) cannot be told from the stray one, which may be taken; the
// next login asks the camera's own port again, and the camera streams after that reconnect.
TEST(Proto906, AStrayLoginAnswerCostsOneConnectionAtMost) {
    struct Case {
        bool answerFromSecond;
        bool lossless;
    };
    for (const Case k : {Case{false, true}, Case{true, false}}) {
        camsim::Cam906Config cfg;
        cfg.answerFromSecond = k.answerFromSecond;
        Cam c(cfg);
        c.cam.Fault("stray");
        Session s(c.cam.Port());
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 60000)) << k.answerFromSecond;
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << k.answerFromSecond;
        if (k.lossless) {
            EXPECT_EQ(s.rec.errors.load(), 0);
            EXPECT_FALSE(s.rec.HasStatus("IDS_NOREMOTEDATA"));
        } else {
            EXPECT_GE(c.cam.Logins(), 2) << "the pictures came after a second login";
        }
    }
}

// Once a login is answered, only the endpoint that answered is the camera. A camera that never
// ends its pictures meets end markers from another port of its address: they close no picture,
// so its pictures stay undelivered and the session ends in no-data, the markers counted as
// foreign.
TEST(Proto906, AnotherPortOfTheCameraIsForeignOnceLoggedIn) {
    Cam c;
    Session s(c.cam.Port());
    ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 2; }, 20000));
    c.cam.Fault("noend");
    exttest::OtherPortSender other(s.thread->LocalPort(), Make906(44, 0, 0, 0, ""));
    // Sixteen pictures of four empty receives each come first.
    EXPECT_TRUE(WaitUntil([&] { return s.rec.HasStatus("IDS_NOREMOTEDATA") && s.rec.errors.load() > 0; }, 60000));
    EXPECT_GT(s.thread->Foreign(), 0u);
}

// Other ports of the camera's address answer every login at once, the camera only after the grace
// an answer from another port waits, and those ports serve nothing: the simulator's own liar port,
// with another one on a fixed port or one that moves to a new port at each login. The first taken
// delivers nothing, and the next login takes only the camera's own answer: the camera streams
// after one reconnect. The picture requests, which carry the user and password, never go to any of
// those ports.
TEST(Proto906, OtherPortsThatAnswerEveryLoginFirstCostOneConnection) {
    exttest::AppDir();
    // A connection that delivers nothing ends after sixteen pictures given up (four empty receives
    // each, or at the picture's deadline where the taken port keeps sending), then the pause:
    // short ones, so one reconnect stays well inside the wait below.
    kvtest::Restore receive{Timings906().ReceiveMs, 250};
    kvtest::Restore picture{Timings906().PictureMs, 1500};
    kvtest::Restore step{Timings906().PauseStepMs, 100};
    enum class Other { None, Fixed, Moving };
    for (Other other : {Other::None, Other::Fixed, Other::Moving}) {
        const int row = static_cast<int>(other);
        Cam c;
        // Above the grace, below a login's waits.
        c.cam.Fault("liar 1000");
        Session s(c.cam.Port());
        std::unique_ptr<exttest::OtherPortSender> liar;
        if (other != Other::None) {
            std::function<int()> moves;
            if (other == Other::Moving) moves = [&c] { return c.cam.Logins(); };
            liar = std::make_unique<exttest::OtherPortSender>([&s] { return s.thread->LocalPort(); },
                                                              Make906(42, 8, 0, 0, "HTTP/1.1"), moves);
        }
        // One connection (at most half a minute here) and two logins come first.
        ASSERT_TRUE(WaitUntil([&] { return s.rec.frames.load() >= 3; }, 90000)) << row;
        EXPECT_EQ(s.rec.badJpeg.load(), 0) << row;
        if (other == Other::Moving) {
            EXPECT_GE(liar->Ports(), 2) << "it moved at the second login";
        }
        std::vector<std::string> heard = c.cam.StrayHeard();
        if (liar) {
            const auto more = liar->Heard();
            heard.insert(heard.end(), more.begin(), more.end());
        }
        for (const std::string& d : heard) EXPECT_EQ(d.find("Authorization"), std::string::npos) << row << d;
    }
}
