/*
 * Plays a media file through FFmpeg. Open picks the best video and audio streams and opens a
 * decoder for each. Fill reads packets and queues decoded pictures (as decoder frames) and 16-bit
 * PCM blocks, each with a millisecond time. Pump, called from the thread loop or directly on a
 * suspended player, hands out whatever the clock says is due. Play and Seek set an anchor pair
 * (startTick, startMs), so play time is startMs plus the steady milliseconds since startTick.
 * Every public call takes the one recursive lock, so a round of Pump never runs during a seek or a
 * close.
 */
#include "fallback_player.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <sys/stat.h>
#include <vector>

namespace kv {

namespace {
// Fill stops reading once either queue holds this many entries, which limits how much decoded data
// is held ahead.
constexpr size_t kMaxQueued = 64;       // decoded frames held per stream
// Packets read in one Fill call at most, so one round ends even when the packets read feed neither
// queue.
constexpr int kMaxPacketsPerPump = 64;
// Pump passes a block on once its time is within this many ms of now, so the output already has
// sound queued before it is due.
constexpr int64_t kAudioLeadMs = 200;   // sound is handed out this far ahead of the clock

// A decoded picture waiting for its time: the decoder's frame, its references moved in.
struct VideoFrame { int64_t ms; AVFrame* frame; };
// pcm holds interleaved signed 16-bit samples at the output channel count; ms is the block's start
// time.
struct AudioBlock { int64_t ms; std::vector<uint8_t> pcm; };
}  // namespace

// Decoding state of one open file: Open builds a fresh one and Close frees it whole.
struct FallbackPlayer::Impl {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* vctx = nullptr;
    AVCodecContext* actx = nullptr;
    int vstream = -1, astream = -1;
    SwrContext* swr = nullptr;
    AVPacket* pkt = nullptr;
    AVFrame* frame = nullptr;
    BitmapInfoHeader vfmt{};
    WaveFormatEx afmt{};
    bool audioOpen = false;
    std::deque<VideoFrame> vq;
    std::vector<AVFrame*> spare;   // frames of pictures shown, for the next ones
    SwsContext* swsPlanes = nullptr;
    YuvPicture scaled;             // a picture of another size or layout, scaled to the format
    std::deque<AudioBlock> aq;
    bool eof = false;
    uint64_t startTick = 0;
    int64_t startMs = 0;
    // Pictures and sound earlier than this time are discarded after a seek, because a backward
    // seek lands on an earlier key frame.
    int64_t dropBeforeMs = 0;

    ~Impl()
    {
        // Queued pictures go back to spare first, so the loop below frees them along with the
        // rest.
        DropVideo();
        for (AVFrame* f : spare) av_frame_free(&f);
        sws_freeContext(swsPlanes);
        swr_free(&swr);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&vctx);
        avcodec_free_context(&actx);
        avformat_close_input(&fmt);
    }

    static int64_t ToMs(const AVFrame* f, AVRational tb)
    {
        // Prefers the best-effort timestamp over pts and answers -1 when neither is set, which the
        // callers replace. Example: pts 90000 in a 1/90000 time base gives 1000 ms.
        const int64_t ts = f->best_effort_timestamp != AV_NOPTS_VALUE ? f->best_effort_timestamp : f->pts;
        if (ts == AV_NOPTS_VALUE) return -1;
        return av_rescale_q(ts, tb, AVRational{1, 1000});
    }

    void TakeVideo()
    {
        int64_t ms = ToMs(frame, fmt->streams[vstream]->time_base);
        // A picture with no time follows the last queued one by 40 ms, or starts at 0 when the
        // queue is empty.
        if (ms < 0) ms = vq.empty() ? 0 : vq.back().ms + 40;
        if (ms < dropBeforeMs) return;
        // The picture stays the decoder's until it is shown: no conversion, no copy.
        AVFrame* f = nullptr;
        // Reuses the shell of a picture already shown before allocating a new one.
        if (!spare.empty()) {
            f = spare.back();
            spare.pop_back();
        } else {
            f = av_frame_alloc();
        }
        // If allocation fails the picture is lost; Drain unrefs the decoder frame afterwards
        // either way.
        if (!f) return;
        // Moves the buffer references into the queued frame and leaves `frame` blank for the next
        // receive.
        av_frame_move_ref(f, frame);
        vq.push_back(VideoFrame{ms, f});
    }

    void Recycle(AVFrame* f)
    {
        // Only the buffer references are released; the shell stays for TakeVideo to reuse.
        av_frame_unref(f);
        spare.push_back(f);
    }

    void PopVideo()
    {
        Recycle(vq.front().frame);
        vq.pop_front();
    }

    void DropVideo()
    {
        while (!vq.empty()) PopVideo();
    }

    void TakeAudio()
    {
        if (!swr) return;
        int64_t ms = ToMs(frame, fmt->streams[astream]->time_base);
        // A block with no time takes the last block's time, or 0 when none is queued.
        if (ms < 0) ms = aq.empty() ? 0 : aq.back().ms;
        if (ms < dropBeforeMs) return;
        const int ch = afmt.nChannels;
        // An upper bound on the output samples, including what the resampler still holds; the
        // buffer is sized for it and then shrunk to the count converted. Example: 1024 stereo
        // samples at equal rates need about 1024 × 2 × 2 = 4096 bytes.
        const int maxOut = swr_get_out_samples(swr, frame->nb_samples);
        if (maxOut <= 0) return;
        AudioBlock b;
        b.ms = ms;
        b.pcm.resize(size_t(maxOut) * size_t(ch) * 2);
        uint8_t* out[1] = {b.pcm.data()};
        const int n = swr_convert(swr, out, maxOut, const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
        // A conversion that fails or yields nothing queues no block.
        if (n <= 0) return;
        b.pcm.resize(size_t(n) * size_t(ch) * 2);
        aq.push_back(std::move(b));
    }

    void Drain(AVCodecContext* ctx, bool video)
    {
        // Takes every frame the decoder has ready; the loop ends when it needs more input or is
        // fully drained.
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (video) TakeVideo();
            else TakeAudio();
            // TakeAudio leaves the frame filled, so it is released here on both paths.
            av_frame_unref(frame);
        }
    }

    // Reads packets until each stream has something queued, the queues are full, or the file ends.
    void Fill()
    {
        for (int n = 0; n < kMaxPacketsPerPump && !eof; ++n) {
            // Video wants a picture only when none is queued. Sound wants at least two blocks, so
            // the lead in Pump has something to hand out.
            const bool needV = vctx && vq.empty();
            const bool needA = actx && aq.size() < 2;
            if ((!needV && !needA) || vq.size() >= kMaxQueued || aq.size() >= kMaxQueued) break;
            const int r = av_read_frame(fmt, pkt);
            // On a read failure or end of file, a null packet drains each decoder so its last held
            // frames are queued. eof then stays set until SeekTo clears it.
            if (r < 0) {
                eof = true;
                if (vctx) { avcodec_send_packet(vctx, nullptr); Drain(vctx, true); }
                if (actx) { avcodec_send_packet(actx, nullptr); Drain(actx, false); }
                break;
            }
            // Packets of other streams, and of a stream whose decoder did not open, are only
            // released below.
            if (pkt->stream_index == vstream && vctx) {
                // A packet the decoder rejects is skipped and not retried.
                if (avcodec_send_packet(vctx, pkt) >= 0) Drain(vctx, true);
            } else if (pkt->stream_index == astream && actx) {
                if (avcodec_send_packet(actx, pkt) >= 0) Drain(actx, false);
            }
            av_packet_unref(pkt);
        }
    }

    bool SeekTo(int64_t ms)
    {
        const int64_t ts = av_rescale_q(ms, AVRational{1, 1000}, AV_TIME_BASE_Q);
        // A failed seek is an error except when seeking to the start. There, one more seek to
        // timestamp 0 is made and its result ignored.
        if (av_seek_frame(fmt, -1, ts, AVSEEK_FLAG_BACKWARD) < 0 && ms > 0) return false;
        if (ms == 0) av_seek_frame(fmt, -1, 0, AVSEEK_FLAG_BACKWARD);
        // Flushing drops frames the decoders still hold from before the jump.
        if (vctx) avcodec_flush_buffers(vctx);
        if (actx) avcodec_flush_buffers(actx);
        DropVideo();
        aq.clear();
        eof = false;
        // Decoded data before ms is thrown away as it arrives, so the first picture queued is the
        // one at or after the target.
        dropBeforeMs = ms;
        return true;
    }
};

FallbackPlayer::FallbackPlayer(IPlayerVideoSink* sink, IPlayerAudioOut* audio, Clock* clock, bool suspended)
    : Thread("fallback-player"), sink_(sink), audio_(audio), clock_(clock ? clock : &SystemClock::Instance()),
      suspended_(suspended)
{
    // A suspended player has no running loop; its owner calls Pump.
    if (!suspended_) Start();
}

FallbackPlayer::~FallbackPlayer()
{
    // The loop is ended and joined before Close frees the decoding state it uses.
    Terminate();
    Join();
    Close();
}

bool FallbackPlayer::HasVideo() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return d_ && d_->vctx;
}

bool FallbackPlayer::HasAudio() const
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return d_ && d_->actx;
}

void FallbackPlayer::Close()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // The output is closed only when Open had opened it.
    if (d_ && d_->audioOpen && audio_) audio_->Close();
    d_.reset();
    state_ = State::Closed;
    positionMs_ = durationMs_ = framesShown_ = 0;
    ended_ = false;
}

bool FallbackPlayer::Open(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Close();
    struct stat st{};
    // Only a regular file of at least one byte is tried; an empty path or a missing file fails
    // before FFmpeg is asked.
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    auto d = std::make_unique<Impl>();
    // Each early false frees the partly built state through d, and the player stays Closed from
    // the Close above.
    if (avformat_open_input(&d->fmt, path.c_str(), nullptr, nullptr) < 0) return false;
    if (avformat_find_stream_info(d->fmt, nullptr) < 0) return false;
    d->pkt = av_packet_alloc();
    d->frame = av_frame_alloc();
    if (!d->pkt || !d->frame) return false;

    auto openCodec = [&](int idx) -> AVCodecContext* {
        const AVCodecParameters* par = d->fmt->streams[idx]->codecpar;
        const AVCodec* c = avcodec_find_decoder(par->codec_id);
        if (!c) return nullptr;
        AVCodecContext* ctx = avcodec_alloc_context3(c);
        if (!ctx) return nullptr;
        ctx->thread_count = 1;
        if (avcodec_parameters_to_context(ctx, par) < 0 || avcodec_open2(ctx, c, nullptr) < 0) {
            avcodec_free_context(&ctx);
            return nullptr;
        }
        return ctx;
    };
    const int v = av_find_best_stream(d->fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (v >= 0) {
        const AVCodecParameters* par = d->fmt->streams[v]->codecpar;
        // Video is used only when the picture size passes and the decoder opens; otherwise the
        // file can still play as sound only.
        if (ValidPictureSize(par->width, par->height) && (d->vctx = openCodec(v))) {
            d->vstream = v;
            d->vfmt = BitmapInfoHeader{};
            d->vfmt.biWidth = par->width;
            d->vfmt.biHeight = par->height;
            d->vfmt.biSizeImage = uint32_t(DibImageSize(par->width, par->height));
        }
    }
    const int a = av_find_best_stream(d->fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (a >= 0 && (d->actx = openCodec(a))) {
        d->astream = a;
        const int rate = d->actx->sample_rate;
        // Output keeps the source rate with at most two channels, as 16-bit PCM. Example: a
        // 6-channel 48000 Hz track plays as stereo with a block align of 4 and 192000 bytes a
        // second.
        const int ch = std::clamp(d->actx->ch_layout.nb_channels, 1, 2);
        AVChannelLayout outLayout;
        av_channel_layout_default(&outLayout, ch);
        if (rate > 0 && swr_alloc_set_opts2(&d->swr, &outLayout, AV_SAMPLE_FMT_S16, rate, &d->actx->ch_layout,
                                            d->actx->sample_fmt, rate, 0, nullptr) >= 0 &&
            swr_init(d->swr) >= 0) {
            d->afmt = WaveFormatEx{};
            d->afmt.nChannels = uint16_t(ch);
            d->afmt.nSamplesPerSec = uint32_t(rate);
            d->afmt.nBlockAlign = uint16_t(ch * 2);
            d->afmt.nAvgBytesPerSec = uint32_t(rate * ch * 2);
        } else {
            swr_free(&d->swr);
            avcodec_free_context(&d->actx);
            d->astream = -1;
        }
        av_channel_layout_uninit(&outLayout);
    }
    // A file with neither a usable video nor a usable audio stream is not opened.
    if (!d->vctx && !d->actx) return false;
    // When the duration is unknown it stays 0, and Seek and Pump then leave positions unclamped.
    if (d->fmt->duration != AV_NOPTS_VALUE && d->fmt->duration > 0)
        durationMs_ = av_rescale_q(d->fmt->duration, AV_TIME_BASE_Q, AVRational{1, 1000});
    if (d->vctx && sink_) sink_->SetFormat(d->vfmt);
    // A refused output leaves audioOpen false: sound is still decoded and timed, just not played.
    if (d->actx && audio_) d->audioOpen = audio_->Open(d->afmt);
    d_ = std::move(d);
    state_ = State::Stopped;
    return true;
}

bool FallbackPlayer::Play()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!d_) return false;
    if (state_ == State::Playing) return true;
    // After a play run has ended, Play starts again from the beginning.
    if (ended_.load()) {
        d_->SeekTo(0);
        positionMs_ = 0;
        ended_ = false;
    }
    // Anchors the clock. A pause keeps positionMs_ as Pump last set it, so playing on resumes from
    // there.
    d_->startTick = clock_->SteadyMs();
    d_->startMs = positionMs_.load();
    state_ = State::Playing;
    return true;
}

void FallbackPlayer::Pause()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // Pausing only stops Pump's rounds; queued pictures and sound stay for the next Play.
    if (d_ && state_ == State::Playing) state_ = State::Paused;
}

void FallbackPlayer::Stop()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!d_) return;
    state_ = State::Stopped;
    // Rewinds and empties the queues, so the next Play starts from 0.
    d_->SeekTo(0);
    positionMs_ = 0;
    ended_ = false;
}

bool FallbackPlayer::Seek(int64_t ms)
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!d_) return false;
    // Clamped to 0 and, when known, to the duration. Example: Seek(-5) goes to 0, and Seek(999999)
    // on a 60000 ms file goes to 60000.
    ms = std::max<int64_t>(0, durationMs_ > 0 ? std::min(ms, durationMs_.load()) : ms);
    // A failed seek leaves the position and the queues as they were.
    if (!d_->SeekTo(ms)) return false;
    positionMs_ = ms;
    ended_ = false;
    // Re-anchors the clock at the target, whether playing or not.
    d_->startTick = clock_->SteadyMs();
    d_->startMs = ms;
    return true;
}

void FallbackPlayer::SetVolume(double gain)
{
    // The output applies it, so the change is heard at once, not after the queued sound.
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (audio_) audio_->SetVolume(std::clamp(gain, 0.0, 1.0));
}

bool FallbackPlayer::Pump()
{
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (!d_ || state_ != State::Playing) return false;
    Impl& d = *d_;
    // Play time in ms on the file's time line.
    const int64_t now = d.startMs + int64_t(clock_->SteadyMs() - d.startTick);
    d.Fill();
    // Pictures: the latest one that is due is shown; older due ones are passed over.
    const VideoFrame* show = nullptr;
    while (!d.vq.empty() && d.vq.front().ms <= now) {
        // Pops a due picture when the next one is also due, refilling so a later due picture can
        // still be found. Example: with now 1000 and a queue of 960, 1000, 1040, the 960 picture
        // is passed over, 1000 is shown and 1040 waits.
        if (d.vq.size() > 1 && d.vq[1].ms <= now) {
            d.PopVideo();
            d.Fill();
            continue;
        }
        show = &d.vq.front();
        break;
    }
    if (show) {
        // The decoder's planes go to the sink as they are; it scales them into its picture.
        YuvView planes;
        if (sink_ && FramePlanes(show->frame, d.vfmt.biWidth, d.vfmt.biHeight, planes, d.scaled, &d.swsPlanes))
            sink_->ShowPlanes(planes, false, d.vfmt);
        // The count rises even when no planes could be made or no sink is set.
        ++framesShown_;
        // Popped only after the sink has returned, since the planes are valid during the call
        // only.
        d.PopVideo();
    }
    // Each block handed out refills the queue, so up to kAudioLeadMs of sound can leave in one
    // round.
    while (!d.aq.empty() && d.aq.front().ms <= now + kAudioLeadMs) {
        if (d.audioOpen && audio_) audio_->Play(d.aq.front().pcm.data(), int(d.aq.front().pcm.size()));
        d.aq.pop_front();
        d.Fill();
    }
    // Position follows the clock, clamped to the duration, not the time of the last picture shown.
    positionMs_ = durationMs_ > 0 ? std::min(now, durationMs_.load()) : now;
    // The run ends only when the file is read through and both queues are empty; ended_ makes the
    // next Play rewind.
    if (d.eof && d.vq.empty() && d.aq.empty()) {
        ended_ = true;
        state_ = State::Stopped;
        return false;
    }
    return true;
}

void FallbackPlayer::Execute()
{
    // An exception from a round is swallowed, so the loop keeps running until Terminate.
    while (!Terminated()) {
        bool busy = false;
        try {
            busy = Pump();
        } catch (...) {
        }
        // Short rounds while playing, longer ones while idle.
        Sleep(busy ? 2 : 20);
    }
}

}  // namespace kv
