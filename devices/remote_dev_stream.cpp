#include "devices/remote_dev_stream.h"

#include "core/settings.h"
#include "devices/video_thread_base.h"
#include "platform/ini_file.h"

TRemote_Dev_Stream::TRemote_Dev_Stream(const std::string& ID, int SubType, int DevType, const kv::IniFile* Ini,
                                       const TDevRow* Row)
    : TRemote_Dev_Base(ID, SubType, DevType, Ini, Row) {
    if (Ini) {
        FP2pProxys = Ini->ReadString("Global", "P2pProxys", "");
        FVRate = Ini->ReadFloat("Global", "VRate", 30.0);
    }
}

std::shared_ptr<TVideoThread_Base> TRemote_Dev_Stream::GetThread() {
    std::lock_guard<std::mutex> g(FThreadLock);
    return FThread;
}

double TRemote_Dev_Stream::GetFrameRate() {
    auto t = GetThread();
    return t ? t->GetMeasuredFrameRate() : 0;
}

double TRemote_Dev_Stream::GetDataRate() {
    auto t = GetThread();
    return t ? t->GetMeasuredDataRate() : 0;
}

int TRemote_Dev_Stream::PTZCommand(int Command, int Speed, int Param, uint8_t Flag, int Delay) {
    auto t = GetThread();
    return t ? t->PTZ(FPTZ, FPTZAddr, FPTZBrau, Command, Speed, Param, Flag, Delay) : 0;
}

void TRemote_Dev_Stream::Tick(int IntervalMs) {
    TRemote_Dev_Base::Tick(IntervalMs);
    if (FAlarmMgr) FAlarmMgr->AlarmTimer(IntervalMs);
}

bool TRemote_Dev_Stream::IsStreamNeeded() {
    if (GAutoDecRate.load() && !IsStreamBusy()) return GetThread() && GAutoDecRateNum.load() > 1e-5;
    return true;
}

void TRemote_Dev_Stream::PaceThread(TVideoThread_Base& Thread) {
    if (GAutoDecRate.load()) Thread.SetFrameRate(IsStreamBusy() ? FVRate : GAutoDecRateNum.load());
}

void TRemote_Dev_Stream::RequireStream() {
    if (FStarted && IsStreamNeeded()) StartThread();
    if (auto t = GetThread()) PaceThread(*t);
}

bool TRemote_Dev_Stream::ThreadExistsOrStopping() {
    std::lock_guard<std::mutex> g(FThreadLock);
    // A handler still running while the device stops must never leave a new thread behind.
    if (FStopping > 0) return true;
    if (!FThread) return false;
    FThread->Resume();
    return true;
}

void TRemote_Dev_Stream::SetCommonHandlers(TVideoThread_Base& Thread) {
    Thread.SetServices(FactoriesPtr());
    // The handlers reach the device only through the thread's gate: stopping closes it and waits
    // until none runs before the device may go.
    Thread.SetOnVideoSample([this](int i, const uint8_t* d, kv::TDateTime tm, bool k, int l) {
        return OnVideoFrame(i, d, tm, k, l);
    });
    Thread.SetOnAudioSample([this](int i, const uint8_t* d, int l) { OnAudioBlock(i, d, l); });
    Thread.SetOnStatusText([this](const std::string& s) { OnStatusText(s); });
    Thread.SetOnConnected([this](TVideoThread_Base* s, const BITMAPINFOHEADER& v, const WAVEFORMATEX& a) {
        return OnFormat(s, v, a);
    });
    Thread.SetOnDisconnected([this, self = weak_from_this()] {
        // This handler frees its own thread, after which stopping the device no longer waits for
        // it: the device is kept until the handler is done.
        const auto keep = self.lock();
        OnThreadEnd();
    });
    Thread.SetOnError([this](int b) { OnStreamError(b); });
    Thread.SetOnErrorClear([this](int b) { ClearDevError(b); });
    Thread.SetOnAlarm([this](void* s, bool st, int tr, const TAlarmInfo& info, kv::TDateTime tm) {
        return RaiseAlarm(s, st, tr, info, tm);
    });
    Thread.SetOnDeviceInfo([this](const void* d, size_t l) { SetDevInfo(d, l); });
    int cur = FStream;
    if (cur == 2) cur = HasFullScreenView() ? 0 : 1;
    FCurStream = cur;
    Thread.SetStream(cur);
}

void TRemote_Dev_Stream::InstallThread(std::shared_ptr<TVideoThread_Base> Thread) {
    bool installed = false;
    {
        std::lock_guard<std::mutex> g(FThreadLock);
        // A stop (or another start) came in while this thread was being made: it is not needed.
        if (FStopping == 0 && !FThread) {
            FThread = Thread;
            installed = true;
        }
    }
    if (!installed) {
        Thread->ClearEvents();
        Thread->StopVideo();
        Thread->StopAndTerminate();
        TVideoThread_Base::ReleaseThread(Thread);
        return;
    }
    Thread->Resume();
    Connect();
}

void TRemote_Dev_Stream::BeginStop() {
    // No handler reaches the device from here on, and the thread ends by itself; the Stop that
    // follows waits for a handler still running and takes the thread off.
    if (auto t = GetThread()) {
        t->CloseEvents();
        // Nothing is decoded from here on: when hundreds of streams stop together, the pictures no
        // one will see leave the cores to the stopping.
        t->SetDecode(false);
        t->StopAndTerminate();
    }
}

void TRemote_Dev_Stream::FreeThread() {
    // The gate closes while the thread is still the device's: a handler that runs meanwhile finds
    // it and never makes a second one. Only then is the thread taken off. The wait is bounded and
    // serves messages a handler may be blocked in.
    std::shared_ptr<TVideoThread_Base> t = GetThread();
    if (!t) return;
    t->ClearEvents();
    {
        std::lock_guard<std::mutex> g(FThreadLock);
        if (FThread != t) return;   // another caller took it off and tears it down
        FThread.reset();
    }
    t->StopVideo();
    t->StopAndTerminate();
    TVideoThread_Base::ReleaseThread(t);
}

TRemote_Dev_Stream::TStopping::TStopping(TRemote_Dev_Stream& Dev) : FDev(Dev) {
    std::lock_guard<std::mutex> g(FDev.FThreadLock);
    ++FDev.FStopping;
}

TRemote_Dev_Stream::TStopping::~TStopping() {
    std::lock_guard<std::mutex> g(FDev.FThreadLock);
    --FDev.FStopping;
}

void TRemote_Dev_Stream::RestartForNewFormat(bool ClearErrors) {
    FStarted = false;
    OnDisconnected();
    FStarted = true;
    if (ClearErrors) FErrorBits = 0;
    TDevNotifyEvent e;
    {
        std::lock_guard<std::mutex> g(FStatusLock);
        e = FOnStart;
    }
    if (e) e(this);
}

void TRemote_Dev_Stream::OnStatusText(const std::string& Text) {
    {
        std::lock_guard<std::mutex> g(FStatusLock);
        FStatusText = Text;
    }
    std::string room;
    StatusToViews(WithRecordNote(Text, room));
}
