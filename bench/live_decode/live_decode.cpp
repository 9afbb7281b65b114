// Cost per frame of each live path on camsim's realistic picture (natural moving content at a
// camera's bit rate), all measured in one run on the very same frames, medians over rounds:
//   FFmpeg decode alone (one thread); FFmpeg decode + one libswscale pass into the cell's size
//   (the reference, 1.00); the plug-in receiving, decoding and converting to its full-size 24-bit
//   picture; the former live path (that picture, the device's copy, the cell scaling it); the
//   live path (the plug-in's planes, kept as the device's last picture without a copy, the wall's
//   cell scaling them straight into its picture with its texts, its frame rule and its repaint
//   request).
// CPU time of the thread that delivers the pictures, for a 4 x 4 wall cell and a single large
// cell, each in a run of its own as a camera draws into one cell of the wall; allocations per
// frame on the live path are counted at the malloc level on every thread of the process (the
// camera simulator runs in a process of its own, on the other cores). Figures only; nothing is
// asserted. `--smoke` runs a few frames of one size and one round.
//
// Usage: bench_live_decode [--rounds=N] [--cpus=A,B] [--smoke]
#include "common/alloc_count.h"
#include "common/cpu_load.h"
#include "common/plugin_stream.h"
#include "dev_api.h"

#include <QApplication>

#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "devices/dev_planes.h"
#include "media/frm_remote_paint.h"
#include "support/process.h"

namespace {

using kvbench::Median;

// The shared stream exports, and the decoding and plane-keeping ones this bench drives too.
struct Plugin : kvbench::PluginStream {
    void* lib = nullptr;
    decltype(&dev_StartDec) StartDec = nullptr;
    decltype(&dev_SetOnVSample) SetOnVSample = nullptr;
    decltype(&dev_SetOnYUVSample) SetOnYUVSample = nullptr;
    decltype(&dev_RetainPlanes) RetainPlanes = nullptr;
    decltype(&dev_ReleasePlanes) ReleasePlanes = nullptr;

    bool Load(const std::string& path) {
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib || !PluginStream::Load(lib)) return false;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        return get(StartDec, "dev_StartDec") && get(SetOnVSample, "dev_SetOnVSample") &&
               get(SetOnYUVSample, "dev_SetOnYUVSample") && get(RetainPlanes, "dev_RetainPlanes") &&
               get(ReleasePlanes, "dev_ReleasePlanes");
    }
};

struct CellSize {
    const char* name;
    int w, h;
};
// A cell of the 4 x 4 wall in a 1280 x 720 window, and one cell filling such a window.
const CellSize kCells[2] = {{"4x4 cell 276x156", 276, 156}, {"1x1 cell 1236x692", 1236, 692}};

// A wall cell drawing at a fixed size, with two texts (name and the frame's time stamp) and its
// own frame rules and repaint requests.
struct Cell {
    TfrmRemote_Paint cell;
    Cell(int w, int h, const BITMAPINFOHEADER& format) {
        TDrawDib* dib = cell.Renderer().GetDrawer();
        dib->SetTargetSize(w, h);
        dib->SetOSDCount(2);
        for (int i = 0; i < 2; ++i) {
            dib->SetOSDVisible(i, true);
            dib->SetOSDPos(i, i == 0 ? 0 : 6, QPoint(4, 4));
        }
        dib->SetOSDText(0, "Camera 1");
        dib->SetFormat(format);
    }
};

struct Run {
    bool planes = false;   // the live path; else the former 24-bit path
    int width = 0, height = 0;
    int want = 0;
    BITMAPINFOHEADER format{};
    std::unique_ptr<Cell> cell;      // the one cell this camera draws into
    kv::PlanesKeeper keeper;         // the plug-in's retain and release calls for this handle
    TDevPlanes last;                 // the device's last picture (planes, kept or copied)
    std::vector<uint8_t> lastBits;   // the device's last picture (24-bit), former path
    std::mutex m;
    std::condition_variable cv;
    int pictures = 0;
    double cpuFirst = 0, cpuLast = 0;
    double drawMs = 0;               // the cell, over the measured pictures
    double copyMs = 0;
    int64_t allocations = 0;
    kv::TDateTime frameTime = 46000.5;   // 25 frames per second: every frame is drawn
    int64_t allocMark = 0;
    int framesAllocating = 0;
    // The compressed frames, in order, up to the last picture: the benchmark's own copy, in room
    // taken before the run so that keeping them allocates nothing the path's count would include.
    std::vector<uint8_t> pool;
    std::vector<std::pair<size_t, size_t>> spans;   // offset and length in pool
    std::vector<std::vector<uint8_t>> Frames() const {
        std::vector<std::vector<uint8_t>> out;
        for (const auto& [at, len] : spans) out.emplace_back(pool.begin() + at, pool.begin() + at + len);
        return out;
    }
};

void OnCompressed(const uint8_t* data, int32_t len, void* user) {
    Run* r = static_cast<Run*>(user);
    std::lock_guard<std::mutex> l(r->m);
    if (r->pictures >= r->want || len <= 0 || r->spans.size() >= r->spans.capacity()) return;
    r->spans.emplace_back(r->pool.size(), static_cast<size_t>(len));
    r->pool.insert(r->pool.end(), data, data + len);
}

// What the device and the cells do with one picture, timed per part.
template <class Copy, class Draw> void Deliver(Run* r, Copy&& copy, Draw&& draw) {
    r->frameTime += 40.0 / 86400000.0;
    const double cpu0 = kvbench::ThreadCpuMs();
    const bool measured = r->pictures > 0 && r->pictures < r->want;
    // Counted from one picture to the next, every thread of the process: the plug-in's receiving
    // and decoding included.
    const int64_t now = kvbench::Allocations();
    const int64_t alloc0 = measured ? r->allocMark : now;
    copy();
    const double cpu1 = kvbench::ThreadCpuMs();
    draw(*r->cell);
    const double cpu2 = kvbench::ThreadCpuMs();
    const int64_t alloc1 = kvbench::Allocations();
    r->allocMark = alloc1;
    std::lock_guard<std::mutex> l(r->m);
    if (r->pictures >= r->want) return;
    if (r->pictures == 0) r->cpuFirst = cpu0;
    r->cpuLast = cpu0;
    if (measured) {
        r->copyMs += cpu1 - cpu0;
        r->drawMs += cpu2 - cpu1;
        r->allocations += alloc1 - alloc0;
        if (alloc1 != alloc0) ++r->framesAllocating;
    }
    if (++r->pictures == r->want) r->cv.notify_all();
}

void OnPicture(const uint8_t* data, int32_t len, void* user) {
    Run* r = static_cast<Run*>(user);
    Deliver(
        r,
        [&] {
            if (r->lastBits.size() != static_cast<size_t>(len)) r->lastBits.resize(static_cast<size_t>(len));
            std::memcpy(r->lastBits.data(), data, static_cast<size_t>(len));
        },
        [&](Cell& c) { c.cell.ShowFrame(r->lastBits.data(), r->lastBits.size(), r->format, r->frameTime); });
}

void OnPlanes(const uint8_t* y, int32_t ys, const uint8_t* u, const uint8_t* v, int32_t uvs, void* user) {
    Run* r = static_cast<Run*>(user);
    kv::YuvView p = kv::YuvView::Of(y, ys, u, v, uvs, r->width, r->height);
    Deliver(
        r,
        [&] {
            // As the device does: the plug-in's picture kept without a copy when it can be.
            p.keeper = &r->keeper;
            if (!r->last.Keep(p)) CopyPlanes(p, r->last, false);
        },
        [&](Cell& c) { c.cell.ShowPlanes(r->last.View(), r->format, r->frameTime); });
}

// The live stream's pace: camsim sends these pictures 10 ms apart.
constexpr int kPaceMs = 10;

// FFmpeg alone on the same frames: one thread, low delay; the first frame primes the decoder.
// With a cell size, each picture is also scaled into it (YUV to BGRA, one libswscale pass).
// Paced, the frames come PaceMs apart as on the live path: a decoder idle between frames finds
// its pictures out of the caches, which a loop decoding back to back never does (the gap is
// about 0.4 ms per 720p frame on the machines measured).
double FfmpegMsPerFrame(const std::vector<std::vector<uint8_t>>& frames, const CellSize* cell, int PaceMs) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    SwsContext* sws = nullptr;
    std::vector<uint8_t> out(cell ? static_cast<size_t>(cell->w) * cell->h * 4 : 0);
    std::vector<std::vector<uint8_t>> padded;
    for (const auto& f : frames) {
        padded.emplace_back(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.back().data(), f.data(), f.size());
    }
    double total = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (PaceMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(PaceMs));
        pkt->data = padded[i].data();
        pkt->size = static_cast<int>(frames[i].size());
        const double t0 = kvbench::ThreadCpuMs();
        avcodec_send_packet(ctx, pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (cell) {
                sws = sws_getCachedContext(sws, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                           cell->w, cell->h, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr,
                                           nullptr);
                uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
                int dstStride[4] = {cell->w * 4, 0, 0, 0};
                sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, dstStride);
            }
            av_frame_unref(frame);
        }
        if (i > 0) total += kvbench::ThreadCpuMs() - t0;
    }
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return frames.size() > 1 ? total / static_cast<double>(frames.size() - 1) : 0;
}

struct Figures {
    double plugin = 0;      // receive + decode (+ conversion on the former path), no copy, no cell
    double cell = 0;
    double copy = 0;
    double allocations = 0;
    double framesAllocating = 0;   // share of the frames that allocated at all
    double kbitPerSec = 0;
    double ffDecode = 0, ffScale = 0, ffScaleHot = 0;   // paced as the live stream; back to back
    bool ok = false;
};

Figures OneRun(Plugin& p, const std::string& server, const char* id, int w, int h, int frames, bool planes,
               const CellSize& cell, bool reference) {
    Figures f;
    Run run;
    run.planes = planes;
    run.width = w;
    run.height = h;
    run.want = frames + 1;
    // Room for the compressed frames (well above a camera's largest at this size).
    run.pool.reserve(static_cast<size_t>(run.want) * static_cast<size_t>(w) * static_cast<size_t>(h) / 4);
    run.spans.reserve(static_cast<size_t>(run.want));
    run.format.biSize = 40;
    run.format.biWidth = w;
    run.format.biHeight = h;
    run.format.biPlanes = 1;
    run.format.biBitCount = 24;
    run.format.biSizeImage = static_cast<uint32_t>(w * h * 3);
    run.cell = std::make_unique<Cell>(cell.w, cell.h, run.format);
    TDevHandle hdl = p.Init2(server.c_str());
    run.keeper.retain = p.RetainPlanes;
    run.keeper.release = p.ReleasePlanes;
    run.keeper.handle = hdl;
    if (planes) p.SetOnYUVSample(hdl, OnPlanes, &run);
    else p.SetOnVSample(hdl, OnPicture, &run);
    p.SetOnUnVSample(hdl, OnCompressed, &run);
    p.PutIP(hdl, id, "", 0, 0, 0, 0);
    p.PutAuth(hdl, "admin", "bench1");
    p.Connect(hdl, 0);
    p.StartDec(hdl);
    p.Start(hdl);
    bool done;
    {
        std::unique_lock<std::mutex> l(run.m);
        done = run.cv.wait_for(l, std::chrono::seconds(180), [&] { return run.pictures >= run.want; });
    }
    p.SetOnVSample(hdl, nullptr, nullptr);
    p.SetOnYUVSample(hdl, nullptr, nullptr);
    p.SetOnUnVSample(hdl, nullptr, nullptr);
    p.Stop(hdl);
    p.DisConnect(hdl);
    p.Unit(&hdl);
    if (!done || run.pictures < 3) return f;
    const double n = run.pictures - 1;   // intervals between the first and the last picture
    const double measured = run.pictures - 1;   // every picture but the first
    const double total = (run.cpuLast - run.cpuFirst) / n;
    f.cell = run.drawMs / measured;
    f.copy = run.copyMs / measured;
    f.plugin = total - f.cell - f.copy;
    f.allocations = static_cast<double>(run.allocations) / measured;
    f.framesAllocating = run.framesAllocating / measured;
    size_t bytes = 0;
    const std::vector<std::vector<uint8_t>> compressed = run.Frames();
    for (const auto& fr : compressed) bytes += fr.size();
    f.kbitPerSec = compressed.empty() ? 0 : bytes * 8.0 * 25 / compressed.size() / 1000.0;
    if (reference) {
        f.ffDecode = FfmpegMsPerFrame(compressed, nullptr, kPaceMs);
        f.ffScale = FfmpegMsPerFrame(compressed, &cell, kPaceMs);
        f.ffScaleHot = FfmpegMsPerFrame(compressed, &cell, 0);
    }
    f.ok = true;
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int rounds = 5;
    std::vector<int> cpus = {0, 1};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
        else if (std::strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, std::atoi(argv[i] + 9));
        else if (std::strncmp(argv[i], "--cpus=", 7) == 0) cpus = kvbench::ParseCpus(argv[i] + 7);
    }
    if (smoke) rounds = 1;
    const int frames = smoke ? 6 : 100;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");

    struct Size { const char* name; const char* id; uint8_t code; int w, h; };
    std::vector<Size> sizes = {{"1280x720", "KVBENCH0720P01", 2, 1280, 720}, {"1920x1080", "KVBENCH1080P01", 4, 1920, 1080}};
    if (smoke) sizes.resize(1);
    // The camera simulator in a process of its own on the other cores, so that every allocation
    // and every CPU second of this process is the path's.
    char tmpl[] = "/tmp/kv-live-decode-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) return 1;
    const std::string config = std::string(made) + "/cameras.ini";
    {
        std::ofstream ini(config);
        for (const auto& s : sizes)
            // The same pictures, sent faster: the figures are CPU per picture.
            ini << "[cam." << s.id << "]\npassword=bench1\nsize=" << int(s.code) << "\naudio=off\ngop=50\nfps="
                << 1000 / kPaceMs << "\n";
    }
    std::vector<int> simCpus = kvbench::OtherCpus(cpus);
    if (simCpus.empty()) simCpus = cpus;
    kvbench::Pin(simCpus);
    kvtest::ChildProcess sim;
    const bool simStarted = sim.Start({KV_CAMSIM, "--dir", "127.0.0.1:0", "--no-control", "--config", config});
    // From here on this thread, and every thread it makes, runs on the benchmark's cores.
    kvbench::Pin(cpus);
    std::string port;
    if (!simStarted || !sim.ReadLine(port)) {
        std::fprintf(stderr, "camsim did not start\n");
        return 1;
    }
    while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    std::remove(config.c_str());
    rmdir(made);
    QApplication app(argc, argv);   // the cells are widgets
    av_log_set_level(AV_LOG_ERROR);
    Plugin p;
    const std::string path = std::string(KV_APP_DIR) + "/925/DevDll_925.so";
    if (!p.Load(path)) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    const std::string server = "127.0.0.1:" + port + ";connect_ms=20000;handshake_ms=60000";
    int status = 0;
    for (const auto& s : sizes) {
        // Per cell: FFmpeg's figures, then the former and the live path's.
        kvbench::LoadWindow load(cpus);
        load.Start();
        std::vector<double> ffDecode[2], ffScale[2], ffScaleHot[2], oldPlugin[2], oldCopy[2], oldCell[2], newPlugin[2], newCopy[2],
            newCell[2], allocs, allocFrames, kbit;
        for (int round = 0; round < rounds && status == 0; ++round) {
            for (int i = 0; i < 2; ++i) {
                const Figures o = OneRun(p, server, s.id, s.w, s.h, frames, false, kCells[i], false);
                const Figures n = OneRun(p, server, s.id, s.w, s.h, frames, true, kCells[i], true);
                if (!o.ok || !n.ok) {
                    std::printf("live_decode %s: no pictures\n", s.name);
                    status = 1;
                    break;
                }
                ffDecode[i].push_back(n.ffDecode);
                ffScale[i].push_back(n.ffScale);
                ffScaleHot[i].push_back(n.ffScaleHot);
                oldPlugin[i].push_back(o.plugin);
                oldCopy[i].push_back(o.copy);
                oldCell[i].push_back(o.cell);
                newPlugin[i].push_back(n.plugin);
                newCopy[i].push_back(n.copy);
                newCell[i].push_back(n.cell);
                allocs.push_back(n.allocations);
                allocFrames.push_back(n.framesAllocating);
                kbit.push_back(n.kbitPerSec);
            }
        }
        load.Stop();
        if (status != 0) continue;
        std::printf("live_decode %s, camsim scene at %.0f kbit/s (25 fps), %d frames, median of %d rounds, "
                    "CPU ms per frame, pinned to CPUs %s (other load on them: %.2f cores):\n",
                    s.name, Median(kbit), frames, rounds, kvbench::CpuText(cpus).c_str(), load.OtherLoad());
        for (int i = 0; i < 2; ++i) {
            const double ref = Median(ffScale[i]);
            auto row = [&](const char* what, double ms) {
                std::printf("  %-58s %7.3f  %5.2fx\n", what, ms, ref > 0 ? ms / ref : 0.0);
            };
            std::printf(" %s (against FFmpeg decoding the frames as they arrive, %d ms apart, and scaling them into "
                        "the cell = 1.00):\n",
                        kCells[i].name, kPaceMs);
            row("FFmpeg decode alone (1 thread), frames as they arrive", Median(ffDecode[i]));
            row("FFmpeg decode + one libswscale pass into the cell (BGRA)", ref);
            row("the same, frames decoded back to back (warm caches)", Median(ffScaleHot[i]));
            row("plug-in receive + decode + full-size BGR24", Median(oldPlugin[i]));
            row("former live path: BGR24 + device copy + cell (BGR scale)",
                Median(oldPlugin[i]) + Median(oldCopy[i]) + Median(oldCell[i]));
            const double live = Median(newPlugin[i]) + Median(newCopy[i]) + Median(newCell[i]);
            row("live path: planes + device keeps planes + cell (YUV scale) [goal 1.25]", live);
            std::printf("    against FFmpeg decoding back to back: %.2fx\n",
                        Median(ffScaleHot[i]) > 0 ? live / Median(ffScaleHot[i]) : 0.0);
            std::printf("    of it: plug-in receive + decode %.3f, device keeps the planes %.3f, cell %.3f "
                        "(former: copy %.3f, cell %.3f)\n",
                        Median(newPlugin[i]), Median(newCopy[i]), Median(newCell[i]), Median(oldCopy[i]),
                        Median(oldCell[i]));
        }
        if (kvbench::CountingAllocations())
            std::printf("  allocations on the live path (plug-in, device, cell), malloc-family calls of every thread: "
                        "%.2f per frame, in %.1f%% of the frames\n",
                        Median(allocs), 100 * Median(allocFrames));
    }
    sim.Terminate();
    return status;
}
