// Cost per frame of the plug-in's live path -- receive, decode, convert to the host's 24-bit
// picture -- for 720p and 1080p H.264 from camsim, measured as CPU time of the thread that
// delivers the pictures, printed beside FFmpeg decoding the very same frames alone.
// Figures only; nothing is asserted. `--smoke` runs a few frames of each size.
#include "camsim/camsim.h"
#include "dev_api.h"

#include <dlfcn.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace {

double ThreadCpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

struct Plugin {
    void* lib = nullptr;
    decltype(&dev_Init2) Init2 = nullptr;
    decltype(&dev_Unit) Unit = nullptr;
    decltype(&dev_put_IP) PutIP = nullptr;
    decltype(&dev_put_auth) PutAuth = nullptr;
    decltype(&dev_Connect) Connect = nullptr;
    decltype(&dev_DisConnect) DisConnect = nullptr;
    decltype(&dev_Start) Start = nullptr;
    decltype(&dev_Stop) Stop = nullptr;
    decltype(&dev_StartDec) StartDec = nullptr;
    decltype(&dev_SetOnVSample) SetOnVSample = nullptr;
    decltype(&dev_SetOnUnVSample) SetOnUnVSample = nullptr;

    bool Load(const std::string& path)
    {
        lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
            return fn != nullptr;
        };
        return get(Init2, "dev_Init2") && get(Unit, "dev_Unit") && get(PutIP, "dev_put_IP") &&
               get(PutAuth, "dev_put_auth") && get(Connect, "dev_Connect") && get(DisConnect, "dev_DisConnect") &&
               get(Start, "dev_Start") && get(Stop, "dev_Stop") && get(StartDec, "dev_StartDec") &&
               get(SetOnVSample, "dev_SetOnVSample") && get(SetOnUnVSample, "dev_SetOnUnVSample");
    }
};

struct Run {
    std::mutex m;
    std::condition_variable cv;
    int want = 0;
    int pictures = 0;
    double cpuFirst = 0, cpuLast = 0;
    std::vector<std::vector<uint8_t>> frames;   // compressed, in order, up to the last picture
};

void OnCompressed(const uint8_t* data, int32_t len, void* user)
{
    Run* r = static_cast<Run*>(user);
    std::lock_guard<std::mutex> l(r->m);
    if (r->pictures < r->want) r->frames.emplace_back(data, data + len);
}

void OnPicture(const uint8_t*, int32_t, void* user)
{
    Run* r = static_cast<Run*>(user);
    const double cpu = ThreadCpuMs();
    std::lock_guard<std::mutex> l(r->m);
    if (r->pictures >= r->want) return;
    if (r->pictures == 0) r->cpuFirst = cpu;
    r->cpuLast = cpu;
    if (++r->pictures == r->want) r->cv.notify_all();
}

// FFmpeg alone on the same frames: one thread, low delay; the first frame primes the decoder.
double FfmpegMsPerFrame(const std::vector<std::vector<uint8_t>>& frames)
{
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto decode = [&](const std::vector<uint8_t>& data) {
        std::vector<uint8_t> padded(data.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), data.data(), data.size());
        pkt->data = padded.data();
        pkt->size = static_cast<int>(data.size());
        avcodec_send_packet(ctx, pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
    };
    // Copies are made outside the timed part.
    decode(frames[0]);
    double total = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
        std::vector<uint8_t> padded(frames[i].size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
        std::memcpy(padded.data(), frames[i].data(), frames[i].size());
        pkt->data = padded.data();
        pkt->size = static_cast<int>(frames[i].size());
        const double t0 = ThreadCpuMs();
        avcodec_send_packet(ctx, pkt);
        while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
        total += ThreadCpuMs() - t0;
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return frames.size() > 1 ? total / static_cast<double>(frames.size() - 1) : 0;
}

}  // namespace

int main(int argc, char** argv)
{
    bool smoke = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
    const int frames = smoke ? 6 : 200;
    av_log_set_level(AV_LOG_ERROR);

    camsim::Simulator sim;
    camsim::Options opt;
    std::string error;
    if (!sim.Start(opt, &error)) {
        std::fprintf(stderr, "camsim: %s\n", error.c_str());
        return 1;
    }
    struct Size { const char* name; const char* id; uint8_t code; } sizes[] = {
        {"1280x720", "KVBENCH0720P01", 2},
        {"1920x1080", "KVBENCH1080P01", 4},
    };
    for (const auto& s : sizes) {
        camsim::CameraConfig c;
        c.id = s.id;
        c.password = "bench1";
        c.sizeCode = s.code;
        c.audio = false;
        sim.AddCamera(c);
    }
    Plugin p;
    const std::string path = std::string(KV_APP_DIR) + "/925/DevDll_925.so";
    if (!p.Load(path)) {
        std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    const std::string server = sim.Address() + ";connect_ms=20000;handshake_ms=60000";
    int status = 0;
    for (const auto& s : sizes) {
        Run run;
        run.want = frames + 1;
        TDevHandle h = p.Init2(server.c_str());
        p.SetOnVSample(h, OnPicture, &run);
        p.SetOnUnVSample(h, OnCompressed, &run);
        p.PutIP(h, s.id, "", 0, 0, 0, 0);
        p.PutAuth(h, "admin", "bench1");
        p.Connect(h, 0);
        p.StartDec(h);
        p.Start(h);
        bool done;
        {
            std::unique_lock<std::mutex> l(run.m);
            done = run.cv.wait_for(l, std::chrono::seconds(180), [&] { return run.pictures >= run.want; });
        }
        p.SetOnVSample(h, nullptr, nullptr);
        p.SetOnUnVSample(h, nullptr, nullptr);
        p.Stop(h);
        p.DisConnect(h);
        p.Unit(&h);
        if (!done) {
            std::printf("live_decode %-9s: no pictures (%d of %d)\n", s.name, run.pictures, run.want);
            status = 1;
            continue;
        }
        const double plugin = (run.cpuLast - run.cpuFirst) / static_cast<double>(run.pictures - 1);
        const double alone = FfmpegMsPerFrame(run.frames);
        std::printf("live_decode %-9s: plug-in receive+decode+convert %7.3f ms/frame | FFmpeg decode alone %7.3f "
                    "ms/frame | ratio %.2f (goal <= 1.25) | %d frames\n",
                    s.name, plugin, alone, alone > 0 ? plugin / alone : 0.0, run.pictures - 1);
    }
    sim.Stop();
    return status;
}
