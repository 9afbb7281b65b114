/*
 * Plays a recorded video file on its own thread. The reader's decoded planes and overlay texts go
 * to a video sink, and its sound blocks go to an audio output. Both are timed against a steady
 * clock, scaled by the play rate. UI calls such as Open, Play, Pause, Stop, Step, Seek and SetRate
 * change state under FFrameLock. Execute loops on Pump, which starts a run, advances it with
 * RunStep and ends it with RunEnd, then sleeps until NextDueMs or a Wake. State changes reach the
 * owner window as posted WM_PLAYER_STATE messages.
 */
#include "avi_player.h"

#include "platform/date_time.h"
#include "platform/strings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Overlay slots: 0 is the name, 1 the stamp, 2 the rate, and 3..11 the nine frame items, 12 in
// all.
constexpr int kItems = 12;
constexpr int kRateItem = 2;
constexpr int kFirstFrameItem = 3;
constexpr int kFrameItems = 9;

// The whole string must be a decimal that fits in 32 bits, or the result is 0. Example: "12x" and
// "" both give 0.
int ToIntOr0(const std::string& s)
{
    if (s.empty()) return 0;
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (!end || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return 0;
    return int(v);
}

}  // namespace

// RepaintTarget is shared, so a sink's repaint callback can outlive the player and still find out
// that it is gone.
TAviPlayer::TAviPlayer(bool CreateSuspended, IPlayerVideoSink* DrawWindow, kv::MsgHandle Owner,
                       IPlayerAudioOut* Audio, kv::Clock* Clock, Options options)
    : kv::Thread("avi-player"), FSink(nullptr), FAudio(Audio), FOwner(Owner),
      FClock(Clock ? Clock : &kv::SystemClock::Instance()), FOptions(options), FSuspended(CreateSuspended),
      FRepaintTarget(std::make_shared<RepaintTarget>())
{
    FRepaintTarget->player = this;
    ConnectSink(DrawWindow);
    if (!FSuspended) Start();
}

// Delegates with the thread suspended, so Run cannot start before the owned pointers are stored.
// The requested flag is restored afterwards.
TAviPlayer::TAviPlayer(bool CreateSuspended, std::unique_ptr<IPlayerVideoSink> DrawWindow, kv::MsgHandle Owner,
                       std::unique_ptr<IPlayerAudioOut> Audio, kv::Clock* Clock, Options options)
    : TAviPlayer(true, DrawWindow.get(), Owner, Audio.get(), Clock, std::move(options))
{
    FOwnedSink = std::move(DrawWindow);
    FOwnedAudio = std::move(Audio);
    FSuspended = CreateSuspended;
    if (!FSuspended) Start();
}

// The player pointer is cleared under the target lock first. A repaint callback running now either
// finishes before this or sees null. The thread is then joined before the sink is detached and the
// audio closed.
TAviPlayer::~TAviPlayer()
{
    {
        std::lock_guard<std::mutex> g(FRepaintTarget->lock);
        FRepaintTarget->player = nullptr;
    }
    Terminate();
    Wake();
    Join();
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    if (FSink) FSink->SetRepaintRequest(nullptr);
    if (FAudio && FSoundOpen) FAudio->Close();
}

// The old sink's callback is removed before the new one is set. The new callback holds only a
// weak_ptr to the target.
void TAviPlayer::ConnectSink(IPlayerVideoSink* Sink)
{
    if (Sink == FSink) return;
    if (FSink) FSink->SetRepaintRequest(nullptr);
    FSink = Sink;
    if (!FSink) return;
    std::weak_ptr<RepaintTarget> target = FRepaintTarget;
    FSink->SetRepaintRequest([target] {
        if (auto t = target.lock()) {
            std::lock_guard<std::mutex> g(t->lock);
            if (t->player) t->player->RequestRepaint();
        }
    });
}

// Only sets a flag and wakes the thread. The redraw itself runs in Pump on the player thread.
void TAviPlayer::RequestRepaint()
{
    FRepaintWanted = true;
    Wake();
}

// FWoken is set under FWakeLock, so a wake that arrives between Pump and the wait is not lost: the
// wait predicate sees it.
void TAviPlayer::Wake()
{
    {
        std::lock_guard<std::mutex> l(FWakeLock);
        FWoken = true;
    }
    FWake.notify_all();
}

void TAviPlayer::Post(int state, int ended)
{
    // Posted, never sent: the UI thread may be waiting for the frame lock this runs under.
    if (FOwner) kv::PostMessage(FOwner, WM_PLAYER_STATE, state, ended);
}

// The first "%s" is replaced by the text without its leading "X". Example: rate 2 with "Speed %s"
// gives "Speed 2"; a format without "%s" gives "X2".
std::string TAviPlayer::GetRateText(double Rate, const std::string& Format)
{
    const std::string text = GetRateText(Rate);
    const size_t at = Format.find("%s");
    if (at == std::string::npos) return text;
    return Format.substr(0, at) + text.substr(1) + Format.substr(at + 2);
}

// Whole rates 1..10 give "X3" and the like, and reciprocals 1/2..1/10 give "X1/4". Other rates use
// two decimals: 0.75 becomes "X.75" and 1.5 becomes "X1.50".
std::string TAviPlayer::GetRateText(double Rate)
{
    auto near = [Rate](double v) { return std::fabs(Rate - v) < 0.00001; };
    for (int n = 1; n <= 10; ++n)
        if (near(n)) return "X" + std::to_string(n);
    for (int n = 2; n <= 10; ++n)
        if (near(1.0 / n)) return "X1/" + std::to_string(n);
    if (near(1.0 / 16)) return "X1/16";
    // The ".00" format: two decimals and no leading zero before the point.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", Rate);
    std::string s = buf;
    if (s.rfind("0.", 0) == 0) s.erase(0, 1);
    return "X" + s;
}

// Items are split on byte 0x05 and fields on 0x06, with at most kFrameItems items. An item with
// fewer than four fields stays in the list as invalid, so later items keep their slot positions.
std::vector<TAviPlayer::FrameItem> TAviPlayer::SplitFrameText(const std::string& Text)
{
    std::vector<FrameItem> out;
    if (Text.empty()) return out;
    const auto items = kv::Split(Text, '\x05');
    for (size_t i = 0; i < items.size() && i < size_t(kFrameItems); ++i) {
        FrameItem it;
        const auto parts = kv::Split(items[i], '\x06');
        if (parts.size() > 3) {
            it.valid = true;
            it.anchor = ToIntOr0(parts[0]);
            it.x = ToIntOr0(parts[1]);
            it.y = ToIntOr0(parts[2]);
            it.text = parts[3];
        }
        out.push_back(it);
    }
    return out;
}

// A plain number of 1 or more is taken as it is. Anything else is tried as an ISO date and time,
// and failing that gives 0. Example: "0.5" is below 1, so it goes to the ISO parse.
double TAviPlayer::ParseStartTime(const std::string& Value)
{
    if (Value.empty()) return 0;
    char* end = nullptr;
    const double v = std::strtod(Value.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(v) && v >= 1) return v;
    kv::TDateTime dt = 0;
    if (kv::StrToDateTimeIso(Value, dt)) return dt;
    return 0;
}

std::string TAviPlayer::DateTimeToStr(double Value, const Options& options)
{
    const double frac = Value - std::floor(Value);
    if (std::llround(frac * 86400000.0) == 0) return kv::FormatDateTime(options.dateFormat, Value);
    return kv::FormatDateTime(options.dateFormat + " " + options.timeFormat, Value);
}

void TAviPlayer::SetOnFrame(FrameEvent Event)
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    FOnFrame = std::move(Event);
}

void TAviPlayer::SetOnOpened(OpenedEvent Event)
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    FOnOpened = std::move(Event);
}

void TAviPlayer::SetWindow(IPlayerVideoSink* Window)
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    ConnectSink(Window);
}

IPlayerVideoSink* TAviPlayer::GetWindow() const
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    return FSink;
}

int64_t TAviPlayer::Position() const
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    return FReader.VideoPosition();
}

int64_t TAviPlayer::FrameCount() const
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    return FReader.VideoLength();
}

double TAviPlayer::Interval() const
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    return FInterval;
}

int64_t TAviPlayer::AudioPosition() const
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    return FReader.AudioPosition();
}

kv::BitmapInfoHeader TAviPlayer::GetOutputFormat() const
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    return FReader.GetOutputFormat();
}

// The frame is copied under the lock, so the player thread cannot overwrite it mid-copy. The
// const_cast is needed because GetFrameBuffer is non-const.
bool TAviPlayer::GetSnapshot(std::vector<uint8_t>& Bits, kv::BitmapInfoHeader& Format) const
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    auto& reader = const_cast<TAviReader&>(FReader);
    if (!FHavePicture || !reader.GetFrameBuffer()) return false;
    Format = FReader.GetOutputFormat();
    Bits.assign(reader.GetFrameBuffer(), reader.GetFrameBuffer() + FReader.GetFrameSize());
    return true;
}

void TAviPlayer::ApplyFrameText(const std::string& text)
{
    if (!FSink) return;
    const auto items = SplitFrameText(text);
    for (size_t i = 0; i < items.size(); ++i) {
        if (!items[i].valid) continue;   // an item that says less keeps what it showed
        FSink->SetOSDPos(kFirstFrameItem + int(i), items[i].anchor, items[i].x, items[i].y);
        FSink->SetOSDText(kFirstFrameItem + int(i), items[i].text);
    }
}

// A failed read shows nothing and leaves the previous picture and texts as they were.
void TAviPlayer::ShowPicture(bool got, const std::string& text)
{
    if (!got) return;
    FHavePicture = true;
    // The frame's own texts go with it, not with the next picture.
    ApplyFrameText(text);
    ShowPlanes();
    if (FOnFrame) {
        const int64_t index = FReader.VideoPosition();
        // The 24-bit picture is made only for a reader of it.
        const uint8_t* pic = FFramePictures.load() ? FReader.GetFrameBuffer() : nullptr;
        FOnFrame(this, index, FReader.VideoLength(), pic, pic ? FReader.GetFrameSize() : 0,
                 int64_t(double(index) * FInterval * 10000.0));
    }
}

void TAviPlayer::ShowPlanes()
{
    if (!FSink) return;
    // The decoder's planes go to the sink as they are: it scales them into its picture.
    if (const kv::YuvView* planes = FReader.Planes())
        FSink->ShowPlanes(*planes, FReader.PlanesTurned(), FReader.GetOutputFormat());
}

// The device is reopened with its rates scaled by the play rate. Example: 44100 samples per second
// at rate 2 opens at 88200. A scaled rate of 0 leaves the sound closed.
void TAviPlayer::OpenSound()
{
    if (!FAudio) return;
    if (FSoundOpen) FAudio->Close();
    FSoundOpen = false;
    if (!FReader.HasSound()) return;
    kv::WaveFormatEx fmt = FReader.GetAudioFormat();
    const double rate = FRate.load();
    fmt.nSamplesPerSec = uint32_t(double(fmt.nSamplesPerSec) * rate);
    fmt.nAvgBytesPerSec = uint32_t(double(fmt.nAvgBytesPerSec) * rate);
    FSoundOpen = fmt.nSamplesPerSec > 0 && FAudio->Open(fmt);
}

// Example: 2000 ms at 16000 bytes per second with 4-byte samples gives 2000 * 16000 / 4000 = 8000.
// The max with 1 avoids a division by zero.
void TAviPlayer::PlaceSound()
{
    if (!FReader.HasSound()) return;
    // The stream's own byte rate and sample unit: position = time x bytes per second / sample size.
    const kv::WaveFormatEx& sf = FReader.GetStreamAudioFormat();
    const int64_t ms = FReader.GetVideoTime();
    const uint32_t sb = std::max<uint32_t>(FReader.AudioSampleBytes(), 1);
    FReader.SeekAudio(ms * int64_t(sf.nAvgBytesPerSec) / (1000 * int64_t(sb)));
}

// Later due times are measured from this moment and this frame, so a seek or a resume does not try
// to catch up on the time that passed.
void TAviPlayer::RestartTiming()
{
    FStartTick = FClock->SteadyMs();
    FStartVideoPos = FReader.VideoPosition();
    FVideoDue = 0;
    FSoundDue = 0;
}

// Runs under FPlayLock, so Pump cannot be in the middle of a run while it is ended here.
void TAviPlayer::StopLocked()
{
    const int s = FState.load();
    if (s == psPlaying || s == psPaused) FState = psStopped;
    // A run of the previous file ends here, before anything of the next file is posted.
    if (FInRun) {
        RunEnd();
        FInRun = false;
    }
}

// FPlayLock is taken before FFrameLock, in the same order as Pump, so the two threads cannot
// deadlock. An empty name closes the reader and returns true with FOpened false.
bool TAviPlayer::Open(const std::string& FileName)
{
    std::lock_guard<std::recursive_mutex> play(FPlayLock);
    StopLocked();
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    FFileName = FileName;
    FOpened = false;
    FHavePicture = false;
    if (FileName.empty()) {
        FReader.Close();
        return true;
    }
    if (!FReader.Open(FileName, 0)) return false;
    FReader.SetMirror(FMirror.load());
    const kv::BitmapInfoHeader fmt = FReader.GetOutputFormat();
    if (fmt.biWidth > 0 && fmt.biHeight > 0) {
        if (FSink) {
            FSink->SetFormat(fmt);
            FSink->SetOSDCount(kItems);
            FSink->SetOSDVisible(0, FOptions.showName);
            FSink->SetOSDPos(0, FOptions.namePos, FOptions.nameX, FOptions.nameY);
            FSink->SetOSDVisible(1, FOptions.showStamp);
            FSink->SetOSDPos(1, FOptions.stampPos, FOptions.stampX, FOptions.stampY);
            FSink->SetOSDPos(kRateItem, 8, 4, 4);
            FSink->SetOSDVisible(kRateItem, true);
            FSink->SetOSDText(kRateItem, FOptions.showPlayRate ? GetRateText(FRate.load(), FOptions.rateFormat) : std::string());
            for (int i = 0; i < kFrameItems; ++i) FSink->SetOSDVisible(kFirstFrameItem + i, true);
        }
        // Example: 25 fps gives a 40 ms interval. An fps of 0 or less counts as 1, which gives
        // 1000 ms.
        FInterval = 1000.0 / std::max(FReader.Fps(), 1);
    } else {
        FInterval = 0;
    }
    OpenSound();
    std::string value;
    FReader.ReadTextValue("STARTTIME:", value);
    FStartTime = ParseStartTime(value);
    if (FSink) {
        if (FOptions.showTime && FStartTime > 1)
            FSink->SetOSDText(1, DateTimeToStr(FStartTime, FOptions));
        FReader.ReadTextValue("DEVNAME:", value);
        FSink->SetOSDText(0, value);
    }
    std::string text;
    // The first picture is shown at once, so the sink has a frame before Play.
    if (FReader.ReadNextPicture(text, true)) {
        FHavePicture = true;
        ApplyFrameText(text);
        ShowPlanes();
    }
    FOpened = true;
    FState = psStopped;
    Post(psStopped, 0);
    if (FOnOpened) FOnOpened(this);
    return true;
}

// From pause, the timing restarts so the paused time does not count. From stop, the next picture
// is shown first. A call while already playing returns false. Reader exceptions are swallowed.
bool TAviPlayer::Play()
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    if (!FOpened) return false;
    const int s = FState.load();
    if (s == psPaused) {
        RestartTiming();
    } else if (s == psStopped) {
        std::string text;
        try {
            ShowPicture(FReader.ReadNextPicture(text, true), text);
        } catch (...) {
        }
    } else {
        return false;
    }
    FState = psPlaying;
    Post(psPlaying, 0);
    Wake();
    return true;
}

void TAviPlayer::Pause()
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    if (FState.load() != psPlaying) return;
    FState = psPaused;
    Post(psPaused, 0);
}

void TAviPlayer::Stop()
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    const int s = FState.load();
    // Only the state changes here. Pump on the player thread sees it, rewinds and posts the end.
    if (s == psPlaying || s == psPaused) FState = psStopped;   // the run ends and posts (2, 1)
    Wake();
}

void TAviPlayer::Step(bool Backward)
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    if (!FOpened) return;
    const int64_t pos = FReader.VideoPosition();
    std::string text;
    bool got = false;
    try {
        if (Backward) {
            if (pos <= 0) return;
            got = FReader.ReadPrevPicture(text);
        } else {
            // The last sample cannot be sought, so the one before it is the last a step reaches.
            if (pos < 0 || pos + 1 >= FReader.VideoLength() - 1) return;
            FReader.SeekVideo(pos + 1);
            got = FReader.ReadNextPicture(text, true);
        }
        ShowPicture(got, text);
    } catch (...) {
    }
    // The sound position and timing follow the new frame even when no picture was read.
    PlaceSound();
    RestartTiming();
}

void TAviPlayer::Seek(int64_t FrameIndex)
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    if (!FOpened || FrameIndex == FReader.VideoPosition()) return;
    FReader.SeekVideo(FrameIndex);
    PlaceSound();
    try {
        std::string text;
        ShowPicture(FReader.ReadNextPicture(text, true), text);
    } catch (...) {
    }
    RestartTiming();
}

void TAviPlayer::SetRate(double Rate)
{
    // A rate of 0 would stop the clock and divide by zero; the texts cover 1/16 .. 10.
    if (!std::isfinite(Rate)) Rate = 1.0;
    Rate = std::clamp(Rate, 1.0 / 16, 10.0);
    // FRate is stored before the lock is taken; RunStep and OpenSound read it with load().
    FRate = Rate;
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    if (!FOpened) return;
    if (FSink && FOptions.showPlayRate) FSink->SetOSDText(kRateItem, GetRateText(Rate, FOptions.rateFormat));
    if (FReader.HasSound()) OpenSound();
    RestartTiming();
    Redraw();
}

void TAviPlayer::SetMirror(bool Mirror)
{
    FMirror = Mirror;
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    FReader.SetMirror(Mirror);
    Redraw();
}

void TAviPlayer::Redraw()
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    if (FHavePicture) ShowPlanes();
}

void TAviPlayer::Clear()
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    if (FSink) FSink->Clear();
}

// The sound due time advances by the block's length in ms, divided by the rate. Example: 4410
// bytes at 44100 bytes per second is (4410000 + 22050) / 44100 = 100 ms, or 50 at rate 2. The
// video due time is the frames since the start times the interval, divided by the rate. Example:
// 10 frames at 40 ms and rate 0.5 gives 800.
void TAviPlayer::RunStep()
{
    const int64_t elapsed = int64_t(FClock->SteadyMs() - FStartTick);
    const double rate = FRate.load();
    if (FReader.HasSound() && FSoundOpen && FSoundDue < elapsed) {
        int len = 0;
        const uint8_t* block = FReader.ReadAudioBlock(len);
        const int64_t B = FReader.GetAudioFormat().nAvgBytesPerSec;
        if (block && len > 0 && B > 0) {
            FSoundDue += int64_t(double((int64_t(len) * 1000 + B / 2) / B) / rate);
            FAudio->Play(block, len);
        }
    }
    if (FInterval > 0 && FVideoDue < elapsed) {
        FReader.SeekVideo(FReader.VideoPosition() + 1);
        // Past the end no picture is read. Pump then sees VideoEnded and ends the run.
        if (FReader.VideoEnded()) return;
        std::string text;
        const bool got = FReader.ReadNextPicture(text, false);
        FVideoDue = int64_t(double(FReader.VideoPosition() - FStartVideoPos) * FInterval / rate);
        ShowPicture(got, text);
    }
}

// Rewinds both streams and posts (stopped, 1), unless the thread is being terminated.
void TAviPlayer::RunEnd()
{
    std::lock_guard<std::recursive_mutex> lock(FFrameLock);
    FReader.RewindVideo();
    FReader.RewindAudio();
    FState = psStopped;
    if (!Terminated()) Post(psStopped, 1);
}

// Returns true while a run is active. A paused run stays active but does not step.
bool TAviPlayer::Pump()
{
    // A sink that got a new size shows the last picture again.
    if (FRepaintWanted.exchange(false)) Redraw();
    std::lock_guard<std::recursive_mutex> play(FPlayLock);
    if (!FInRun) {
        const int s = FState.load();
        if (s != psPlaying && s != psPaused) return false;
        std::lock_guard<std::recursive_mutex> lock(FFrameLock);
        RestartTiming();
        FInRun = true;
    }
    bool go;
    {
        std::lock_guard<std::recursive_mutex> lock(FFrameLock);
        const int s = FState.load();
        go = (s == psPlaying && !FReader.VideoEnded()) || s == psPaused;
        if (go && s == psPlaying) {
            try {
                RunStep();
            } catch (...) {
            }
        }
    }
    if (!go) {
        RunEnd();
        FInRun = false;
    }
    return go;
}

void TAviPlayer::Execute()
{
    while (!Terminated()) {
        const bool busy = Pump();
        // While playing, the thread sleeps until the next picture or sound block is due (a
        // wake-up per picture, not one a millisecond); Play, a stop and a repaint wake it early.
        int64_t waitMs = 100;
        if (busy) {
            std::lock_guard<std::recursive_mutex> lock(FFrameLock);
            waitMs = NextDueMs();
        }
        std::unique_lock<std::mutex> l(FWakeLock);
        // The wait ends early on a Wake or on termination, and otherwise after waitMs.
        FWake.wait_for(l, std::chrono::milliseconds(waitMs), [this] { return Terminated() || FWoken; });
        FWoken = false;
    }
}

// Example: elapsed 1000 with the next frame due at 1040 gives 41 ms. Without video, the due time
// is elapsed + 100, which gives 101, clamped to 100.
int64_t TAviPlayer::NextDueMs() const
{
    if (FState.load() != psPlaying) return 100;
    const int64_t elapsed = int64_t(FClock->SteadyMs() - FStartTick);
    int64_t due = FInterval > 0 ? FVideoDue : elapsed + 100;
    if (FReader.HasSound() && FSoundOpen) due = std::min(due, FSoundDue);
    // Due when the elapsed time has passed it: the step after that moment.
    return std::clamp<int64_t>(due - elapsed + 1, 1, 100);
}
