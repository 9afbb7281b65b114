// The cores a benchmark runs on and what else ran there: benchmarks pin themselves to two cores
// of a machine shared with others and print the other load on those cores beside each figure.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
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

// The median of a sample (0 for none).
double Median(std::vector<double> v);

// CPU seconds of this process, every thread.
double ProcessCpuSeconds();
// CPU milliseconds of the calling thread.
double ThreadCpuMs();

// CPU seconds of this process's threads by thread name (threads of one name added up), from
// /proc/self/task; the difference of two snapshots shows where a window's CPU went. Threads that
// ended between the two are missing from the later one.
std::map<std::string, double> ThreadCpuSeconds();
// Wake-ups of this process's threads by name as above: each time a thread went to sleep of its
// own accord (a wait, a poll, a lock), it was woken once; being preempted does not count.
std::map<std::string, double> ThreadWakeUps();
// later - earlier per name, largest first, as "name 1.23, other 0.45" scaled by `scale`, with
// `decimals` digits; names below the last digit are left out.
std::string ThreadSplitText(const std::map<std::string, double>& earlier, const std::map<std::string, double>& later,
                            double scale, int decimals);

// later - earlier per name, scaled by `scale`.
std::map<std::string, double> ThreadDifference(const std::map<std::string, double>& earlier,
                                               const std::map<std::string, double>& later, double scale);
// Where ours spends more than the reference's `ref` (ms a frame; refName names it), from ours by
// thread (ms a frame): the busiest thread (the one that decodes) beyond the reference's whole
// figure, and every other thread.
std::string SurplusText(const std::map<std::string, double>& threadMs, double ours, double ref,
                        const char* refName = "FFmpeg");

// Microseconds of CPU a thread spends per wake-up when it has slept `idleMs` in poll and another
// thread wakes it (the median of `wakes`): what every sleep between two frames costs on these cores.
double WakeCostUs(int idleMs, int wakes);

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
