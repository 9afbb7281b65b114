/*
 * Defines three FFmpeg entry points in the executable so calls land here first. Each finds the
 * library's own function with dlsym(RTLD_NEXT) and adds the calling thread's CPU time inside it to
 * a decode or a scale total, which LibCallCpu reports in milliseconds.
 */
#include "lib_time.h"

#include <dlfcn.h>
#include <time.h>

#include <atomic>
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace {
std::atomic<int64_t> gDecodeNs{0}, gScaleNs{0};
// A call the library makes to its own entry point is counted once, in the outer call.
thread_local int tDepth = 0;

int64_t ThreadNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

template <typename Fn>
Fn Next(const char* name) {
    // RTLD_NEXT skips this object and finds the next definition, the library's own.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

template <typename Call>
auto Timed(std::atomic<int64_t>& total, Call&& call) {
    // A nested call runs untimed, so its time is counted only once, inside the outer call.
    if (tDepth++ > 0) {
        auto r = call();
        --tDepth;
        return r;
    }
    const int64_t t0 = ThreadNs();
    auto r = call();
    // Thread CPU time, not wall time: time blocked inside the library adds nothing.
    total.fetch_add(ThreadNs() - t0, std::memory_order_relaxed);
    --tDepth;
    return r;
}
}  // namespace

namespace kvbench {
// Nanosecond totals divided by 1e6 give milliseconds.
LibCpu LibCallCpu() { return {double(gDecodeNs.load()) / 1e6, double(gScaleNs.load()) / 1e6}; }
}  // namespace kvbench

extern "C" {
int avcodec_send_packet(AVCodecContext* ctx, const AVPacket* pkt) {
    // Static, so the lookup runs once, on the first call.
    static const auto next = Next<int (*)(AVCodecContext*, const AVPacket*)>("avcodec_send_packet");
    return Timed(gDecodeNs, [&] { return next(ctx, pkt); });
}
int avcodec_receive_frame(AVCodecContext* ctx, AVFrame* frame) {
    static const auto next = Next<int (*)(AVCodecContext*, AVFrame*)>("avcodec_receive_frame");
    return Timed(gDecodeNs, [&] { return next(ctx, frame); });
}
int sws_scale(SwsContext* c, const uint8_t* const src[], const int srcStride[], int srcSliceY, int srcSliceH,
              uint8_t* const dst[], const int dstStride[]) {
    static const auto next =
        Next<int (*)(SwsContext*, const uint8_t* const[], const int[], int, int, uint8_t* const[], const int[])>("sws_scale");
    return Timed(gScaleNs, [&] { return next(c, src, srcStride, srcSliceY, srcSliceH, dst, dstStride); });
}
}
