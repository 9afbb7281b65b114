#pragma once
// What the stream threads of the outside camera libraries (types 910 and 913) share. The stream
// thread finds the camera (direct address, or the ID servers), then idles; the library's session
// runs in a driver thread that owns the binding and exists while the requested frame rate is at
// least 1. The library's callbacks become the events of TVideoThread_Base.
//
// The callbacks carry the driver as their user value and reach the stream thread through a weak
// reference the driver drops when it is stopped: a late callback of a library finds nobody.
// Without its library a type answers "not supported": status "IDS_RECEIVING", never connected,
// no error bit.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "devices/video_thread_base.h"
#include "platform/thread.h"
#include "platform/tunable.h"

// Waits of these threads; production values by default, shortened by tests.
struct TOutsideLibTimings {
    kv::Tunable<int> IdleStepMs = 500;          // the stream thread's idle step
    kv::Tunable<int> LookupPauseMs = 10500;     // after a failed lookup round
    kv::Tunable<int> StatisticsMs = 3000;       // rate texts
    kv::Tunable<int> StepMs = 100;              // the drivers' sleeping step
    kv::Tunable<int> RetryMs = 1000;            // 910: between failed connects (the library's 100 ms is a poll)
    kv::Tunable<int> ConnectedWaitMs = 30100;   // 910: after a connect, before looking again
    kv::Tunable<int> ReconnectMs = 10000;       // 913: a new session after the library ended one by itself
    kv::Tunable<int> PTZGapMs = 300;            // 913: PTZ requests closer than this are dropped, a stop waits
    kv::Tunable<int> ConnectMs = 5000;          // 913: PTZ and talk connections
    kv::Tunable<int> TalkReplyMs = 5000;        // 913: the talk answer line
    kv::Tunable<int> SnapshotMs = 30000;        // 913: snapshot read
};
TOutsideLibTimings& OutsideLibTimings();

class TVideoThread_OutsideLib;

// A recording asked for before the library could take it.
struct TPendingRecord {
    bool Set = false;
    std::string FileName;
    std::string DevName;
    bool TurnImage = false;
};

// The driver thread of one library session.
class TOutsideDriver : public kv::Thread {
public:
    TOutsideDriver(std::weak_ptr<TVideoThread_OutsideLib> Owner, const char* Name);
    ~TOutsideDriver() override;

    // Drops the stream thread (callbacks find nobody from now on) and asks the thread to end
    // (no wait).
    virtual void Stop();
    // Starts recording now when the session exists, else keeps the request (True either way
    // unless the library refused).
    bool StartRecord(int Which, const std::string& FileName, bool TurnImage, const std::string& DevName);
    bool StopRecord(int Which);
    void SetPending(const TPendingRecord (&Pending)[2]);

    // Hands a stopped driver to a tracked reaper that ends a blocking library call (Unblock) and
    // frees the driver once its thread has ended.
    static void Release(std::shared_ptr<TOutsideDriver>& Driver);

protected:
    std::shared_ptr<TVideoThread_OutsideLib> Owner();
    // The session is made: pending recordings go to it, later ones are sent at once.
    void SessionReady();
    // The session goes: calls from other threads are no longer sent.
    void SessionGone();
    // Driver thread only, holding no lock: the library may wait here for a running callback.
    virtual void ClearCallbacks() = 0;
    // Ends a library call the driver thread is blocked in (reaper thread, after Stop).
    virtual void Unblock() {}
    virtual int LibPutDevName(const std::string& Name) = 0;
    virtual int LibStartRec(int Slot, const std::string& FileName, bool TurnImage) = 0;
    virtual int LibStopRec(int Slot) = 0;
    // Sleeps in steps; False when terminated.
    bool Pause(int Ms);

    static void CbStatus(const char* Key, void* User);
    static void CbFormat(const BITMAPINFOHEADER* Format, const WAVEFORMATEX* Audio, void* User);
    static void CbPicture(const uint8_t* Data, int32_t Len, void* User);
    static void CbRawVideo(const uint8_t* Data, int32_t Len, void* User);
    static void CbAudio(const uint8_t* Data, int32_t Len, void* User);
    static void CbAlarm(int32_t Type, const void* Info, void* User);

    // Guards the session's handle for calls of other threads (recording, PTZ, decoding).
    std::mutex FSessionLock;
    bool FSessionReady = false;

private:
    std::mutex FOwnerLock;
    std::weak_ptr<TVideoThread_OutsideLib> FOwner;
    TPendingRecord FPending[2];   // under FSessionLock
};

class TVideoThread_OutsideLib : public TVideoThread_Base {
public:
    // LibType 910 or 913; Host "address[:port]" or a device ID to look up.
    TVideoThread_OutsideLib(int LibType, const std::string& Host, const std::string& User,
                            const std::string& Password, bool CreateSuspended);
    ~TVideoThread_OutsideLib() override;

    int LibType() const { return FLibType; }
    void GetHost(std::string& Text) override;
    int GetPort() override;
    bool StartVideo() override;
    void StopVideo() override;
    void SetFrameRate(double Rate) override;
    bool StartRecord(int Which, const std::string& FileName, bool TurnImage, const std::string& DevName) override;
    bool StopRecord(int Which) override;
    bool StopAndTerminate() override;

    void SetDirectAddress(bool Direct) { FDirect = Direct; }
    bool Receiving() const { return FReceiving.load(); }
    // True while a driver exists.
    bool HasDriver();
    // Connection values the drivers copy.
    std::string Address();
    std::string DeviceID() const { return FID; }
    std::string UserName() const { return FUser; }
    std::string Password() const { return FPassword; }
    void LibPorts(int& Data, int& Ctrl, int& Alarm) const;

    // The library's callbacks (its threads).
    void OnLibStatus(const char* Key);
    void OnLibFormat(const BITMAPINFOHEADER* Format, const WAVEFORMATEX* Audio);
    void OnLibPicture(const uint8_t* Data, int Len);
    virtual void OnLibRawVideo(const uint8_t* Data, int Len);
    void OnLibAudio(const uint8_t* Data, int Len);
    void OnLibAlarm(int Type, const void* Info);

protected:
    void Execute() override;
    virtual std::shared_ptr<TOutsideDriver> MakeDriver() = 0;
    // After a format: 913 sizes its picture buffer.
    virtual void FormatChanged(const BITMAPINFOHEADER&) {}
    // The library's own rates (910); False to use the counted ones.
    virtual bool LibRates(double& Fps, double& KBps) { (void)Fps, (void)KBps; return false; }
    std::shared_ptr<TOutsideDriver> Driver();
    // Counts a frame and, once a period is over, shows the rates.
    void Statistics(size_t Bytes);
    int NextFrameIndex() { return FFrameIndex.fetch_add(1); }

    std::string FAddress;
    int FPort = 80;

private:
    void CreateDriver();
    void StopDriver();
    bool Lookup();

    const int FLibType;
    bool FDirect = false;
    std::atomic<bool> FReceiving{false};
    std::atomic<bool> FHostKnown{false};
    std::mutex FDriverLock;   // the driver and the pending recordings
    std::mutex FAddrLock;     // FAddress and FPort once the thread runs
    std::shared_ptr<TOutsideDriver> FDriver;
    TPendingRecord FPending[2];
    std::mutex FStatLock;
    TRateMeter FMeter;
    std::atomic<int> FFrameIndex{0};
    std::atomic<int> FAudioIndex{0};
    std::atomic<bool> FRawSeen{false};
};

// The stream thread of type 910 or 913 for the dispatcher; the three ports go to the 910 library.
std::shared_ptr<TVideoThread_Base> CreateOutsideLibThread(int LibType, const std::string& Host,
                                                          const std::string& User, const std::string& Password,
                                                          int DataPort, int CtrlPort, int AlarmPort);
