#pragma once
// Base of every stream thread: connection data, the current stream format, measured rates and the
// events through which the thread hands frames, audio, status, format, alarms and errors to its
// device; the virtual operations every protocol implements; the ID-server lookups.
//
// Ownership: a device holds its thread by shared_ptr. ReleaseThread() hands the last reference to a
// tracked reaper that frees the object once Execute has returned, so the thread "frees itself"
// while any other holder (talk capture, PTZ) can still keep it alive through a weak_ptr.
//
// Events run on the thread that raises them (the stream thread or a plug-in thread). Each raise
// passes a gate: ClearEvents closes it and waits until no handler is running, so after it returns
// no handler of this thread runs again.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dev_api.h"
#include "devices/dev_planes.h"
#include "devices/dev_types.h"
#include "devices/device_services.h"
#include "platform/date_time.h"
#include "platform/thread.h"
#include "platform/tunable.h"

namespace kv { struct BitmapInfoHeader; }

// The 24-bit picture format a stream thread announces for a picture its decoder read.
BITMAPINFOHEADER ToDevHeader(const kv::BitmapInfoHeader& k);

namespace kv {
class UdpSocket;
}
class TVideoThread_Base;

using TVideoSampleEvent = std::function<bool(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len)>;
// A decoded picture as planes (valid during the call only).
using TYUVSampleEvent = std::function<bool(int Index, const kv::YuvView& Planes, kv::TDateTime Time)>;
using TAudioSampleEvent = std::function<void(int Index, const uint8_t* Data, int Len)>;
using TPackageEvent = std::function<bool(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len)>;
using TStatusTextEvent = std::function<void(const std::string& Text)>;
using TStreamConnectedEvent =
    std::function<bool(TVideoThread_Base* Sender, const BITMAPINFOHEADER& Video, const WAVEFORMATEX& Audio)>;
using TThreadEndEvent = std::function<void()>;
using TAlarmEvent = std::function<bool(void* Sender, bool Start, int Trigger, const TAlarmInfo& Info, kv::TDateTime Time)>;
using TErrorEvent = std::function<void(int Bits)>;
using TDeviceInfoEvent = std::function<void(const void* Data, size_t Len)>;
// A recording slot (0 normal, 1 alarm) whose file the thread closed on its own: Reopen when the
// connection came straight back (a stream or rate change), so the recording goes on in a new file.
using TRecordEndEvent = std::function<void(int Which, bool Reopen)>;
// What became of the file of a recording slot: Error 0 it opened, otherwise the errno that ended
// it (it could not be made, or its disk refused a write).
using TRecordNoticeEvent = std::function<void(int Which, int Error, const std::string& FileName)>;

// Time-outs of the lookups and threads; production values by default, shortened by tests.
struct TStreamTimeouts {
    kv::Tunable<int> ReconnectMs = 10000;        // retry after a failed or dropped connection
    kv::Tunable<int> LoopMs = 1000;              // one round of a connected thread (also the no-frame unit)
    kv::Tunable<int> TeardownLogMs = 20000;      // waiting for calls of other threads before unloading: log after
    kv::Tunable<int> HandlerWaitMs = 20000;      // ClearEvents' bound on a running handler
    kv::Tunable<int> LookupRetrySleepMs = 3000;  // between failed address lookups
    kv::Tunable<int> LookupHttpMs = 20000;       // one HTTP lookup
    kv::Tunable<int> LookupRefusedSleepMs = 1000;
    kv::Tunable<int> GesReceiveMs = 1000;        // one receive of the UDP "GES" lookup
    kv::Tunable<int> UdpRequestReceiveMs = 500;  // one receive of a UDP request/answer exchange
    kv::Tunable<int> PunchReceiveMs = 1000;      // one receive while opening a UDP path
    kv::Tunable<int> CvuTstGapMs = 50;           // between the relay's "CVU" and the device's "TST"
    kv::Tunable<int> RelaySeconds = 180;         // a relayed connection's allowance
};

// Asked between the receives of the UDP exchanges; True ends them.
using TAbortFunc = std::function<bool()>;
TStreamTimeouts& StreamTimeouts();

class TVideoThread_Base : public kv::Thread, public std::enable_shared_from_this<TVideoThread_Base> {
public:
    TVideoThread_Base(const std::string& Host, const std::string& ID, const std::string& User,
                      const std::string& Password, int ConnMode, bool CreateSuspended);
    ~TVideoThread_Base() override;

    // Starts Execute (a thread made suspended is resumed here); idempotent.
    void Resume();

    virtual void GetVideoFormat(BITMAPINFOHEADER& Header);
    virtual void SetFrameRate(double Rate);
    virtual std::recursive_mutex& GetLock() { return FLock; }
    virtual int GetVideoCodec() { return 0; }
    virtual void GetHost(std::string& Text) { Text.clear(); }
    virtual int GetPort() { return 80; }
    virtual bool StartVideo() { return true; }
    virtual void StopVideo() {}
    virtual int PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
                    int Delay);
    virtual bool TalkOpen() { return false; }
    virtual void TalkClose() {}
    virtual bool StartAudio() { return false; }
    virtual void StopAudio() {}
    virtual void GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format);
    virtual bool IsTalking() { return false; }
    virtual void SendTalkData(const uint8_t* Data, int Len) { (void)Data, (void)Len; }
    // Closes the handler gate and waits (bounded) until no handler runs; OnDeviceInfo included.
    virtual void ClearEvents();
    // Closes the gate without waiting: no handler starts from now on; ClearEvents still waits for
    // the ones already running.
    void CloseEvents();
    virtual bool StartRecord(int Which, const std::string& FileName, bool TurnImage, const std::string& DevName);
    virtual bool StopRecord(int Which) { (void)Which; return false; }
    virtual void SetDecode(bool Enable) { FDecode = Enable; }
    virtual std::shared_ptr<TDevPicture> Snapshot() { return nullptr; }
    virtual void SwitchStream(int Index) { (void)Index; }
    virtual void Reboot() {}
    // A timed camera action (kind 0: the camera's preset Param); nothing where the protocol has none.
    virtual void SendCameraAction(int Kind, const std::string& Param) { (void)Kind, (void)Param; }
    // Asks the thread to end; True when it was running.
    virtual bool StopAndTerminate();
    virtual bool RelayTimeUp() { return false; }
    virtual int SetParam(int Code, const uint8_t* Data, int Len) { (void)Code, (void)Data, (void)Len; return -1; }

    // Event setters (device side, before Resume or from the UI thread).
    void SetOnVideoSample(TVideoSampleEvent E);
    void SetOnYUVSample(TYUVSampleEvent E);
    void SetOnRawVideo(TVideoSampleEvent E);
    void SetOnAudioSample(TAudioSampleEvent E);
    void SetOnPackage(TPackageEvent E);
    void SetOnStatusText(TStatusTextEvent E);
    void SetOnConnected(TStreamConnectedEvent E);
    void SetOnDisconnected(TThreadEndEvent E);
    void SetOnAlarm(TAlarmEvent E);
    void SetOnError(TErrorEvent E);
    void SetOnErrorClear(TErrorEvent E);
    void SetOnDeviceInfo(TDeviceInfoEvent E);
    void SetOnRecordEnd(TRecordEndEvent E);
    void SetOnRecordNotice(TRecordNoticeEvent E);
    // The services of the device the thread streams for (its main window's handle, serving sent
    // messages while it waits); set before the thread starts, read by it without a lock.
    void SetServices(TDeviceFactoriesPtr Services) { FServices = std::move(Services); }
    const TDeviceFactoriesPtr& ServicesPtr() const { return FServices; }
    const TDeviceFactories& Services() const { return FServices ? *FServices : NoDeviceFactories(); }

    // Status text from a key: raises OnStatusText with the key's text unless terminated; an empty
    // key clears the status.
    void DoStatusText(const std::string& Key);
    void DoStatusPlain(const std::string& Text);   // already composed text
    void SetMeasuredFrameRate(double Rate) { FFrameRate = Rate; }
    void SetMeasuredDataRate(double Rate) { FDataRate = Rate; }
    double GetMeasuredFrameRate() const { return FFrameRate; }
    double GetMeasuredDataRate() const { return FDataRate; }
    void SetPorts(int DataPort, int CtrlPort, int AlarmPort);
    void SetStream(int Index) { FStreamIndex = Index; }
    int GetStream() const { return FStreamIndex; }
    void SetLookupMode(int Mode) { FLookupMode = Mode; }
    int GetLookupMode() const { return FLookupMode; }
    double GetRequestedRate() const { return FRequestedRate; }
    bool GetDecode() const { return FDecode; }
    std::string GetBaseUrl();
    static void ParseHostPort(const std::string& Text, std::string& Host, int& Port);
    // Reads the body of a relay or ID-service answer after its "GES" (the fuzz target's entry).
    static bool ParseLookupAnswer(const std::string& Body, const std::string& ID, TDevIPInfo& Info, int Channel,
                                  bool ReadChannels, int LocalPort);

    // ID-server lookups (stream thread). Hosts and ports come from the settings.
    bool LookupByGES(kv::UdpSocket* Client, const std::string& ID, TDevIPInfo& Info, int Channel);
    bool LookupByDevInfo(const std::string& ID, int& RetrySeconds, TDevIPInfo& Info);
    bool QueryRemoteAddr(std::string& Host, int& Port, std::string& Password, std::string& Account);
    bool QueryRemoteAddr2(std::string& Host, int& Port, std::string& Password, std::string& Account);

    // UDP path to a device behind a router (own UDP protocols). Answers are accepted only from the
    // device's address, its LAN address or the relay (any port: a router may change it).
    bool SendCVUAndTST(kv::UdpSocket* Client, const TDevIPInfo& Info);
    bool PunchUdpPath(kv::UdpSocket* Client, TDevIPInfo& Info, const TAbortFunc& Abort, bool Force);
    // Sends Request to Host:Port; with an expected prefix waits for a datagram from Host that
    // begins with it (Reply, FromHost, FromPort). False on a send error, abort or no answer.
    bool UdpRequest(kv::UdpSocket* Client, const std::string& Host, std::string& Reply, const std::string& Expect,
                    const TAbortFunc& Abort, int& FromPort, std::string& FromHost, const std::string& Request,
                    int Port);

    // Hands the owner's reference to the reaper; the object goes once Execute has returned.
    static void ReleaseThread(std::shared_ptr<TVideoThread_Base>& Thread);
    // Stream threads alive in the process (made and not yet finished with their plug-in).
    static int LiveCount();
    // Waits until LiveCount() is 0; False after timeoutMs.
    static bool WaitAllEnded(int TimeoutMs);
    // Waits until each of Threads is done with its plug-in (or never ran); False after TimeoutMs.
    static bool WaitEnded(const std::vector<std::shared_ptr<TVideoThread_Base>>& Threads, int TimeoutMs);

    // ClearEvents calls in the process that waited until their bound with a handler still running.
    static int HandlerWaitsRunOut();

    // While one lives, ClearEvents on this thread waits no later than Deadline: stopping many
    // devices shares one bound instead of each device's own in turn.
    class TWaitDeadline {
    public:
        explicit TWaitDeadline(std::chrono::steady_clock::time_point Deadline);
        ~TWaitDeadline();
        TWaitDeadline(const TWaitDeadline&) = delete;
        TWaitDeadline& operator=(const TWaitDeadline&) = delete;

    private:
        std::chrono::steady_clock::time_point FOuter;
    };

protected:
    // Raising the events from the protocol's threads; each returns the handler's answer or the
    // default when no handler is set or the gate is closed.
    bool RaiseVideoSample(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len);
    bool RaiseYUVSample(int Index, const kv::YuvView& Planes, kv::TDateTime Time);
    bool RaiseRawVideo(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len);
    void RaiseAudioSample(int Index, const uint8_t* Data, int Len);
    bool RaisePackage(int Index, const uint8_t* Data, kv::TDateTime Time, bool KeyFrame, int Len);
    void RaiseStatusText(const std::string& Text);
    bool RaiseConnected(const BITMAPINFOHEADER& Video, const WAVEFORMATEX& Audio);
    void RaiseDisconnected();
    bool RaiseAlarm(bool Start, int Trigger, const TAlarmInfo& Info, kv::TDateTime Time);
    void RaiseError(int Bits);
    void RaiseErrorClear(int Bits);
    void RaiseDeviceInfo(const void* Data, size_t Len);
    void RaiseRecordEnd(int Which, bool Reopen);
    void RaiseRecordNotice(int Which, int Error, const std::string& FileName);

    // Marks the end of the thread's use of plug-ins for LiveCount (called once, at the end of Run).
    void ThreadFinished();
    // Sleep that ends early on termination; False when terminated.
    bool SleepMs(int Ms);
    // Takes off Socket whatever waits in it: older than the login about to be sent, it would
    // stand before the answer. Bounded by MaxMs and the thread's end, as a sender that keeps on
    // must not hold the login back.
    void DiscardQueued(kv::UdpSocket& Socket, int MaxMs);

    bool QueryRemote(bool HostOnly, std::string& Host, int& Port, std::string& Password, std::string& Account);

    std::string FHost;
    std::string FID;
    std::string FUser;
    std::string FPassword;
    int FConnMode = 0;
    int FDataPort = 0, FCtrlPort = 0, FAlarmPort = 0;
    std::atomic<int> FStreamIndex{0};
    int FLookupMode = 0;
    BITMAPINFOHEADER FVideoFormat{};
    WAVEFORMATEX FAudioFormat{};
    std::atomic<double> FFrameRate{0};
    std::atomic<double> FDataRate{0};
    std::atomic<double> FRequestedRate{30.0};
    std::atomic<bool> FDecode{false};
    std::recursive_mutex FLock;
    bool FCreateSuspended = false;
    TDeviceFactoriesPtr FServices;

private:
    // A handler is held shared: raising an event takes a reference under the event lock (no
    // allocation, whatever the handler captures) and calls it after letting go of the lock.
    template <typename E>
    using TSlot = std::shared_ptr<const E>;
    template <typename E, typename Fn>
    bool Enter(const TSlot<E>& Slot, Fn&& fn);
    template <typename E>
    void SetSlot(TSlot<E>& Slot, E Handler);

    std::mutex FEventLock;        // guards the event slots and the gate count
    std::condition_variable FEventIdle;
    bool FEventsOpen = true;
    int FEventsRunning = 0;
    TSlot<TVideoSampleEvent> FOnVideoSample, FOnRawVideo;
    TSlot<TYUVSampleEvent> FOnYUVSample;
    TSlot<TAudioSampleEvent> FOnAudioSample;
    TSlot<TPackageEvent> FOnPackage;
    TSlot<TStatusTextEvent> FOnStatusText;
    TSlot<TStreamConnectedEvent> FOnConnected;
    TSlot<TThreadEndEvent> FOnDisconnected;
    TSlot<TAlarmEvent> FOnAlarm;
    TSlot<TErrorEvent> FOnError, FOnErrorClear;
    TSlot<TDeviceInfoEvent> FOnDeviceInfo;
    TSlot<TRecordEndEvent> FOnRecordEnd;
    TSlot<TRecordNoticeEvent> FOnRecordNotice;
    // The error bits this thread may have left set on its device: all of them until its first
    // clear (an earlier thread of the device may have raised them), then those raised since. A
    // clear of the data error comes with every picture; it reaches the device only when it can
    // change something there.
    std::atomic<int> FErrorsRaised{~0};
    std::atomic<bool> FFinishedCounted{false};
};

// The stream thread of the 638 device class by type number; null for a type without one.
std::shared_ptr<TVideoThread_Base> CreateVideoThread(const std::string& ClientGUID, const std::string& ConnectAddress,
                                                     const std::string& DeviceAddress, bool CreateSuspended,
                                                     int ConnMode, bool IsHost, int Channel,
                                                     const std::string& Password, const std::string& Account,
                                                     int DevType, int SubType);

// One raw HTTP request to a camera (PTZ and other one-shot requests): waits DelaySeconds, connects
// (bounded), sends Request once, closes; reads no reply, swallows every failure.
class TCallPTZThread : public kv::Thread {
public:
    // Starts at once and frees itself.
    static void Run(const std::string& Host, int DelaySeconds, int Port, const std::string& Request);
    // The same, sent no earlier than the tick NotBeforeMs (kv::TickCountMs).
    static void RunAt(const std::string& Host, uint64_t NotBeforeMs, int Port, const std::string& Request);
    TCallPTZThread(const std::string& Host, int DelaySeconds, int Port, const std::string& Request,
                   uint64_t NotBeforeMs = 0);

protected:
    void Execute() override;

private:
    std::string Host;
    std::string Request;
    int Port;
    int DelaySeconds;
    uint64_t NotBeforeMs;
};

// Paces talk-back audio: the latest block set is handed to OnSend by the thread (every 10 ms).
class TAudioSendThread : public kv::Thread {
public:
    explicit TAudioSendThread(bool CreateSuspended);
    ~TAudioSendThread() override;
    void SetOnSend(std::function<void(const uint8_t* Data, int Len)> E);
    void SetData(const uint8_t* Data, int Len);

protected:
    void Execute() override;

private:
    std::mutex FLock;
    std::condition_variable FWake;   // a block, a sender or the end
    std::vector<uint8_t> FBuffer;
    int FLen = 0;
    bool FPending = false;
    std::function<void(const uint8_t*, int)> FOnSend;
};

// Status text of a key: its language text, or the key itself when the language file has none.
std::string StatusTextOf(const std::string& Key);
// The same text appended to out (a status text made again and again allocates nothing once out
// has room).
void AppendStatusText(std::string& out, std::string_view Key);
// The calling thread's room for a status text it makes and hands on: made again every period, it
// allocates nothing once it has room, and no thread waits on another's text while it is handed on.
std::string& StatusTextRoom();
// Frames and bytes of a stream counted over a period (one thread): Count answers True once the
// period is over, with the frame rate and the data rate in KB/s, and starts the next period.
class TRateMeter {
public:
    void Reset();
    bool Count(size_t Bytes, int PeriodMs, double& Fps, double& KBps);

private:
    uint64_t FTick = 0, FFrames = 0, FBytes = 0;
};

// A frame or data rate as the status line shows it: one decimal, ".5" for a half.
std::string FormatRate(double v);
void AppendRate(std::string& out, double v);
// "<the key's text>: <the rate>", appended.
void AppendRateItem(std::string& out, std::string_view Key, double v);
// The status line of a running stream: frame rate and speed as [Global] "ShowFps" and "ShowRate"
// ask, "normal" when neither, each followed by the edition's separator.
std::string RateStatusText(double Fps, double KBps);
// The same into out, which is cleared first and kept by the caller from one period to the next,
// so that the statistics of a running stream allocate nothing. SepAfterNormal: "normal" is
// followed by the separator too.
void MakeRateStatusText(std::string& out, double Fps, double KBps, bool SepAfterNormal = true);

namespace kv {
struct HttpResult;
}
// The 24-bit picture of a camera's JPEG snapshot reply; null for a failed request, an error
// status or a body that does not decode.
std::shared_ptr<TDevPicture> SnapshotPicture(const kv::HttpResult& Reply);
