/*
 * Runs the outside camera libraries' stream thread and its driver threads. The stream thread finds
 * the camera and then idles. SetFrameRate and the found host together decide when CreateDriver
 * makes a driver through MakeDriver. StopDriver takes the driver out under FDriverLock and hands
 * it to Release, which waits for the driver's end on a detached reaper thread. Recording requests
 * made before a driver or session exists are kept as pending records and passed on, first to the
 * driver and then to the session once SessionReady runs. The static callbacks turn the library's
 * user value back into the driver and reach the stream thread only while the driver still holds
 * its owner.
 */
#include "devices/video_thread_outside_lib.h"

#include <cstring>

#include "core/settings.h"
#include "devices/video_thread_910.h"
#include "devices/video_thread_913.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/log.h"

TOutsideLibTimings& OutsideLibTimings() {
    // A function-local static: it is built on the first call, its construction is thread-safe in
    // C++11, and it is shared by every driver and stream thread.
    static TOutsideLibTimings t;
    return t;
}

// ---------------------------------------------------------------------------------------------
// Driver

TOutsideDriver::TOutsideDriver(std::weak_ptr<TVideoThread_OutsideLib> Owner, const char* Name)
    : kv::Thread(Name), FOwner(std::move(Owner)) {}

TOutsideDriver::~TOutsideDriver() = default;

std::shared_ptr<TVideoThread_OutsideLib> TOutsideDriver::Owner() {
    std::lock_guard<std::mutex> g(FOwnerLock);
    // The result is empty once Stop has run or the stream thread is gone, so callers must check
    // it.
    return FOwner.lock();
}

void TOutsideDriver::Stop() {
    {
        // From here on a callback finds nobody. The driver switches the callbacks off itself as it
        // ends: a library may wait in that call for a running callback, whose handler may wait for
        // the UI thread, which is often the caller here.
        std::lock_guard<std::mutex> g(FOwnerLock);
        FOwner.reset();
    }
    // This only asks the thread to end; the waiting happens in Release.
    Terminate();
}

void TOutsideDriver::Release(std::shared_ptr<TOutsideDriver>& Driver) {
    std::shared_ptr<TOutsideDriver> d;
    // The caller's reference is taken first, so Driver is empty on return whatever path follows.
    d.swap(Driver);
    if (!d) return;
    // A driver that was never started or has already finished needs no reaper; dropping d here
    // frees it.
    if (!d->Started() || d->Finished()) return;
    d->Terminate();
    // The 910 driver ends with a send to the UI thread and the 913 library's session ends in a
    // call that may wait for its own threads: the caller (often the UI thread) waits for neither.
    const bool ok = kv::RunDetached("outside-reaper", [d](kv::Thread& self) mutable {
        // Unblock ends a library call the driver may be sitting in. The reaper then waits in 200
        // ms steps, passes its own termination on to the driver, and drops the last reference only
        // after the driver's thread has ended.
        d->Unblock();
        while (!d->WaitFor(200)) {
            if (self.Terminated()) d->Terminate();
        }
        d.reset();
    });
    // When no reaper thread could be started, the caller does the same work itself and waits
    // without end.
    if (!ok) {
        d->Unblock();
        d->WaitFor(kv::kInfinite);
    }
}

bool TOutsideDriver::Pause(int Ms) {
    // A step of at least 1 ms keeps the loop finite. For example, Ms 250 with StepMs 100 sleeps
    // 100, 100 and then 50.
    const int step = std::max<int>(1, OutsideLibTimings().StepMs);
    for (int left = Ms; left > 0; left -= step)
        if (!Sleep(static_cast<uint32_t>(std::min(step, left)))) return false;
    // Termination is checked again after the last step, so a terminate that arrives after the
    // final sleep still yields false.
    return !Terminated();
}

// CreateDriver calls this before Start, so the records sit in the driver before any session can
// take them.
void TOutsideDriver::SetPending(const TPendingRecord (&Pending)[2]) {
    std::lock_guard<std::mutex> g(FSessionLock);
    for (int i = 0; i < 2; ++i) FPending[i] = Pending[i];
}

void TOutsideDriver::SessionReady() {
    std::lock_guard<std::mutex> g(FSessionLock);
    FSessionReady = true;
    // This runs under FSessionLock, so another thread's StartRecord either lands in FPending
    // before the loop or goes straight to the session after it. Each sent record is cleared so it
    // is sent only once.
    for (int i = 0; i < 2; ++i) {
        if (!FPending[i].Set) continue;
        LibPutDevName(FPending[i].DevName);
        LibStartRec(i, FPending[i].FileName, FPending[i].TurnImage);
        FPending[i] = TPendingRecord{};
    }
}

void TOutsideDriver::SessionGone() {
    std::lock_guard<std::mutex> g(FSessionLock);
    FSessionReady = false;
}

bool TOutsideDriver::StartRecord(int Which, const std::string& FileName, bool TurnImage, const std::string& DevName) {
    if (Which < 0 || Which > 1) return false;
    std::lock_guard<std::mutex> g(FSessionLock);
    if (!FSessionReady) {
        // Which is 0 or 1, the two recording slots; a second request for the same slot overwrites
        // the first.
        FPending[Which] = TPendingRecord{true, FileName, DevName, TurnImage};
        return true;
    }
    LibPutDevName(DevName);
    // Only a library answer of exactly 1 counts as started.
    return LibStartRec(Which, FileName, TurnImage) == 1;
}

bool TOutsideDriver::StopRecord(int Which) {
    if (Which < 0 || Which > 1) return false;
    std::lock_guard<std::mutex> g(FSessionLock);
    if (!FSessionReady) {
        // A stop before the session exists cancels the kept start of that slot.
        FPending[Which] = TPendingRecord{};
        return true;
    }
    // Any non-negative library answer counts as stopped.
    return LibStopRec(Which) >= 0;
}

// Each callback returns at once on a null user value. Owner gives a strong reference held only for
// the call, so the stream thread lives through the handler.
void TOutsideDriver::CbStatus(const char* Key, void* User) {
    if (!User) return;
    if (auto o = static_cast<TOutsideDriver*>(User)->Owner()) o->OnLibStatus(Key);
}
void TOutsideDriver::CbFormat(const BITMAPINFOHEADER* Format, const WAVEFORMATEX* Audio, void* User) {
    if (!User) return;
    if (auto o = static_cast<TOutsideDriver*>(User)->Owner()) o->OnLibFormat(Format, Audio);
}
void TOutsideDriver::CbPicture(const uint8_t* Data, int32_t Len, void* User) {
    if (!User) return;
    if (auto o = static_cast<TOutsideDriver*>(User)->Owner()) o->OnLibPicture(Data, Len);
}
void TOutsideDriver::CbRawVideo(const uint8_t* Data, int32_t Len, void* User) {
    if (!User) return;
    if (auto o = static_cast<TOutsideDriver*>(User)->Owner()) o->OnLibRawVideo(Data, Len);
}
void TOutsideDriver::CbAudio(const uint8_t* Data, int32_t Len, void* User) {
    if (!User) return;
    if (auto o = static_cast<TOutsideDriver*>(User)->Owner()) o->OnLibAudio(Data, Len);
}
void TOutsideDriver::CbAlarm(int32_t Type, const void* Info, void* User) {
    if (!User) return;
    if (auto o = static_cast<TOutsideDriver*>(User)->Owner()) o->OnLibAlarm(Type, Info);
}

// ---------------------------------------------------------------------------------------------
// Stream thread

TVideoThread_OutsideLib::TVideoThread_OutsideLib(int LibType, const std::string& Host, const std::string& User,
                                                 const std::string& Password, bool CreateSuspended)
    : TVideoThread_Base(Host, Host, User, Password, 0, CreateSuspended), FLibType(LibType) {
    // FAddress and FPort are set before the thread runs, so FAddrLock is not taken here.
    ParseHostPort(Host, FAddress, FPort);
}

TVideoThread_OutsideLib::~TVideoThread_OutsideLib() {
    Terminate();
    // Join runs first so Execute's own StopDriver has finished; the StopDriver after it then finds
    // FDriver empty or stops a driver still left.
    Join();
    StopDriver();
}

void TVideoThread_OutsideLib::GetHost(std::string& Text) {
    std::lock_guard<std::mutex> g(FAddrLock);
    Text = FAddress;
}

int TVideoThread_OutsideLib::GetPort() {
    std::lock_guard<std::mutex> g(FAddrLock);
    return FPort;
}

std::string TVideoThread_OutsideLib::Address() {
    std::lock_guard<std::mutex> g(FAddrLock);
    return FAddress;
}

void TVideoThread_OutsideLib::LibPorts(int& Data, int& Ctrl, int& Alarm) const {
    Data = FDataPort;
    Ctrl = FCtrlPort;
    Alarm = FAlarmPort;
}

bool TVideoThread_OutsideLib::StartVideo() {
    FReceiving = true;
    return true;
}

void TVideoThread_OutsideLib::StopVideo() { FReceiving = false; }

std::shared_ptr<TOutsideDriver> TVideoThread_OutsideLib::Driver() {
    std::lock_guard<std::mutex> g(FDriverLock);
    return FDriver;
}

bool TVideoThread_OutsideLib::HasDriver() { return Driver() != nullptr; }

void TVideoThread_OutsideLib::SetFrameRate(double Rate) {
    // The rate is kept even when no driver can be made yet; Execute reads it once the host is
    // known.
    FRequestedRate = Rate;
    if (Rate >= 1) {
        // Before the camera is found the wish is kept; the thread makes the driver after the lookup.
        if (FHostKnown && !Terminated()) CreateDriver();
    } else if (HasDriver()) {
        // A rate below 1 removes an existing driver and shows the plain remote status.
        StopDriver();
        DoStatusText("IDS_REMOTENORMAL");
    }
}

void TVideoThread_OutsideLib::CreateDriver() {
    std::lock_guard<std::mutex> g(FDriverLock);
    // At most one driver exists; a second call returns while one is present.
    if (FDriver) return;
    auto d = MakeDriver();
    if (!d) return;
    // The pending records move to the new driver and are cleared here, so each is handed over
    // once. The meter restarts for the new session.
    d->SetPending(FPending);
    for (auto& p : FPending) p = TPendingRecord{};
    {
        std::lock_guard<std::mutex> s(FStatLock);
        FMeter.Reset();
    }
    FDriver = d;
    d->Start();
}

void TVideoThread_OutsideLib::StopDriver() {
    std::shared_ptr<TOutsideDriver> d;
    {
        std::lock_guard<std::mutex> g(FDriverLock);
        // The driver is taken out under the lock but stopped and released outside it, so a Release
        // that waits in the calling thread does not hold FDriverLock.
        d.swap(FDriver);
    }
    if (!d) return;
    d->Stop();
    TOutsideDriver::Release(d);
}

bool TVideoThread_OutsideLib::StartRecord(int Which, const std::string& FileName, bool TurnImage,
                                          const std::string& DevName) {
    if (Which < 0 || Which > 1) return false;
    std::shared_ptr<TOutsideDriver> d;
    {
        std::lock_guard<std::mutex> g(FDriverLock);
        d = FDriver;
        // With no driver, the request is kept in this thread's own pending records, which
        // CreateDriver hands on.
        if (!d) {
            FPending[Which] = TPendingRecord{true, FileName, DevName, TurnImage};
            return true;
        }
    }
    // The driver call runs without FDriverLock; the local shared_ptr keeps the driver alive
    // meanwhile.
    return d->StartRecord(Which, FileName, TurnImage, DevName);
}

bool TVideoThread_OutsideLib::StopRecord(int Which) {
    if (Which < 0 || Which > 1) return false;
    std::shared_ptr<TOutsideDriver> d;
    {
        std::lock_guard<std::mutex> g(FDriverLock);
        d = FDriver;
        if (!d) {
            FPending[Which] = TPendingRecord{};
            return true;
        }
    }
    return d->StopRecord(Which);
}

bool TVideoThread_OutsideLib::StopAndTerminate() {
    // Returns whether the thread was still running. The driver is stopped before the stream thread
    // is marked terminated.
    const bool running = Started() && !Finished();
    StopDriver();
    Terminate();
    return running;
}

bool TVideoThread_OutsideLib::Lookup() {
    // Two tries of the first ID server, for 910 then two of the second.
    const int servers = FLibType == 910 ? 2 : 1;
    for (int s = 0; s < servers; ++s) {
        for (int i = 0; i < 2 && !Terminated(); ++i) {
            DoStatusText("IDS_SEARCHREMOTE");
            // Each try starts from the configured password and user, which the query may replace,
            // and from port 80.
            std::string host, password = FPassword, account = FUser;
            int port = 80;
            const bool ok = s == 0 ? QueryRemoteAddr(host, port, password, account)
                                   : QueryRemoteAddr2(host, port, password, account);
            // Success needs both a true answer and a non-empty host. When every try fails, 910
            // makes four queries and 913 makes two.
            if (ok && !host.empty()) {
                std::lock_guard<std::mutex> g(FAddrLock);
                FAddress = host;
                FPort = port;
                return true;
            }
        }
    }
    return false;
}

void TVideoThread_OutsideLib::Execute() {
    try {
        // An address containing a dot, or one marked direct, is used as it is; anything else is
        // treated as a device ID to look up.
        if (FDirect || FAddress.find('.') != std::string::npos) {
            DoStatusText("IDS_RECEIVING");
        } else {
            // Lookup rounds repeat until one succeeds or the thread ends, with a pause of
            // LookupPauseMs, taken in idle steps, between rounds.
            while (!Terminated() && !Lookup()) {
                if (Terminated()) break;
                DoStatusText("IDS_ERR_CONNECTDNSSERVER");
                const int step = std::max<int>(1, OutsideLibTimings().IdleStepMs);
                for (int left = OutsideLibTimings().LookupPauseMs; left > 0 && !Terminated(); left -= step)
                    SleepMs(std::min(step, left));
            }
        }
        if (!Terminated()) {
            {
                std::lock_guard<std::mutex> s(FStatLock);
                FMeter.Reset();
            }
            RaiseErrorClear(58);
            // FHostKnown is set before the rate is read. A SetFrameRate racing with this either
            // sees it true and makes the driver itself, or leaves a rate this check catches;
            // CreateDriver ignores whichever call comes second.
            FHostKnown = true;
            if (FRequestedRate.load() >= 1) CreateDriver();
            while (!Terminated()) SleepMs(OutsideLibTimings().IdleStepMs);
        }
    } catch (...) {
        kv::DebugLog("outside-library thread %d: unexpected exception", FLibType);
    }
    // Every path, thrown or not, stops the driver before the thread reports its end and
    // disconnects.
    StopDriver();
    ThreadFinished();
    RaiseDisconnected();
}

// ---------------------------------------------------------------------------------------------
// Callbacks

void TVideoThread_OutsideLib::OnLibStatus(const char* Key) {
    if (Terminated() || !Key) return;
    // strnlen caps the text at 256 bytes even when the library's key has no terminator within
    // them.
    DoStatusText(std::string(Key, strnlen(Key, 256)));
}

void TVideoThread_OutsideLib::OnLibFormat(const BITMAPINFOHEADER* Format, const WAVEFORMATEX* Audio) {
    if (Terminated() || !Format) return;
    // A missing audio format becomes a value-initialized one.
    const WAVEFORMATEX audio = Audio ? *Audio : WAVEFORMATEX{};
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        FVideoFormat = *Format;
        FAudioFormat = audio;
    }
    // The formats are stored under FLock before the subclass hook and the connected event. The
    // meter then restarts so rates of the old format are not mixed in.
    FormatChanged(*Format);
    {
        std::lock_guard<std::mutex> s(FStatLock);
        FMeter.Reset();
    }
    RaiseConnected(*Format, audio);
}

void TVideoThread_OutsideLib::OnLibPicture(const uint8_t* Data, int Len) {
    if (Terminated() || !Data || Len <= 0) return;
    // Pictures are passed on only while video is wanted, but they are counted either way.
    if (FReceiving) RaiseVideoSample(NextFrameIndex(), Data, kv::Now(), true, Len);
    // Frames are counted where they come compressed; a library that hands only pictures is
    // counted here.
    if (!FRawSeen) Statistics(static_cast<size_t>(Len));
}

void TVideoThread_OutsideLib::OnLibRawVideo(const uint8_t* Data, int Len) {
    if (Terminated() || !Data || Len <= 0) return;
    // FRawSeen is never cleared, so after the first raw frame pictures are no longer counted.
    FRawSeen = true;
    RaiseRawVideo(NextFrameIndex(), Data, kv::Now(), true, Len);
    Statistics(static_cast<size_t>(Len));
}

void TVideoThread_OutsideLib::OnLibAudio(const uint8_t* Data, int Len) {
    if (Terminated() || !FReceiving || !Data || Len <= 0) return;
    // fetch_add gives each audio sample its own index even when callbacks come on several threads.
    RaiseAudioSample(FAudioIndex.fetch_add(1), Data, Len);
}

void TVideoThread_OutsideLib::OnLibAlarm(int Type, const void* Info) {
    if (Terminated()) return;
    TAlarmInfo info;
    info.Value = Type;
    info.Data = Info;
    RaiseAlarm(true, Type, info, kv::Now());
}

void TVideoThread_OutsideLib::Statistics(size_t Bytes) {
    double fps = 0, kb = 0;
    {
        std::lock_guard<std::mutex> g(FStatLock);
        // Only the meter is held under FStatLock; the rate setters and the status text run outside
        // it.
        if (!FMeter.Count(Bytes, OutsideLibTimings().StatisticsMs, fps, kb)) return;
    }
    // The subclass may replace the counted rates with the library's own before they are shown.
    LibRates(fps, kb);
    SetMeasuredFrameRate(fps);
    SetMeasuredDataRate(kb);
    // The library's picture and frame callbacks may come on threads of their own: each makes the
    // text in its own room.
    std::string& text = StatusTextRoom();
    MakeRateStatusText(text, fps, kb, false);
    DoStatusPlain(text);
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<TVideoThread_Base> CreateOutsideLibThread(int LibType, const std::string& Host,
                                                          const std::string& User, const std::string& Password,
                                                          int DataPort, int CtrlPort, int AlarmPort) {
    std::shared_ptr<TVideoThread_OutsideLib> t;
    // Only 910 and 913 make a thread; any other type gives null.
    if (LibType == 910) t = std::make_shared<TVideoThread_910>(Host, User, Password, true);
    else if (LibType == 913) t = std::make_shared<TVideoThread_913>(Host, User, Password, true);
    if (!t) return nullptr;
    t->SetDirectAddress(true);   // the dispatcher has found the camera already
    t->SetPorts(DataPort, CtrlPort, AlarmPort);
    return t;
}
