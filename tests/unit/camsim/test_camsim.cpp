// The simulator's media and control surface.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
}
#include <turbojpeg.h>

#include "camsim/camsim.h"
#include "media.h"
#include "support/process.h"
#include "support/temp_dir.h"

using namespace camsim;

namespace {

// Decodes every frame of a loop and answers the size of the pictures (0 x 0 on failure).
std::pair<int, int> DecodeH264(const MediaLoop& loop, int* pictures) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    // One thread and low-delay output make each picture come out right after its packet; the loop
    // never drains the decoder with an empty packet, so without these settings held-back pictures
    // would be missing from the count.
    c->thread_count = 1;
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    std::pair<int, int> size{0, 0};
    *pictures = 0;
    // If the decoder cannot open, the result stays 0 x 0 with no pictures, which fails the
    // caller's size check.
    if (avcodec_open2(c, codec, nullptr) == 0) {
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        for (const EncodedFrame& f : loop.frames) {
            // The packet only points at the frame's bytes; it never owns them, so they stay with
            // the loop.
            pkt->data = const_cast<uint8_t*>(f.data.data());
            pkt->size = static_cast<int>(f.data.size());
            // A rejected packet ends decoding early; the pictures counted so far stand, so a test
            // expecting one picture per frame fails.
            if (avcodec_send_packet(c, pkt) < 0) break;
            // Drains every picture this packet completed; size keeps the dimensions of the latest
            // one.
            while (avcodec_receive_frame(c, frame) == 0) {
                size = {frame->width, frame->height};
                ++*pictures;
            }
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
    }
    avcodec_free_context(&c);
    return size;
}

}  // namespace

// For each marker and size code, the announced size must match the table, and a loop at that size
// must have key frames at indexes 0 and 25 only and decode to that size.
TEST(CamsimMedia, H264LoopsDecodeToTheAnnouncedSize) {
    struct Case {
        int marker, code, w, h;
    } cases[] = {
        {0x80, 0, 640, 368}, {0x80, 1, 320, 180}, {0x80, 2, 1280, 720}, {0x80, 3, 1280, 960},
        {0x80, 4, 1920, 1080}, {0x7F, 2, 160, 120}, {0x7F, 4, 640, 360}, {0x01, 0, 352, 288},   // sized by its SPS
    };
    for (const auto& c : cases) {
        int w = 0, h = 0;
        // AnnouncedSize fills w and h through its reference parameters.
        AnnouncedSize(VideoCodec::H264, c.marker, c.code, w, h);
        ASSERT_EQ(std::make_pair(w, h), std::make_pair(c.w, c.h)) << c.marker << "/" << c.code;
        auto loop = GetLoop(VideoCodec::H264, w, h, 25);
        ASSERT_TRUE(loop) << w << "x" << h;
        ASSERT_EQ(loop->frames.size(), 50u);
        for (size_t i = 0; i < loop->frames.size(); ++i) {
            const auto& f = loop->frames[i];
            EXPECT_EQ(f.key, i % 25 == 0) << i;
            if (f.key) {
                // Checks the length first so the five-byte comparison never reads past a short key
                // frame.
                ASSERT_GE(f.data.size(), 5u);
                // Each key frame must open with the four-byte start code 0,0,0,1 followed by the
                // given NAL header byte.
                EXPECT_EQ(std::vector<uint8_t>(f.data.begin(), f.data.begin() + 5),
                          (std::vector<uint8_t>{0, 0, 0, 1, 0x67}));
            }
        }
        int pictures = 0;
        // Decoding checks the size stored in the stream itself, so a loop encoded at the wrong
        // size fails even when AnnouncedSize is right.
        EXPECT_EQ(DecodeH264(*loop, &pictures), std::make_pair(c.w, c.h)) << c.marker << "/" << c.code;
        EXPECT_EQ(pictures, 50);   // one picture per access unit
    }
}

TEST(CamsimMedia, TheDefaultSceneCostsWhatACameraSendsAndMoves) {
    // 720p at 25 frames per second: the scene at a camera's 2-4 Mbit/s, the bars far below.
    auto scene = GetLoop(VideoCodec::H264, 1280, 720, 50);
    // Same size and fourth argument as the scene, but with PictureKind::Bars, which must give a
    // different loop object.
    auto bars = GetLoop(VideoCodec::H264, 1280, 720, 50, PictureKind::Bars);
    ASSERT_TRUE(scene && bars);
    EXPECT_NE(scene, bars);
    auto kbits = [](const MediaLoop& l) {
        size_t bytes = 0;
        for (const auto& f : l.frames) bytes += f.data.size();
        // Average bytes per frame times 8 bits times 25 frames per second, over 1000; 50 frames
        // totalling 750000 bytes give 15000 * 8 * 25 / 1000 = 3000 kbit/s, inside the 2000 to 4000
        // window.
        return static_cast<double>(bytes) * 8 * 25 / static_cast<double>(l.frames.size()) / 1000;
    };
    EXPECT_GE(kbits(*scene), 2000);
    EXPECT_LE(kbits(*scene), 4000);
    // Bars must cost less than half of what the scene costs.
    EXPECT_LT(kbits(*bars), kbits(*scene) / 2);
    ASSERT_EQ(scene->frames.size(), 50u);
    EXPECT_TRUE(scene->frames[0].key);
    int pictures = 0;
    EXPECT_EQ(DecodeH264(*scene, &pictures), std::make_pair(1280, 720));
    EXPECT_EQ(pictures, 50);
    // Natural content: detail everywhere, and the picture moves from frame to frame.
    Scene s(320, 180);
    // Luma at 320 x 180 with stride 320; chroma is 4:2:0, so each plane is 160 x 90 with stride
    // 160.
    std::vector<uint8_t> a(320 * 180), b(320 * 180), u(160 * 90), v(160 * 90);
    s.Draw(0, a.data(), 320, u.data(), v.data(), 160);
    // Frame 12 goes into b while u and v are overwritten; only luma is compared.
    s.Draw(12, b.data(), 320, u.data(), v.data(), 160);
    int edges = 0, moved = 0;
    // x starts at 1 so a[i - 1] is always the left neighbour in the same row.
    for (int y = 0; y < 180; ++y)
        for (int x = 1; x < 320; ++x) {
            const size_t i = static_cast<size_t>(y) * 320 + x;
            if (std::abs(a[i] - a[i - 1]) > 8) ++edges;
            if (std::abs(a[i] - b[i]) > 16) ++moved;
        }
    // More than 5% of the 57600 pixels (2880) must differ from their left neighbour by over 8
    // levels.
    EXPECT_GT(edges, 320 * 180 / 20);
    // More than 10% (5760) must change by over 16 levels between frames 0 and 12.
    EXPECT_GT(moved, 320 * 180 / 10);
    EXPECT_EQ(PictureKindOf("bars"), PictureKind::Bars);
    EXPECT_EQ(PictureKindOf("scene"), PictureKind::Scene);
    // Any name other than "bars" falls back to the scene.
    EXPECT_EQ(PictureKindOf("anything"), PictureKind::Scene);
}

TEST(CamsimMedia, MjpegLoopsAreBaselineJpegsOfTheTableSize) {
    // One decompressor handle serves every frame of every size and is destroyed at the end.
    tjhandle tj = tjInitDecompress();
    for (int code : {0, 1, 2, 3, 4, 5, 6, 9}) {
        int w = 0, h = 0;
        AnnouncedSize(VideoCodec::Mjpeg, 0x80, code, w, h);
        auto loop = GetLoop(VideoCodec::Mjpeg, w, h, 25);
        ASSERT_TRUE(loop) << code;
        for (const auto& f : loop->frames) {
            int jw = 0, jh = 0, sub = 0, cs = 0;
            // Only the JPEG header is parsed; a return of 0 means it was read, and its dimensions
            // must equal the announced size.
            ASSERT_EQ(tjDecompressHeader3(tj, f.data.data(), static_cast<unsigned long>(f.data.size()), &jw, &jh, &sub, &cs), 0);
            EXPECT_EQ(std::make_pair(jw, jh), std::make_pair(w, h)) << code;
        }
    }
    tjDestroy(tj);
}

TEST(CamsimControl, CommandsAnswerOkOrErr) {
    Simulator sim;
    ASSERT_TRUE(sim.Start(Options{}));
    CameraConfig cam;
    // A 15-character id; the "size" case below spells it in lower case with dashes and still
    // expects OK.
    cam.id = "CTRL123456ABCDE";
    cam.password = "pw1";
    ASSERT_TRUE(sim.AddCamera(cam));
    struct Case {
        const char* line;
        bool ok;
    } cases[] = {
        {"gap CTRL123456ABCDE 5", true},     {"size ctrl-123456-abcde 2 0x80", true},
        {"truesize CTRL123456ABCDE 100x60", true}, {"truesize CTRL123456ABCDE 100", false},
        {"alarm CTRL123456ABCDE sensor 3 2", true}, {"alarm CTRL123456ABCDE sensor 40", false},
        {"alarm CTRL123456ABCDE smoke", false}, {"bye CTRL123456ABCDE 9", false},
        {"mode CTRL123456ABCDE relay", true}, {"mode CTRL123456ABCDE sideways", false},
        {"password CTRL123456ABCDE pw2", true}, {"offline NONE00000000000", false},
        {"ptzlog CTRL123456ABCDE", true},    {"frobnicate CTRL123456ABCDE", false},
        {"", false},                          {"gap", false},
    };
    // A reply counts as success only when its last two characters are "OK"; an empty or
    // one-character reply counts as failure.
    for (const auto& c : cases) {
        std::string reply = sim.Command(c.line);
        bool ok = reply.size() >= 2 && reply.compare(reply.size() - 2, 2, "OK") == 0;
        EXPECT_EQ(ok, c.ok) << c.line << " -> " << reply;
    }
    // The "password" command in the table took effect.
    EXPECT_EQ(sim.Password(cam.id), "pw2");
    // Parameter 13 is 312 bytes long; an unknown number like 99 gives an empty result.
    EXPECT_EQ(sim.Param(cam.id, 13).size(), 312u);
    EXPECT_TRUE(sim.Param(cam.id, 99).empty());
}

TEST(CamsimCommandLine, PrintsItsPortFirstAndAnswersOnTheControlPort) {
    kvtest::TempDir dir("camsim_cmdline");
    ASSERT_FALSE(dir.path().empty());
    const std::string config = dir / "cams.ini";
    // Two configured cameras, the second set offline, which --config adds alongside the --p2p
    // cameras.
    std::ofstream(config) << "[cam.CONF123456ABCDE]\npassword=abc123\n[cam.CONF123456ABCDF]\nstate=offline\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::string> cameras;
    } const cases[] = {
        {"cameras of --p2p", {"--p2p", "2"}, {"camera KVSM000001CAMSA\n", "camera KVSM000002CAMSA\n"}},
        {"cameras of --config too",
         {"--p2p", "1", "--config", config},
         {"camera CONF123456ABCDE\n", "camera CONF123456ABCDF\n", "camera KVSM000001CAMSA\n"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Port 0 lets the system pick free ports; the ports actually chosen are read from the
        // first two lines of output.
        std::vector<std::string> args{CAMSIM_EXE, "--dir", "127.0.0.1:0", "--control", "0"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        kvtest::ChildProcess sim;
        ASSERT_TRUE(sim.Start(args));
        std::string line;
        ASSERT_TRUE(sim.ReadLine(line));
        // The first line is the directory port and nothing else.
        int port = atoi(line.c_str());
        EXPECT_GT(port, 0);
        ASSERT_TRUE(sim.ReadLine(line));
        unsigned control = 0;
        ASSERT_EQ(sscanf(line.c_str(), "control %u", &control), 1);
        // Each camera is announced once it exists, and "ready" once every one does: only then may a
        // starter speak of the last.
        std::vector<std::string> cameras;
        while (sim.ReadLine(line) && line != "ready\n") cameras.push_back(line);
        ASSERT_EQ(line, "ready\n");
        EXPECT_EQ(cameras, k.cameras);

        // Skips the 7 characters of "camera " and takes the 15-character id: "camera
        // KVSM000001CAMSA\n" gives "KVSM000001CAMSA".
        const std::string last = k.cameras.back().substr(7, 15);
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(control));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        // Both commands go on one connection; the "list" reply must show the camera that "offline"
        // just changed.
        const std::string cmd = "offline " + last + "\nlist\n";
        ASSERT_EQ(write(s, cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
        std::string reply;
        char buf[256];
        // Reads until an "OK" preceded by a newline has arrived, or stops when the peer closes or
        // a read fails.
        while (reply.find("\nOK") == std::string::npos) {
            ssize_t n = read(s, buf, sizeof buf);
            if (n <= 0) break;
            reply.append(buf, static_cast<size_t>(n));
        }
        close(s);
        EXPECT_NE(reply.find(last + " offline"), std::string::npos) << reply;
        // A plain stop must end the process with exit status 0.
        const int status = sim.Terminate();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

// A value camsim cannot use ends it with a message before it binds anything: never a camera
// on a port nobody asked for, nor fewer cameras than asked.
TEST(CamsimCommandLine, RefusesABadArgumentBeforeItStarts) {
    kvtest::TempDir dir("camsim_badargs");
    ASSERT_FALSE(dir.path().empty());
    const std::string config = dir / "cams.ini";
    // This id is also the one --p2p 1 creates, so the last case expects the message to name it.
    std::ofstream(config) << "[cam.KVSM000001CAMSA]\npassword=other\n";
    struct Case {
        std::vector<std::string> args;
        const char* says;   // in what it writes to stderr
    } const cases[] = {
        {{"--p2p", "abc"}, "--p2p"},
        {{"--p2p", "2x"}, "--p2p"},
        {{"--mjpeg", "70000"}, "--mjpeg"},
        {{"--mjpeg", "-1"}, "--mjpeg"},
        {{"--size", "999"}, "--size"},
        {{"--fps", "0"}, "--fps"},
        {{"--udp-size", "640x480junk"}, "--udp-size"},
        {{"--picture", "stripes"}, "--picture"},
        {{"--video", "h265"}, "--video"},
        {{"--udp-codec", "h264"}, "--udp-codec"},
        {{"--lan", "127.0.0.1", "--reply-scope", "world"}, "--reply-scope"},
        {{"--frobnicate"}, "--frobnicate"},
        {{"--p2p", "1", "--config", config}, "KVSM000001CAMSA"},
    };
    for (const Case& k : cases) {
        std::string shown;
        for (const std::string& a : k.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Its stderr joins the lines read, so the message is seen beside anything it prints.
        std::string cmd = "exec " + std::string(CAMSIM_EXE) + " --p2p 1 --dir 127.0.0.1:0 --control 0";
        // Each argument is single-quoted so the shell neither splits nor expands it.
        for (const std::string& a : k.args) cmd += " '" + a + "'";
        kvtest::ChildProcess sim;
        // Sending stderr through 2>&1 puts the error message into the lines read below.
        ASSERT_TRUE(sim.Start({"/bin/sh", "-c", cmd + " 2>&1"}));
        std::string out, line;
        while (sim.ReadLine(line) && line != "ready\n") out += line;
        // Reaching "ready" means the bad value was accepted; the case is failed and the wait is
        // skipped.
        if (line == "ready\n") {
            ADD_FAILURE() << "it started:\n" << out;
            continue;
        }
        int status = 0;
        ASSERT_TRUE(sim.Wait(60000, status)) << out;
        // A refused argument exits with status 2, prints a "camsim: " message and names the
        // offending option or id.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status << "\n" << out;
        EXPECT_NE(out.find(std::string("camsim: ")), std::string::npos) << out;
        EXPECT_NE(out.find(k.says), std::string::npos) << out;
    }
}

// A starter may stop camsim the moment it has read the port: every camera still being set up then
// must not turn the stop into a kill.
TEST(CamsimCommandLine, AStopRightAfterTheFirstLineEndsItCleanly) {
    kvtest::ChildProcess sim;
    // Four P2P cameras and two UDP cameras, with every other kind set to 0.
    ASSERT_TRUE(sim.Start({CAMSIM_EXE, "--p2p", "4", "--dir", "127.0.0.1:0", "--control", "0", "--udp", "2", "--mjpeg",
                           "0", "--608", "0", "--906", "0", "--mop", "0"}));
    std::string line;
    ASSERT_TRUE(sim.ReadLine(line));
    EXPECT_GT(atoi(line.c_str()), 0) << line;
    // Stops the process before any camera is announced; it must still exit with status 0.
    const int status = sim.Terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(CamsimConfig, LoadsOneCameraPerSection) {
    kvtest::TempDir dir("camsim_cfg");
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir / "cams.ini";
    {
        std::ofstream out(path);
        // A single [cam.ID] section becomes a camera; the loader is expected to accept the [other]
        // section without failing.
        out << "[cam.CONF123456ABCDE]\nuser=admin\npassword=abc123\nstate=offline\nmode=relay\nmarker=0x7F\n"
               "size=4\nversion=9.8.7.6\nflags=0x10\nwifi1=Lab|11|2|70\n"
               "[other]\nkey=1\n";
    }
    Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.LoadConfig(path, &error)) << error;
    std::vector<uint8_t> info = sim.Param("CONF123456ABCDE", 13);
    ASSERT_EQ(info.size(), 312u);
    // The version string is NUL-terminated at offset 0 of parameter 13.
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data()), "9.8.7.6");
    int32_t flags = 0;
    // The flags field is a 32-bit integer at offset 244, read in host byte order.
    std::memcpy(&flags, info.data() + 244, 4);
    EXPECT_EQ(flags, 0x10);
    std::vector<uint8_t> wifi = sim.Param("CONF123456ABCDE", 20);
    ASSERT_EQ(wifi.size(), 4u + 204u);
    // Parameter 20 is a 4-byte head plus 204 bytes, with the first network name starting at offset
    // 4.
    EXPECT_STREQ(reinterpret_cast<const char*>(wifi.data() + 4), "Lab");
    EXPECT_NE(sim.Command("list").find("CONF123456ABCDE offline relay"), std::string::npos);
    // A file that does not exist makes LoadConfig fail.
    EXPECT_FALSE(sim.LoadConfig(dir / "missing.ini", &error));
}

TEST(CamsimConfig, EachCameraModelSendsItsOwnDeviceInformation) {
    kvtest::TempDir dir("camsim_models");
    ASSERT_FALSE(dir.path().empty());
    const std::string path = dir / "cams.ini";
    // "s57" in lower case is accepted as S57; the third camera takes S57's values and then
    // overrides flags.
    std::ofstream(path) << "[cam.MODELS50000001]\nmodel=S5\n[cam.MODELS57000001]\nmodel=s57\n"
                           "[cam.MODELS57000002]\nmodel=S57\nflags=0x100\n";
    Simulator sim;
    std::string error;
    ASSERT_TRUE(sim.LoadConfig(path, &error)) << error;
    struct Case { const char* id; const char* version; int32_t flags; const char* text2; } cases[] = {
        {"MODELS50000001", "3.5.10.2", 0x40480000, "2.1.0.7"},
        {"MODELS57000001", "3.57.200.1", 0x20210000, ""},
        {"MODELS57000002", "3.57.200.1", 0x100, ""},   // a single field changed after the model
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> info = sim.Param(c.id, 13);
        ASSERT_EQ(info.size(), 312u) << c.id;
        EXPECT_STREQ(reinterpret_cast<const char*>(info.data()), c.version) << c.id;
        int32_t flags = 0;
        std::memcpy(&flags, info.data() + 244, 4);
        EXPECT_EQ(flags, c.flags) << c.id;
        // A second string sits at offset 248; S57 leaves it empty.
        EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 248), c.text2) << c.id;
    }
    std::ofstream(path) << "[cam.MODELX00000001]\nmodel=X9\n";
    // An unknown model makes the load fail, and the error names that model.
    EXPECT_FALSE(sim.LoadConfig(path, &error));
    EXPECT_NE(error.find("X9"), std::string::npos) << error;
}
