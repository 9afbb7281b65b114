// The live path end to end: 16 simulated P2P cameras at 720p and 25 frames per second, decoded by
// the type-925 plug-in and drawn into a 4 x 4 wall. Prints frames received and drawn per camera
// and the CPU the process used (the simulator's encoders included). Usage: bench_wall_live
// [seconds] (default 10) or --smoke.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "camsim/camsim.h"
#include "core/auth_data.h"
#include "core/settings.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "media/split_show.h"
#include "platform/ini_file.h"

namespace fs = std::filesystem;

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Copy(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

struct Totals {
    uint64_t in = 0, drawn = 0;
};

Totals Count(TSplitShow& wall) {
    Totals t;
    for (int i = 0; i < wall.PaneCount(); ++i) {
        t.in += wall.Pane(i)->FramesReceived();
        t.drawn += wall.Pane(i)->FramesDrawn();
    }
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 10;
    int kCameras = 16;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") {  // the short run of the test suite: a few cameras, one second
            seconds = 1;
            kCameras = 4;
        } else if (std::atoi(a.c_str()) > 0) {
            seconds = std::atoi(a.c_str());
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    char tmpl[] = "/tmp/kv-wall-live-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) return 1;
    const std::string dir = std::string(made) + "/";
    Copy(KV_DEVDLL925, dir + "925/DevDll_925.so");
    const std::string p2p = dir + "925/" + fs::path(KV_P2PAPI_SO).filename().string();
    Copy(KV_P2PAPI_SO, p2p);
    // Held for the whole run, as the program keeps its type-925 plug-in resident: the P2P
    // library's process-wide state then stays reachable at exit.
    dlopen(p2p.c_str(), RTLD_NOW | RTLD_LOCAL);
    dlopen((dir + "925/DevDll_925.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    Copy(std::string(KV_SOURCE_DIR) + "/resources/DevType.dat", dir + "DevType.dat");
    Copy(std::string(KV_SOURCE_DIR) + "/resources/Layout.ini", dir + "Layout.ini");
    setenv("HOME", dir.c_str(), 1);
    InitProgramPaths(dir, "Korvelin2");
    OpenOptionIni();
    GOptionIni->WriteString("DataFolder", "1", dir + "data/");

    camsim::Simulator sim;
    std::string err;
    if (!sim.Start(camsim::Options{}, &err)) {
        std::fprintf(stderr, "camsim: %s\n", err.c_str());
        return 1;
    }
    GP2PServer = sim.Address();

    std::vector<std::shared_ptr<TRemote_Dev_Base>> devices;
    std::vector<TWallTreeNode> tree;
    fs::create_directories(dir + "devs");
    for (int i = 0; i < kCameras; ++i) {
        char id[32];
        std::snprintf(id, sizeof id, "KVWALL%08d", i);
        camsim::CameraConfig c;
        c.id = id;
        c.password = "pw";
        c.marker = 0x80;
        c.sizeCode = 2;  // 1280 x 720
        c.fps = 25;
        sim.AddCamera(c);
        TDevRow row;
        row.name = id;
        row.devtype = 922;
        row.username = id;
        row.acc = "admin";
        row.pwd = EncryptToBase64("pw");
        kv::IniFile ini(dir + "devs/" + id);
        ini.WriteInteger("Global", "Stream", 0);
        auto dev = TRemote_Dev_Base::CreateDevice(922, 0, &ini, id, 922, &row);
        if (!dev) return 1;
        devices.push_back(dev);
        tree.push_back({dev, {}});
    }

    QWidget host;
    host.resize(1282, 722);
    TSplitShow wall(&host);
    wall.LoadGroups(tree);
    wall.ApplyLayout(dir, "4 x 4");
    host.show();
    for (auto& d : devices) d->Start();

    // Two seconds to connect, then the measured run.
    Totals start;
    double cpu0 = 0;
    auto t0 = std::chrono::steady_clock::now();
    QTimer::singleShot(2000, &app, [&] {
        start = Count(wall);
        cpu0 = CpuSeconds();
        t0 = std::chrono::steady_clock::now();
    });
    QTimer::singleShot(2000 + seconds * 1000, &app, [&] { app.quit(); });
    app.exec();

    const Totals end = Count(wall);
    const double wallSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double inFps = (end.in - start.in) / wallSec / kCameras;
    const double drawnFps = (end.drawn - start.drawn) / wallSec / kCameras;
    std::printf("live wall: %d cameras 1280x720 @25 into 4 x 4 cells of %dx%d, %.1f s\n", kCameras,
                wall.Pane(0)->width(), wall.Pane(0)->height(), wallSec);
    std::printf("  frames per camera per second: received %.1f, drawn %.1f\n", inFps, drawnFps);
    std::printf("  process CPU: %.2f s = %.0f%% of one core (%.0f%% of two)\n", cpu, 100 * cpu / wallSec,
                50 * cpu / wallSec);

    wall.ClearPanes();
    for (auto& d : devices) d->Stop();
    TVideoThread_Base::WaitAllEnded(30000);
    devices.clear();
    sim.Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);  // the libraries stay mapped; only their files go
    return 0;
}
