// The whole program with many devices: a demo account of N simulated P2P cameras with camsim's
// own defaults (cloudsim and camsim in this process), each device on the stream setting a wall
// cell takes its sub stream with, and the program started as its entry starts it, in a child
// process of its own pinned to two cores. Per run the child reports, counted from the moment before the
// process was made: the main window's first paint, every device started, the first picture in a
// cell, every device connected (or, when the wait ran out first, how many were connected then, how
// many never were and how many connected and dropped); then it closes the window with every device
// streaming and the parent times the close up to the end of the process. Median (and range) of the runs, with the
// other load on the two cores during each phase (busy time from /proc/stat less the program's own
// CPU time), and the program's own CPU time, which holds still when other builders load the
// cores. Figures only, nothing is asserted.
//
// Usage: bench_startup [--devices=64,360] [--runs=5] [--cpus=A,B] [--load=0,2] [--wait=90] or --smoke.
//   --wait: seconds the program waits for every device to connect before it closes anyway.
//   --load: passes with that many busy processes pinned to the program's cores ("under load").
#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "app/app.h"
#include "app/frm_main.h"
#include "camsim/camsim.h"
#include "core/auth_data.h"
#include "core/edition.h"
#include "devices/remote_dev_base.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "online/frm_tavik_login.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "tools/cloudsim/cloud_sim.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

int64_t NowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<int> ParseInts(const std::string& s) {
    std::vector<int> v;
    std::stringstream in(s);
    std::string part;
    while (std::getline(in, part, ','))
        if (!part.empty()) v.push_back(std::atoi(part.c_str()));
    return v;
}

std::string CameraId(int i) {
    char id[32];
    std::snprintf(id, sizeof id, "KVBOOT%08d", i);
    return id;
}

// How long the child waits for every device to connect before it closes the window anyway
// (--wait, passed down in the environment).
int ConnectWaitSeconds() {
    const char* v = std::getenv("KV_BENCH_CONNECT_WAIT");
    const int s = v ? std::atoi(v) : 0;
    return s > 0 ? s : 90;
}

// ---------------------------------------------------------------------------------------------
// Child: the program itself. Prints "MARK name ms cpu" lines, ms since the parent made the process.

class Probe : public QObject {
public:
    explicit Probe(int64_t t0, int devices) : t0_(t0), devices_(devices) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (!painted_ && event->type() == QEvent::Paint) {
            auto* w = qobject_cast<QWidget*>(watched);
            if (w && w->window() && w->window()->objectName() == QLatin1String("frmMain")) {
                painted_ = true;
                Mark("paint");
                // Watches the devices from here on; the first paint itself is not held up.
                QTimer::singleShot(0, [this] { Watch(); });
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void Mark(const char* name) {
        std::printf("MARK %s %.1f %.3f\n", name, (NowNs() - t0_) / 1e6, CpuSeconds());
        std::fflush(stdout);
    }

    void Watch() {
        auto* timer = new QTimer(qApp);
        timer->start(5);
        const int64_t since = NowNs();
        QObject::connect(timer, &QTimer::timeout, [this, timer, since] {
            TfrmMain* form = GMainForm;
            if (!form || form->Closed()) {
                timer->stop();
                return;
            }
            int started = 0, connected = 0;
            const auto devices = form->Devices();
            for (const auto& d : devices) {
                started += d->IsStarted();
                const bool now = d->IsConnected();
                connected += now;
                // Whether a device never connected or connected and dropped tells a slow start from
                // a reconnect cycle.
                Seen& seen = seen_[d.get()];
                seen.ever = seen.ever || now;
                if (seen.now && !now) seen.dropped = true;
                seen.now = now;
            }
            if (!allStarted_ && started == devices_) {
                allStarted_ = true;
                Mark("started");
            }
            if (!picture_ && form->FSplitShow) {
                for (int i = 0; i < form->FSplitShow->PaneCount(); ++i)
                    if (form->FSplitShow->Pane(i) && form->FSplitShow->Pane(i)->FramesDrawn() > 0) picture_ = true;
                if (picture_) Mark("picture");
            }
            if (!allConnected_ && connected == devices_) {
                allConnected_ = true;
                connectedAt_ = NowNs();
                Mark("connected");
            }
            const bool timedOut = NowNs() - since > int64_t(ConnectWaitSeconds()) * 1000000000LL;
            // A second of every device streaming, then the window closes as the user closes it.
            if ((allConnected_ && NowNs() - connectedAt_ > 1000000000LL) || timedOut) {
                timer->stop();
                int never = 0, dropped = 0;
                for (const auto& d : devices) {
                    const Seen& seen = seen_[d.get()];
                    never += !seen.ever;
                    dropped += seen.dropped;
                }
                std::printf("COUNT %d %d %d\n", connected, never, dropped);
                std::fflush(stdout);
                Mark("closing");
                form->close();
            }
        });
    }

    int64_t t0_;
    int devices_;
    bool painted_ = false, allStarted_ = false, picture_ = false, allConnected_ = false;
    int64_t connectedAt_ = 0;
    struct Seen {
        bool now = false, ever = false, dropped = false;
    };
    std::unordered_map<const void*, Seen> seen_;
};

int RunChild(int argc, char** argv, const std::string& appDir, int64_t t0, int devices) {
    QApplication app(argc, argv);
    TfrmMain::SetLoginGate([](TfrmMain& form) { return TavikStartupLogin(&form); });
    Probe probe(t0, devices);
    app.installEventFilter(&probe);
    TAppOptions options;
    options.appDir = appDir;
    options.exeName = "Korvelin2";
    const int rc = RunApplication(app, options);
    std::printf("MARK closed %.1f %.3f\n", (NowNs() - t0) / 1e6, CpuSeconds());
    std::fflush(stdout);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Parent

struct CpuTimes {
    uint64_t busy = 0, total = 0;   // jiffies summed over the program's cores
};

CpuTimes ReadCpuTimes(const std::vector<int>& cpus) {
    CpuTimes t;
    std::ifstream f("/proc/stat");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[3])))
            continue;
        std::istringstream in(line.substr(3));
        int cpu = -1;
        in >> cpu;
        if (std::find(cpus.begin(), cpus.end(), cpu) == cpus.end()) continue;
        uint64_t v[8] = {};
        for (auto& x : v) in >> x;
        uint64_t total = 0;
        for (auto x : v) total += x;
        t.total += total;
        t.busy += total - v[3] - v[4];   // less idle and iowait
    }
    return t;
}

// One mark of a run: time since the process was made, the child's CPU seconds, the cores' times.
struct Mark {
    double ms = -1;
    double cpu = 0;
    CpuTimes cores;
};

struct Run {
    std::map<std::string, Mark> marks;
    std::string note;
    bool ok = false;
    // At the close: devices connected, never connected, connected and dropped at least once.
    int connected = -1, never = 0, dropped = 0;
};

void Pin(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The child runs pinned to the program's cores from its first instruction.
Run Spawn(const std::string& self, const std::string& appDir, int devices, const std::vector<int>& cpus) {
    Run run;
    int fds[2];
    if (pipe(fds) != 0) return run;
    std::vector<std::string> env;
    std::string asan;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) == 0) asan = *e + 13;
        else if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0 && std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
    }
    env.push_back("QT_QPA_PLATFORM=offscreen");
    env.push_back("HOME=" + appDir);
    // The P2P library's process-wide state outlives its unloading at the end (sanitizer builds).
    env.push_back("ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "detect_leaks=0");
    const CpuTimes before = ReadCpuTimes(cpus);
    const int64_t t0 = NowNs();
    std::vector<std::string> args = {self, "--child", appDir, std::to_string(t0), std::to_string(devices)};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawn copies none of this process's page tables (the simulators make them large, and
    // fork's copy would count as the program's start); made from a thread pinned to the program's
    // cores, the child starts on them, as under taskset.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    pid_t pid = -1;
    std::thread([&] {
        Pin(cpus);
        if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    }).join();
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return run;
    }
    run.marks["spawn"] = Mark{0, 0, before};
    FILE* in = fdopen(fds[0], "r");
    char buf[512];
    while (in && std::fgets(buf, sizeof buf, in)) {
        const CpuTimes now = ReadCpuTimes(cpus);
        std::istringstream line(buf);
        std::string kind, name;
        line >> kind;
        if (kind == "MARK") {
            Mark m;
            line >> name >> m.ms >> m.cpu;
            m.cores = now;
            run.marks[name] = m;
        } else if (kind == "COUNT") {
            line >> run.connected >> run.never >> run.dropped;
        }
    }
    if (in) std::fclose(in);
    int status = 0;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    Mark end;
    end.ms = (NowNs() - t0) / 1e6;
    end.cpu = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    end.cores = ReadCpuTimes(cpus);
    run.marks["exit"] = end;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!run.ok) run.note += " (the program ended with status " + std::to_string(status) + ")";
    return run;
}

// The other load on the cores between two marks, in percent of their capacity.
double OtherLoad(const Mark& a, const Mark& b, size_t cores) {
    const double jiffy = 1.0 / double(sysconf(_SC_CLK_TCK));
    const double total = double(b.cores.total - a.cores.total) * jiffy;
    if (total <= 0) return 0;
    const double busy = double(b.cores.busy - a.cores.busy) * jiffy;
    const double own = std::max(0.0, b.cpu - a.cpu);
    (void)cores;
    return std::clamp((busy - own) / total * 100.0, 0.0, 100.0);
}

double Median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The demo's program folder: resources, the plug-in, the edition and settings, the stored login.
bool MakeProgramFolder(const std::string& dir, const std::string& cloud, const std::string& p2p) {
    const fs::path app(KV_APP_DIR);
    for (const char* f : {"Korvelin2.len", "Korvelin2.lcn", "DevType.dat", "Layout.ini", "Skins"}) {
        std::error_code ec;
        fs::copy(app / f, fs::path(dir) / f, fs::copy_options::recursive | fs::copy_options::overwrite_existing, ec);
        if (ec) {
            std::fprintf(stderr, "bench_startup: %s missing in %s (build kv_resources)\n", f, KV_APP_DIR);
            return false;
        }
    }
    fs::create_directories(dir + "925");
    fs::copy_file(KV_DEVDLL925, dir + "925/DevDll_925.so", fs::copy_options::overwrite_existing);
    fs::copy_file(KV_P2PAPI_SO, dir + "925/" + fs::path(KV_P2PAPI_SO).filename().string(),
                  fs::copy_options::overwrite_existing);
    kv::WriteEditionFile(dir + "oemopt.dat",
                         {{"Lan", "en"}, {"title", "Korvelin2"}, {"webservice", cloud}, {"P2PServer", p2p}});
    kv::WriteFileAtomic(dir + "Option.ini",
                        "[Global]\nAutoStartDev=1\ncheckupate=0\n[DataFolder]\n1=" + dir + "data/\n");
    TAuthData auth(dir + "set.db", 0);
    auth.SetOptionStr("autologinid", "demo");
    auth.SetOptionStr("autologinpwd", TAuthData::EncryptPwd("demo1234"));
    return true;
}

// Every device set to the stream a wall cell picks ("Stream" 2: the sub stream unless shown full
// screen), written through the users database as the settings dialog's close leaves it.
bool UseWallStreams(const std::string& dir) {
    try {
        TAuthData auth(dir + "set.db", 0);
        auth.SetAppPath(dir);
        if (!auth.ExportDevIniFiles("devs")) return false;
        for (const auto& entry : fs::directory_iterator(dir + "devs")) {
            kv::IniFile ini(entry.path().string());
            ini.WriteInteger("Global", "Stream", 2);
            ini.WriteBool("Global", "NeedSwitchStream", true);
        }
        return auth.ImportDevIniFiles("devs", true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_startup: users database: %s\n", e.what());
        return false;
    }
}

// Busy processes pinned to the program's cores, ended by their process ids.
struct Load {
    std::vector<pid_t> pids;
    void Start(int count, const std::vector<int>& cpus) {
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            if (pid == 0) {
                Pin(cpus);
                volatile uint64_t x = 0;
                for (;;) x = x + 1;
            }
            if (pid > 0) pids.push_back(pid);
        }
    }
    ~Load() {
        for (pid_t p : pids) kill(p, SIGKILL);
        for (pid_t p : pids) waitpid(p, nullptr, 0);
    }
};

// Beside "every device connected": how many were connected when the wait ran out, in the runs
// where not all were, and whether the others never connected or connected and dropped.
void ReportConnectedAtEnd(const std::vector<Run>& runs, int devices) {
    std::vector<double> connected, never, dropped;
    for (const Run& r : runs) {
        if (r.connected < 0 || r.connected == devices) continue;
        connected.push_back(r.connected);
        never.push_back(r.never);
        dropped.push_back(r.dropped);
    }
    if (connected.empty()) return;
    std::printf("  %-26s %5.0f of %d  (%.0f..%.0f, %zu of %zu runs)  never connected %.0f, connected and dropped %.0f\n",
                "connected at end of wait", Median(connected), devices,
                *std::min_element(connected.begin(), connected.end()),
                *std::max_element(connected.begin(), connected.end()), connected.size(), runs.size(), Median(never),
                Median(dropped));
}

void Report(const std::vector<Run>& runs, size_t cores, int devices) {
    struct Phase { const char* label; const char* from; const char* to; };
    const Phase phases[] = {
        {"start-up to first paint", "spawn", "paint"},
        {"every device started", "spawn", "started"},
        {"first picture", "spawn", "picture"},
        {"every device connected", "spawn", "connected"},
        {"close to process end", "closing", "exit"},
    };
    for (const Phase& p : phases) {
        std::vector<double> secs, load, cpu;
        for (const Run& r : runs) {
            auto a = r.marks.find(p.from), b = r.marks.find(p.to);
            if (a == r.marks.end() || b == r.marks.end()) continue;
            secs.push_back((b->second.ms - a->second.ms) / 1000.0);
            load.push_back(OtherLoad(a->second, b->second, cores));
            cpu.push_back(std::max(0.0, b->second.cpu - a->second.cpu));
        }
        if (secs.empty()) {
            std::printf("  %-26s  -\n", p.label);
        } else {
        // The program's own CPU time (every thread) beside the clock: it holds still when others load
        // the cores.
        std::printf("  %-26s %7.3f s  (%.3f..%.3f, %zu runs)  program CPU %6.3f s  other load on the cores %3.0f%% "
                    "(%.0f..%.0f%%)\n",
                    p.label, Median(secs), *std::min_element(secs.begin(), secs.end()),
                    *std::max_element(secs.begin(), secs.end()), secs.size(), Median(cpu), Median(load),
                    *std::min_element(load.begin(), load.end()), *std::max_element(load.begin(), load.end()));
        }
        if (std::string(p.to) == "connected") ReportConnectedAtEnd(runs, devices);
    }
    for (const Run& r : runs)
        if (!r.note.empty()) std::printf("  note: %s\n", r.note.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool smoke = false;
    std::vector<int> counts = {64, 360};
    std::vector<int> loads = {0, 2};
    int runs = 5;
    std::vector<int> cpus;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--child" && i + 3 < argc) {
            return RunChild(argc, argv, argv[i + 1], std::atoll(argv[i + 2]), std::atoi(argv[i + 3]));
        } else if (a == "--smoke") {
            smoke = true;
        } else if (a.rfind("--devices=", 0) == 0) {
            counts = ParseInts(a.substr(10));
        } else if (a.rfind("--runs=", 0) == 0) {
            runs = std::max(1, std::atoi(a.c_str() + 7));
        } else if (a.rfind("--cpus=", 0) == 0) {
            cpus = ParseInts(a.substr(7));
        } else if (a.rfind("--wait=", 0) == 0) {
            setenv("KV_BENCH_CONNECT_WAIT", a.c_str() + 7, 1);
        } else if (a.rfind("--load=", 0) == 0) {
            loads = ParseInts(a.substr(7));
        }
    }
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    // The same two cores as every other benchmark's (one core on a machine of fewer than two).
    if (cpus.empty()) cpus = online >= 2 ? std::vector<int>{0, 1} : std::vector<int>{0};
    if (smoke) {
        counts = {4};
        loads = {0};
        runs = 1;
    }
    av_log_set_level(AV_LOG_ERROR);
    // The simulators keep off the program's cores (when the machine has others).
    std::vector<int> others;
    for (int c = 0; c < online; ++c)
        if (std::find(cpus.begin(), cpus.end(), c) == cpus.end()) others.push_back(c);
    if (!others.empty()) Pin(others);
    const std::string self = kv::ExecutablePath();

    std::string cpuText;
    for (size_t i = 0; i < cpus.size(); ++i) cpuText += (i ? "," : "") + std::to_string(cpus[i]);
    std::printf("start-up, first picture and close: demo account of N simulated cameras (camsim's defaults: 640x368\n"
                "main, 320x180 sub stream, 25 fps, sound), every device on \"Stream\" 2 (a wall cell takes the sub\n"
                "stream), AutoStartDev on, program pinned to cores %s, median of %d runs after one warm-up start\n",
                cpuText.c_str(), runs);
    int status = 0;
    for (int n : counts) {
        char tmpl[] = "/tmp/kv-bench-startup-XXXXXX";
        const char* made = mkdtemp(tmpl);
        if (!made) return 1;
        const std::string dir = std::string(made) + "/";
        camsim::Simulator sim;
        std::string err;
        if (!sim.Start(camsim::Options{}, &err)) {
            std::fprintf(stderr, "bench_startup: camsim: %s\n", err.c_str());
            return 1;
        }
        cloudsim::Options co;
        co.dbPath = dir + "cloud.db";
        co.pbkdf2Iterations = 1000;
        cloudsim::CloudSim cloud(co);
        if (!cloud.Start()) {
            std::fprintf(stderr, "bench_startup: cloudsim: %s\n", cloud.Error().c_str());
            return 1;
        }
        cloud.AddAccount("demo", "demo1234", "demo@example.com");
        for (int i = 0; i < n; ++i) {
            // The simulator's own camera: its default picture, rate and sub stream.
            camsim::CameraConfig c;
            c.id = CameraId(i);
            c.password = "abc123";
            sim.AddCamera(c);
            cloud.AddDevice("demo", c.id, "Camera " + std::to_string(i + 1), "admin", "abc123");
        }
        if (!MakeProgramFolder(dir, "127.0.0.1:" + std::to_string(cloud.Port()), sim.Address())) return 1;
        // The first start signs in and adds every device to the users database; later ones find them.
        Spawn(self, dir, n, cpus);
        if (!UseWallStreams(dir)) return 1;
        for (int k : loads) {
            Load load;
            load.Start(k, cpus);
            std::vector<Run> all;
            for (int r = 0; r < runs; ++r) {
                Run run = Spawn(self, dir, n, cpus);
                if (!run.ok) status = 1;
                all.push_back(std::move(run));
            }
            std::printf("%d devices, %d busy processes added on the cores:\n", n, k);
            Report(all, cpus.size(), n);
            std::fflush(stdout);
        }
        cloud.Stop();
        sim.Stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    return status;
}
