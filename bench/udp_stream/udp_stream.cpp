// CPU per 720p 25 fps stream on the client side: the own UDP protocol (receive, admission,
// reassembly, data threads, delivery of compressed frames) beside the P2P plug-in's path to its
// compressed frames (receive, TLS, frame reader), both fed by one camsim process, so the CPU of
// this process is the client's alone. Figures only; `--smoke` runs one short round.
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/plugin_stream.h"
#include "dev_api.h"
#include "devices/video_thread.h"
#include "support/process.h"

namespace {

// Adds the user and system time of the whole process (every thread) in milliseconds, with seconds
// and microseconds summed separately and then scaled; for example, 1 s user, 0.2 s system and 500
// 000 µs in all gives 1200 + 500 = 1700 ms.
double ProcessCpuMs() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// Frame counter shared by both paths: the UDP threads' sample callback and the plug-in's
// OnCompressed both bump it, and Measure reads it from the main thread, hence atomic; main resets
// it to zero before each path starts.
std::atomic<long> gFrames{0};

// Counts each compressed frame the plug-in delivers; the bytes, size and context are ignored.
void OnCompressed(const uint8_t*, int32_t, void*) { ++gFrames; }

struct Figures {
    double cpuPercentPerStream = 0;
    double msPerFrame = 0;
    long frames = 0;
};

Figures Measure(int streams, int seconds) {
    // Waits (bounded) until frames flow on every stream, then measures a steady stretch.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    // The threshold grows with the stream count, e.g. 40 frames for 4 streams; if 90 s pass
    // without it, the measurement still runs.
    while (gFrames.load() < 10L * streams && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // A further half second before the first sample, so start-up work falls outside the measured
    // stretch.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long f0 = gFrames.load();
    const double c0 = ProcessCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The wall time is measured rather than taken as `seconds`, since the sleep can overrun.
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    Figures f;
    f.frames = gFrames.load() - f0;
    const double cpu = ProcessCpuMs() - c0;
    // CPU over wall time, shared among the streams: 2000 ms CPU in 10 000 ms over 4 streams gives
    // 20 % / 4 = 5 % of a core per stream.
    f.cpuPercentPerStream = cpu / wall * 100.0 / streams;
    // No frames leaves the per-frame cost at 0 instead of dividing by zero.
    f.msPerFrame = f.frames > 0 ? cpu / static_cast<double>(f.frames) : 0;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
    // `--smoke` runs 1 stream for 1 s; otherwise 4 streams for 10 s.
    const int streams = smoke ? 1 : 4;
    const int seconds = smoke ? 1 : 10;

    kvtest::ChildProcess sim;
    const std::string n = std::to_string(streams);
    // camsim gets the same count for its P2P and UDP cameras, at 1280 x 720 mpeg4 on the UDP side,
    // so both paths measure alike.
    if (!sim.Start({KV_CAMSIM, "--dir", "127.0.0.1:0", "--no-control", "--p2p", n, "--size", "2", "--udp", n,
                    "--udp-size", "1280x720", "--udp-codec", "mpeg4"})) {
        std::fprintf(stderr, "camsim did not start\n");
        return 1;
    }
    std::string line, p2pPort;
    std::vector<std::string> p2pIds;
    std::vector<std::pair<std::string, int>> udpCams;
    // The first line read is taken as the P2P port; then "camera <id>" lines give P2P ids and
    // "udp-camera <id> <port>" lines give UDP cameras; reading stops once `streams` UDP cameras
    // are known or the output ends.
    while (static_cast<int>(udpCams.size()) < streams && sim.ReadLine(line)) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (p2pPort.empty()) p2pPort = line;
        else if (line.rfind("camera ", 0) == 0) p2pIds.push_back(line.substr(7));
        else if (line.rfind("udp-camera ", 0) == 0) {
            const size_t sp = line.rfind(' ');
            // With "udp-camera X 5000", sp is the last space, the id is the text from index 11 up
            // to it ("X") and the port is what follows (5000).
            udpCams.emplace_back(line.substr(11, sp - 11), std::atoi(line.c_str() + sp + 1));
        }
    }
    // Too few UDP cameras before camsim's output ended means no benchmark can run.
    if (static_cast<int>(udpCams.size()) < streams) {
        std::fprintf(stderr, "camsim printed no cameras\n");
        return 1;
    }

    // Own UDP protocol.
    gFrames = 0;
    {
        // The threads are kept here so they stay alive through Measure and are stopped together
        // afterwards.
        std::vector<std::shared_ptr<TVideoThread>> ts;
        for (auto& [id, port] : udpCams) {
            auto t = std::make_shared<TVideoThread>("127.0.0.1", true, 0, port, true, 1, "abc123", "admin", id);
            // Each video sample only bumps the shared counter and returns true.
            t->SetOnVideoSample([](int, const uint8_t*, kv::TDateTime, bool, int) {
                ++gFrames;
                return true;
            });
            t->SetOnConnected([](TVideoThread_Base*, const BITMAPINFOHEADER&, const WAVEFORMATEX&) { return true; });
            if (getenv("KV_DEBUG"))
                t->SetOnStatusText([](const std::string& text) { std::fprintf(stderr, "status: %s\n", text.c_str()); });
            t->StartVideo();
            t->Resume();
            ts.push_back(t);
        }
        const Figures f = Measure(streams, seconds);
        std::printf("udp_stream own UDP 720p25 : %6.2f %% of a core per stream | %6.3f ms CPU per frame | %ld frames "
                    "in %d s over %d streams\n",
                    f.cpuPercentPerStream, f.msPerFrame, f.frames, seconds, streams);
        // Each thread has its events cleared, is terminated and is waited for in turn before the
        // P2P path is measured.
        for (auto& t : ts) {
            if (getenv("KV_DEBUG"))
                std::fprintf(stderr, "rejected %lu queued %d jitter %d lastseq %d foreign %lu\n",
                             (unsigned long)t->VideoData()->Rejected(), t->VideoData()->QueueCount(),
                             (int)t->VideoData()->JitterMode(), t->VideoData()->LastSeq(),
                             (unsigned long)t->ForeignDatagrams());
            t->ClearEvents();
            t->TerminateAll();
            t->WaitFor(20000);
        }
    }

    // P2P plug-in, compressed frames only (no decoding), the same picture size and rate.
    void* lib = dlopen((std::string(KV_APP_DIR) + "/925/DevDll_925.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "cannot load the P2P plug-in: %s\n", dlerror());
        return 1;
    }
    kvbench::PluginStream api;
    // Load looks up the plug-in's exports in the library; false means one is missing.
    if (!api.Load(lib)) {
        std::fprintf(stderr, "the P2P plug-in lacks an export\n");
        return 1;
    }
    // camsim's P2P port plus the options for the connect and handshake limits.
    const std::string server = "127.0.0.1:" + p2pPort + ";connect_ms=20000;handshake_ms=60000";
    std::vector<TDevHandle> hs;
    // Reset, so frames counted on the UDP path don't enter the P2P figures.
    gFrames = 0;
    for (const auto& id : p2pIds) {
        // One handle per P2P id camsim printed, each delivering compressed frames to OnCompressed.
        hs.push_back(api.Open(server, id, "abc123", OnCompressed, nullptr));
    }
    // The stream count is the number of handles opened.
    const Figures p = Measure(static_cast<int>(hs.size()), seconds);
    std::printf("udp_stream P2P      720p25 : %6.2f %% of a core per stream | %6.3f ms CPU per frame | %ld frames "
                "in %d s over %zu streams\n",
                p.cpuPercentPerStream, p.msPerFrame, p.frames, seconds, hs.size());
    // Handles are closed before camsim is stopped, then the program waits for remaining video
    // threads to end.
    for (auto& h : hs) api.Close(h);
    sim.Terminate();
    TVideoThread_Base::WaitAllEnded(20000);
    return 0;
}
