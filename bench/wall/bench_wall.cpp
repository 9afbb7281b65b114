// Cost of drawing one live frame into a wall cell (ShowFrame: scale, texts, posted repaint) for a
// 1080p and a 720p picture into a 640 x 360 cell, beside libswscale scaling alone in the same run:
// the former 24-bit route and the live route of the decoder's planes.
#include <benchmark/benchmark.h>

#include <QApplication>

#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "devices/dev_planes.h"
#include "media/frm_remote_paint.h"

namespace {

// A 24-bit DIB: its header and pixel bytes, as a device hands a frame to the cell.
struct Picture {
    BITMAPINFOHEADER h{};
    std::vector<uint8_t> bits;
};

Picture MakePicture(int w, int hgt) {
    Picture p;
    p.h.biSize = 40;
    p.h.biWidth = w;
    p.h.biHeight = hgt;
    p.h.biPlanes = 1;
    p.h.biBitCount = 24;
    const int stride = kv::DibStride(w, 24);
    // The positive height makes the rows bottom-up, which BM_SwscaleOnly relies on when it reads
    // from the last row with a negative stride.
    p.h.biSizeImage = static_cast<uint32_t>(stride * hgt);
    p.bits.resize(static_cast<size_t>(stride) * hgt);
    // A varied byte pattern, so scaling does not run on uniform data.
    for (size_t i = 0; i < p.bits.size(); ++i) p.bits[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    return p;
}

void BM_ShowFrame(benchmark::State& state) {
    // Width and height come from the Args registered for the benchmark.
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Picture pic = MakePicture(w, h);
    TfrmRemote_Paint cell;
    cell.resize(642, 360 + 2 + 22);  // a 1-pixel frame and the status bar around a 640 x 360 picture
    cell.show();
    TDrawDib* r = cell.Renderer().GetDrawer();
    // Two texts are shown, so each frame's cost includes drawing them.
    r->SetOSDCount(2);
    for (int i = 0; i < 2; ++i) {
        r->SetOSDVisible(i, true);
        r->SetOSDPos(i, i == 0 ? 0 : 6, QPoint(4, 4));
    }
    r->SetOSDText(0, "Camera 1");
    r->SetFormat(pic.h);
    // t counts in days, so 40 ms is 40 / 86 400 000 of one.
    double t = 46000.0;
    for (auto _ : state) {
        t += 40.0 / 86400000.0;  // 25 frames per second: every frame is drawn
        cell.ShowFrame(pic.bits.data(), pic.bits.size(), pic.h, t);
    }
    // Handles the events the loop posted before the cell is destroyed; this lies outside the timed
    // loop.
    QCoreApplication::processEvents();
    state.SetItemsProcessed(state.iterations());
}

// The live route: the decoder's planes drawn by the cell (one libswscale pass, texts, repaint).
void BM_ShowPlanes(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    TDevPlanes planes;
    planes.Resize(w, h);
    for (size_t i = 0; i < planes.Data.size(); ++i) planes.Data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    const Picture pic = MakePicture(w, h);   // its header: the device's format of that size
    TfrmRemote_Paint cell;
    cell.resize(642, 360 + 2 + 22);
    cell.show();
    TDrawDib* r = cell.Renderer().GetDrawer();
    r->SetOSDCount(2);
    for (int i = 0; i < 2; ++i) {
        r->SetOSDVisible(i, true);
        r->SetOSDPos(i, i == 0 ? 0 : 6, QPoint(4, 4));
    }
    r->SetOSDText(0, "Camera 1");
    r->SetFormat(pic.h);
    double t = 46000.0;
    // Taken once; `planes` outlives the loop, so the view stays valid.
    const kv::YuvView view = planes.View();
    for (auto _ : state) {
        t += 40.0 / 86400000.0;
        cell.ShowPlanes(view, pic.h, t);
    }
    QCoreApplication::processEvents();
    state.SetItemsProcessed(state.iterations());
}

// libswscale alone on the same planes into a 640 x 360 BGRA picture.
void BM_SwscaleYuvOnly(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    TDevPlanes planes;
    planes.Resize(w, h);
    for (size_t i = 0; i < planes.Data.size(); ++i) planes.Data[i] = static_cast<uint8_t>(i * 7 + (i >> 11));
    std::vector<uint8_t> out(640 * 360 * 4);
    // The context is built outside the loop, so only sws_scale is timed; the output is 640 x 360 x
    // 4 bytes of BGRA.
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_YUV420P, 640, 360, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr,
                                     nullptr, nullptr);
    const kv::YuvView v = planes.View();
    for (auto _ : state) {
        // Y plane plus U and V, which share one stride.
        const uint8_t* src[4] = {v.y, v.u, v.v, nullptr};
        const int srcStride[4] = {v.yStride, v.uvStride, v.uvStride, 0};
        uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {640 * 4, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
        // Keeps the compiler from dropping the unused output.
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations());
}

void BM_SwscaleOnly(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const Picture pic = MakePicture(w, h);
    std::vector<uint8_t> out(640 * 360 * 4);
    SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR24, 640, 360, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr,
                                     nullptr, nullptr);
    const int stride = kv::DibStride(w, 24);
    for (auto _ : state) {
        // Reads the bottom-up picture top row first: it starts at the last stored row and steps
        // back one stride per row, e.g. 719 × 3840 bytes in for 1280 x 720.
        const uint8_t* src[4] = {pic.bits.data() + static_cast<size_t>(h - 1) * stride, nullptr, nullptr, nullptr};
        const int srcStride[4] = {-stride, 0, 0, 0};
        uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
        const int dstStride[4] = {640 * 4, 0, 0, 0};
        sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

// Each benchmark runs at 1080p and 720p and reports in microseconds.
BENCHMARK(BM_ShowFrame)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwscaleOnly)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShowPlanes)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwscaleYuvOnly)->Args({1920, 1080})->Args({1280, 720})->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    // Defaults to the offscreen platform so the widgets work without a display, unless the caller
    // sets one.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The QApplication must exist before the benchmarks create their cells; it sees the arguments
    // before benchmark::Initialize takes its own.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
