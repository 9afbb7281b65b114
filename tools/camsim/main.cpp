// camsim: serves a directory and N simulated P2P cameras on one loopback address.
//   camsim --p2p N --dir 127.0.0.1:PORT [--control PORT] [--config FILE] [--user U] [--password P]
// The first output line is the bound port; the camera IDs follow.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "camsim/cam608.h"
#include "camsim/cam906.h"
#include "camsim/cam_mop.h"
#include "camsim/camsim.h"
#include "camsim/udp_sim.h"
#include "camsim/lan_responder.h"
#include "camsim/mjpeg_camera.h"
#include "camsim/cam913http.h"
#include "wire.h"

namespace {

// Set by the signal handler and polled by the set-up loops and the final wait; sig_atomic_t is the
// type a handler may write.
volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

// Printed to stderr after every refused argument, so stdout carries only the announced lines.
void Usage() {
    std::fprintf(stderr,
                 "usage: camsim [--p2p N] [--dir HOST:PORT] [--control PORT | --no-control] [--config FILE]\n"
                 "              [--user USER] [--password PASSWORD] [--video h264|mjpeg] [--picture scene|bars] [--size CODE]\n"
                 "              [--relay] [--test-header]\n"
                 "              [--udp N] [--udp-size WxH] [--udp-codec mjpeg|mpeg4]\n"
                 "              [--lan ADDRESS [--reply-scope local|any]]   LAN search responders, one device per family\n"
                 "              [--mjpeg PORT] [--608 PORT] [--906 PORT] [--mop PORT] [--913http PORT]   (one camera each; 0 = any port)\n"
                 "              [--other-size WxH] [--fps N]   picture size of those cameras, frame rate of every camera\n"
                 "              [--foreign]   the 906 and MO_P cameras listed by the UDP relay (udp-foreign ID MODEL)\n"
                 "Prints the port first, then a line per service and camera as each is set up, then \"ready\"\n"
                 "once every camera it announced answers.\n");
}

// A whole decimal number within [lo, hi]: "12abc", "" and an out-of-range value are refused
// rather than read as a part or wrapped into another port.
bool ParseInt(const char* s, long lo, long hi, int& out) {
    // strtol skips leading whitespace on its own, so a value that starts with a space is refused
    // here before strtol can accept it.
    if (!s || !*s || std::isspace(static_cast<unsigned char>(*s))) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    // errno catches a value beyond the range of long and *end catches any trailing character; for
    // example "70000" against [0, 65535] fails on v > hi and "-1" fails on v < lo.
    if (errno || *end || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// Port 0 passes, which the usage text gives as any port.
bool ParsePort(const char* s, uint16_t& port) {
    int v = 0;
    if (!ParseInt(s, 0, 65535, v)) return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// The width is the text before the first 'x' and the height is everything after it: "640x480"
// gives 640 and 480, while "640x", "x480" and "64x48x2" fail, the last because "48x2" is not a
// whole number; each side must lie in 16 to 4096.
bool ParseSize(const char* s, int& width, int& height) {
    const char* x = s ? std::strchr(s, 'x') : nullptr;
    if (!x) return false;
    const std::string w(s, x);
    return ParseInt(w.c_str(), 16, 4096, width) && ParseInt(x + 1, 16, 4096, height);
}

// Exact, case-sensitive comparison, so "H264" is refused.
bool OneOf(const char* s, std::initializer_list<const char*> known) {
    return std::any_of(known.begin(), known.end(), [&](const char* k) { return std::strcmp(s, k) == 0; });
}

// Camera i gets six zero-padded digits: 1 gives KVSM000001CAMSA, and the --p2p limit of 10000
// still fits in six.
std::string P2pId(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "KVSM%06dCAMSA", i);   // 15 characters
    return id;
}

// Says which argument was refused; exit code 2 comes before anything is bound.
int Refuse(const std::string& option, const char* value) {
    // A null value means the option is unknown, or it was the last argument with no value after
    // it; main passes null in both cases.
    if (value)
        std::fprintf(stderr, "camsim: bad value for %s: '%s'\n", option.c_str(), value);
    else
        std::fprintf(stderr, "camsim: %s: unknown option or missing value\n", option.c_str());
    Usage();
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Whoever started us may stop us as soon as it has read a line: the handlers come before
    // anything is announced, and each line goes out as it is printed.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    // With SIGPIPE ignored, a write to a closed stdout pipe fails instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    camsim::Options opt;
    // Default ports: 32100 for the directory and 32101 for the control service.
    opt.port = 32100;
    opt.control = true;
    opt.controlPort = 32101;
    // Number of --p2p cameras; 0 starts none.
    int count = 0;
    std::string config, user = "admin", password = "abc123", video = "h264", picture = "scene";
    int sizeCode = 0;
    bool relay = false;
    // udpCodec holds 1 for mpeg4 and 2 for mjpeg, the default.
    int udpCount = 0, udpWidth = 640, udpHeight = 480, udpCodec = 2;
    std::string lanIp;
    bool lanAnyPeer = false;
    // fps 0 means each camera keeps its own rate, because fps is copied into a config only when it
    // is above 0.
    int otherWidth = 320, otherHeight = 240, fps = 0;
    bool foreign = false;
    // Each entry holds an option name without its leading "--" and the port asked for; the vector
    // keeps command-line order, which is the order in which those cameras are started and
    // announced.
    std::vector<std::pair<std::string, int>> other;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument and moves i past it, or gives null at the end; an option missing
        // its value then fails the && and falls through to the final else, where it is refused.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--p2p" && (v = value())) {
            if (!ParseInt(v, 0, 10000, count)) return Refuse(a, v);
        } else if (a == "--dir" && (v = value())) {
            std::string s = v;
            size_t colon = s.rfind(':');
            if (colon == std::string::npos || !ParsePort(s.c_str() + colon + 1, opt.port)) return Refuse(a, v);
            opt.host = s.substr(0, colon);
        } else if (a == "--control" && (v = value())) {
            if (!ParsePort(v, opt.controlPort)) return Refuse(a, v);
        } else if (a == "--no-control") {
            opt.control = false;
        } else if (a == "--config" && (v = value())) {
            config = v;
        } else if (a == "--user" && (v = value())) {
            user = v;
        } else if (a == "--password" && (v = value())) {
            password = v;
        } else if (a == "--video" && (v = value())) {
            if (!OneOf(v, {"h264", "mjpeg"})) return Refuse(a, v);
            video = v;
        } else if (a == "--picture" && (v = value())) {
            if (!OneOf(v, {"scene", "bars"})) return Refuse(a, v);
            picture = v;
        } else if (a == "--size" && (v = value())) {
            // Any code the frame header's byte can carry: an unknown one is a case to test.
            if (!ParseInt(v, 0, 255, sizeCode)) return Refuse(a, v);
        } else if (a == "--relay") {
            relay = true;
        } else if (a == "--udp" && (v = value())) {
            if (!ParseInt(v, 0, 1000, udpCount)) return Refuse(a, v);
        } else if (a == "--udp-size" && (v = value())) {
            if (!ParseSize(v, udpWidth, udpHeight)) return Refuse(a, v);
        } else if (a == "--other-size" && (v = value())) {
            if (!ParseSize(v, otherWidth, otherHeight)) return Refuse(a, v);
        } else if (a == "--fps" && (v = value())) {
            if (!ParseInt(v, 1, 1000, fps)) return Refuse(a, v);
        } else if (a == "--foreign") {
            foreign = true;
        } else if (a == "--udp-codec" && (v = value())) {
            if (!OneOf(v, {"mjpeg", "mpeg4"})) return Refuse(a, v);
            udpCodec = std::string(v) == "mpeg4" ? 1 : 2;
        } else if (a == "--lan" && (v = value())) {
            lanIp = v;
        } else if (a == "--reply-scope" && (v = value())) {
            if (!OneOf(v, {"local", "any"})) return Refuse(a, v);
            lanAnyPeer = std::string(v) == "any";
        } else if (a == "--test-header") {
            opt.testHeaderFill = true;
        } else if ((a == "--mjpeg" || a == "--608" || a == "--906" || a == "--mop" || a == "--913http") && (v = value())) {
            // One camera of each family: a second would start the same camera twice.
            int port = 0;
            if (!ParseInt(v, 0, 65535, port)) return Refuse(a, v);
            // a.substr(2) strips the "--", so "--906" is stored and compared as "906".
            if (std::any_of(other.begin(), other.end(), [&](const auto& o) { return o.first == a.substr(2); })) {
                std::fprintf(stderr, "camsim: %s given twice\n", a.c_str());
                return Usage(), 2;
            }
            other.emplace_back(a.substr(2), port);
        } else {
            return Refuse(a, nullptr);
        }
    }
    // When the directory is on port 0 and the control port is still at its default, the control
    // port becomes 0 as well; an explicit --control 32101 cannot be told from the default and is
    // changed too.
    if (opt.port == 0 && opt.control && opt.controlPort == 32101) opt.controlPort = 0;

    av_log_set_level(AV_LOG_ERROR);   // the encoder's statistics are noise here
    camsim::Simulator sim;
    std::string error;
    // Exit code 1 marks a failure after parsing: binding, loading the config or adding a camera.
    if (!sim.Start(opt, &error)) {
        std::fprintf(stderr, "camsim: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::string> configured;
    // configured receives the IDs that the config file defines; they are announced below as camera
    // lines, before the --p2p ones.
    if (!config.empty() && !sim.LoadConfig(config, &error, &configured)) {
        std::fprintf(stderr, "camsim: %s\n", error.c_str());
        return 1;
    }
    // A --p2p camera of a configured ID would silently replace the configured one.
    std::set<std::string> taken;
    for (const std::string& id : configured) {
        std::string norm;
        // An ID that does not normalise is left out of the set; the generated IDs are compared
        // exactly as they are produced.
        if (kv::p2p::NormaliseId(id, norm)) taken.insert(norm);
    }
    for (int i = 1; i <= count; ++i) {
        if (taken.count(P2pId(i))) {
            std::fprintf(stderr, "camsim: camera %s is both in %s and among the --p2p cameras\n", P2pId(i).c_str(),
                         config.c_str());
            // This runs before the port line is printed, so the starter sees no stdout at all,
            // only the message and exit code 2.
            return 2;
        }
    }
    // Printed only after every check that exits with 2, so once this line is read only set-up
    // failures with code 1 remain.
    std::printf("%u\n", static_cast<unsigned>(sim.Port()));
    if (opt.control) std::printf("control %u\n", static_cast<unsigned>(sim.ControlPort()));
    for (const std::string& id : configured) std::printf("camera %s\n", id.c_str());
    // A stop that comes while the cameras are set up ends the set-up.
    for (int i = 1; i <= count && !gStop; ++i) {
        const std::string id = P2pId(i);
        camsim::CameraConfig c;
        c.id = id;
        c.user = user;
        c.password = password;
        c.video = video;
        c.picture = picture;
        c.sizeCode = static_cast<uint8_t>(sizeCode);
        c.relay = relay;
        if (fps > 0) c.fps = fps;
        if (!sim.AddCamera(c)) {
            std::fprintf(stderr, "camsim: camera %s could not be added\n", id.c_str());
            return 1;
        }
        std::printf("camera %s\n", id.c_str());
    }
    // The own UDP family: its relay/ID service, then "udp-camera ID PORT" per camera.
    camsim::UdpSim udp;
    // The UDP relay also starts with no --udp cameras when --foreign comes with a 906 or MO_P
    // camera, because those cameras are listed through it.
    const bool foreignUdp = foreign && std::any_of(other.begin(), other.end(), [](const auto& o) {
        return o.first == "906" || o.first == "mop";
    });
    if (udpCount > 0 || foreignUdp) {
        if (!udp.Start(&error)) {
            std::fprintf(stderr, "camsim: %s\n", error.c_str());
            return 1;
        }
        std::printf("udp-relay %u\n", static_cast<unsigned>(udp.RelayPort()));
        std::printf("udp-http %u\n", static_cast<unsigned>(udp.HttpPort()));
        for (int i = 1; i <= udpCount && !gStop; ++i) {
            camsim::UdpCameraConfig c;
            char id[32];
            // IDs run KVUDP000001CAM, KVUDP000002CAM and so on, and each camera's seed is its
            // number.
            std::snprintf(id, sizeof id, "KVUDP%06dCAM", i);
            c.id = id;
            c.user = user;
            c.password = password;
            c.width = udpWidth;
            c.height = udpHeight;
            c.codec = udpCodec;
            c.scene = picture != "bars";   // as the other cameras: the scene unless the bars are asked for
            if (fps > 0) c.fps = fps;
            c.infLength = udpCodec == 1 ? 125 : 157;
            c.seed = static_cast<uint32_t>(i);
            if (!udp.AddCamera(c)) {
                std::fprintf(stderr, "camsim: camera %s could not be added\n", id);
                return 1;
            }
            // The camera's own port follows its ID on the line; it is looked up by that ID after
            // AddCamera.
            std::printf("udp-camera %s %u\n", id, static_cast<unsigned>(udp.CameraPort(id)));
        }
    }
    camsim::LanResponder lan;
    if (!lanIp.empty()) {
        camsim::LanOptions lo;
        lo.anyPeer = lanAnyPeer;
        lo.mcastTtl = lanAnyPeer ? 1 : 0;   // one hop across the test's veth; never off this host otherwise
        if (!lan.Start(lo, &error)) {
            std::fprintf(stderr, "camsim: %s\n", error.c_str());
            return 1;
        }
        // One device per kind in this list, all on the --lan address; kind 10, for example, gets
        // HTTP port 8010, serial KVLN1010 and a MAC whose last byte is 0A.
        for (int kind : {0, 1, 2, 3, 4, 5, 6, 8, 9, 10}) {
            camsim::LanDevice d;
            d.kind = kind;
            char mac[16];
            std::snprintf(mac, sizeof mac, "02004C414E%02X", kind);
            d.mac = mac;
            d.ip = lanIp;
            d.gateway = lanIp;
            d.httpPort = static_cast<uint16_t>(8000 + kind);
            d.name = "LAN camera " + std::to_string(kind);
            d.serial = "KVLN" + std::to_string(1000 + kind);
            lan.AddDevice(d);
        }
        // Announced only after every device has been added.
        std::printf("lan %s\n", lanIp.c_str());
    }
    // Cameras of the other protocol families, one per option.
    camsim::MjpegCamera mjpeg;
    camsim::Cam608 cam608;
    camsim::Cam906 cam906;
    camsim::CamMop camMop;
    camsim::Cam913Http cam913;
    // A signal stops the loop before the next camera; the cameras already started are stopped at
    // the end.
    for (const auto& [kind, port] : other) {
        if (gStop) break;
        bool ok = false;
        unsigned bound = 0;
        if (kind == "mjpeg") {
            camsim::MjpegCameraConfig c;
            c.user = user, c.password = password, c.port = static_cast<uint16_t>(port);
            c.width = otherWidth, c.height = otherHeight;
            if (fps > 0) c.fps = fps;
            ok = mjpeg.Start(c, &error), bound = mjpeg.Port();
        } else if (kind == "608") {
            camsim::Cam608Config c;
            c.user = user, c.password = password, c.port = static_cast<uint16_t>(port);
            c.width = otherWidth, c.height = otherHeight;
            if (fps > 0) c.fps = fps;
            ok = cam608.Start(c, &error), bound = cam608.Port();
        } else if (kind == "906") {
            // The client asks for each picture: its own pace is the frame rate.
            camsim::Cam906Config c;
            c.user = user, c.password = password, c.port = static_cast<uint16_t>(port);
            c.width = otherWidth, c.height = otherHeight;
            ok = cam906.Start(c, &error), bound = cam906.Port();
            // The relay is given the port the camera actually bound, so the registration waits
            // until Start has succeeded.
            if (ok && foreignUdp) {
                udp.AddForeignCamera("KVUDP906FOREIGN", "906", static_cast<uint16_t>(bound), false);
                std::printf("udp-foreign KVUDP906FOREIGN 906\n");
            }
        } else if (kind == "913http") {
            camsim::Cam913HttpConfig c;
            c.user = user, c.password = password, c.port = static_cast<uint16_t>(port);
            ok = cam913.Start(c, &error), bound = cam913.Port();
        } else {
            // "mop" is the only family left for this branch.
            camsim::CamMopConfig c;
            c.user = user, c.password = password, c.port = static_cast<uint16_t>(port);
            c.width = otherWidth, c.height = otherHeight;
            if (fps > 0) c.fps = fps;
            // Behind a router: only the relay reaches it, so the client takes the UDP dialect.
            if (foreignUdp) c.onlyFromPort = udp.RelayPort();
            ok = camMop.Start(c, &error), bound = camMop.Port();
            if (ok && foreignUdp) {
                udp.AddForeignCamera("KVUDPMOPFOREIGN", "902", static_cast<uint16_t>(bound), true);
                std::printf("udp-foreign KVUDPMOPFOREIGN 902\n");
            }
        }
        if (!ok) {
            std::fprintf(stderr, "camsim: %s: %s\n", kind.c_str(), error.c_str());
            return 1;
        }
        // The family name and its bound port, printed after that camera's udp-foreign line if it
        // has one.
        std::printf("%s %u\n", kind.c_str(), bound);
    }
    // Lines go out as each camera is set up; a starter that needs every camera waits for this one.
    if (!gStop) std::printf("ready\n");
    std::fflush(stdout);

    while (!gStop) poll(nullptr, 0, 200);
    // After a signal the exit status is 0.
    udp.Stop();
    lan.Stop();
    mjpeg.Stop();
    cam608.Stop();
    cam906.Stop();
    camMop.Stop();
    cam913.Stop();
    sim.Stop();
    return 0;
}
