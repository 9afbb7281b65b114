// Sound through Qt Multimedia. Every sink and source lives on one audio thread with its own event
// loop; opening and closing are carried over to it (PostCall: the caller's arguments and the
// answer are ordered for the race checker too) and wait for the answer.
#include "media/audio_backend.h"
#include "platform/qt/post_call.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#ifdef KV_HAVE_QT_MULTIMEDIA
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QAudioSource>
#include <QMediaDevices>
#endif

namespace kv {

#ifdef KV_HAVE_QT_MULTIMEDIA
namespace {

class QtAudioBackend;

// Runs f on the audio thread and waits for it (directly when already there).
template <class F>
void RunOn(QObject* ctx, F&& f) {
    // When the caller is already on ctx's thread, f runs inline. Posting it and then waiting would
    // block the very loop that has to run it.
    if (QThread::currentThread() == ctx->thread()) {
        f();
        return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    // Done when the call is freed: after it ran, or unrun when the audio thread's object went.
    std::shared_ptr<void> signal(nullptr, [&](void*) {
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_one();
    });
    // f is captured by reference. This frame cannot return before done is set, so f outlives the
    // call.
    PostCall(ctx, [&f, signal] { f(); });
    // This drops this frame's own copy, so the posted call holds the last one. Without it, the
    // deleter could only fire when this function returns, and the wait below would never end.
    signal.reset();
    std::unique_lock<std::mutex> g(m);
    cv.wait(g, [&] { return done; });
}

// 16-bit stereo at 44100 maps to Int16, 2 channels, 44100. Any width IsPlayablePcm accepts other
// than 8 or 16 maps to Int32. On false, q is left untouched.
bool ToQtFormat(const WAVEFORMATEX& f, QAudioFormat* q) {
    if (!IsPlayablePcm(f)) return false;
    q->setSampleRate(static_cast<int>(f.nSamplesPerSec));
    q->setChannelCount(f.nChannels);
    const uint16_t bits = f.wBitsPerSample;
    q->setSampleFormat(bits == 8 ? QAudioFormat::UInt8 : bits == 16 ? QAudioFormat::Int16 : QAudioFormat::Int32);
    return true;
}

// Feeds an AudioBlockQueue into a QAudioSink. The sink, its device and the timer are created,
// pumped and destroyed only on ctx_'s thread. Other threads reach it only through Wake.
class QtOut : public AudioOutputStream {
public:
    QtOut(QObject* ctx, std::shared_ptr<AudioBlockQueue> q) : ctx_(ctx), queue_(std::move(q)) {}
    // Teardown runs on the audio thread, so it cannot interleave with a Pump. Once it has
    // returned, the timer is gone and queued wakes find alive_ false, so swr_ is no longer used
    // when it is freed here.
    ~QtOut() override {
        // Cleared on the audio thread, where a queued wake reads it.
        RunOn(ctx_, [this] {
            *alive_ = false;
            delete timer_;
            if (sink_) sink_->stop();
            delete sink_;
        });
        if (swr_) swr_free(&swr_);
    }
    // A device that refuses the stream's rate gets it converted to one it plays; the sound then
    // plays as fast and as high as the stream's rate says (the player's fast and slow rates).
    bool SetConversion(const WAVEFORMATEX& from, const QAudioFormat& to) {
        const uint16_t bits = from.wBitsPerSample;
        // The output is always S16 at the device's rate and channel count. Only the input width
        // varies.
        const AVSampleFormat inFmt = bits == 8 ? AV_SAMPLE_FMT_U8 : bits == 16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S32;
        AVChannelLayout inLayout, outLayout;
        av_channel_layout_default(&inLayout, from.nChannels);
        av_channel_layout_default(&outLayout, to.channelCount());
        // swr_ is null on the first call, so this allocates the context that PumpConverted then
        // uses.
        const int rc = swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_S16, to.sampleRate(), &inLayout, inFmt,
                                           static_cast<int>(from.nSamplesPerSec), 0, nullptr);
        av_channel_layout_uninit(&inLayout);
        av_channel_layout_uninit(&outLayout);
        if (rc < 0 || !swr_ || swr_init(swr_) < 0) return false;
        // For an 8-bit mono stream played on a 16-bit stereo device, inFrameBytes_ = 1 and
        // outFrameBytes_ = 4. A width below 8 bits gives 0 and fails.
        inFrameBytes_ = from.nChannels * (bits / 8);
        outFrameBytes_ = to.channelCount() * 2;
        return inFrameBytes_ > 0;
    }
    bool Start(const QAudioDevice& dev, const QAudioFormat& fmt, int blockBytes) {
        bool ok = false;
        RunOn(ctx_, [&] {
            sink_ = new QAudioSink(dev, fmt);
            // Room for about two blocks keeps the delay as short as the block queue allows.
            sink_->setBufferSize(std::max(blockBytes * 2, fmt.bytesForDuration(100000)));
            io_ = sink_->start();
            // On failure ok stays false and sink_ is left in place. OpenOutput then drops the
            // stream, and the destructor stops and deletes the sink.
            if (!io_ || sink_->error() != QAudio::NoError) return;
            timer_ = new QTimer();
            // The 10 ms timer keeps draining the queue into the sink as room frees up, even when
            // no Wake arrives.
            timer_->setInterval(10);
            QObject::connect(timer_, &QTimer::timeout, [this] { Pump(); });
            timer_->start();
            ok = true;
        });
        return ok;
    }
    void Wake() override {
        // At most one pump call is queued at a time. pending_ is cleared on the audio thread
        // before pumping, so a Wake that arrives during Pump queues another call. alive is held by
        // value so the call can still check it after the stream is gone.
        if (pending_.exchange(true)) return;
        PostCall(ctx_, [this, alive = alive_] {
            if (!*alive) return;
            pending_ = false;
            Pump();
        });
    }

private:
    void Pump() {
        // A failed Start leaves io_ null, so the timer and wakes do nothing.
        if (!sink_ || !io_) return;
        if (swr_) {
            PumpConverted();
            return;
        }
        // The callback writes no more than the sink's free room. It reports how many bytes it
        // took, or 0 when the sink is full or the write fails.
        queue_->Drain([this](const uint8_t* p, size_t len) -> size_t {
            const qint64 room = sink_->bytesFree();
            if (room <= 0) return 0;
            const qint64 n = io_->write(reinterpret_cast<const char*>(p),
                                        static_cast<qint64>(std::min<size_t>(len, static_cast<size_t>(room))));
            return n > 0 ? static_cast<size_t>(n) : 0;
        });
    }

    // Leftover converted bytes from an earlier pump are written first. Only then is the next block
    // popped and converted. The loop returns as soon as the sink is full or the queue is empty.
    void PumpConverted() {
        for (;;) {
            while (convAt_ < conv_.size()) {
                const qint64 room = sink_->bytesFree();
                if (room <= 0) return;
                const qint64 n = io_->write(reinterpret_cast<const char*>(conv_.data() + convAt_),
                                            std::min<qint64>(room, static_cast<qint64>(conv_.size() - convAt_)));
                if (n <= 0) return;
                convAt_ += static_cast<size_t>(n);
            }
            if (!queue_->PopBlock(&block_)) return;
            // Bytes past the last whole frame are not converted. A 7056-byte block of 16-bit
            // stereo is 1764 frames.
            const int inSamples = static_cast<int>(block_.size() / inFrameBytes_);
            // This is an upper bound for this input plus whatever the resampler still holds. When
            // it is not positive, the popped block is dropped and the next one is tried.
            const int outMax = swr_get_out_samples(swr_, inSamples);
            if (outMax <= 0) continue;
            conv_.resize(static_cast<size_t>(outMax) * outFrameBytes_);
            const uint8_t* in[1] = {block_.data()};
            uint8_t* out[1] = {conv_.data()};
            const int got = swr_convert(swr_, out, outMax, in, inSamples);
            // conv_ shrinks to what was actually produced. It is 0 on error or when the resampler
            // kept everything back.
            conv_.resize(got > 0 ? static_cast<size_t>(got) * outFrameBytes_ : 0);
            convAt_ = 0;
        }
    }

    QObject* ctx_;
    std::shared_ptr<AudioBlockQueue> queue_;
    SwrContext* swr_ = nullptr;
    size_t inFrameBytes_ = 0, outFrameBytes_ = 0;
    std::vector<uint8_t> block_, conv_;
    // The offset of the first byte of conv_ not yet accepted by the sink. It carries across pumps.
    size_t convAt_ = 0;
    QAudioSink* sink_ = nullptr;
    QIODevice* io_ = nullptr;
    QTimer* timer_ = nullptr;
    std::atomic<bool> pending_{false};
    // Shared with queued wake calls so they can see the stream was destroyed without touching it.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Captures through a QAudioSource living on the audio thread. cb runs on that thread with whatever
// bytes each readyRead made available.
class QtIn : public AudioInputStream {
public:
    QtIn(QObject* ctx) : ctx_(ctx) {}
    ~QtIn() override {
        RunOn(ctx_, [this] {
            if (source_) source_->stop();
            delete source_;
            source_ = nullptr;
        });
    }
    bool Start(const QAudioDevice& dev, const QAudioFormat& fmt, std::function<void(const uint8_t*, size_t)> cb) {
        bool ok = false;
        RunOn(ctx_, [&] {
            source_ = new QAudioSource(dev, fmt);
            // 120 ms of capture buffer in the chosen format.
            source_->setBufferSize(fmt.bytesForDuration(120000));
            QIODevice* io = source_->start();
            if (!io || source_->error() != QAudio::NoError) return;
            // source_ is the connection's context, so the connection ends when the destructor
            // deletes source_.
            QObject::connect(io, &QIODevice::readyRead, source_, [io, cb] {
                const QByteArray data = io->readAll();
                if (!data.isEmpty()) cb(reinterpret_cast<const uint8_t*>(data.constData()), static_cast<size_t>(data.size()));
            });
            ok = true;
        });
        return ok;
    }

private:
    QObject* ctx_;
    QAudioSource* source_ = nullptr;
};

// A single thread and a single ctx_ serve every stream this backend opens. Their Qt objects all
// live on that thread's event loop, and each open and close waits on it through RunOn.
class QtAudioBackend : public AudioBackend {
public:
    QtAudioBackend() {
        thread_.setObjectName(QStringLiteral("kv-audio"));
        // ctx_ is moved before the thread starts, so the first posted call already runs on the
        // audio thread.
        ctx_.moveToThread(&thread_);
        thread_.start();
    }
    ~QtAudioBackend() override {
        thread_.quit();
        thread_.wait();
    }
    std::unique_ptr<AudioOutputStream> OpenOutput(const WAVEFORMATEX& format,
                                                  std::shared_ptr<AudioBlockQueue> queue) override {
        QAudioFormat qf;
        if (!QCoreApplication::instance() || !ToQtFormat(format, &qf)) return nullptr;
        QAudioDevice dev;
        // The device is looked up on the audio thread, like every other Qt Multimedia call here.
        RunOn(&ctx_, [&] { dev = QMediaDevices::defaultAudioOutput(); });
        if (dev.isNull()) return nullptr;
        auto out = std::make_unique<QtOut>(&ctx_, std::move(queue));
        QAudioFormat play = qf;
        // Fallback order: Int16 at the device's preferred rate (48000 if it reports none), then
        // stereo if that is still refused. Only then is a converter set up. For example, an
        // unsupported 8-bit mono 11025 stream becomes 16-bit 48000 mono, or stereo.
        if (!dev.isFormatSupported(qf)) {
            play.setSampleFormat(QAudioFormat::Int16);
            play.setSampleRate(dev.preferredFormat().sampleRate() > 0 ? dev.preferredFormat().sampleRate() : 48000);
            if (!dev.isFormatSupported(play)) play.setChannelCount(2);
            if (!dev.isFormatSupported(play) || !out->SetConversion(format, play)) return nullptr;
        }
        // A block is 1/25 s of the stream, i.e. 40 ms. For 176400 bytes/s that is 7056 bytes.
        if (!out->Start(dev, play, static_cast<int>(format.nAvgBytesPerSec / 25))) return nullptr;
        return out;
    }
    std::unique_ptr<AudioInputStream> OpenInput(const WAVEFORMATEX& format, int deviceId,
                                                std::function<void(const uint8_t*, size_t)> onPcm) override {
        if (!QCoreApplication::instance()) return nullptr;
        QAudioFormat qf;
        // Capture is always 16-bit, whatever wBitsPerSample says. Rate and channels come from
        // format.
        qf.setSampleRate(static_cast<int>(format.nSamplesPerSec));
        qf.setChannelCount(format.nChannels);
        qf.setSampleFormat(QAudioFormat::Int16);
        if (qf.sampleRate() <= 0 || qf.channelCount() <= 0) return nullptr;
        QAudioDevice dev;
        RunOn(&ctx_, [&] {
            const QList<QAudioDevice> inputs = QMediaDevices::audioInputs();
            // deviceId indexes the current input list. A negative or out-of-range id takes the
            // default input.
            dev = deviceId >= 0 && deviceId < inputs.size() ? inputs[deviceId] : QMediaDevices::defaultAudioInput();
        });
        // Input has no converter, so a format the device refuses gives no stream.
        if (dev.isNull() || !dev.isFormatSupported(qf)) return nullptr;
        auto in = std::make_unique<QtIn>(&ctx_);
        if (!in->Start(dev, qf, std::move(onPcm))) return nullptr;
        return in;
    }

private:
    QThread thread_;
    QObject ctx_;
};

}  // namespace

// Each call makes a new backend with its own audio thread.
std::shared_ptr<AudioBackend> MakeQtAudioBackend() { return std::make_shared<QtAudioBackend>(); }

#else

namespace {
// Built without Qt Multimedia: no sound device.
class NoAudioBackend : public AudioBackend {
public:
    std::unique_ptr<AudioOutputStream> OpenOutput(const WAVEFORMATEX&, std::shared_ptr<AudioBlockQueue>) override {
        return nullptr;
    }
    std::unique_ptr<AudioInputStream> OpenInput(const WAVEFORMATEX&, int,
                                                std::function<void(const uint8_t*, size_t)>) override {
        return nullptr;
    }
};
}  // namespace

std::shared_ptr<AudioBackend> MakeQtAudioBackend() { return std::make_shared<NoAudioBackend>(); }

#endif

}  // namespace kv
