// Cost per frame of every live picture path, end to end, beside the reference doing the same work
// on the very same frames in the same run: the fastest this machine has for it, FFmpeg for the
// video codecs, libjpeg-turbo for JPEG.
//
// For each camera family a camsim process (pinned to the other cores) serves one 1280 x 720
// camera with its realistic picture; the program's side runs here, pinned to two cores: the
// device made as the main window makes it, its stream thread (receive, TLS, cutting, the
// dispatcher), the decoder, the device's last picture and a cell of a 4 x 4 wall drawing into an
// offscreen window, its repaint included. Ours is this process's CPU (every thread) over frames
// received, in a steady window. The reference decodes frames of the same camera, captured
// beforehand over a connection of their own, with one thread, and scales each picture the cell
// drew into the cell's picture size (the decoded picture to BGRA, one libswscale pass), given one
// frame at a time at the pace the frames reached the program; its clock runs across its sleep, so
// it pays one wake-up a frame as any paced decoder does. The work is the same on both sides: where
// the device decodes a family's JPEG pictures itself, it decodes only those a cell draws, at the
// smallest scale that fills the cell, and libjpeg-turbo then decodes the same share of the
// pictures at the same scale, into its planes or by tjDecompress2 into a BGRA picture, whichever
// reaches the cell faster here; a family whose pictures are decoded whole (the video codecs') has
// the reference decode every frame whole.
//
// Two rates, the same for every family: "paced", the camera at 25 frames a second and the device
// asking for 25, and "back to back", both at 100 (the cell draws at most one picture in 33 ms).
// Below a back-to-back row, the reference with no pause at all between frames, for comparison. The
// outside library's family (913) has no camera process: the fake library of the tests stands in
// for the vendor's, its own thread handing camsim's JPEG loop to the device's callbacks at the
// rate. Allocations, ours and the reference's alike, are every malloc-family call of the process
// while the frames are handled, per frame received; with KV_ALLOC_SITES=N their stacks split them
// by owner (ours counting what our calls cause inside Qt and the other libraries, as the
// allocation test does; the window's repaint inside Qt's repaint manager and the platform's flush
// apart) and the N commonest stacks of each owner go to stderr. The other load on the
// two cores (from /proc/stat) is printed beside each figure, and ours split by thread (receive,
// decode, the gui thread's repaint), with each thread's wake-ups per frame, below it; a row above
// 1.1x says where its surplus goes. Every figure is the median of rounds taken in turn (each family
// and rate once per round, each in a fresh process); last, what one wake-up after a frame's sleep
// costs on these cores. Nothing is asserted.
//
// Usage: bench_live_paths [--seconds=N] [--rounds=N] [--cpus=A,B] [--family=NAME[,NAME]]
//                         [--mode=paced|back-to-back] [--picture=bars] [--smoke]
// (--picture=bars: camsim's flat test pattern in place of the scene, which shows the path's cost
// beside a decoder with almost nothing to do)
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <dlfcn.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <turbojpeg.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "common/alloc_count.h"
#include "common/cpu_load.h"
#include "common/ffmpeg_cell.h"
#include "common/plugin_stream.h"
#include "support/alloc_sites.h"
#include "support/live_camera.h"
#include "codec/jpeg.h"
#include "codec/video_decoder.h"
#include "core/settings.h"
#include "dev_api.h"
#include "devices/dev_planes.h"
#include "devices/remote_dev_base.h"
#include "devices/video_thread_base.h"
#include "devices/video_thread_ipx.h"
#include "media/frm_remote_paint.h"
#include "media/split_show.h"
#include "platform/strings.h"
#include "src/media.h"
#include "support/process.h"

namespace fs = std::filesystem;

extern char** environ;

namespace {

using kvbench::Median;

constexpr int kWidth = 1280, kHeight = 720;
constexpr const char* kPassword = "abc123";   // camsim's test password
std::string gPicture = "scene";                // camsim's --picture

// ---- the families ------------------------------------------------------------------------------

// A family as this bench takes it: camsim's camera (live_camera.h) and the codec of its frames.
struct Family : kvtest::LiveFamily {
    AVCodecID codec;
};

std::vector<Family> Families() {
    std::vector<Family> out;
    for (const kvtest::LiveFamily& f : kvtest::LiveFamilies(kWidth, kHeight)) {
        const std::string video = f.video;
        out.push_back({f, video == "h264" ? AV_CODEC_ID_H264 : video == "mpeg4" ? AV_CODEC_ID_MPEG4 : AV_CODEC_ID_MJPEG});
    }
    return out;
}

using Camera = kvtest::LiveCamera;

bool StartCamera(const Family& f, int fps, const std::vector<int>& simCpus, const std::vector<int>& ourCpus,
                 Camera& cam) {
    // The simulator runs on the other cores: it inherits this thread's cores while it starts.
    kvbench::Pin(simCpus);
    const bool started = cam.Start(KV_CAMSIM, f, fps, kPassword, gPicture);
    kvbench::Pin(ourCpus);
    return started;
}

// ---- the program's side ------------------------------------------------------------------------

// Frames of the camera over a connection of their own, compressed, in order, from a key frame.
struct Capture {
    std::mutex m;
    std::vector<std::vector<uint8_t>> frames;
    size_t want = 0;
    bool keyed = false;
    AVCodecID codec = AV_CODEC_ID_NONE;
    void Add(const uint8_t* d, int len) {
        if (!d || len <= 0) return;
        std::lock_guard<std::mutex> g(m);
        if (frames.size() >= want) return;
        if (!keyed) {
            if (codec == AV_CODEC_ID_MPEG4 && !kv::IsMpeg4KeyFrame(d, size_t(len))) return;
            if (codec == AV_CODEC_ID_H264 && !kv::IsH264KeyFrame(d, size_t(len))) return;
            keyed = true;
        }
        frames.emplace_back(d, d + len);
    }
    size_t Count() {
        std::lock_guard<std::mutex> g(m);
        return frames.size();
    }
};

struct Program {
    std::string dir;
    void* plugin = nullptr;

    bool Make() {
        dir = kvtest::MakeLiveProgramFolder("kv-live-paths", {KV_DEVDLL925, KV_P2PAPI_SO, KV_FAKE913});
        // Held for the whole run, as the program keeps its type-925 plug-in resident.
        if (!dir.empty()) plugin = dlopen((dir + "925/DevDll_925.so").c_str(), RTLD_NOW | RTLD_LOCAL);
        return plugin != nullptr;
    }

    // The outside library streams camsim's JPEG loop, one picture every paceMs (0: as fast as the
    // device takes them); cap gets the same pictures in the same order for the reference.
    bool FeedOutside(int paceMs, size_t want, Capture& cap) {
        std::vector<std::vector<uint8_t>> loop;
        if (!kvtest::FeedOutsideLibrary(kWidth, kHeight, gPicture, paceMs, &loop) || loop.empty()) return false;
        cap.want = want;
        for (size_t i = 0; i < want; ++i) cap.frames.push_back(loop[i % loop.size()]);
        return true;
    }
    void Remove() {
        std::error_code ec;
        fs::remove_all(dir, ec);   // the libraries stay mapped; only their files go
    }

    // Points the settings at the camera and makes the device as the main window does, asking for
    // fps pictures a second (the families that ask or pace by themselves heed it).
    std::shared_ptr<TRemote_Dev_Base> Device(const Family& f, const Camera& cam, int fps) {
        static int n = 0;
        return kvtest::MakeLiveDevice(dir, f, cam, fps, kPassword, "bench-" + std::to_string(++n));
    }
};

void OnCompressed(const uint8_t* data, int32_t len, void* user) { static_cast<Capture*>(user)->Add(data, len); }

bool CaptureFrames(const Family& f, const Camera& cam, Program& prog, int fps, size_t want, Capture& cap) {
    cap.want = want;
    cap.codec = f.codec;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    auto wait = [&] {
        while (cap.Count() < want && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return cap.Count() >= want;
    };
    if (f.p2p) {
        kvbench::PluginStream api;
        if (!api.Load(prog.plugin)) return false;
        const std::string server = "127.0.0.1:" + cam.p2pPort + ";connect_ms=20000;handshake_ms=60000";
        TDevHandle h = api.Open(server, cam.p2pId, kPassword, OnCompressed, &cap);
        const bool ok = wait();
        api.Close(h);
        return ok;
    }
    // The families of the dispatcher: its thread alone, as the device makes it.
    auto dev = prog.Device(f, cam, fps);
    if (!dev) return false;
    bool isHost = false;
    std::string address;
    TRemote_Dev_Base::ParseAddress(dev->GetDnsID(), isHost, address);
    auto t = std::make_shared<TVideoThread_IPx>(dev->GetClientGUID(), dev->GetConnMode(), isHost, address, 1,
                                                kPassword, "admin", f.type, dev->GetSubType(), address);
    t->SetOnVideoSample([&cap](int, const uint8_t* d, kv::TDateTime, bool, int l) {
        cap.Add(d, l);
        return true;
    });
    t->SetOnConnected([](TVideoThread_Base* s, const BITMAPINFOHEADER&, const WAVEFORMATEX&) {
        if (s) s->SetDecode(true);
        return true;
    });
    if (std::getenv("KV_DEBUG"))
        t->SetOnStatusText([](const std::string& text) { std::fprintf(stderr, "capture status: %s\n", text.c_str()); });
    t->SetStream(0);
    t->SetFrameRate(fps);
    t->SetLookupMode(cam.relayPort.empty() ? 0 : 1);
    t->StartVideo();
    t->Resume();
    const bool ok = wait();
    t->ClearEvents();
    t->StopAndTerminate();
    std::shared_ptr<TVideoThread_Base> base = t;
    t.reset();
    TVideoThread_Base::ReleaseThread(base);
    TVideoThread_Base::WaitAllEnded(30000);
    return ok;
}

// ---- the reference on the same frames ----------------------------------------------------------

// What the reference is given to do: what the program's path did with the same frames.
struct RefWork {
    AVCodecID codec = AV_CODEC_ID_NONE;
    int cellW = 0, cellH = 0;
    int64_t paceUs = 0;        // one frame every paceUs on a fixed schedule, as they reached the program; 0 back to back
    double drawnShare = 1;     // the share of the frames scaled into the cell, spread evenly
    bool skipUndrawn = false;  // frames not drawn are not decoded either (pictures that stand alone)
    int jpegW = 0, jpegH = 0;  // JPEG: the size libjpeg-turbo decodes at (one of its scales; 0: whole)
    bool jpegPlanes = true;    // JPEG: by its planes, else by tjDecompress2's BGRA picture
};

struct RefFigures {
    double ms = 0;            // CPU per frame (every frame, skipped ones included)
    double allocations = 0;   // malloc-family calls per frame, the same way
};

// libjpeg-turbo's route into the cell, as FFmpeg's frames take theirs: a picture decoded at the
// scale asked for (tjDecompressHeader3 first, as any caller of the library), then one libswscale
// pass into the cell. The picture comes as its planes, the way a decoder gives them (4:2:0, 4:2:2,
// 4:4:4 and grey; any other as BGRA), or as the packed BGRA picture of tjDecompress2.
class TurboCell {
public:
    TurboCell() : tj_(tjInitDecompress()) {}
    ~TurboCell() {
        sws_freeContext(sws_);
        if (tj_) tjDestroy(tj_);
    }
    TurboCell(const TurboCell&) = delete;
    TurboCell& operator=(const TurboCell&) = delete;

    // w x h: the size to decode at (0: whole); with scale the picture is drawn into the cell.
    bool Draw(const std::vector<uint8_t>& jpeg, int w, int h, bool planes, std::vector<uint8_t>& cell, int cellW,
              int cellH, bool scale) {
        int fw = 0, fh = 0, sub = 0, cs = 0;
        const auto len = static_cast<unsigned long>(jpeg.size());
        if (!tj_ || tjDecompressHeader3(tj_, jpeg.data(), len, &fw, &fh, &sub, &cs) != 0) return false;
        if (w <= 0 || h <= 0) {
            w = fw;
            h = fh;
        }
        // JPEG's full range set on the scaler (a "J" format would make a scaler anew each time).
        const AVPixelFormat planar = sub == TJSAMP_420    ? AV_PIX_FMT_YUV420P
                                     : sub == TJSAMP_422  ? AV_PIX_FMT_YUV422P
                                     : sub == TJSAMP_444  ? AV_PIX_FMT_YUV444P
                                     : sub == TJSAMP_GRAY ? AV_PIX_FMT_GRAY8
                                                          : AV_PIX_FMT_NONE;
        const uint8_t* src[4] = {};
        int srcStride[4] = {};
        AVPixelFormat format = AV_PIX_FMT_BGRA;
        if (planes && planar != AV_PIX_FMT_NONE) {
            const int n = sub == TJSAMP_GRAY ? 1 : 3;
            unsigned char* dst[3] = {};
            size_t at[3] = {}, total = 0;
            for (int i = 0; i < n; ++i) {
                srcStride[i] = tjPlaneWidth(i, w, sub);
                at[i] = total;
                total += size_t(srcStride[i]) * size_t(tjPlaneHeight(i, h, sub));
            }
            buf_.resize(total);
            for (int i = 0; i < n; ++i) src[i] = dst[i] = buf_.data() + at[i];
            if (tjDecompressToYUVPlanes(tj_, jpeg.data(), len, dst, w, srcStride, h, 0) != 0 &&
                tjGetErrorCode(tj_) != TJERR_WARNING)
                return false;
            format = planar;
        } else {
            buf_.resize(size_t(w) * size_t(h) * 4);
            if (tjDecompress2(tj_, jpeg.data(), len, buf_.data(), w, w * 4, h, TJPF_BGRA, 0) != 0 &&
                tjGetErrorCode(tj_) != TJERR_WARNING)
                return false;
            src[0] = buf_.data();
            srcStride[0] = w * 4;
        }
        if (!scale) return true;
        if (!sws_ || w != swsW_ || h != swsH_ || format != swsFormat_ || cellW != swsCellW_ || cellH != swsCellH_) {
            sws_freeContext(sws_);
            sws_ = sws_getContext(w, h, format, cellW, cellH, AV_PIX_FMT_BGRA, SWS_FAST_BILINEAR, nullptr, nullptr, nullptr);
            if (format != AV_PIX_FMT_BGRA) SetPlanesColorspace(sws_, true);
            swsW_ = w;
            swsH_ = h;
            swsFormat_ = format;
            swsCellW_ = cellW;
            swsCellH_ = cellH;
        }
        if (!sws_) return false;
        uint8_t* dst[4] = {cell.data(), nullptr, nullptr, nullptr};
        int dstStride[4] = {cellW * 4, 0, 0, 0};
        sws_scale(sws_, src, srcStride, 0, h, dst, dstStride);
        return true;
    }

private:
    tjhandle tj_;
    SwsContext* sws_ = nullptr;
    int swsW_ = 0, swsH_ = 0, swsCellW_ = 0, swsCellH_ = 0;
    AVPixelFormat swsFormat_ = AV_PIX_FMT_NONE;
    std::vector<uint8_t> buf_;
};

// Whether libjpeg-turbo reaches the cell faster by its planes than by tjDecompress2's BGRA on
// these pictures at this size (a few of them each way, back to back, after one of each).
bool TurboFasterByPlanes(const std::vector<std::vector<uint8_t>>& frames, const RefWork& w) {
    TurboCell turbo;
    std::vector<uint8_t> cell(static_cast<size_t>(w.cellW) * w.cellH * 4);
    const size_t n = std::min<size_t>(frames.size(), 30);
    double ms[2] = {0, 0};
    for (int round = 0; round < 2; ++round)
        for (int planes = 0; planes < 2; ++planes) {
            const double t0 = kvbench::ThreadCpuMs();
            for (size_t i = 0; i < (round ? n : 1); ++i)
                turbo.Draw(frames[i], w.jpegW, w.jpegH, planes, cell, w.cellW, w.cellH, true);
            if (round) ms[planes] = kvbench::ThreadCpuMs() - t0;
        }
    return ms[1] <= ms[0];
}

// The reference on the frames: FFmpeg (one thread) for the video codecs, libjpeg-turbo for JPEG,
// the fastest this machine has for each.
RefFigures Reference(const std::vector<std::vector<uint8_t>>& frames, const RefWork& w) {
    RefFigures out;
    const bool jpeg = w.codec == AV_CODEC_ID_MJPEG;
    std::vector<uint8_t> cell(static_cast<size_t>(w.cellW) * w.cellH * 4);
    TurboCell turbo;
    AVCodecContext* ctx = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    SwsContext* sws = nullptr;
    std::vector<std::vector<uint8_t>> padded;
    if (!jpeg) {
        const AVCodec* codec = avcodec_find_decoder(w.codec);
        ctx = avcodec_alloc_context3(codec);
        ctx->thread_count = 1;
        ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
        if (w.codec == AV_CODEC_ID_MPEG4) {
            ctx->codec_tag = kv::FourCC("XVID");
            ctx->width = kWidth;
            ctx->height = kHeight;
        }
        avcodec_open2(ctx, codec, nullptr);
        pkt = av_packet_alloc();
        frame = av_frame_alloc();
        for (const auto& f : frames) {
            padded.emplace_back(f.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
            std::memcpy(padded.back().data(), f.data(), f.size());
        }
    }
    double total = 0;
    int64_t allocs = 0;
    // The first frame is drawn, and then the cell's share of the rest, evenly.
    const double share = std::clamp(w.drawnShare, 0.0, 1.0);
    double owed = 1.0 - share;
    auto due = std::chrono::steady_clock::now();
    for (size_t i = 0; i < frames.size(); ++i) {
        owed += share;
        const bool draw = owed >= 1.0 - 1e-9;
        if (draw) owed -= 1.0;
        const int64_t a0 = kvbench::Allocations();
        // From before the sleep: a paced decoder pays a wake-up for each frame, as ours does.
        const double t0 = kvbench::ThreadCpuMs();
        if (w.paceUs > 0) {
            due += std::chrono::microseconds(w.paceUs);
            std::this_thread::sleep_until(due);
        }
        if (draw || !w.skipUndrawn) {
            if (jpeg) {
                turbo.Draw(frames[i], w.jpegW, w.jpegH, w.jpegPlanes, cell, w.cellW, w.cellH, draw);
            } else {
                pkt->data = padded[i].data();
                pkt->size = static_cast<int>(frames[i].size());
                kvbench::DecodeIntoCell(ctx, pkt, frame, sws, cell, w.cellW, w.cellH, draw);
            }
        }
        // The first frame sets the decoder up: not counted.
        if (i > 0) {
            total += kvbench::ThreadCpuMs() - t0;
            allocs += kvbench::Allocations() - a0;
        }
    }
    const double n = frames.size() > 1 ? double(frames.size() - 1) : 1;
    out.ms = total / n;
    out.allocations = double(allocs) / n;
    sws_freeContext(sws);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

// ---- one run of the live path ------------------------------------------------------------------

struct PathFigures {
    bool ok = false;
    double msPerFrame = 0;
    double fps = 0;
    double drawnShare = 0;
    double allocations = 0;
    double otherLoad = 0;
    int cellW = 0, cellH = 0;
    std::string failure;
    bool split = false;
    uint64_t frames = 0;                // received in the window
    kvtest::alloc_sites::Split sites;   // over the window's frames, when split
    std::string threads;        // CPU ms per frame by thread
    std::string wakes;          // wake-ups per frame by thread
    std::map<std::string, double> threadMs;   // CPU ms per frame by thread
    double detail = 1;          // the share of the picture's size the cell needed
};

void RunLoop(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

PathFigures RunPath(const Family& f, const Camera& cam, Program& prog, const std::vector<int>& cpus, int fps,
                    int seconds) {
    PathFigures r;
    auto dev = prog.Device(f, cam, fps);
    if (!dev) {
        r.failure = "no device";
        return r;
    }
    QWidget host;
    host.resize(1282, 722);
    TSplitShow wall(&host);
    wall.LoadGroups({{dev, {}}});
    wall.ApplyLayout(prog.dir, "4 x 4");
    host.show();
    QCoreApplication::processEvents();
    TfrmRemote_Paint* cell = wall.FindPane(dev.get());
    dev->Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (cell && cell->FramesDrawn() < 10 && std::chrono::steady_clock::now() < until) RunLoop(50);
    if (!cell || cell->FramesDrawn() < 10) {
        r.failure = "no pictures (" + dev->GetStatusText() + ")";
    } else {
        // Steady state: past the stream's first statistics too (a status line every 3 to 6 s by
        // family), whose texts are read from the language file once per process and whose line
        // the stream thread composes in room it makes once.
        RunLoop(4000);
        const auto statsUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (dev->GetStatusText().find("KBps") == std::string::npos && std::chrono::steady_clock::now() < statsUntil)
            RunLoop(100);
        kvbench::LoadWindow window(cpus);
        const char* sites = std::getenv("KV_ALLOC_SITES");
        const auto threads0 = kvbench::ThreadCpuSeconds();
        const auto runs0 = kvbench::ThreadWakeUps();
        window.Start();
        // Only the path's own calls are counted: the measuring (reading /proc) stays outside.
        // The window's own timer is set before the count begins: it is the bench's, not the path's.
        QEventLoop windowLoop;
        QTimer::singleShot(seconds * 1000, &windowLoop, &QEventLoop::quit);
        const uint64_t in0 = cell->FramesReceived(), drawn0 = cell->FramesDrawn();
        if (sites) kvtest::alloc_sites::Start();
        const int64_t a0 = kvbench::Allocations();
        windowLoop.exec();
        if (sites) kvtest::alloc_sites::Stop();
        const int64_t allocs = kvbench::Allocations() - a0;
        const uint64_t in = cell->FramesReceived() - in0, drawn = cell->FramesDrawn() - drawn0;
        window.Stop();
        const auto threads1 = kvbench::ThreadCpuSeconds();
        const auto runs1 = kvbench::ThreadWakeUps();
        if (sites) {
            r.split = true;
            r.frames = in;
            r.sites = kvtest::alloc_sites::SplitByOwner();
            if (std::atoi(sites) > 0)
                std::fputs(kvtest::alloc_sites::Describe(std::atoi(sites), double(in)).c_str(), stderr);
        }
        if (in > 0) {
            r.ok = true;
            r.msPerFrame = window.CpuSeconds() * 1000.0 / double(in);
            r.fps = double(in) / window.WallSeconds();
            r.drawnShare = double(drawn) / double(in);
            r.allocations = double(allocs) / double(in);
            r.otherLoad = window.OtherLoad();
            r.threads = kvbench::ThreadSplitText(threads0, threads1, 1000.0 / double(in), 3);
            r.wakes = kvbench::ThreadSplitText(runs0, runs1, 1.0 / double(in), 1);
            r.threadMs = kvbench::ThreadDifference(threads0, threads1, 1000.0 / double(in));
            r.detail = cell->PictureDetail();
            const QRect v = cell->Renderer().GetDrawer()->LastVideoRect();
            r.cellW = v.width();
            r.cellH = v.height();
        } else {
            r.failure = "no frames in the window";
        }
    }
    wall.ClearPanes();
    dev->Stop();
    TVideoThread_Base::WaitAllEnded(30000);
    QCoreApplication::processEvents();
    return r;
}

// ---- one figure, as a child process hands it to the parent -------------------------------------

// One line of tab-separated fields per figure.
struct Record {
    std::string family, mode;
    double fps = 0, ours = 0, ref = 0, drawn = 0, allocs = 0, ffAllocs = 0, load = 0, noPause = 0;
    int cellW = 0, cellH = 0;
    std::string what, decoded, threads, wakes, surplus;

    double Ratio() const { return ref > 0 ? ours / ref : 0; }
    std::string Line() const {
        char nums[512];
        std::snprintf(nums, sizeof nums, "%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%.6f\t%d\t%d", fps, ours, ref, drawn,
                      allocs, ffAllocs, load, noPause, cellW, cellH);
        return family + "\t" + mode + "\t" + nums + "\t" + what + "\t" + decoded + "\t" + threads + "\t" + wakes + "\t" +
               surplus + "\n";
    }
    static bool Parse(const std::string& line, Record& r) {
        const std::vector<std::string> f = kv::Split(line, '\t');
        if (f.size() != 17) return false;
        r.family = f[0];
        r.mode = f[1];
        double* nums[] = {&r.fps, &r.ours, &r.ref, &r.drawn, &r.allocs, &r.ffAllocs, &r.load, &r.noPause};
        for (size_t i = 0; i < 8; ++i) *nums[i] = std::atof(f[2 + i].c_str());
        r.cellW = std::atoi(f[10].c_str());
        r.cellH = std::atoi(f[11].c_str());
        r.what = f[12];
        r.decoded = f[13];
        r.threads = f[14];
        r.wakes = f[15];
        r.surplus = f[16];
        return true;
    }
};

// One family at one rate in this process; its record appended to `out`.
int RunOne(const Family& f, const std::string& mode, int seconds, const std::vector<int>& cpus, bool smoke,
           const std::string& out) {
    const bool paced = mode == "paced";
    const int fps = paced ? 25 : 100;
    std::vector<int> simCpus = kvbench::OtherCpus(cpus);
    if (simCpus.empty()) simCpus = cpus;
    Program prog;
    if (!prog.Make()) {
        std::fprintf(stderr, "cannot set up the program folder or load the plug-in\n");
        return 1;
    }
    struct Cleanup {
        Program& p;
        ~Cleanup() { p.Remove(); }
    } cleanup{prog};
    const size_t captureFrames = smoke ? 8 : 150;
    Camera cam;
    Capture cap;
    if (f.outside) {
        if (!prog.FeedOutside(1000 / fps, captureFrames, cap)) {
            std::printf("  %-10s %-12s no pictures for the outside library\n", f.name, mode.c_str());
            return 1;
        }
    } else if (!StartCamera(f, fps, simCpus, cpus, cam)) {
        std::printf("  %-10s %-12s camsim did not start\n", f.name, mode.c_str());
        return 1;
    } else if (!CaptureFrames(f, cam, prog, fps, captureFrames, cap)) {
        std::printf("  %-10s %-12s no frames to capture\n", f.name, mode.c_str());
        cam.proc.Terminate();
        return 1;
    }
    const PathFigures p = RunPath(f, cam, prog, cpus, fps, seconds);
    cam.proc.Terminate();
    if (!p.ok) {
        std::printf("  %-10s %-12s run failed: %s\n", f.name, mode.c_str(), p.failure.c_str());
        return 1;
    }
    if (p.split)
        std::printf("  %-10s %-12s allocations per frame by owner: %s (stacks recorded: figures are slower)\n", f.name,
                    mode.c_str(), kvtest::alloc_sites::SplitText(p.sites, double(p.frames)).c_str());
    // The reference gets the frames at the pace they reached the program and does the work ours did.
    RefWork w;
    w.codec = f.codec;
    w.cellW = std::max(2, p.cellW);
    w.cellH = std::max(2, p.cellH);
    w.paceUs = p.fps > 0 ? int64_t(1e6 / p.fps) : int64_t(1000000 / fps);
    w.drawnShare = p.drawnShare;
    Record r;
    if (f.codec == AV_CODEC_ID_MJPEG && !cap.frames.empty()) {
        if (f.deviceJpeg) {
            // The device's decoder at the cell's detail: the size it decodes these pictures at,
            // and libjpeg-turbo's scale for the reference.
            int leastW = 0, leastH = 0;
            if (p.detail > 0 && p.detail < 1) {
                leastW = static_cast<int>(std::ceil(kWidth * p.detail));
                leastH = static_cast<int>(std::ceil(kHeight * p.detail));
            }
            kv::JpegPlanesDecoder jpeg;
            kv::YuvView planes;
            if (jpeg.Decode(cap.frames[0].data(), cap.frames[0].size(), planes, 0, 0, leastW, leastH)) {
                w.jpegW = planes.width;
                w.jpegH = planes.height;
            }
            w.skipUndrawn = true;
        }
        w.jpegPlanes = TurboFasterByPlanes(cap.frames, w);
        char text[200];
        if (f.deviceJpeg)
            std::snprintf(text, sizeof text, "ours decodes the drawn pictures at %dx%d, libjpeg-turbo too (%s)", w.jpegW,
                          w.jpegH, w.jpegPlanes ? "its planes" : "tjDecompress2's BGRA");
        else
            std::snprintf(text, sizeof text, "libjpeg-turbo decodes every picture whole (%s)",
                          w.jpegPlanes ? "its planes" : "tjDecompress2's BGRA");
        r.decoded = text;
    }
    const RefFigures ff = Reference(cap.frames, w);
    r.family = f.name;
    r.mode = mode;
    r.what = f.what;
    r.fps = p.fps;
    r.ours = p.msPerFrame;
    r.ref = ff.ms;
    r.drawn = p.drawnShare;
    r.allocs = p.allocations;
    r.ffAllocs = ff.allocations;
    r.load = p.otherLoad;
    r.cellW = p.cellW;
    r.cellH = p.cellH;
    r.threads = p.threads;
    r.wakes = p.wakes;
    r.surplus = kvbench::SurplusText(p.threadMs, p.msPerFrame, ff.ms,
                                     f.codec == AV_CODEC_ID_MJPEG ? "libjpeg-turbo" : "FFmpeg");
    if (!paced) {
        // No live path gets its frames with no pause; this shows what the warm caches of an
        // unpaced decoder are worth beside the figure.
        RefWork hot = w;
        hot.paceUs = 0;
        r.noPause = Reference(cap.frames, hot).ms;
    }
    FILE* file = std::fopen(out.c_str(), "a");
    if (!file) return 1;
    std::fputs(r.Line().c_str(), file);
    std::fclose(file);
    return 0;
}

// The medians of one family's rounds at one rate, and what the runs spread over.
void PrintRow(const std::vector<Record>& runs) {
    auto med = [&](double Record::*field) {
        std::vector<double> v;
        for (const Record& r : runs) v.push_back(r.*field);
        return Median(v);
    };
    std::vector<double> ratios, loads;
    for (const Record& r : runs) {
        ratios.push_back(r.Ratio());
        loads.push_back(r.load);
    }
    // The texts of the run whose ratio is the median one.
    std::vector<size_t> order(runs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratios[a] < ratios[b]; });
    const Record& mid = runs[order[order.size() / 2]];
    const double ratio = Median(ratios);
    const Record& first = runs.front();
    const char* name = first.family.c_str();
    const char* mode = first.mode.c_str();
    char spread[48] = "";
    if (runs.size() > 1)
        std::snprintf(spread, sizeof spread, "%.2f-%.2f", *std::min_element(ratios.begin(), ratios.end()),
                      *std::max_element(ratios.begin(), ratios.end()));
    std::printf("  %-10s %-12s %6.1f %8.3f %8.3f %5.2fx %-10s %6.0f%% %8.2f %8.2f %9.2f %5.2f %5.2f  (%s, cell %dx%d, %zu runs)\n",
                name, mode, med(&Record::fps), med(&Record::ours), med(&Record::ref), ratio, spread,
                100 * med(&Record::drawn), med(&Record::allocs), med(&Record::ffAllocs),
                med(&Record::allocs) - med(&Record::ffAllocs), Median(loads), *std::max_element(loads.begin(), loads.end()),
                first.what.c_str(), mid.cellW, mid.cellH, runs.size());
    if (!mid.threads.empty())
        std::printf("  %-10s %-12s ours by thread, CPU ms per frame: %s; wake-ups per frame: %s\n", name, mode,
                    mid.threads.c_str(), mid.wakes.c_str());
    if (!mid.decoded.empty()) std::printf("  %-10s %-12s %s\n", name, mode, mid.decoded.c_str());
    if (med(&Record::noPause) > 0)
        std::printf("  %-10s %-12s the reference with no pause between frames: %.3f ms, ours %.2fx of it\n", name, mode,
                    med(&Record::noPause), med(&Record::ours) / med(&Record::noPause));
    if (ratio > 1.1) std::printf("  %-10s %-12s surplus: %s\n", name, mode, mid.surplus.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int seconds = 0;
    int rounds = 3;
    std::vector<int> cpus = {0, 1};
    std::vector<std::string> only;
    std::string onlyMode, out;
    bool one = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--one") one = true;
        else if (a.rfind("--mode=", 0) == 0) onlyMode = a.substr(7);
        else if (a.rfind("--out=", 0) == 0) out = a.substr(6);
        else if (a.rfind("--seconds=", 0) == 0) seconds = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--cpus=", 0) == 0) cpus = kvbench::ParseCpus(a.substr(7));
        else if (a.rfind("--picture=", 0) == 0) gPicture = a.substr(10);
        else if (a.rfind("--family=", 0) == 0) only = kv::Split(a.substr(9), ',');
    }
    if (seconds <= 0) seconds = smoke ? 1 : 8;
    if (smoke) rounds = 1;
    if (smoke && only.empty()) only = {"p2p-h264", "mjpeg-http", "906", "913"};
    if (one) {
        // This thread first, so every thread made from here on runs on the benchmark's cores.
        kvbench::Pin(cpus);
        pthread_setname_np(pthread_self(), "gui");   // the cells' thread, in the split by thread
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        QApplication app(argc, argv);
        av_log_set_level(AV_LOG_ERROR);
        for (const Family& f : Families())
            if (!only.empty() && f.name == only.front()) return RunOne(f, onlyMode, seconds, cpus, smoke, out);
        return 1;
    }
    // Every figure in a fresh process of its own: nothing one run leaves behind (settings, the
    // plug-in's sessions, threads still ending, a warm heap) reaches the next. The rounds take
    // every family and rate in turn, so a stretch of load elsewhere spreads over all of them.
    std::printf("live paths: one %dx%d camera (camsim's realistic picture) into a 4 x 4 wall cell, this process pinned "
                "to CPUs %s, camsim on the others; %d s per figure, median of %d rounds taken in turn; CPU ms per frame "
                "of every thread of the path (receive, decode, cell, repaint) against the reference (1 thread: FFmpeg, "
                "libjpeg-turbo for JPEG) doing the same work on the same frames (decoding the pictures ours decodes, at the size ours does, and scaling those "
                "the cell drew into the same cell); allocations: malloc-family calls per frame, every thread, ours and "
                "the reference's alike%s\n",
                kWidth, kHeight, kvbench::CpuText(cpus).c_str(), seconds, rounds,
                kvbench::CountingAllocations() ? "" : " (not counted in this build)");
    std::printf("  %-10s %-12s %6s %8s %8s %6s %-10s %7s %8s %8s %9s %5s %5s\n", "family", "mode", "fps", "ours ms",
                "ref ms", "ratio", "(runs)", "drawn", "allocs", "ref", "ours-ref", "load", "max");
    std::fflush(stdout);
    char tmpl[] = "/tmp/kv-live-paths-runs-XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) return 1;
    close(fd);
    const std::string records = tmpl;
    int status = 0;
    const std::string self = fs::canonical("/proc/self/exe").string();
    std::vector<std::pair<std::string, std::string>> figures;
    for (const Family& f : Families()) {
        if (!only.empty() && std::find(only.begin(), only.end(), f.name) == only.end()) continue;
        for (const char* m : {"paced", "back-to-back"}) {
            if (smoke && std::string(m) != "paced") continue;
            if (!onlyMode.empty() && m != onlyMode) continue;
            figures.emplace_back(f.name, m);
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (const auto& [family, mode] : figures) {
            std::vector<std::string> args = {self, "--one", "--family=" + family, "--mode=" + mode,
                                             "--seconds=" + std::to_string(seconds), "--cpus=" + kvbench::CpuText(cpus),
                                             "--picture=" + gPicture, "--out=" + records};
            if (smoke) args.push_back("--smoke");
            std::vector<char*> argvs;
            for (auto& a : args) argvs.push_back(a.data());
            argvs.push_back(nullptr);
            pid_t pid = 0;
            int code = -1;
            if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argvs.data(), environ) == 0 &&
                waitpid(pid, &code, 0) == pid && WIFEXITED(code) && WEXITSTATUS(code) == 0)
                continue;
            status = 1;
        }
    }
    std::vector<Record> all;
    {
        std::ifstream in(records);
        for (std::string line; std::getline(in, line);) {
            Record r;
            if (Record::Parse(line, r)) all.push_back(r);
        }
    }
    std::remove(records.c_str());
    for (const auto& [family, mode] : figures) {
        std::vector<Record> runs;
        for (const Record& r : all)
            if (r.family == family && r.mode == mode) runs.push_back(r);
        if (!runs.empty()) PrintRow(runs);
    }
    std::printf("  load: cores' worth of CPU that other processes took on CPUs %s during the figure's window (median, "
                "max over the runs)\n",
                kvbench::CpuText(cpus).c_str());
    // The floor under every thread that sleeps between frames, the paced reference included
    // (its clock runs across its sleep): on a virtual machine it can be ten times a bare one's.
    kvbench::Pin(cpus);
    std::printf("  wake-up: a thread asleep 40 ms in poll, woken by another, spends %.0f us of CPU on CPUs %s\n",
                kvbench::WakeCostUs(40, smoke ? 5 : 50), kvbench::CpuText(cpus).c_str());
    return status;
}
