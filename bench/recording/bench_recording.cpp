// A recording on a slow disk: how long the stream's thread is held per frame when it writes the
// file itself (the plain writer under the connection's lock, as decoding waits for that lock) and
// when it hands the frame to the recording writer's own thread through its bounded queue.
//
// The disk is made slow inside this process: pwrite/pwritev/fdatasync of the writer (linked into
// this program) are wrapped to take a fixed time per call plus a time per byte, and now and then
// to stall as a busy disk does. Figures only, nothing is asserted.
//
// Usage: bench_recording [--frames=500] [--kbps=2000] [--stall-ms=400] [--stall-every=100] or --smoke.
#include "codec/avi_record_writer.h"
#include "codec/avi_writer.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SlowDisk {
    std::atomic<bool> on{false};
    double perCallMs = 2;
    double kbPerSecond = 2000;       // written bytes cost this much time
    int stallEvery = 100;            // every Nth write call waits stallMs more
    int stallMs = 400;
    double syncMs = 150;
    std::atomic<uint64_t> calls{0};
} gDisk;

void Pause(size_t bytes) {
    if (!gDisk.on.load()) return;
    double ms = gDisk.perCallMs + double(bytes) / (gDisk.kbPerSecond * 1024.0) * 1000.0;
    if (gDisk.stallEvery > 0 && ++gDisk.calls % uint64_t(gDisk.stallEvery) == 0) ms += gDisk.stallMs;
    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(ms * 1000)));
}

}  // namespace

// The writer's calls land here (it is linked into this program) and go on to the kernel.
extern "C" ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
    Pause(n);
    return ssize_t(::syscall(SYS_pwrite64, fd, buf, n, off));
}
extern "C" ssize_t pwritev(int fd, const struct iovec* iov, int cnt, off_t off) {
    size_t n = 0;
    for (int i = 0; i < cnt; ++i) n += iov[i].iov_len;
    Pause(n);
    return ssize_t(::syscall(SYS_pwritev, fd, iov, cnt, long(off), long(uint64_t(off) >> 32)));
}
extern "C" int fdatasync(int fd) {
    if (gDisk.on.load()) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(gDisk.syncMs * 1000)));
    return int(::syscall(SYS_fdatasync, fd));
}

namespace {

double NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct Figures {
    std::vector<double> held;   // ms the stream thread spent per frame on the recording
    double wallMs = 0;
    double closeMs = 0;
    uint64_t dropped = 0;
    int64_t samples = 0;
};

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// One stream at 25 frames a second: a 40 KB key frame every 25, 8 KB between, 640 bytes of sound
// per frame; the frames come on time whatever the recording does (a camera does not wait).
template <class WriteFrame>
Figures Stream(int frames, WriteFrame write) {
    Figures f;
    std::vector<uint8_t> key(40000, 0x55), delta(8000, 0x22), sound(640, 0);
    const double start = NowMs();
    for (int i = 0; i < frames; ++i) {
        const double due = start + i * 40.0;
        const double now = NowMs();
        if (due > now) std::this_thread::sleep_for(std::chrono::microseconds(int64_t((due - now) * 1000)));
        const bool isKey = i % 25 == 0;
        const double t0 = NowMs();
        write(int64_t(due), isKey ? key : delta, isKey, sound);
        f.held.push_back(NowMs() - t0);
    }
    f.wallMs = NowMs() - start;
    return f;
}

void Print(const char* label, const Figures& f, int frames) {
    double total = 0;
    int late = 0;
    for (double h : f.held) {
        total += h;
        late += h > 40.0;
    }
    std::printf("  %-34s held per frame: median %6.3f ms, p99 %7.2f ms, max %7.1f ms; frames held past the "
                "next one's time %3d of %d; close %6.0f ms; samples in the file %lld, dropped %llu\n",
                label, Percentile(f.held, 0.5), Percentile(f.held, 0.99), Percentile(f.held, 1.0), late, frames,
                f.closeMs, static_cast<long long>(f.samples), static_cast<unsigned long long>(f.dropped));
    (void)total;
}

}  // namespace

int main(int argc, char** argv) {
    int frames = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") frames = 30;
        else if (a.rfind("--frames=", 0) == 0) frames = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--kbps=", 0) == 0) gDisk.kbPerSecond = std::max(1.0, std::atof(a.c_str() + 7));
        else if (a.rfind("--stall-ms=", 0) == 0) gDisk.stallMs = std::max(0, std::atoi(a.c_str() + 11));
        else if (a.rfind("--stall-every=", 0) == 0) gDisk.stallEvery = std::max(0, std::atoi(a.c_str() + 14));
    }
    char tmpl[] = "/tmp/kv-bench-recording-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) return 1;
    const std::string dir = made;
    std::printf("recording on a slow disk (injected in this process: %.0f ms per write call, %.0f KB/s, %d ms stall "
                "every %d calls, %.0f ms per sync), one stream at 25 fps, %d frames\n",
                gDisk.perCallMs, gDisk.kbPerSecond, gDisk.stallMs, gDisk.stallEvery, gDisk.syncMs, frames);
    kv::AviWriter::VideoParams vp{640, 360, kv::FourCC("h264")};
    kv::AviWriter::AudioParams ap;

    // The stream thread writes the file itself, holding the lock decoding also takes.
    Figures direct;
    {
        gDisk.on = true;
        std::mutex connectionLock;
        kv::AviWriter w;
        if (w.Open(dir + "/direct.avi", vp, &ap) != 0) return 1;
        direct = Stream(frames, [&](int64_t ms, const std::vector<uint8_t>& v, bool, const std::vector<uint8_t>& s) {
            std::lock_guard<std::mutex> g(connectionLock);
            w.WriteVideoAtTime(ms, v.data(), uint32_t(v.size()));
            w.WriteAudio(s.data(), uint32_t(s.size()));
        });
        const double t0 = NowMs();
        w.Close();
        direct.closeMs = NowMs() - t0;
        direct.samples = w.VideoSamples();
        gDisk.on = false;
    }
    // The stream thread hands the frame over; the writer's thread meets the disk.
    Figures queued;
    {
        gDisk.on = true;
        std::mutex connectionLock;
        kv::AviRecordWriter w;
        if (w.Open(dir + "/queued.avi", vp, &ap, 0, "", false) != 0) return 1;
        queued = Stream(frames, [&](int64_t ms, const std::vector<uint8_t>& v, bool key, const std::vector<uint8_t>& s) {
            std::lock_guard<std::mutex> g(connectionLock);
            w.PutVideo(ms, v.data(), uint32_t(v.size()), key);
            w.PutAudio(s.data(), uint32_t(s.size()));
        });
        const double t0 = NowMs();
        w.Close();
        queued.closeMs = NowMs() - t0;
        queued.samples = w.VideoSamples();
        queued.dropped = w.Dropped();
        gDisk.on = false;
    }
    Print("written on the stream thread", direct, frames);
    Print("through the bounded queue", queued, frames);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
