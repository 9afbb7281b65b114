#include "cpu_load.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace kvbench {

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
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (int c = 0; c < online; ++c)
        if (std::find(cpus.begin(), cpus.end(), c) == cpus.end()) others.push_back(c);
    return others;
}

bool Pin(const std::vector<int>& cpus, pid_t pid) {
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

double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::map<std::string, double> ThreadCpuSeconds() {
    std::map<std::string, double> byName;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return byName;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm"), sched(task + "/schedstat");
        std::string name;
        uint64_t ns = 0;
        // schedstat's first field: nanoseconds on a CPU (finer than the jiffies of stat).
        if (!std::getline(comm, name) || !(sched >> ns)) continue;
        byName[name] += static_cast<double>(ns) / 1e9;
    }
    closedir(dir);
    return byName;
}

std::string ThreadCpuText(const std::map<std::string, double>& earlier, const std::map<std::string, double>& later,
                          double scale) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [name, seconds] : later) {
        const auto before = earlier.find(name);
        const double d = (seconds - (before == earlier.end() ? 0.0 : before->second)) * scale;
        if (d >= 0.005) rows.emplace_back(d, name);
    }
    std::sort(rows.rbegin(), rows.rend());
    std::string text;
    char item[96];
    for (const auto& [d, name] : rows) {
        std::snprintf(item, sizeof item, "%s%s %.3f", text.empty() ? "" : ", ", name.c_str(), d);
        text += item;
    }
    return text;
}

namespace {

double WallNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Busy jiffies of the CPUs (user, nice, system, irq, softirq, steal; not idle or waiting).
uint64_t BusyJiffies(const std::vector<int>& cpus) {
    std::ifstream f("/proc/stat");
    std::string line;
    uint64_t busy = 0;
    while (std::getline(f, line)) {
        if (line.rfind("cpu", 0) != 0 || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
        std::istringstream in(line.substr(3));
        int cpu = -1;
        uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
        in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
        if (std::find(cpus.begin(), cpus.end(), cpu) != cpus.end()) busy += user + nice + system + irq + softirq + steal;
    }
    return busy;
}

}  // namespace

LoadWindow::LoadWindow(std::vector<int> cpus) : cpus_(std::move(cpus)) {}

void LoadWindow::Start() {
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
    other_ = wall_ > 0 ? std::max(0.0, busySeconds - cpu_) / wall_ : 0;
}

}  // namespace kvbench
