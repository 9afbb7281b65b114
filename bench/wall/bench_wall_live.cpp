// The live path end to end: simulated P2P cameras at 720p and 25 frames per second showing
// camsim's realistic picture, decoded by the type-925 plug-in and drawn into the video wall.
// The program (one child process per run) is pinned to two cores; the simulator runs in this
// process on the other cores, so the figures are the program's alone. Prints for 1, 4, 9, 16, 25
// and 36 cameras on their main streams and 64 in an 8 x 8 wall on the sub streams their stream
// setting ("Stream" 2: the sub stream unless shown full screen) gives a wall cell: CPU, frames
// sent, received and drawn, the picture size, RSS per camera, context switches per frame and the
// CPU other processes took on the program's cores meanwhile; then connect to first picture in a
// fresh process (median of 20) beside the key derivation of a connection. Figures only, nothing
// is asserted.
// Usage: bench_wall_live [seconds] (default 30) [--cpus=A,B] or --smoke.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <dlfcn.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "camsim/camsim.h"
#include "common/cpu_load.h"
#include "core/auth_data.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "platform/ini_file.h"
#include "wire.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long RssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

void Copy(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string CameraId(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "KVWALL%08d", i);
    return id;
}

bool Pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The program's side: a temporary program folder with the plug-in, settings and devices.
struct Program {
    std::string dir;
    std::vector<std::shared_ptr<TRemote_Dev_Base>> devices;

    bool Make(const std::string& server, int cameras, bool subStreams = false) {
        char tmpl[] = "/tmp/kv-wall-live-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) return false;
        dir = std::string(made) + "/";
        Copy(KV_DEVDLL925, dir + "925/DevDll_925.so");
        const std::string p2p = dir + "925/" + fs::path(KV_P2PAPI_SO).filename().string();
        Copy(KV_P2PAPI_SO, p2p);
        // Held for the whole run, as the program keeps its type-925 plug-in resident.
        dlopen(p2p.c_str(), RTLD_NOW | RTLD_LOCAL);
        dlopen((dir + "925/DevDll_925.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        Copy(std::string(KV_SOURCE_DIR) + "/resources/DevType.dat", dir + "DevType.dat");
        Copy(std::string(KV_SOURCE_DIR) + "/resources/Layout.ini", dir + "Layout.ini");
        setenv("HOME", dir.c_str(), 1);
        InitProgramPaths(dir, "Korvelin2");
        OpenOptionIni();
        GOptionIni->WriteString("DataFolder", "1", dir + "data/");
        GP2PServer = server;
        fs::create_directories(dir + "devs");
        for (int i = 0; i < cameras; ++i) {
            const std::string id = CameraId(i);
            TDevRow row;
            row.name = id;
            row.devtype = 922;
            row.username = id;
            row.acc = "admin";
            row.pwd = EncryptToBase64("pw");
            kv::IniFile ini(dir + "devs/" + id);
            // A large wall takes the sub streams: the stream switch's setting 2.
            ini.WriteInteger("Global", "Stream", subStreams ? 2 : 0);
            ini.WriteBool("Global", "NeedSwitchStream", subStreams);
            auto dev = TRemote_Dev_Base::CreateDevice(922, 0, &ini, id, 922, &row);
            if (!dev) return false;
            devices.push_back(dev);
        }
        return true;
    }
    void Finish(TSplitShow& wall) {
        wall.ClearPanes();
        for (auto& d : devices) d->Stop();
        TVideoThread_Base::WaitAllEnded(30000);
        devices.clear();
        std::error_code ec;
        fs::remove_all(dir, ec);   // the libraries stay mapped; only their files go
    }
};

const char* LayoutFor(int cameras) {
    if (cameras <= 1) return "1 x 1";
    if (cameras <= 4) return "2 x 2";
    if (cameras <= 9) return "3 x 3";
    if (cameras <= 16) return "4 x 4";
    if (cameras <= 25) return "5 x 5";
    if (cameras <= 36) return "6 x 6";
    return "8 x 8";
}

// Context switches of the whole process (every thread), voluntary and not.
long ContextSwitches() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_nvcsw + u.ru_nivcsw;
}

// Child: one wall of N cameras; prints START and END around the measured window, then RESULT.
int RunWall(int argc, char** argv, int cameras, const std::string& server, int seconds, const std::vector<int>& cpus) {
    QApplication app(argc, argv);
    Program prog;
    const bool sub = cameras > 36;
    if (!prog.Make(server, cameras, sub)) return 1;
    std::vector<TWallTreeNode> tree;
    for (auto& d : prog.devices) tree.push_back({d, {}});
    QWidget host;
    host.resize(1282, 722);
    TSplitShow wall(&host);
    wall.LoadGroups(tree);
    wall.ApplyLayout(prog.dir, LayoutFor(cameras));
    host.show();
    app.processEvents();
    const long rss0 = RssKb();
    for (auto& d : prog.devices) d->Start();

    auto count = [&](uint64_t& in, uint64_t& drawn) {
        in = drawn = 0;
        for (int i = 0; i < wall.PaneCount(); ++i) {
            in += wall.Pane(i)->FramesReceived();
            drawn += wall.Pane(i)->FramesDrawn();
        }
    };
    uint64_t in0 = 0, drawn0 = 0;
    double cpu0 = 0;
    long switches0 = 0;
    kvbench::LoadWindow load(cpus);
    auto t0 = std::chrono::steady_clock::now();
    const int warmMs = 3000;
    QTimer::singleShot(warmMs, &app, [&] {
        count(in0, drawn0);
        cpu0 = CpuSeconds();
        switches0 = ContextSwitches();
        load.Start();
        t0 = std::chrono::steady_clock::now();
        std::printf("START\n");
        std::fflush(stdout);
    });
    QTimer::singleShot(warmMs + seconds * 1000, &app, [&] { app.quit(); });
    app.exec();
    load.Stop();
    const long switches = ContextSwitches() - switches0;
    std::printf("END\n");
    std::fflush(stdout);
    uint64_t in1 = 0, drawn1 = 0;
    count(in1, drawn1);
    const double wallSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const long rss1 = RssKb();
    const BITMAPINFOHEADER pic = prog.devices[0]->GetVideoFormat();
    std::printf("RESULT %.3f %.3f %llu %llu %ld %ld %d %d %d %d %ld %.3f\n", wallSec, cpu,
                static_cast<unsigned long long>(in1 - in0), static_cast<unsigned long long>(drawn1 - drawn0), rss0,
                rss1, wall.Pane(0)->Renderer().GetDrawer()->LastVideoRect().width(),
                wall.Pane(0)->Renderer().GetDrawer()->LastVideoRect().height(), static_cast<int>(pic.biWidth),
                static_cast<int>(pic.biHeight), switches, load.OtherLoad());
    std::fflush(stdout);
    prog.Finish(wall);
    return 0;
}

// Child: connect one camera COUNT times and time Start to the first picture drawn in its cell.
int RunFirstPicture(int argc, char** argv, const std::string& server, int times) {
    QApplication app(argc, argv);
    Program prog;
    if (!prog.Make(server, 1)) return 1;
    QWidget host;
    host.resize(1282, 722);
    TSplitShow wall(&host);
    wall.LoadGroups({{prog.devices[0], {}}});
    wall.ApplyLayout(prog.dir, "1 x 1");
    host.show();
    app.processEvents();
    QTimer tick;
    tick.start(1);
    std::vector<double> ms;
    double first = 0;
    auto& dev = prog.devices[0];
    for (int i = 0; i < times; ++i) {
        TfrmRemote_Paint* cell = wall.Pane(0);
        const uint64_t before = cell->FramesDrawn();
        const auto t0 = std::chrono::steady_clock::now();
        dev->Start();
        double elapsed = 0;
        while (cell->FramesDrawn() == before && elapsed < 10000) {
            app.processEvents(QEventLoop::WaitForMoreEvents);
            elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        }
        if (cell->FramesDrawn() != before) ms.push_back(elapsed);
        if (i == 0) first = cell->FramesDrawn() != before ? elapsed : -1;
        dev->Stop();
        TVideoThread_Base::WaitAllEnded(30000);
        app.processEvents();
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms.empty() ? 0 : (ms.size() % 2 ? ms[ms.size() / 2] : (ms[ms.size() / 2 - 1] + ms[ms.size() / 2]) / 2);
    // The key derivation every connection makes of the camera password (PBKDF2), on its own.
    const auto k0 = std::chrono::steady_clock::now();
    kv::p2p::DerivePsk("pw", CameraId(0));
    const double keyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - k0).count();
    std::printf("FIRST %zu %d %.1f %.1f %.1f %.1f %.1f\n", ms.size(), times, median, ms.empty() ? 0.0 : ms.front(),
                ms.empty() ? 0.0 : ms.back(), first, keyMs);
    std::fflush(stdout);
    prog.Finish(wall);
    return 0;
}

// Parent: runs a child pinned to the program's cores and reads its lines; at START and END the
// simulator's frame counters of the child's cameras are taken.
struct Child {
    std::vector<std::string> lines;
    uint64_t sentStart = 0, sentEnd = 0;
    bool ok = false;
};

Child Spawn(const std::string& self, const std::vector<std::string>& args, const std::vector<int>& cpus,
            camsim::Simulator& sim, int cameras) {
    Child c;
    int fds[2];
    if (pipe(fds) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::vector<std::string> all = {self};
    all.insert(all.end(), args.begin(), args.end());
    std::string pin = "--pin=";
    for (size_t i = 0; i < cpus.size(); ++i) pin += (i ? "," : "") + std::to_string(cpus[i]);
    all.push_back(pin);
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return c;
    }
    auto sent = [&] {
        uint64_t s = 0;
        for (int i = 0; i < cameras; ++i) s += sim.VideoFramesSent(CameraId(i));
        return s;
    };
    FILE* in = fdopen(fds[0], "r");
    char buf[512];
    while (in && std::fgets(buf, sizeof buf, in)) {
        std::string line(buf);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line == "START") c.sentStart = sent();
        else if (line == "END") c.sentEnd = sent();
        else c.lines.push_back(line);
    }
    if (in) std::fclose(in);
    int status = 0;
    waitpid(pid, &status, 0);
    c.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return c;
}

std::vector<int> ParseCpus(const std::string& s) {
    std::vector<int> v;
    size_t at = 0;
    while (at < s.size()) {
        const size_t comma = s.find(',', at);
        v.push_back(std::atoi(s.substr(at, comma == std::string::npos ? std::string::npos : comma - at).c_str()));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 30;
    bool smoke = false;
    std::vector<int> cpus = {0, 1};
    std::string mode, server, pinned;
    int n = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a.rfind("--cpus=", 0) == 0) cpus = ParseCpus(a.substr(7));
        else if (a.rfind("--pin=", 0) == 0) {
            pinned = a.substr(6);
            Pin(ParseCpus(pinned));
        }
        else if ((a == "--client" || a == "--first") && i + 3 < argc) {
            mode = a;
            n = std::atoi(argv[++i]);
            server = argv[++i];
            seconds = std::atoi(argv[++i]);
        } else if (std::atoi(a.c_str()) > 0) seconds = std::atoi(a.c_str());
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (mode == "--client") return RunWall(argc, argv, n, server, seconds, kvbench::ParseCpus(pinned));
    if (mode == "--first") return RunFirstPicture(argc, argv, server, seconds);

    if (smoke) seconds = 1;
    av_log_set_level(AV_LOG_ERROR);   // the encoder's statistics are noise here
    // The simulator keeps off the program's cores (when the machine has others).
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    std::vector<int> others;
    for (int c = 0; c < online; ++c)
        if (std::find(cpus.begin(), cpus.end(), c) == cpus.end()) others.push_back(c);
    if (!others.empty()) Pin(others);
    const std::vector<int> counts = smoke ? std::vector<int>{1, 4} : std::vector<int>{1, 4, 9, 16, 25, 36, 64};
    camsim::Simulator sim;
    std::string err;
    if (!sim.Start(camsim::Options{}, &err)) {
        std::fprintf(stderr, "camsim: %s\n", err.c_str());
        return 1;
    }
    for (int i = 0; i < counts.back(); ++i) {
        camsim::CameraConfig c;
        c.id = CameraId(i);
        c.password = "pw";
        c.marker = 0x80;
        c.sizeCode = 2;   // 1280 x 720
        c.fps = 25;
        c.gop = 50;
        sim.AddCamera(c);   // the realistic picture, encoded once here
    }
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::string cpuText;
    for (size_t i = 0; i < cpus.size(); ++i) cpuText += (i ? "," : "") + std::to_string(cpus[i]);
    std::printf("live wall: 1280x720 @25 realistic H.264 (camsim scene), program pinned to CPUs %s, %d s per run; "
                "64 cameras on their sub streams (stream setting 2); load: CPU other processes took on those cores\n",
                cpuText.c_str(), seconds);
    std::printf("  %-7s %-9s %-9s %7s %8s %8s %8s %8s %8s %9s %7s %6s\n", "cameras", "cell", "picture", "CPU %",
                "sent", "received", "drawn", "drawn %", "fps/cam", "RSS/cam", "csw/frm", "load");
    int status = 0;
    for (int cams : counts) {
        Child c = Spawn(self, {"--client", std::to_string(cams), sim.Address(), std::to_string(seconds)}, cpus, sim, cams);
        double wallSec = 0, cpu = 0, other = 0;
        unsigned long long in = 0, drawn = 0;
        long rss0 = 0, rss1 = 0, switches = 0;
        int cw = 0, ch = 0, pw = 0, ph = 0;
        bool parsed = false;
        for (const auto& l : c.lines)
            if (std::sscanf(l.c_str(), "RESULT %lf %lf %llu %llu %ld %ld %d %d %d %d %ld %lf", &wallSec, &cpu, &in,
                            &drawn, &rss0, &rss1, &cw, &ch, &pw, &ph, &switches, &other) == 12)
                parsed = true;
        if (!c.ok || !parsed || wallSec <= 0) {
            std::printf("  %-7d run failed\n", cams);
            status = 1;
            continue;
        }
        const uint64_t sent = c.sentEnd - c.sentStart;
        char cell[32], picture[32];
        std::snprintf(cell, sizeof cell, "%dx%d", cw, ch);
        std::snprintf(picture, sizeof picture, "%dx%d", pw, std::abs(ph));
        std::printf("  %-7d %-9s %-9s %6.0f%% %8llu %8llu %8llu %7.2f%% %8.1f %7.1f MB %7.1f %6.2f\n", cams, cell,
                    picture, 100 * cpu / wallSec, static_cast<unsigned long long>(sent), in, drawn,
                    sent ? 100.0 * drawn / sent : 0.0, drawn / wallSec / cams, (rss1 - rss0) / 1024.0 / cams,
                    in ? double(switches) / double(in) : 0.0, other);
        std::fflush(stdout);
    }
    // Connect to the first picture: in fresh processes (each measures its very first connection)
    // and again and again in one process; the key derivation beside them.
    const int fresh = smoke ? 1 : 7, times = smoke ? 3 : 20;
    std::vector<double> firsts, keys;
    double warmMedian = 0, warmLo = 0, warmHi = 0;
    size_t warmGot = 0;
    for (int run = 0; run <= fresh; ++run) {
        const bool warm = run == fresh;
        Child f = Spawn(self, {"--first", "1", sim.Address(), std::to_string(warm ? times : 1)}, cpus, sim, 1);
        for (const auto& l : f.lines) {
            size_t got = 0;
            int asked = 0;
            double median = 0, lo = 0, hi = 0, first = 0, key = 0;
            if (std::sscanf(l.c_str(), "FIRST %zu %d %lf %lf %lf %lf %lf", &got, &asked, &median, &lo, &hi, &first,
                            &key) != 7)
                continue;
            keys.push_back(key);
            if (first > 0) firsts.push_back(first);
            if (warm) {
                warmMedian = median, warmLo = lo, warmHi = hi;
                warmGot = got;
            }
        }
        if (!f.ok) status = 1;
    }
    auto median = [](std::vector<double> v) {
        if (v.empty()) return 0.0;
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    if (firsts.empty() || warmGot == 0) {
        std::printf("connect to first picture: run failed\n");
        status = 1;
    } else {
        std::printf("connect to first picture drawn, fresh process: median %.1f ms of %zu (min %.1f, max %.1f; goal < "
                    "300 ms); of it the key derivation of the connection %.1f ms\n",
                    median(firsts), firsts.size(), *std::min_element(firsts.begin(), firsts.end()),
                    *std::max_element(firsts.begin(), firsts.end()), median(keys));
        std::printf("connect to first picture drawn, again in one process: median %.1f ms of %zu (min %.1f, max %.1f)\n",
                    warmMedian, warmGot, warmLo, warmHi);
    }
    sim.Stop();
    return status;
}
