/*
 * Each driver copies its owner's connection settings when made, then on its own thread has the
 * main window create a library connection object, binds the callbacks, passes address, account,
 * rate and decoding, marks the session ready and keeps the connection going until stopped. On the
 * way out it clears the callbacks, drops the handle under FSessionLock and has the main window
 * free the object. Calls from other threads (PTZ, audio, decoding, rates) go through FSessionLock
 * and answer -1 or false while no session is ready. The stream thread reaches the driver through
 * Driver910 and does nothing while there is none.
 */
#include "devices/video_thread_910.h"

#include "core/messages_ids.h"
#include "core/settings.h"
#include "platform/qt/messages.h"

// ---------------------------------------------------------------------------------------------
// Driver

TVideoThread_910Video::TVideoThread_910Video(const std::shared_ptr<TVideoThread_910>& Owner)
    : TOutsideDriver(Owner, "910-driver") {
    // The settings are copied once here: a later change on the owner does not reach a driver that
    // already exists, except decoding through SetDecode.
    FID = Owner->DeviceID();
    FAddress = Owner->Address();
    FPort = Owner->GetPort();
    Owner->LibPorts(FDataPort, FCtrlPort, FAlarmPort);
    FUser = Owner->UserName();
    FPassword = Owner->Password();
    FRate = Owner->GetRequestedRate();
    FDecode = Owner->GetDecode();
}

TVideoThread_910Video::~TVideoThread_910Video() {
    Terminate();
    Join();
}

void TVideoThread_910Video::ClearCallbacks() {
    // The handle changes on this thread only.
    if (!FHandle) return;
    FDll.SetOnStatus(FHandle, nullptr, nullptr);
    FDll.SetOnConnected(FHandle, nullptr, nullptr);
    FDll.SetOnVSample(FHandle, nullptr, nullptr);
    FDll.SetOnUnVSample(FHandle, nullptr, nullptr);
    FDll.SetOnASample(FHandle, nullptr, nullptr);
    FDll.SetOnAlarm(FHandle, nullptr, nullptr);
}

int TVideoThread_910Video::LibPutDevName(const std::string& Name) { return FDll.PutDevName(FHandle, Name); }
int TVideoThread_910Video::LibStartRec(int Slot, const std::string& FileName, bool TurnImage) {
    return FDll.StartRec(FHandle, Slot, FileName, TurnImage);
}
int TVideoThread_910Video::LibStopRec(int Slot) { return FDll.StopRec(FHandle, Slot); }

int TVideoThread_910Video::PTZ(int Command, int Param) {
    std::lock_guard<std::mutex> g(FSessionLock);
    // -1 without a session; the stream thread's PTZ turns any negative answer into 0.
    return FSessionReady ? FDll.PTZ(FHandle, Command, Param) : -1;
}
int TVideoThread_910Video::StartAudio() {
    std::lock_guard<std::mutex> g(FSessionLock);
    return FSessionReady ? FDll.StartAudio(FHandle) : -1;
}
int TVideoThread_910Video::StopAudio() {
    std::lock_guard<std::mutex> g(FSessionLock);
    return FSessionReady ? FDll.StopAudio(FHandle) : -1;
}
void TVideoThread_910Video::SetDecode(bool Enable) {
    std::lock_guard<std::mutex> g(FSessionLock);
    FDecode = Enable;
    // FDecode is kept even without a session, so Execute applies it with StartDec once the handle
    // exists.
    if (!FSessionReady) return;
    if (Enable) FDll.StartDec(FHandle);
    else FDll.StopDec(FHandle);
}
bool TVideoThread_910Video::Rates(double& Fps, double& KBps) {
    // Asked from a callback: never wait for a stop that may be waiting for this very callback.
    std::unique_lock<std::mutex> g(FSessionLock, std::try_to_lock);
    if (!g.owns_lock() || !FSessionReady) return false;
    Fps = FDll.GetFrameRate(FHandle);
    KBps = FDll.GetDataRate(FHandle);
    return true;
}

void TVideoThread_910Video::Execute() {
    const TOutsideLibTimings& tm = OutsideLibTimings();
    if (!FDll.Loaded()) {
        // Nothing could ever answer: no polling, just wait to be stopped.
        while (Pause(tm.ConnectedWaitMs)) {
        }
        return;
    }
    // The library makes its connection objects on the UI thread only.
    TDevHandle h = reinterpret_cast<TDevHandle>(
        kv::SendMessage(kv::MainWindowHandle(), WM_DLL910_CREATE, reinterpret_cast<intptr_t>(&FDll), 0));
    {
        std::lock_guard<std::mutex> g(FSessionLock);
        FHandle = h;
    }
    if (h) {
        FDll.SetCache(h, GVideoCache.load() ? 15 : 0);
        {
            auto o = Owner();
            // Callbacks are bound only while the owner still exists and no stop has come;
            // otherwise the session runs without them.
            if (o && !Terminated()) {
                FDll.SetOnStatus(h, &CbStatus, this);
                FDll.SetOnConnected(h, &CbFormat, this);
                FDll.SetOnVSample(h, &CbPicture, this);
                FDll.SetOnUnVSample(h, &CbRawVideo, this);
                FDll.SetOnASample(h, &CbAudio, this);
                FDll.SetOnAlarm(h, &CbAlarm, this);
            }
        }
        FDll.PutIP(h, FID, FAddress, FPort, FDataPort, FCtrlPort, FAlarmPort);
        FDll.PutAuth(h, FUser, FPassword);
        FDll.PutVRate(h, FRate);
        {
            std::lock_guard<std::mutex> g(FSessionLock);
            if (FDecode) FDll.StartDec(h);
        }
        SessionReady();
        bool connected = false;
        while (!Terminated()) {
            // Once connected it never connects again: the loop only waits ConnectedWaitMs at a
            // time until Pause answers false; until then each failed attempt is retried after
            // RetryMs.
            if (!connected) connected = FDll.Connect(h, 1) == 0 && FDll.Start(h) == 0;
            if (!Pause(connected ? tm.ConnectedWaitMs : tm.RetryMs)) break;
        }
        SessionGone();
    }
    // Runs also when creation failed; with a null handle it returns at once.
    ClearCallbacks();
    if (h) {
        {
            // Cleared under the lock before the release, so readers under FSessionLock never see a
            // handle whose object is being freed.
            std::lock_guard<std::mutex> g(FSessionLock);
            FHandle = nullptr;
        }
        // The handle travels by address; only an answer of 1 means the main window released the
        // object.
        const intptr_t done = kv::SendMessage(kv::MainWindowHandle(), WM_DLL910_RELEASE,
                                              reinterpret_cast<intptr_t>(&FDll), reinterpret_cast<intptr_t>(&h));
        // No main window any more (closing): the object is freed here rather than left running in
        // a library that goes with this driver.
        if (done != 1) FDll.Release(h);
    }
}

// ---------------------------------------------------------------------------------------------
// Stream thread

TVideoThread_910::TVideoThread_910(const std::string& Host, const std::string& User, const std::string& Password,
                                   bool CreateSuspended)
    : TVideoThread_OutsideLib(910, Host, User, Password, CreateSuspended) {}

TVideoThread_910::~TVideoThread_910() {
    Terminate();
    Join();
}

std::shared_ptr<TOutsideDriver> TVideoThread_910::MakeDriver() {
    return std::make_shared<TVideoThread_910Video>(std::static_pointer_cast<TVideoThread_910>(shared_from_this()));
}

std::shared_ptr<TVideoThread_910Video> TVideoThread_910::Driver910() {
    return std::static_pointer_cast<TVideoThread_910Video>(Driver());
}

bool TVideoThread_910::LibRates(double& Fps, double& KBps) {
    auto d = Driver910();
    // False when there is no driver, no session, or the driver's lock is busy at that moment.
    return d && d->Rates(Fps, KBps);
}

void TVideoThread_910::SetDecode(bool Enable) {
    // The base class records the choice first, so a driver made later picks it up through
    // GetDecode in its constructor; a running driver applies it at once.
    TVideoThread_Base::SetDecode(Enable);
    if (auto d = Driver910()) d->SetDecode(Enable);
}

bool TVideoThread_910::TalkOpen() {
    auto d = Driver910();
    // StartAudio answers 0 on success; without a driver or session this is false.
    return d && d->StartAudio() == 0;
}

void TVideoThread_910::TalkClose() {
    if (auto d = Driver910()) d->StopAudio();
}

void TVideoThread_910::GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) {
    // An empty format: the talk channel of this type never opens.
    BlockSize = 960;
    // BlockSize stays 960 even though the format is all zero.
    Format = WAVEFORMATEX{};
}

int TVideoThread_910::PTZ(int, int, int, int Command, int, int Param, uint8_t, int) {
    auto d = Driver910();
    // Any answer of 0 or more counts as done and gives 1.
    return d && d->PTZ(Command, Param) >= 0 ? 1 : 0;
}
