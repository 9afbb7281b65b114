// The recording player beside FFmpeg: a 720p and a 1080p H.264 recording of camsim's realistic
// picture, written by our AVI writer, played by the playback viewer's player (reader, decoder,
// the planes scaled into the viewer's picture, its repaint) into a window of the viewer's size.
// Ours is this process's CPU (every thread) per picture shown. The goal's reference is FFmpeg in
// this process doing the same work: reading the same file, decoding with one thread and scaling
// each picture into the same size with one libswscale pass, back to back (the player's clock runs
// ahead, FFmpeg as fast as it can) and paced (the player at its rate, FFmpeg given a frame every
// picture interval, its clock running across its sleep, so it pays one wake-up a frame as any
// paced player does). Beside it, for comparison, the CPU of `ffmpeg -threads 1 [-re] -i FILE -f
// null -` per frame (a process of its own, from its rusage, with its fixed start-up cost spread
// over the frames) plus the same scaling. Allocations per frame, every thread, beside FFmpeg's in
// process for the same frames; with KV_ALLOC_SITES=N their stacks split them by owner (ours counting
// what our calls cause inside Qt, as the allocation test does; the window's repaint inside Qt's
// repaint manager and the platform's flush apart) and the N commonest stacks of each owner go to
// stderr. Every figure is the median of rounds taken in turn (each recording
// and mode once per round); pinned to two cores, the other load on them is printed. Below each
// row, both sides split into the CPU inside FFmpeg's decoding and scaling calls and the rest, so a
// surplus shows whether it is work of ours or the same library work costing more. Figures only.
//
// Usage: bench_player [--cpus=A,B] [--seconds=N] [--rounds=N] [--smoke]
#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWidget>

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include "codec/avi_writer.h"
#include "common/alloc_count.h"
#include "common/ffmpeg_cell.h"
#include "common/cpu_load.h"
#include "common/lib_time.h"
#include "media/player/avi_player.h"
#include "media/player_video_view.h"
#include "platform/clock.h"
#include "support/alloc_sites.h"
#include "src/media.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

using kvbench::Median;

constexpr int kRecordingFps = 25;

// A recording of `seconds` of the camera's loop at kRecordingFps pictures a second.
bool WriteRecording(const std::string& path, int w, int h, int seconds) {
    auto loop = camsim::GetLoop(camsim::VideoCodec::H264, w, h, 50);
    if (!loop || loop->frames.empty()) return false;
    kv::AviWriter writer;
    if (writer.Open(path, {w, h, kv::FourCC("h264")}, nullptr) != 0) return false;
    writer.WriteHeaderTexts(1700000000, "bench", false);
    for (int i = 0; i < seconds * kRecordingFps; ++i) {
        const auto& f = loop->frames[static_cast<size_t>(i) % loop->frames.size()].data;
        writer.WriteVideoAtTime(int64_t(i) * 1000 / kRecordingFps, f.data(), static_cast<uint32_t>(f.size()));
    }
    writer.Close();
    return true;
}

// CPU seconds of `ffmpeg -threads 1 [-re] -i FILE -f null -`, from its rusage; -1 when it failed.
double FfmpegCli(const std::string& file, bool paced) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1"};
    if (paced) args.push_back("-re");
    for (const char* a : {"-i", "", "-f", "null", "-"}) args.push_back(a);
    args[args.size() - 4] = file;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// FFmpeg in process on the file: decode alone and decode + one scale into w x h, ms per frame
// (thread CPU), and the allocations per frame of the decoding and scaling.
struct InProcess {
    double decodeMs = 0, scaleMs = 0, allocations = 0;
    double libMs = 0;   // of scaleMs, inside FFmpeg's decoding and scaling calls
    int frames = 0;
};

// paceUs: one frame every paceUs on a fixed schedule, as the paced player shows them; 0 back to back.
InProcess FfmpegInProcess(const std::string& file, int cellW, int cellH, int64_t paceUs) {
    InProcess out;
    for (int scale = 0; scale < 2; ++scale) {
        AVFormatContext* fmt = nullptr;
        if (avformat_open_input(&fmt, file.c_str(), nullptr, nullptr) < 0) return out;
        avformat_find_stream_info(fmt, nullptr);
        const int vs = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (vs < 0) {
            avformat_close_input(&fmt);
            return out;
        }
        const AVCodec* codec = avcodec_find_decoder(fmt->streams[vs]->codecpar->codec_id);
        AVCodecContext* ctx = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(ctx, fmt->streams[vs]->codecpar);
        ctx->thread_count = 1;
        avcodec_open2(ctx, codec, nullptr);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        SwsContext* sws = nullptr;
        std::vector<uint8_t> cell(static_cast<size_t>(cellW) * cellH * 4);
        double total = 0;
        int64_t allocs = 0;
        int frames = 0;
        const kvbench::LibCpu lib0 = kvbench::LibCallCpu();
        auto due = std::chrono::steady_clock::now();
        while (av_read_frame(fmt, pkt) >= 0) {
            if (pkt->stream_index != vs) {
                av_packet_unref(pkt);
                continue;
            }
            const int64_t a0 = kvbench::Allocations();
            // From before the sleep: a paced player pays a wake-up for each frame, as ours does.
            const double t0 = kvbench::ThreadCpuMs();
            if (paceUs > 0) {
                due += std::chrono::microseconds(paceUs);
                std::this_thread::sleep_until(due);
            }
            frames += kvbench::DecodeIntoCell(ctx, pkt, frame, sws, cell, cellW, cellH, scale);
            total += kvbench::ThreadCpuMs() - t0;
            allocs += kvbench::Allocations() - a0;
            av_packet_unref(pkt);
        }
        (scale ? out.scaleMs : out.decodeMs) = frames ? total / frames : 0;
        if (scale) {
            const kvbench::LibCpu lib1 = kvbench::LibCallCpu();
            out.libMs = frames ? (lib1.decodeMs - lib0.decodeMs + lib1.scaleMs - lib0.scaleMs) / frames : 0;
            out.allocations = frames ? double(allocs) / frames : 0;
            out.frames = frames;
        }
        sws_freeContext(sws);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
    }
    return out;
}

// A clock for the back-to-back run: every reading is a picture interval later.
class RunningClock : public kv::Clock {
public:
    uint64_t SteadyMs() const override { return ms_ += 40; }
    kv::TDateTime Now() const override { return kv::SystemClock::Instance().Now(); }
    int64_t UnixNow() const override { return kv::SystemClock::Instance().UnixNow(); }

private:
    mutable std::atomic<uint64_t> ms_{1000000};
};

struct Ours {
    bool ok = false;
    double msPerFrame = 0;
    double allocations = 0;
    double otherLoad = 0;
    double libMs = 0;      // CPU ms per frame inside FFmpeg's decoding and scaling calls
    int64_t frames = 0;
    std::string threads;   // CPU ms per frame by thread
    std::string wakes;     // wake-ups per frame by thread
    std::map<std::string, double> threadMs;
    bool split = false;                   // with KV_ALLOC_SITES: the allocations by owner
    kvtest::alloc_sites::Split sites;
};

// Plays the file once from the start in the viewer's window; figures over the frames shown. Back
// to back this thread runs the player's loop (its clock a picture ahead at every reading) and the
// repaints; paced the player runs on its own thread at its rate and this one is the UI thread.
Ours PlayOnce(const std::string& file, QWidget& window, bool backToBack, const std::vector<int>& cpus) {
    Ours r;
    RunningClock running;
    kv::Clock* clock = backToBack ? static_cast<kv::Clock*>(&running) : &kv::SystemClock::Instance();
    auto player = kv::CreateAviPlayer(backToBack, &window, kv::MsgHandle(), clock);
    kv::PlayerVideoView* view = kv::PlayerView(*player);
    if (!player->Open(file) || !view) return r;
    QCoreApplication::processEvents();
    // The window's own set-up comes before it opens (the UI thread's loop and its timer, the load
    // meter, the stacks' table) and its tear-down after it closes: the load meter and the count of
    // allocations cover the same span, the play.
    const char* sites = std::getenv("KV_ALLOC_SITES");   // N: the N commonest stacks, to stderr
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    QEventLoop loop;
    QTimer check;
    check.setInterval(100);
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (player->State() != TAviPlayer::psPlaying || std::chrono::steady_clock::now() > until) loop.quit();
    });
    if (!backToBack) check.start();
    kvbench::LoadWindow w(cpus);
    const int64_t drawn0 = view->FramesDrawn();
    const auto threads0 = kvbench::ThreadCpuSeconds();
    const auto wakes0 = kvbench::ThreadWakeUps();
    const kvbench::LibCpu lib0 = kvbench::LibCallCpu();
    if (sites) kvtest::alloc_sites::Start();   // this play's alone
    w.Start();
    const int64_t a0 = kvbench::Allocations();
    player->Play();
    if (backToBack) {
        while (player->Pump()) QCoreApplication::processEvents();
    } else {
        // The UI thread sleeps in its event loop, as the viewer's does, until the run ends.
        loop.exec();
    }
    QCoreApplication::processEvents();
    const int64_t a1 = kvbench::Allocations();
    w.Stop();
    if (sites) kvtest::alloc_sites::Stop();
    const kvbench::LibCpu lib1 = kvbench::LibCallCpu();
    check.stop();
    if (sites) {
        r.sites = kvtest::alloc_sites::SplitByOwner();
        r.split = true;
        if (std::atoi(sites) > 0)
            std::fputs(kvtest::alloc_sites::Describe(std::atoi(sites), double(view->FramesDrawn() - drawn0)).c_str(),
                       stderr);
    }
    const auto threads1 = kvbench::ThreadCpuSeconds();
    const auto wakes1 = kvbench::ThreadWakeUps();
    r.frames = view->FramesDrawn() - drawn0;
    if (r.frames <= 0) return r;
    r.ok = true;
    r.msPerFrame = w.CpuSeconds() * 1000.0 / double(r.frames);
    r.allocations = double(a1 - a0) / double(r.frames);
    r.libMs = (lib1.decodeMs - lib0.decodeMs + lib1.scaleMs - lib0.scaleMs) / double(r.frames);
    r.threads = kvbench::ThreadSplitText(threads0, threads1, 1000.0 / double(r.frames), 3);
    r.wakes = kvbench::ThreadSplitText(wakes0, wakes1, 1.0 / double(r.frames), 1);
    r.threadMs = kvbench::ThreadDifference(threads0, threads1, 1000.0 / double(r.frames));
    r.otherLoad = w.OtherLoad();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    int seconds = 0;
    int rounds = 3;
    std::vector<int> cpus = {0, 1};
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a.rfind("--seconds=", 0) == 0) seconds = std::max(1, std::atoi(a.c_str() + 10));
        else if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::atoi(a.c_str() + 9));
        else if (a.rfind("--cpus=", 0) == 0) cpus = kvbench::ParseCpus(a.substr(7));
    }
    if (seconds <= 0) seconds = smoke ? 1 : 10;
    if (smoke) rounds = 1;
    kvbench::Pin(cpus);
    pthread_setname_np(pthread_self(), "gui");   // the viewer's thread, in the split by thread
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    av_log_set_level(AV_LOG_ERROR);
    char tmpl[] = "/tmp/kv-bench-player-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (!made) return 1;
    const std::string dir = std::string(made) + "/";
    // The playback viewer's picture: a window of 640 x 360.
    QWidget window;
    window.resize(640, 360);
    window.show();
    QCoreApplication::processEvents();
    const bool haveCli = !smoke && std::system("ffmpeg -version >/dev/null 2>&1") == 0;
    std::printf("player: recordings of camsim's realistic picture (H.264, %d fps, %d s) played by the playback "
                "viewer's player into a 640x360 window, pinned to CPUs %s, median of %d rounds taken in turn; ms per "
                "frame of every thread against FFmpeg in this process reading, decoding (1 thread) and scaling the "
                "same frames into the same size (the goal's ratio), and, for comparison, against `ffmpeg -threads 1 "
                "[-re] -i FILE -f null -` (its process CPU per frame, start-up included) plus the same scale%s\n",
                kRecordingFps, seconds, kvbench::CpuText(cpus).c_str(), rounds,
                haveCli ? "" : " (not run: no ffmpeg program or a smoke run)");
    std::printf("  %-10s %-12s %8s %8s %6s %-10s %9s %6s %8s %8s %5s %5s\n", "recording", "mode", "ours ms", "FFmpeg",
                "ratio", "(runs)", "ffmpeg-cli", "ratio", "allocs", "FFmpeg", "load", "max");
    struct Size {
        const char* name;
        int w, h;
    };
    std::vector<Size> sizes = {{"720p", 1280, 720}, {"1080p", 1920, 1080}};
    if (smoke) sizes.resize(1);
    int status = 0;
    struct Run {
        double ours = 0, ref = 0, cli = -1, allocs = 0, ffAllocs = 0, load = 0, oursLib = 0, refLib = 0;
        int64_t frames = 0;
        std::string threads, wakes, surplus;
    };
    // Per recording, per mode (0 back to back, 1 paced): the rounds' figures.
    std::vector<std::vector<Run>> runs(sizes.size() * 2);
    std::vector<std::string> files(sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        files[i] = dir + sizes[i].name + ".avi";
        if (!WriteRecording(files[i], sizes[i].w, sizes[i].h, seconds)) {
            std::printf("  %-10s cannot write the recording\n", sizes[i].name);
            status = 1;
            files[i].clear();
        }
    }
    for (int round = 0; round < rounds; ++round) {
        for (size_t i = 0; i < sizes.size(); ++i) {
            if (files[i].empty()) continue;
            const Size& s = sizes[i];
            // The picture's place in the window: its size fitted, as the viewer letter-boxes it.
            const QSize fit = TDrawBase::FitAspect(s.w, s.h, window.width(), window.height());
            const int cw = (fit.width() / 4) * 4, ch = (fit.height() / 4) * 4;
            for (int mode = 0; mode < 2; ++mode) {
                const bool backToBack = mode == 0;
                if (smoke && !backToBack) continue;
                const Ours o = PlayOnce(files[i], window, backToBack, cpus);
                if (!o.ok) {
                    std::printf("  %-10s %-12s play failed\n", s.name, backToBack ? "back-to-back" : "paced");
                    status = 1;
                    continue;
                }
                if (o.split)
                    std::printf("  %-10s %-12s allocations per frame by owner: %s (stacks recorded: figures are "
                                "slower)\n",
                                s.name, backToBack ? "back-to-back" : "paced",
                                kvtest::alloc_sites::SplitText(o.sites, double(o.frames)).c_str());
                // FFmpeg gets the frames as the player shows them: paced, at the recording's rate.
                const InProcess ff = FfmpegInProcess(files[i], cw, ch, backToBack ? 0 : 1000000 / kRecordingFps);
                Run r;
                r.ours = o.msPerFrame;
                r.ref = ff.scaleMs;
                r.allocs = o.allocations;
                r.oursLib = o.libMs;
                r.refLib = ff.libMs;
                r.ffAllocs = ff.allocations;
                r.load = o.otherLoad;
                r.frames = o.frames;
                r.threads = o.threads;
                r.wakes = o.wakes;
                r.surplus = kvbench::SurplusText(o.threadMs, o.msPerFrame, ff.scaleMs);
                if (haveCli && ff.frames > 0) {
                    const double cli = FfmpegCli(files[i], !backToBack);
                    if (cli >= 0) r.cli = cli * 1000.0 / ff.frames + (ff.scaleMs - ff.decodeMs);
                }
                runs[i * 2 + size_t(mode)].push_back(r);
            }
        }
    }
    for (size_t i = 0; i < sizes.size(); ++i) {
        for (int mode = 0; mode < 2; ++mode) {
            const std::vector<Run>& v = runs[i * 2 + size_t(mode)];
            if (v.empty()) continue;
            std::vector<double> ours, ref, ratio, cli, cliRatio, allocs, ffAllocs, load;
            for (const Run& r : v) {
                ours.push_back(r.ours);
                ref.push_back(r.ref);
                ratio.push_back(r.ref > 0 ? r.ours / r.ref : 0);
                if (r.cli > 0) {
                    cli.push_back(r.cli);
                    cliRatio.push_back(r.ours / r.cli);
                }
                allocs.push_back(r.allocs);
                ffAllocs.push_back(r.ffAllocs);
                load.push_back(r.load);
            }
            char spread[48] = "";
            if (v.size() > 1)
                std::snprintf(spread, sizeof spread, "%.2f-%.2f", *std::min_element(ratio.begin(), ratio.end()),
                              *std::max_element(ratio.begin(), ratio.end()));
            char cliText[32] = "-", cliRatioText[32] = "-";
            if (!cli.empty()) {
                std::snprintf(cliText, sizeof cliText, "%.3f", Median(cli));
                std::snprintf(cliRatioText, sizeof cliRatioText, "%.2fx", Median(cliRatio));
            }
            std::printf("  %-10s %-12s %8.3f %8.3f %5.2fx %-10s %9s %6s %8.2f %8.2f %5.2f %5.2f  (%lld frames, %zu runs)\n",
                        sizes[i].name, mode == 0 ? "back-to-back" : "paced", Median(ours), Median(ref), Median(ratio),
                        spread, cliText, cliRatioText, Median(allocs), Median(ffAllocs), Median(load),
                        *std::max_element(load.begin(), load.end()), static_cast<long long>(v.front().frames), v.size());
            // The split of the run whose ratio is the median one.
            std::vector<size_t> order(v.size());
            for (size_t k = 0; k < order.size(); ++k) order[k] = k;
            std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratio[a] < ratio[b]; });
            const Run& mid = v[order[order.size() / 2]];
            std::printf("  %-10s %-12s ours by thread, CPU ms per frame: %s; wake-ups per frame: %s\n", sizes[i].name,
                        mode == 0 ? "back-to-back" : "paced", mid.threads.c_str(), mid.wakes.c_str());
            if (Median(ratio) > 1.1)
                std::printf("  %-10s %-12s surplus: %s\n", sizes[i].name, mode == 0 ? "back-to-back" : "paced",
                            mid.surplus.c_str());
            // Where the difference lies: in FFmpeg's own calls on the same frames (the same work,
            // paid again for caches a sleeping thread finds cold or another thread took), or
            // around them (reading the file, our code, the repaint, waking up).
            std::printf("  %-10s %-12s inside FFmpeg's decoding and scaling calls: ours %.3f ms a frame, FFmpeg's "
                        "%.3f (%+.3f); around them: ours %.3f, FFmpeg's %.3f (%+.3f)\n",
                        sizes[i].name, mode == 0 ? "back-to-back" : "paced", mid.oursLib, mid.refLib,
                        mid.oursLib - mid.refLib, mid.ours - mid.oursLib, mid.ref - mid.refLib,
                        (mid.ours - mid.oursLib) - (mid.ref - mid.refLib));
        }
    }
    std::printf("  load: cores' worth of CPU that other processes took on CPUs %s while ours played (median, max)\n",
                kvbench::CpuText(cpus).c_str());
    std::fflush(stdout);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
