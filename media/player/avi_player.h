// Timed playback of recording files: pictures paced by the file's frame rate and sound by its
// byte rate, both scaled by the play rate; state changes posted to the owner as WM_PLAYER_STATE.
#pragma once

#include "player_sink.h"

#include "core/messages_ids.h"
#include "codec/avi_reader.h"
#include "platform/clock.h"
#include "platform/qt/messages.h"
#include "platform/thread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// State changes reach the owner as WM_PLAYER_STATE: wParam the state, lParam 1 when a play run ended.

// Overlay placement the viewer reads from its settings ([OverlayFont], [ShowOSD]).
struct TAviPlayerOptions {
    bool showName = true;  int namePos = 0;  int nameX = 4;  int nameY = 4;
    bool showStamp = true; int stampPos = 6; int stampX = 4; int stampY = 4;
    bool showTime = true;       // [ShowOSD] "Time"
    bool showPlayRate = true;   // [ShowOSD] "PlayRate"
    // Date and time of the start-time item: the program's short date and long time formats;
    // the time is left off at midnight, as the date-and-time text of the class library does.
    std::string dateFormat = "yyyy-m-d";
    std::string timeFormat = "h:mm:ss";
    // The play-rate item in the user's language: "%s" takes the rate ("1", "1/2", ".30").
    std::string rateFormat = "X%s";
};

class TAviPlayer : public kv::Thread {
public:
    enum { psPlaying = 1, psStopped = 2, psPaused = 3 };

    using Options = TAviPlayerOptions;

    using FrameEvent = std::function<void(TAviPlayer* Player, int64_t FrameIndex, int64_t FrameCount,
                                          const uint8_t* Picture, size_t PictureSize, int64_t FrameTime)>;
    using OpenedEvent = std::function<void(TAviPlayer* Player)>;

    // Messages go to `Owner` (posted, never sent). A suspended player is driven by Pump()
    // (tests); otherwise its thread runs the play loop until destruction.
    TAviPlayer(bool CreateSuspended, IPlayerVideoSink* DrawWindow, kv::MsgHandle Owner,
               IPlayerAudioOut* Audio = nullptr, kv::Clock* Clock = nullptr, Options options = {});
    // The same, owning its renderer and sound output (freed after the thread has ended).
    TAviPlayer(bool CreateSuspended, std::unique_ptr<IPlayerVideoSink> DrawWindow, kv::MsgHandle Owner,
               std::unique_ptr<IPlayerAudioOut> Audio, kv::Clock* Clock = nullptr, Options options = {});
    ~TAviPlayer() override;                    // terminates and joins the thread

    bool Open(const std::string& FileName);    // "" answers True and opens nothing
    bool Play();
    void Pause();
    void Stop();
    void Step(bool Backward);
    void Seek(int64_t FrameIndex);
    void SetRate(double Rate);                 // clamped to 1/16 .. 10
    void SetMirror(bool Mirror);
    void SetWindow(IPlayerVideoSink* Window);
    IPlayerVideoSink* GetWindow() const;
    IPlayerAudioOut* GetAudio() const { return FAudio; }
    void Redraw();
    void Clear();
    kv::BitmapInfoHeader GetOutputFormat() const;
    // A copy of the last picture; false when there is none.
    bool GetSnapshot(std::vector<uint8_t>& Bits, kv::BitmapInfoHeader& Format) const;
    // Picture and PictureSize of FrameEvent: the 24-bit picture, made for it only while asked for
    // (motion detection on a recording); null otherwise.
    void SetOnFrame(FrameEvent Event);
    void SetFramePictures(bool Want) { FFramePictures = Want; }
    void SetOnOpened(OpenedEvent Event);

    int State() const { return FState.load(); }
    bool Opened() const { return FOpened.load(); }
    double Rate() const { return FRate.load(); }
    int64_t Position() const;                 // video sample index, -1 at the end
    int64_t FrameCount() const;
    int64_t AudioPosition() const;
    double Interval() const;                  // ms per picture, 0 when nothing is open
    double StartTime() const { return FStartTime; }   // TDateTime of "STARTTIME:", 0 none
    const std::string& FileName() const { return FFileName; }

    // One round of the play loop: answers true while a run is going (poll again in 1 ms).
    bool Pump();

    static std::string GetRateText(double Rate);
    // The same rate in another form ("%s" takes the rate; a form without it is not used).
    static std::string GetRateText(double Rate, const std::string& Format);
    // Splits a recorded per-frame text into (anchor, x, y, text) items; items with fewer than
    // four parts are absent (nullopt-like: valid false).
    struct FrameItem { bool valid = false; int anchor = 0, x = 0, y = 0; std::string text; };
    static std::vector<FrameItem> SplitFrameText(const std::string& Text);
    // "STARTTIME:" value: a day number, or "yyyy-mm-dd hh:mm:ss"; 0 when neither.
    static double ParseStartTime(const std::string& Value);
    // The start time as the date-and-time text of the given formats (time left off at midnight).
    static std::string DateTimeToStr(double Value, const Options& options);

protected:
    void Execute() override;

private:
    void Post(int state, int ended);
    void RestartTiming();                      // under the frame lock
    void ShowPicture(bool got, const std::string& text);   // under the frame lock
    void ShowPlanes();                         // the last picture to the sink, under the frame lock
    void RequestRepaint();                     // any thread: the sink needs the last picture again
    void ConnectSink(IPlayerVideoSink* Sink);  // under the frame lock
    void ApplyFrameText(const std::string& text);
    void PlaceSound();                         // under the frame lock
    void OpenSound();
    void RunEnd();                             // under the play lock
    void RunStep();                            // under the frame lock
    int64_t NextDueMs() const;                 // under the frame lock: until the next step is due
    void Wake();
    void StopLocked();

    std::unique_ptr<IPlayerVideoSink> FOwnedSink;   // freed last: the thread has ended by then
    std::unique_ptr<IPlayerAudioOut> FOwnedAudio;
    IPlayerVideoSink* FSink;
    IPlayerAudioOut* FAudio;
    kv::MsgHandle FOwner;
    kv::Clock* FClock;
    Options FOptions;
    bool FSuspended;

    mutable std::recursive_mutex FFrameLock;   // every reader and sink use
    std::recursive_mutex FPlayLock;            // a run; an opening
    TAviReader FReader;
    std::string FFileName;
    std::atomic<int> FState{psStopped};
    std::atomic<bool> FOpened{false};
    std::atomic<double> FRate{1.0};
    std::atomic<bool> FMirror{false};
    double FInterval = 0;                      // ms per picture
    double FStartTime = 0;
    bool FInRun = false;                       // under the play lock
    // Timing, under the frame lock.
    uint64_t FStartTick = 0;
    int64_t FStartVideoPos = 0;
    int64_t FVideoDue = 0;
    int64_t FSoundDue = 0;
    bool FSoundOpen = false;
    bool FHavePicture = false;
    std::mutex FWakeLock;
    std::condition_variable FWake;             // ends the idle wait early (Play, destruction)
    bool FWoken = false;                       // under FWakeLock
    FrameEvent FOnFrame;
    OpenedEvent FOnOpened;
    std::atomic<bool> FFramePictures{false};
    std::atomic<bool> FRepaintWanted{false};
    // What the sink's repaint requests reach: this player until it goes.
    struct RepaintTarget {
        std::mutex lock;
        TAviPlayer* player = nullptr;
    };
    std::shared_ptr<RepaintTarget> FRepaintTarget;
};
