/*
 * Gathers CPU figures for benchmarks from the kernel: /proc/stat for the busy time of chosen
 * cores, getrusage and the thread clock for this process, and /proc/self/task for per-thread time
 * and wake-ups summed by thread name. Figures are snapshots taken twice and subtracted. LoadWindow
 * keeps jiffies, process CPU and wall time from Start and turns their differences in Stop into the
 * load others put on the cores, while ThreadDifference, ThreadSplitText and SurplusText turn two
 * per-name snapshots into numbers and text. WakeCostUs measures a sleeping thread's cost per
 * wake-up over a socket pair.
 */
#include "cpu_load.h"

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

namespace kvbench {

namespace {

double WallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Busy jiffies of the CPUs (user, nice, system, irq, softirq, steal; not idle or waiting). Read
// into a buffer of its own: a measuring window's edges allocate nothing.
uint64_t BusyJiffies(const std::vector<int>& cpus) {
    // A fixed stack buffer: text beyond 65535 bytes is cut off and its lines add nothing.
    char text[65536];
    const int fd = open("/proc/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    size_t len = 0;
    // Reads until the buffer is full or read returns 0 at the end or an error, leaving one byte
    // for the terminating zero.
    for (ssize_t n; len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0;) len += size_t(n);
    close(fd);
    text[len] = 0;
    uint64_t busy = 0;
    for (char* line = text; line && *line; line = std::strchr(line, '\n') ? std::strchr(line, '\n') + 1 : nullptr) {
        // Only "cpuN" lines with a digit right after "cpu" describe one core; the summed "cpu "
        // line and every other line are skipped.
        if (std::strncmp(line, "cpu", 3) != 0 || line[3] < '0' || line[3] > '9') continue;
        char* at = line + 3;
        const long cpu = std::strtol(at, &at, 10);
        uint64_t v[8] = {};   // user, nice, system, idle, iowait, irq, softirq, steal
        for (uint64_t& x : v) x = std::strtoull(at, &at, 10);
        // Idle and iowait are left out. A core not in the list adds nothing, so an empty list
        // gives 0, as a failed open does.
        if (std::find(cpus.begin(), cpus.end(), int(cpu)) != cpus.end()) busy += v[0] + v[1] + v[2] + v[5] + v[6] + v[7];
    }
    return busy;
}

// A figure of each of this process's threads, read from its file under /proc/self/task, added
// up by thread name (threads of one name together).
std::map<std::string, double> ByThreadName(const char* file,
                                           const std::function<bool(std::istream&, double&)>& read) {
    std::map<std::string, double> byName;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return byName;
    while (const dirent* e = readdir(dir)) {
        // Only numeric entries are thread IDs; "." and ".." are skipped.
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm"), figures(task + "/" + file);
        std::string name;
        double value = 0;
        // A thread that ended between readdir and these reads, or whose figure does not parse, is
        // skipped.
        if (!std::getline(comm, name) || !read(figures, value)) continue;
        byName[name] += value;
    }
    closedir(dir);
    return byName;
}

}  // namespace

std::vector<int> ParseCpus(const std::string& text) {
    std::vector<int> v;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) v.push_back(std::atoi(item.c_str()));
    return v;
}

std::vector<int> OtherCpus(const std::vector<int>& cpus) {
    std::vector<int> others;
    // Takes CPUs numbered 0 up to the online count less one, e.g. 4 online and cpus {1,2} gives
    // {0,3}.
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (int c = 0; c < online; ++c)
        if (std::find(cpus.begin(), cpus.end(), c) == cpus.end()) others.push_back(c);
    return others;
}

bool Pin(const std::vector<int>& cpus, pid_t pid) {
    // An empty list pins nothing and reports failure.
    if (cpus.empty()) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    return sched_setaffinity(pid, sizeof set, &set) == 0;
}

std::string CpuText(const std::vector<int>& cpus) {
    std::string s;
    for (size_t i = 0; i < cpus.size(); ++i) s += (i ? "," : "") + std::to_string(cpus[i]);
    return s;
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    // An odd count gives the middle, e.g. {3,1,2} gives 2; an even count averages the two middles,
    // e.g. {4,1,3,2} gives 2.5.
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Microseconds of user and system time are added before dividing, so their fractions carry
    // into whole seconds.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

std::map<std::string, double> ThreadCpuSeconds() {
    // schedstat's first field: nanoseconds on a CPU (finer than the jiffies of stat).
    return ByThreadName("schedstat", [](std::istream& in, double& value) {
        uint64_t ns = 0;
        if (!(in >> ns)) return false;
        value = static_cast<double>(ns) / 1e9;
        return true;
    });
}

std::map<std::string, double> ThreadWakeUps() {
    return ByThreadName("status", [](std::istream& in, double& value) {
        for (std::string line; std::getline(in, line);) {
            // rfind at position 0 is a prefix test, so the nonvoluntary_ctxt_switches line does
            // not match.
            if (line.rfind("voluntary_ctxt_switches:", 0) != 0) continue;
            value = std::strtod(line.c_str() + std::strlen("voluntary_ctxt_switches:"), nullptr);
            return true;
        }
        return false;
    });
}

std::string ThreadSplitText(const std::map<std::string, double>& earlier, const std::map<std::string, double>& later,
                            double scale, int decimals) {
    // Half of the last printed digit: with decimals 2 it is 0.005, so a difference that would
    // print as 0.00 is dropped.
    const double least = 0.5 * std::pow(10.0, -decimals);
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, value] : later) {
        const auto before = earlier.find(name);
        // A name missing from the earlier snapshot, a thread started in between, counts from 0.
        const double d = (value - (before == earlier.end() ? 0.0 : before->second)) * scale;
        if (d >= least) rows.emplace_back(d, name);
    }
    // Reverse order puts the largest first; equal values fall by name in descending order.
    std::sort(rows.rbegin(), rows.rend());
    std::string text;
    char item[96];
    for (const auto& [d, name] : rows) {
        std::snprintf(item, sizeof item, "%s%s %.*f", text.empty() ? "" : ", ", name.c_str(), decimals, d);
        text += item;
    }
    return text;
}

std::map<std::string, double> ThreadDifference(const std::map<std::string, double>& earlier,
                                               const std::map<std::string, double>& later, double scale) {
    std::map<std::string, double> out;
    for (const auto& [name, value] : later) {
        const auto before = earlier.find(name);
        out[name] = (value - (before == earlier.end() ? 0.0 : before->second)) * scale;
    }
    return out;
}

std::string SurplusText(const std::map<std::string, double>& threadMs, double ours, double ref, const char* refName) {
    std::string busiest;
    // most starts below 0 so the first thread is taken even at 0 ms; an empty map leaves busiest
    // empty and most at -1.
    double most = -1, others = 0;
    for (const auto& [name, ms] : threadMs)
        if (ms > most) {
            most = ms;
            busiest = name;
        }
    std::vector<std::pair<double, std::string>> rest;
    for (const auto& [name, ms] : threadMs)
        if (name != busiest && ms >= 0.0005) {
            rest.emplace_back(ms, name);
            others += ms;
        }
    std::sort(rest.rbegin(), rest.rend());
    char text[256];
    // E.g. ours 5.0, ref 3.0, busiest 3.5, others 1.2 gives "2.000 ms a frame over FFmpeg: its
    // decoding thread (name) +0.500 beyond FFmpeg's decode and scale, the other threads 1.200".
    std::snprintf(text, sizeof text, "%.3f ms a frame over %s: its decoding thread (%s) %+.3f beyond %s's "
                  "decode and scale, the other threads %.3f", ours - ref, refName, busiest.c_str(), most - ref, refName,
                  others);
    std::string out = text;
    if (!rest.empty()) {
        out += " (";
        for (size_t i = 0; i < rest.size(); ++i) {
            std::snprintf(text, sizeof text, "%s%s %.3f", i ? ", " : "", rest[i].second.c_str(), rest[i].first);
            out += text;
        }
        out += ")";
    }
    return out;
}

double WakeCostUs(int idleMs, int wakes) {
    int pair[2];
    // No wake-ups asked for, or no socket pair, gives 0.
    if (wakes <= 0 || socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    std::vector<double> costs;
    costs.reserve(static_cast<size_t>(wakes));
    std::thread sleeper([&] {
        char byte = 0;
        for (int i = 0; i < wakes; ++i) {
            // From just before it sleeps to just after it has taken what woke it.
            const double before = ThreadCpuMs();
            pollfd p{pair[0], POLLIN, 0};
            // The timeout is ten times the idle time plus a second, so a lost message ends the
            // thread instead of blocking the join.
            if (poll(&p, 1, 10 * idleMs + 1000) <= 0 || recv(pair[0], &byte, 1, 0) != 1) break;
            costs.push_back((ThreadCpuMs() - before) * 1000.0);
        }
    });
    for (int i = 0; i < wakes; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
        // When a send fails, the sleeper's poll times out and it stops, so join still returns.
        if (send(pair[1], "w", 1, MSG_NOSIGNAL) != 1) break;
    }
    sleeper.join();
    close(pair[0]);
    close(pair[1]);
    if (costs.empty()) return 0;
    // nth_element puts the middle value in place without a full sort; with an even count it is the
    // upper of the two middles.
    std::nth_element(costs.begin(), costs.begin() + costs.size() / 2, costs.end());
    return costs[costs.size() / 2];
}


LoadWindow::LoadWindow(std::vector<int> cpus) : cpus_(std::move(cpus)) {}

void LoadWindow::Start() {
    // Start must come before Stop; each Stop measures from the last Start and overwrites the
    // earlier results.
    busy0_ = BusyJiffies(cpus_);
    cpu0_ = ProcessCpuSeconds();
    wall0_ = WallNow();
}

void LoadWindow::Stop() {
    const uint64_t busy = BusyJiffies(cpus_) - busy0_;
    cpu_ = ProcessCpuSeconds() - cpu0_;
    wall_ = WallNow() - wall0_;
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double busySeconds = static_cast<double>(busy) / hz;
    // Busy jiffies count every task on those cores, this process included, so its CPU is taken
    // off; clamped at 0 and divided by wall time it is cores, e.g. 3 busy s minus 2 s ours over 2
    // s gives 0.5.
    other_ = wall_ > 0 ? std::max(0.0, busySeconds - cpu_) / wall_ : 0;
}

}  // namespace kvbench
