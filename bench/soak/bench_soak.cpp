// Memory over a long day: the whole program (started as its entry starts it, in a child process)
// with N simulated P2P cameras in the wall, every camera armed with an alarm entry that records,
// takes pictures, plays a sound, sends a mail with the pictures, uploads them by FTP and calls a
// URL, each to its real local peer. Round after round: a storm of alarms over a few of the cameras
// (a different few each round), the alarms end, then a reconnect round (the simulator drops every
// camera's session, the program notices by the frames that stop and connects again). After each
// round the child reports its RSS, the heap in use and held by malloc, malloc's arenas, its
// threads and its CPU; at the end the trend after the warm-up rounds, per round and per hour, and
// what a malloc_trim would still give back. Figures only, nothing is asserted.
//
// Usage: bench_soak [--cameras=16] [--rounds=14] [--warmup=4] [--storm=100] [--storm-cameras=4]
//                   [--storm-gap-ms=3000] [--layout="4 x 4"] [--cpus=A,B] [--arenas=N]
//                   [--wrap="heaptrack -o FILE"] [--kill] or --smoke.
//   --warmup: rounds left out of the trend; the heap in use settles after about four (about six
//             minutes of storms and reconnects, while the program's caches fill).
//   --storm-gap-ms: time between two alarms of one camera in a storm; longer than an alarm lasts
//             (its entry ends it 1 s after it started, at the next tick), so each is an alarm of its own.
//   --layout: the wall's layout; one smaller than the cameras makes pages, and each alarm brings
//             its camera's page into view.
//   --arenas: 0 leaves malloc as the C library sets it, N only bounds its arenas at N (its
//             threshold for mapping large blocks apart left to rise); by default the program's own
//             start-up sets malloc up.
//   --wrap:   runs the program's process under a tool (heaptrack, valgrind --tool=massif).
//   --kill:   ends the program with SIGKILL after the last round instead of closing it, so that a
//             heap profiler's "leaked" is what the program held then (compare two runs of
//             different length: heaptrack_print --diff, or their flame graphs of leaked bytes).
#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KV_SOAK_SANITIZER 1
extern "C" size_t __sanitizer_get_current_allocated_bytes();
extern "C" size_t __sanitizer_get_heap_size();
#endif

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "app/app.h"
#include "app/frm_main.h"
#include "common/cpu_load.h"
#include "common/demo_program.h"
#include "core/auth_data.h"
#include "core/db_sqlite.h"
#include "core/settings.h"
#include "devices/device_services.h"
#include "devices/remote_dev_base.h"
#include "media/audio_backend.h"
#include "online/frm_tavik_login.h"
#include "platform/clock.h"
#include "platform/ini_file.h"
#include "platform/malloc_tuning.h"
#include "platform/paths.h"
#include "platform/thread.h"
#include "support/loopback_http.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

int64_t NowMs() { return static_cast<int64_t>(kv::TickCountMs()); }

// ---------------------------------------------------------------------------------------------
// Child: the program itself, answering the parent's commands on its standard input.

// A sound device that takes the blocks at their own rate and keeps nothing: the alarm sound
// plays as on a machine with a sound card (the host of the bench may have none).
class SinkAudio : public kv::AudioBackend {
public:
    SinkAudio() {
        pump_ = std::thread([this] {
            while (!stop_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                std::lock_guard<std::mutex> g(lock_);
                for (auto it = outs_.begin(); it != outs_.end();) {
                    auto q = it->queue.lock();
                    if (!q) {
                        it = outs_.erase(it);
                        continue;
                    }
                    size_t budget = it->bytesPer20ms;
                    q->Drain([&](const uint8_t*, size_t len) {
                        const size_t n = std::min(len, budget);
                        budget -= n;
                        return n;
                    });
                    ++it;
                }
            }
        });
    }
    ~SinkAudio() override {
        stop_ = true;
        pump_.join();
    }
    std::unique_ptr<kv::AudioOutputStream> OpenOutput(const WAVEFORMATEX& format,
                                                      std::shared_ptr<kv::AudioBlockQueue> queue) override {
        if (!kv::IsPlayablePcm(format)) return nullptr;
        std::lock_guard<std::mutex> g(lock_);
        outs_.push_back({queue, std::max<size_t>(1, format.nAvgBytesPerSec / 50)});
        return std::make_unique<Out>();
    }
    std::unique_ptr<kv::AudioInputStream> OpenInput(const WAVEFORMATEX&, int,
                                                    std::function<void(const uint8_t*, size_t)>) override {
        return nullptr;
    }

private:
    struct Out : kv::AudioOutputStream {
        void Wake() override {}
    };
    struct Open {
        std::weak_ptr<kv::AudioBlockQueue> queue;
        size_t bytesPer20ms;
    };
    std::mutex lock_;
    std::vector<Open> outs_;
    std::atomic<bool> stop_{false};
    std::thread pump_;
};

long StatusKb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    const size_t n = std::strlen(key);
    while (std::getline(f, line))
        if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n);
    return 0;
}

// "MEM rssKb inUseKb heldKb arenas threads cpuSeconds": the heap in use is what the program's
// allocations hold, the heap held what malloc keeps from the system for them (both with the
// large blocks malloc maps on their own).
std::string MemLine() {
    long inUse = 0, held = 0;
#ifdef KV_SOAK_SANITIZER
    inUse = long(__sanitizer_get_current_allocated_bytes() / 1024);
    held = long(__sanitizer_get_heap_size() / 1024);
#else
    const struct mallinfo2 mi = mallinfo2();
    inUse = long((mi.uordblks + mi.hblkhd) / 1024);
    held = long((mi.arena + mi.hblkhd) / 1024);
#endif
    char line[160];
    std::snprintf(line, sizeof line, "MEM %ld %ld %ld %d %ld %.3f", StatusKb("VmRSS:"), inUse, held,
                  kv::MallocArenas(), StatusKb("Threads:"), kvbench::ProcessCpuSeconds());
    return line;
}

// Alarm rows written so far: every alarm that started.
long AlarmRows(const std::string& appDir) {
    kv::SqliteDb db;
    if (!db.Open(appDir + "alarm.db")) return -1;
    kv::SqlStmt st(db, "SELECT count(*) FROM Alarm");
    return st.Next() ? long(st.Int(0)) : -1;
}

void Reply(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Counts the connections the devices lost: a reconnect round is over when each device has lost
// its connection (the program notices by the frames that stop) and connected again.
class DropCounter {
public:
    void Watch(const std::vector<std::shared_ptr<TRemote_Dev_Base>>& devices) {
        for (const auto& d : devices) {
            auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.device.lock() == d; });
            if (it == seen_.end()) it = seen_.insert(seen_.end(), Seen{d, false});
            const bool now = d->IsConnected();
            if (it->connected && !now) ++drops_;
            it->connected = now;
        }
    }
    long Drops() const { return drops_; }

private:
    struct Seen {
        std::weak_ptr<TRemote_Dev_Base> device;
        bool connected;
    };
    std::vector<Seen> seen_;
    long drops_ = 0;
};

// The parent's commands, one a line: STATE, MEM, TRIM, QUIT.
void Serve(TfrmMain& form, const std::string& appDir) {
    QEventLoop loop;
    DropCounter drops;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { drops.Watch(form.Devices()); });
    watch.start(50);
    QSocketNotifier input(0, QSocketNotifier::Read);
    std::string pending;
    auto command = [&](const std::string& cmd) {
        if (cmd == "STATE") {
            int connected = 0, alarming = 0;
            const auto devices = form.Devices();
            for (const auto& d : devices) {
                connected += d->IsConnected();
                TAlarmMgrIntf* m = d->GetAlarmMgr();
                alarming += m && (m->IsAlarming() || m->IsSnapshotting());
            }
            char line[160];
            std::snprintf(line, sizeof line, "STATE %zu %d %d %ld %zu %ld", devices.size(), connected, alarming,
                          AlarmRows(appDir), kv::ThreadRegistry::Running(), drops.Drops());
            Reply(line);
        } else if (cmd == "MEM") {
            Reply(MemLine());
        } else if (cmd == "TRIM") {
            // How long a trim holds the thread that makes it (the program's main timer does it).
            const int64_t t0 = NowMs();
            kv::ReleaseFreeHeap();
            Reply("TRIM " + std::to_string(NowMs() - t0));
        } else if (cmd == "QUIT") {
            loop.quit();
        }
    };
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char buf[256];
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) {
            loop.quit();   // the parent has gone
            return;
        }
        pending.append(buf, size_t(n));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            const std::string cmd = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            command(cmd);
        }
    });
    Reply("READY " + std::to_string(getpid()));
    loop.exec();
    form.close();   // as its user closes it: the program's own stop order
}

int RunChild(int argc, char** argv, const std::string& appDir, bool setup, int arenas) {
    // As the program's entry starts: malloc first, before any thread exists.
    if (arenas < 0) kv::SetUpMalloc();
#ifndef KV_SOAK_SANITIZER
    else if (arenas > 0) mallopt(M_ARENA_MAX, arenas);
#endif
    std::signal(SIGPIPE, SIG_IGN);
    QApplication app(argc, argv);
    TfrmMain::SetLoginGate([](TfrmMain& form) { return TavikStartupLogin(&form); });
    kv::SetAudioBackend(std::make_shared<SinkAudio>());
    TAppOptions options;
    options.appDir = appDir;
    options.exeName = "Korvelin2";
    options.onMainWindowShown = [&](TfrmMain& form) {
        if (setup) {
            // The first start signs in and stores the account's devices; that is all it is for.
            QTimer::singleShot(0, &form, [&form] { form.close(); });
            return;
        }
        Serve(form, appDir);
    };
    const int rc = RunApplication(app, options);
    kv::SetAudioBackend(nullptr);
    return rc;
}

// ---------------------------------------------------------------------------------------------
// Parent

class Child {
public:
    bool Start(const std::string& self, const std::vector<std::string>& args, const std::string& home,
               const std::vector<int>& cpus, const std::string& wrap) {
        int in[2], out[2];
        if (pipe(in) != 0) return false;
        if (pipe(out) != 0) {
            close(in[0]);
            close(in[1]);
            return false;
        }
        std::vector<std::string> env = kvbench::ProgramEnvironment(home);
        std::vector<std::string> all;
        std::istringstream words(wrap);
        for (std::string w; words >> w;) all.push_back(w);
        all.push_back(self);
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, in[1]);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        int rc = 0;
        // Made from a thread pinned to the program's cores, the child starts on them.
        std::thread([&] {
            if (!cpus.empty()) kvbench::Pin(cpus);
            rc = posix_spawnp(&pid_, all[0].c_str(), &fa, nullptr, argv.data(), envp.data());
        }).join();
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            pid_ = -1;
            return false;
        }
        to_ = in[1];
        from_ = out[0];
        return true;
    }

    // Sends a command and answers the first reply line starting with `answer` ("" at the end of
    // the child's output, or when the child says nothing of it within boundMs: a program that
    // hangs is reported as one that stopped answering, never waited for).
    std::string Ask(const std::string& cmd, const std::string& answer, int boundMs = 300000) {
        if (!cmd.empty()) {
            const std::string line = cmd + "\n";
            if (::write(to_, line.data(), line.size()) != ssize_t(line.size())) return {};
        }
        const int64_t until = NowMs() + boundMs;
        for (std::string l; ReadLine(l, until);)
            if (l.rfind(answer, 0) == 0) return l;
        return {};
    }

    // Closes the program as its user closes it; answers whether it ended normally. A program
    // that has not ended within the bound is killed.
    bool Finish(int boundMs = 120000) {
        if (to_ >= 0) {
            const char quit[] = "QUIT\n";
            (void)!::write(to_, quit, sizeof quit - 1);
            close(to_);
            to_ = -1;
        }
        const int64_t until = NowMs() + boundMs;
        for (std::string l; ReadLine(l, until);) {
        }
        if (from_ >= 0) close(from_);
        from_ = -1;
        if (pid_ < 0) return false;
        int status = 0;
        bool killed = false;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (NowMs() >= until && !killed) {
                kill(pid_, SIGKILL);
                killed = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Finish();
        }
    }

private:
    // The child's next line, read by then; false at the end of its output or when time is up.
    bool ReadLine(std::string& line, int64_t until) {
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            const int64_t left = until - NowMs();
            if (from_ < 0 || left <= 0) return false;
            pollfd p{from_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000))) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::read(from_, buf, sizeof buf);
            if (n > 0) {
                pending_.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(from_);
                from_ = -1;
            }
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    std::string pending_;
};

struct State {
    int devices = 0, connected = 0, alarming = 0;
    long alarms = 0;
    long threads = 0;   // self-freeing threads still running
    long drops = 0;     // connections lost so far
};

State AskState(Child& c) {
    State s;
    const std::string l = c.Ask("STATE", "STATE ");
    std::sscanf(l.c_str(), "STATE %d %d %d %ld %ld %ld", &s.devices, &s.connected, &s.alarming, &s.alarms, &s.threads,
                &s.drops);
    return s;
}

struct Mem {
    long rssKb = 0, inUseKb = 0, heldKb = 0, threads = 0;
    int arenas = 0;
    double cpu = 0;   // the program's CPU seconds, every thread
    bool ok = false;
};

Mem AskMem(Child& c) {
    Mem m;
    const std::string l = c.Ask("MEM", "MEM ");
    m.ok = std::sscanf(l.c_str(), "MEM %ld %ld %ld %d %ld %lf", &m.rssKb, &m.inUseKb, &m.heldKb, &m.arenas, &m.threads,
                       &m.cpu) == 6;
    return m;
}

// Polls the child's state until `done` or the bound; answers the last state.
template <class Done>
State WaitState(Child& c, int boundMs, Done done) {
    const int64_t until = NowMs() + boundMs;
    State s = AskState(c);
    while (!done(s) && NowMs() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        s = AskState(c);
    }
    return s;
}

// A 16-bit mono PCM WAVE file of a tone, ms long, at 8 kHz.
void WriteTone(const std::string& path, int ms) {
    const uint32_t n = 8 * uint32_t(ms);
    std::string d = "RIFF";
    auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) d += char((v >> (8 * i)) & 0xFF); };
    auto u16 = [&](uint16_t v) { d += char(v & 0xFF); d += char(v >> 8); };
    u32(36 + n * 2);
    d += "WAVEfmt ";
    u32(16), u16(1), u16(1), u32(8000), u32(16000), u16(2), u16(16);
    d += "data";
    u32(n * 2);
    for (uint32_t i = 0; i < n; ++i) u16(uint16_t(int16_t((i % 16) < 8 ? 6000 : -6000)));
    std::ofstream(path, std::ios::binary) << d;
}

// Every device armed: one entry for motion all week, all day, with alarm recording, pictures,
// sound, mail, FTP and a URL call, ending 1 s after the last alarm; written through the users
// database as the settings dialog leaves it.
bool ArmDevices(const std::string& dir, int smtpPort, int ftpPort, int httpPort, const std::string& wav) {
    const struct {
        const char* section;
        const char* key;
        std::string value;
    } keys[] = {
        {"Global", "Enable", "1"},
        {"Global", "AlarmTimeSec", "1234567?0:00:00~23:59:59?M?A30A31A21A14A26A25?1"},
        {"AO_SavePic", "Interval", "1"},
        {"AO_SavePic", "Num", "3"},
        {"AO_Email", "Enable", "1"},
        {"AO_Email", "Attachment", "1"},
        {"AO_Email", "smtpself", "1"},
        {"AO_Email", "SMTP", "127.0.0.1"},
        {"AO_Email", "Port", std::to_string(smtpPort)},
        {"AO_Email", "SSL", "0"},
        {"AO_Email", "AuthType", "0"},
        {"AO_Email", "Sender", "alarm@example.com"},
        {"AO_Email", "Email", "ops@example.com"},
        {"AO_FTP", "Enable", "1"},
        {"AO_FTP", "File", "1"},
        {"AO_FTP", "FtpHost", "127.0.0.1"},
        {"AO_FTP", "FtpUser", "up"},
        {"AO_FTP", "FtpPwd", EncryptToBase64("pw")},
        {"AO_FTP", "FtpPath", "base"},
        {"AO_FTP", "FtpPort", std::to_string(ftpPort)},
        {"AO_CallUrl", "Enable", "1"},
        {"AO_CallUrl", "Url", "http://127.0.0.1:" + std::to_string(httpPort) + "/hook"},
        {"AO_Snd", "Enable", "1"},
        {"AO_Snd", "SndFileForm", "0"},
        {"AO_Snd", "Sound", wav},
    };
    try {
        TAuthData auth(dir + "set.db", 0);
        auth.SetAppPath(dir);
        if (!auth.ExportDevIniFiles("devs")) return false;
        for (const auto& entry : fs::directory_iterator(dir + "devs")) {
            kv::IniFile ini(entry.path().string());
            for (const auto& k : keys) ini.WriteString(k.section, k.key, k.value);
        }
        return auth.ImportDevIniFiles("devs", true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_soak: users database: %s\n", e.what());
        return false;
    }
}

// Least-squares slope of y over x.
double Slope(const std::vector<double>& x, const std::vector<double>& y) {
    const size_t n = x.size();
    if (n < 2) return 0;
    double mx = 0, my = 0;
    for (size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
    mx /= double(n), my /= double(n);
    double sxy = 0, sxx = 0;
    for (size_t i = 0; i < n; ++i) sxy += (x[i] - mx) * (y[i] - my), sxx += (x[i] - mx) * (x[i] - mx);
    return sxx > 0 ? sxy / sxx : 0;
}

void RemoveBelow(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    bool smoke = false, killAtEnd = false;
    int cameras = 16, rounds = 14, warmup = 4, storm = 100, stormCameras = 4, gapMs = 3000, arenas = -1;
    std::vector<int> cpus;
    std::string wrap, layout;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--child" && i + 3 < argc)
            return RunChild(argc, argv, argv[i + 1], std::string(argv[i + 2]) == "setup", std::atoi(argv[i + 3]));
        if (a == "--smoke") smoke = true;
        else if (a.rfind("--cameras=", 0) == 0) cameras = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--warmup=", 0) == 0) warmup = std::max(0, std::atoi(a.c_str() + 9));
        else if (a.rfind("--storm=", 0) == 0) storm = std::max(0, std::atoi(a.c_str() + 8));
        else if (a.rfind("--storm-cameras=", 0) == 0) stormCameras = std::max(1, std::atoi(a.c_str() + 16));
        else if (a.rfind("--storm-gap-ms=", 0) == 0) gapMs = std::max(0, std::atoi(a.c_str() + 15));
        else if (a.rfind("--cpus=", 0) == 0) cpus = kvbench::ParseCpus(a.substr(7));
        else if (a.rfind("--arenas=", 0) == 0) arenas = std::max(0, std::atoi(a.c_str() + 9));
        else if (a.rfind("--wrap=", 0) == 0) wrap = a.substr(7);
        else if (a.rfind("--layout=", 0) == 0) layout = a.substr(9);
        else if (a == "--kill") killAtEnd = true;
    }
    if (smoke) cameras = 2, rounds = 1, warmup = 0, storm = 4, stormCameras = 2, gapMs = 1500;
    stormCameras = std::min(stormCameras, cameras);
    av_log_set_level(AV_LOG_ERROR);
    const std::string self = kv::ExecutablePath();

    char tmpl[] = "/tmp/kv-bench-soak-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) return 1;
    const std::string dir = std::string(made) + "/";

    // The simulators and peers keep off the program's cores (when it is pinned and the machine has others).
    if (!cpus.empty()) kvbench::Pin(kvbench::OtherCpus(cpus));
    kvbench::DemoAccount account;
    if (!account.Start(dir, cameras, "KVSOAK")) return 1;
    camsim::Simulator& sim = account.sim;
    const std::string mailDir = dir + "smtp/", ftpHome = dir + "ftp/";
    fs::create_directories(mailDir);
    fs::create_directories(ftpHome + "base");
    kvtest::PeerProcess smtp, ftp;
    if (!smtp.Start("smtp_peer.py", {"plain", mailDir}) || !ftp.Start("ftp_peer.py", {ftpHome, "up", "pw"})) {
        std::fprintf(stderr, "bench_soak: the mail and FTP peers did not start\n");
        return 1;
    }
    std::atomic<long> calls{0};
    kvtest::LoopbackHttpServer http([&](const kvtest::HttpRequest&, kv::TcpSocket& s) {
        ++calls;
        const std::string reply = kvtest::HttpReply("200 OK", "1");
        s.SendAll(reply.data(), reply.size());
    });
    const std::string wav = dir + "tone.wav";
    WriteTone(wav, 500);
    // A camera whose frames stop for 3 s counts as lost (the program's only detector of a dropped
    // session) and is connected again 10 s later: a reconnect round takes seconds, not minutes.
    if (layout.empty()) layout = cameras <= 1 ? "1 x 1" : cameras <= 4 ? "2 x 2" : cameras <= 9 ? "3 x 3" : "4 x 4";
    if (!kvbench::MakeDemoProgramFolder(dir, account, "ErrAlarm_Time=3\nLayout=" + layout + "\n"))
        return 1;
    const std::string arenaArg = std::to_string(arenas);
    {
        Child setup;
        if (!setup.Start(self, {"--child", dir, "setup", arenaArg}, dir, cpus, "") || !setup.Finish()) {
            std::fprintf(stderr, "bench_soak: the first start (sign-in) failed\n");
            return 1;
        }
    }
    if (!ArmDevices(dir, smtp.Port(), ftp.Port(), http.Port(), wav)) return 1;

    const std::string arenaText = arenas < 0    ? "as the program sets it up"
                                  : arenas == 0 ? "as the C library leaves it"
                                                : "with its arenas bounded at " + arenaArg + " only";
    std::printf("soak: %d cameras in a %s wall (camsim's defaults: 640x368 H.264 25 fps with sound), each armed to\n"
                "record, take pictures, sound, mail, FTP and a URL call; per round a storm of %d alarms over %d\n"
                "cameras (each camera's next %.1f s after its last), the alarms end, then every camera's\n"
                "session is dropped and connects again.\n"
                "Program on cores %s, malloc %s%s.\n",
                cameras, layout.c_str(), storm, stormCameras, gapMs / 1000.0, cpus.empty() ? "all" : kvbench::CpuText(cpus).c_str(),
                arenaText.c_str(), wrap.empty() ? "" : (", under " + wrap).c_str());
    Child prog;
    const std::string ready = prog.Start(self, {"--child", dir, "run", arenaArg}, dir, cpus, wrap) ? prog.Ask("", "READY") : "";
    if (ready.empty()) {
        std::fprintf(stderr, "bench_soak: the program did not start\n");
        return 1;
    }
    const pid_t programPid = std::atoi(ready.c_str() + 5);   // under a tool, not the child's own
    int status = 0;
    const int connectBoundMs = smoke ? 60000 : 120000;
    State st = WaitState(prog, connectBoundMs, [&](const State& s) { return s.devices == cameras && s.connected == cameras; });
    if (st.connected != cameras) {
        std::printf("  only %d of %d cameras connected at start\n", st.connected, cameras);
        status = 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(smoke ? 1 : 5));
    const int64_t t0 = NowMs();
    const Mem m0 = AskMem(prog);
    std::printf("  %5s %6s %7s %9s %8s %10s %10s %6s %7s %9s %6s\n", "round", "min", "alarms", "reconnect", "RSS MB",
                "in use MB", "held MB", "arenas", "threads", "d in use", "CPU %");
    std::printf("  %5d %6.1f %7s %9s %8.1f %10.1f %10.1f %6d %7ld %9s %6s\n", 0, 0.0, "-", "-", m0.rssKb / 1024.0,
                m0.inUseKb / 1024.0, m0.heldKb / 1024.0, m0.arenas, m0.threads, "-", "-");
    std::fflush(stdout);
    std::vector<double> hours, inUse, rss, held;
    long lastAlarms = st.alarms;
    Mem last = m0;
    int64_t lastMs = t0;
    for (int r = 1; r <= rounds; ++r) {
        // The storm: round robin over this round's cameras, each camera's alarms gapMs apart.
        const int first = ((r - 1) * stormCameras) % cameras;
        const int64_t stormStart = NowMs();
        for (int k = 0; k < storm; ++k) {
            const int64_t at = stormStart + int64_t(gapMs) * k / stormCameras;
            while (NowMs() < at) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sim.AlarmMotion(account.CameraId((first + k % stormCameras) % cameras));
        }
        // Every alarm ends (a tick after its entry's duration) and the threads it started (pictures,
        // mail, upload) finish: their count holds still for a while.
        {
            long threads = -1;
            int64_t still = NowMs();
            st = WaitState(prog, 120000, [&](const State& s) {
                if (s.threads != threads) threads = s.threads, still = NowMs();
                return s.alarming == 0 && NowMs() - still > (smoke ? 1000 : 3000);
            });
        }
        const long started = st.alarms - lastAlarms;
        lastAlarms = st.alarms;
        // The reconnect round.
        const long dropsBefore = st.drops;
        for (int i = 0; i < cameras; ++i) sim.Drop(account.CameraId(i));
        st = WaitState(prog, connectBoundMs,
                       [&](const State& s) { return s.drops - dropsBefore >= cameras && s.connected == cameras; });
        if (st.drops - dropsBefore < cameras || st.connected != cameras) status = 1;
        std::this_thread::sleep_for(std::chrono::seconds(smoke ? 1 : 3));
        // What the peers received is theirs, not the program's: the disk stays small over a long soak.
        RemoveBelow(mailDir);
        RemoveBelow(ftpHome + "base");
        RemoveBelow(dir + "data/alarm");
        const Mem m = AskMem(prog);
        if (!m.ok) {
            std::printf("  the program stopped answering\n");
            status = 1;
            break;
        }
        const double h = (NowMs() - t0) / 3600000.0;
        char rc[16];
        std::snprintf(rc, sizeof rc, "%d/%d", st.connected, cameras);
        // The program's CPU over the round, in percent of one core.
        const double cpu = 100.0 * (m.cpu - last.cpu) / std::max(0.001, (NowMs() - lastMs) / 1000.0);
        std::printf("  %5d %6.1f %7ld %9s %8.1f %10.1f %10.1f %6d %7ld %+9.1f %6.0f\n", r, h * 60, started, rc,
                    m.rssKb / 1024.0, m.inUseKb / 1024.0, m.heldKb / 1024.0, m.arenas, m.threads,
                    (m.inUseKb - last.inUseKb) / 1024.0, cpu);
        std::fflush(stdout);
        last = m;
        lastMs = NowMs();
        if (r > warmup) {
            hours.push_back(h);
            inUse.push_back(m.inUseKb / 1024.0);
            rss.push_back(m.rssKb / 1024.0);
            held.push_back(m.heldKb / 1024.0);
        }
    }
    if (hours.size() >= 2) {
        const double perRound = (hours.back() - hours.front()) / double(hours.size() - 1);
        auto trend = [&](const char* what, const std::vector<double>& v) {
            const double s = Slope(hours, v);
            std::printf("  %-13s %+8.2f MB per round, %+8.1f MB an hour at this rate (rounds %d..%d)\n", what,
                        s * perRound, s, warmup + 1, rounds);
        };
        std::printf("trend after %d warm-up rounds (least squares; goal: flat, under 5 MB an hour):\n", warmup);
        trend("heap in use", inUse);
        trend("heap held", held);
        trend("RSS", rss);
    }
    const std::string trim = prog.Ask("TRIM", "TRIM ");
    const Mem trimmed = AskMem(prog);
    if (trimmed.ok && !trim.empty())
        std::printf("malloc_trim now (%s ms): RSS %.1f -> %.1f MB, heap in use %.1f MB\n", trim.c_str() + 5,
                    last.rssKb / 1024.0, trimmed.rssKb / 1024.0, trimmed.inUseKb / 1024.0);
    std::printf("URL calls received: %ld\n", calls.load());
    std::fflush(stdout);
    if (killAtEnd && programPid > 0) kill(programPid, SIGKILL);
    if (!prog.Finish() && !killAtEnd) {
        std::printf("  the program did not end normally\n");
        status = 1;
    }
    account.Stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
