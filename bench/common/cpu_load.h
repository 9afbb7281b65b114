// The cores a benchmark runs on and what else ran there: benchmarks pin themselves to two cores
// of a machine shared with others and print the other load on those cores beside each figure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvbench {

// "A,B" -> {A, B}.
std::vector<int> ParseCpus(const std::string& text);
// The CPUs of the machine not in `cpus` (where simulators go).
std::vector<int> OtherCpus(const std::vector<int>& cpus);
// Pins a process (0: this one, all its threads made later) to the CPUs.
bool Pin(const std::vector<int>& cpus, pid_t pid = 0);
std::string CpuText(const std::vector<int>& cpus);

// CPU seconds of this process, every thread.
double ProcessCpuSeconds();

// One measuring window: wall time, this process's CPU, and the CPU the rest of the machine used on
// the benchmark's cores meanwhile (from /proc/stat), in cores.
class LoadWindow {
public:
    explicit LoadWindow(std::vector<int> cpus);
    void Start();
    void Stop();
    double WallSeconds() const { return wall_; }
    double CpuSeconds() const { return cpu_; }
    // Cores' worth of CPU that others took on the benchmark's cores during the window.
    double OtherLoad() const { return other_; }

private:
    std::vector<int> cpus_;
    uint64_t busy0_ = 0;
    double wall0_ = 0, cpu0_ = 0;
    double wall_ = 0, cpu_ = 0, other_ = 0;
};

}  // namespace kvbench
