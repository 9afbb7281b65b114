/*
 * Runs the stream thread of one plug-in camera. Execute's loop makes, keeps and tears down a
 * TDevDll binding, and reconnects when the requested rate changes, the stream index changes, the
 * binding is lost, or too many rounds pass without a frame. The static Cb* functions pass each
 * plug-in callback, through its user value, to an OnDev* handler; those handlers count frames and
 * bytes under FStatLock for Statistics and raise the base class's events. Calls from other threads
 * go through DllUse, which counts them under FDllLock, and Disconnect frees the binding only after
 * that count falls to zero. Recording, PTZ, talk and snapshot requests reach the plug-in, go to
 * the camera as HTTP requests, or wait as pending names for the next Connect.
 */
#include "devices/video_thread_hisi.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "core/encodings.h"
#include "core/lang.h"
#include "core/settings.h"
#include "devices/dev_type_table.h"
#include "devices/device_services.h"
#include "jpeg.h"
#include "platform/clock.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/qt/messages.h"

namespace {

// Error bits a fresh connection clears: password, connection, server connection, server other.
constexpr int kConnectErrorBits = ERRTYPE_PWD | ERRTYPE_CONNECT | ERRTYPE_CONNSERVER | ERRTYPE_SERVEROTHER;
// Parameter code asked for after a format notice on type 922; OnDevParam raises the device
// information only for this code.
constexpr int kParamDeviceInfo = 9985;

// True for any GVerType outside 5000..5999 inclusive: 4999 and 6000 give true, 5500 gives false.
// FRelay is set from a connect result or a relay alarm only when this is true.
bool RelayEdition() {
    const int v = GVerType.load();
    return v < 5000 || v > 5999;
}

// Whole seconds of the tick count, truncated: 2999 ms gives 2. Used for FConnectSec and the relay
// time left.
int64_t NowSec() { return static_cast<int64_t>(kv::TickCountMs() / 1000); }

// The rate pattern ".0": one decimal, no forced integer digit.
bool HasLineBreak(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the pattern is
    // not replaced again: replacing "A" with "AA" in "A" gives "AA" once.
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

}  // namespace

// The binding is taken only while FGate is set and not closing. The user count is then raised
// under FDllLock, so DrainGate waits for this use; otherwise Dll stays null and the caller must
// test it.
TVideoThread_Hisi::DllUse::DllUse(TVideoThread_Hisi& T) : T(T) {
    std::lock_guard<std::mutex> g(T.FDllLock);
    if (T.FGate && !T.FDllClosing) {
        Dll = T.FGate;
        ++T.FDllUsers;
    }
}

// A use that got no binding leaves the count alone. The last use to leave wakes DrainGate through
// FDllIdle.
TVideoThread_Hisi::DllUse::~DllUse() {
    if (!Dll) return;
    std::lock_guard<std::mutex> g(T.FDllLock);
    if (--T.FDllUsers == 0) T.FDllIdle.notify_all();
}

// With IsHost, the connect address is split into host text and port. Otherwise the whole address
// is kept as host text, and the port keeps its default until SetPort or a lookup changes it.
TVideoThread_Hisi::TVideoThread_Hisi(int DevType, bool CreateSuspended, int ConnMode, bool IsHost,
                                     const std::string& Password, const std::string& Account,
                                     const std::string& DeviceAddress, const std::string& ConnectAddress)
    : TVideoThread_Base(ConnectAddress, DeviceAddress, Account, Password, ConnMode, CreateSuspended),
      FDevType(DevType), FIsHost(IsHost), FDeviceAddress(DeviceAddress) {
    FDirect = IsHost;
    if (FDirect) ParseHostPort(ConnectAddress, FHostText, FPort);
    else FHostText = ConnectAddress;
}

// Terminate and Set wake the loop out of any Wait so Join can return. Execute disconnects on its
// own exit, so this later Disconnect finds no binding and returns at once.
TVideoThread_Hisi::~TVideoThread_Hisi() {
    Terminate();
    FWake.Set();
    Join();
    Disconnect();
}

void TVideoThread_Hisi::SetHostText(const std::string& Host) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    FHostText = Host;
}
void TVideoThread_Hisi::GetHost(std::string& Text) {
    std::lock_guard<std::recursive_mutex> g(FLock);
    Text = FHostText;
}
int TVideoThread_Hisi::GetPort() {
    std::lock_guard<std::recursive_mutex> g(FLock);
    return FPort;
}

bool TVideoThread_Hisi::HasBinding() {
    std::lock_guard<std::mutex> g(FDllLock);
    return FDll != nullptr;
}

// For type 922 the ID loses every '-' and is upper-cased. A cleaned ID of exactly 20 characters
// binds plug-in 922; any other length binds 925, so "ab-cd" becomes "ABCD" and type 925. Other
// types keep both the ID and the type.
int TVideoThread_Hisi::PluginTypeFor(int DevType, const std::string& ID, std::string* CleanID) {
    std::string id = ID;
    if (DevType == 922) {
        id.clear();
        for (char c : ID)
            if (c != '-') id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (CleanID) *CleanID = id;
    if (DevType == 922) return id.size() == 20 ? 922 : 925;
    return DevType;
}

// ---------------------------------------------------------------------------------------------
// The loop

void TVideoThread_Hisi::Execute() {
    // Statistics restart when the thread starts, so the first rate covers only this run; the
    // connect error bits are cleared once here.
    try {
        {
            std::lock_guard<std::mutex> g(FStatLock);
            FStatTime = kv::TickCountMs();
            FStatFrames = 0;
            FStatBytes = 0;
        }
        FNoFrame = 0;
        RaiseErrorClear(kConnectErrorBits);
        // lastRate starts equal to the wish, so the first pass enters the block below only because
        // no binding exists yet.
        double lastRate = FRequestedRate.load();
        int usedIndex = FStreamIndex.load();
        const auto& to = StreamTimeouts();
        while (!Terminated()) {
            const double rate = FRequestedRate.load();
            // The rates are doubles, so a difference of 0.00001 or less counts as no change.
            if (std::fabs(rate - lastRate) > 0.00001 || !HasBinding()) {
                // A live binding replaced on a rate change is no failure: its recordings go on.
                const bool live = HasBinding();
                // A rate of 1 or more means streaming: the old binding goes, then Connect runs
                // with the current stream index. A failed Connect raises the video error and frees
                // its half-made binding, so the loop retries after the reconnect wait. Below 1, no
                // binding is kept at all.
                if (rate >= 1.0) {
                    Disconnect();
                    if (Terminated()) break;
                    if (live) EndRecordings(true);
                    usedIndex = FStreamIndex.load();
                    if (!Connect()) {
                        RaiseError(ERRTYPE_VIDEO);
                        Disconnect();
                    }
                } else {
                    Disconnect();
                    if (live) EndRecordings(false);
                    DoStatusText("IDS_REMOTENORMAL");
                }
                lastRate = rate;
            }
            if (HasBinding()) {
                // A SwitchStream while connected drops the binding and restarts the loop; the next
                // pass reconnects because HasBinding is then false.
                if (FStreamIndex.load() != usedIndex) {
                    Disconnect();
                    if (Terminated()) break;
                    EndRecordings(true);
                    continue;
                }
                // Waits one loop period unless SwitchStream, a recording notice or termination
                // sets the event first.
                FWake.Wait(static_cast<uint32_t>(to.LoopMs));
                if (Terminated()) break;
                // Woken for the plug-in's word on a recording: no round of the loop passed.
                if (DeliverRecordNotices()) continue;
                LoopRound();
                // FNoFrame counts rounds since the last compressed frame. Only the round equal to
                // GErrAlarmTime raises the error: with 10, the tenth frameless round does. Zero or
                // a negative value never matches, because the count is at least 1 after the
                // increment.
                if (++FNoFrame == GErrAlarmTime.load()) {
                    RaiseError(ERRTYPE_VIDEO);
                    Disconnect();
                }
            }
            // Without a binding the loop waits the reconnect period before trying again. The Reset
            // re-arms the event so the next Wait blocks.
            if (!HasBinding() && !Terminated()) FWake.Wait(static_cast<uint32_t>(to.ReconnectMs));
            FWake.Reset();
        }
    } catch (...) {
        // Any exception ends the loop; the teardown below still runs.
        kv::DebugLog("stream thread: unexpected exception");
    }
    // Every exit tears down the same way: the binding is freed, then the finished and disconnected
    // events are raised.
    Disconnect();
    ThreadFinished();
    RaiseDisconnected();
}

// Host and port start from the stored values. A direct address, or a device address that holds a
// dot, needs no lookup. Otherwise the first lookup server is tried up to three times, then the
// second, sleeping RetrySleepMs after each failure; termination stops the retries early.
bool TVideoThread_Hisi::LookupAddress(std::string& Host, int& Port, std::string& User, std::string& Password,
                                      int RetrySleepMs) {
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        Host = FHostText;
        Port = FPort;
    }
    if (FDirect || FDeviceAddress.find('.') != std::string::npos) {
        // A dotted device address that is not direct takes host and port parsed from FHost.
        if (!FDirect) ParseHostPort(FHost, Host, Port);
        DoStatusText("IDS_RECEIVING");
        return true;
    }
    bool found = false;
    // At worst six queries and six sleeps: three per server.
    for (int server = 0; server < 2 && !found; ++server) {
        for (int i = 0; i < 3 && !found && !Terminated(); ++i) {
            DoStatusText("IDS_SEARCHREMOTE");
            found = server == 0 ? QueryRemoteAddr(Host, Port, Password, User)
                                : QueryRemoteAddr2(Host, Port, Password, User);
            if (!found) SleepMs(RetrySleepMs);
        }
    }
    if (!found) {
        DoStatusText("IDS_ERR_CONNECTDNSSERVER");
        return false;
    }
    // A found address is stored, so GetHost and GetPort report it to the PTZ and snapshot
    // requests.
    std::lock_guard<std::recursive_mutex> g(FLock);
    FHostText = Host;
    FPort = Port;
    return true;
}

void TVideoThread_Hisi::LoopRound() {
    // The loop refreshes statistics only once a frame rate has been measured; until then they run
    // only from each raw frame.
    FDll->OnTimer(1000);
    if (FFrameRate.load() != 0) Statistics();
}

// Steps in order: lookup, binding made and published, decoding and callbacks set, address,
// credentials, rate, connect, start, pending recordings. Returns false after a failed lookup,
// termination, a connect result other than 0 or 1, or a failed Start. Any binding made stays in
// FDll, and the caller's Disconnect frees it.
bool TVideoThread_Hisi::Connect() {
    std::string host, user = FUser, password = FPassword;
    int port;
    if (!LookupAddress(host, port, user, password, StreamTimeouts().LookupRetrySleepMs)) return false;
    if (Terminated()) return false;

    std::string id;
    const int pluginType = PluginTypeFor(FDevType, FDeviceAddress, &id);
    TDevDll* dll;
    {
        auto made = std::make_unique<TDevDll>(pluginType);
        made->SetOnGetParam([this](int code, const uint8_t* data, int len) { OnDevParam(code, data, len); });
        // Made whole before host threads can reach it through FDll: they call into its handle.
        made->Init(GP2PServer.get());
        std::lock_guard<std::mutex> g(FDllLock);
        FDll = std::move(made);
        FDllClosing = false;
        dll = FDll.get();
        // From here, DllUse in other threads reaches this binding.
        FGate = dll;
    }
    // The decoding wish may have changed while the plug-in was made: apply the latest one.
    ApplyDecodeWish(dll);
    RegisterCallbacks(dll);
    dll->PutIP(id, host, port, 0, 0, 0);
    dll->PutAuth(user, password);
    dll->PutVRate(FRequestedRate.load());
    FFrameRate = 0;
    FDataRate = 0;
    const int c = dll->Connect(FStreamIndex.load());
    // On relay editions a connect result of 1 marks a relayed connection; its time limit counts
    // from FConnectSec, set next.
    if (RelayEdition()) FRelay = c == 1;
    FConnectSec = NowSec();
    if (c != 0 && c != 1) return false;
    if (dll->Start() != 0) return false;
    // The gate was already opened above, so OpenGate is false here.
    RestartAfterStart(dll, false);
    FNoFrame = 0;
    return true;
}

// applied starts as the opposite of the wish, so the body runs at least once. It repeats while
// GetDecode changes between being read and the plug-in call, and ends when the last value applied
// is still the wish.
void TVideoThread_Hisi::ApplyDecodeWish(TDevDll* Dll) {
    for (bool applied = !GetDecode(); applied != GetDecode();) {
        applied = GetDecode();
        FPluginDecodes = applied;
        if (applied) Dll->StartDec();
        else Dll->StopDec();
    }
}

void TVideoThread_Hisi::RegisterCallbacks(TDevDll* dll) {
    // Cache value 15 when the global video cache is on, else 0.
    dll->SetCache(GVideoCache.load() ? 15 : 0);
    const auto& f = Services();
    // A main window handle from the services is preferred over the platform's; a zero handle is
    // not passed to the plug-in.
    const intptr_t mainWnd = f.MainWindowHandle ? f.MainWindowHandle() : static_cast<intptr_t>(kv::MainWindowHandle());
    if (mainWnd) dll->SetMainWnd(mainWnd);
    dll->SetOnStatus(&CbStatus, this);
    dll->SetOnConnected(&CbFormat, this);
    // When the plug-in accepts the planes callback, the 24-bit picture callback is cleared, so
    // each decoded frame arrives through one path only.
    FPlanes = dll->SetOnYUVSample(&CbPlanes, this);
    dll->SetOnVSample(FPlanes ? nullptr : &CbPicture, FPlanes ? nullptr : this);
    dll->SetOnUnVSample(&CbRawVideo, this);
    dll->SetOnASample(&CbAudio, this);
    // Read here so that OnDevAlarm knows whether the record alarm type carries a notice.
    FRecordNotice = dll->SendsRecordNotice();
    dll->SetOnAlarm(&CbAlarm, this);
    dll->SetOnPackage(&CbPackage, this);
}

void TVideoThread_Hisi::RestartAfterStart(TDevDll* dll, bool OpenGate) {
    std::string pending[2], devName;
    bool turn;
    {
        std::lock_guard<std::mutex> g(FDllLock);
        if (OpenGate) {
            FGate = dll;
            FDllClosing = false;
        }
        pending[0] = FPendingRec[0];
        pending[1] = FPendingRec[1];
        devName = FPendingDevName;
        turn = FPendingTurn;
    }
    for (int slot = 0; slot < 2; ++slot) {
        if (pending[slot].empty()) continue;
        dll->PutDevName(devName);
        dll->StartRec(slot, pending[slot], turn);
    }
    // A talk channel open before the reconnect belongs to the old connection: open it again.
    if (FTalking && dll->TalkOpen() != 0) FTalking = false;
}

void TVideoThread_Hisi::EndRecordings(bool Reopen) {
    // The plug-in closed the files with the binding. The device starts each recording again in a
    // new file (its manager's rotation), which the next Connect opens from the pending names; a
    // reopened name would overwrite the file just closed.
    for (int slot = 0; slot < 2; ++slot) {
        // Only slots marked as recording raise an end event, one each, carrying Reopen. Their
        // pending names are cleared, so the next Connect starts none of them.
        if (!FRecording[slot].load()) continue;
        {
            std::lock_guard<std::mutex> g(FDllLock);
            FPendingRec[slot].clear();
        }
        FRecording[slot] = false;
        RaiseRecordEnd(slot, Reopen);
    }
}

// Used by Disconnect before the drain and by StopVideo. The handlers are reached again only after
// the next Connect's RegisterCallbacks.
void TVideoThread_Hisi::ClearCallbacks(TDevDll* Dll) {
    Dll->SetOnStatus(nullptr, nullptr);
    Dll->SetOnConnected(nullptr, nullptr);
    Dll->SetOnVSample(nullptr, nullptr);
    Dll->SetOnYUVSample(nullptr, nullptr);
    Dll->SetOnUnVSample(nullptr, nullptr);
    Dll->SetOnASample(nullptr, nullptr);
    Dll->SetOnUnASample(nullptr, nullptr);
    Dll->SetOnPackage(nullptr, nullptr);
}

// Returns the binding even while it is closing; returns null when there is none.
TDevDll* TVideoThread_Hisi::CloseGate() {
    std::lock_guard<std::mutex> g(FDllLock);
    if (FGate) FDllClosing = true;   // calls of other threads answer "no binding" from now on
    return FGate;
}

void TVideoThread_Hisi::DrainGate() {
    // The binding goes only when no call of another thread is inside it, however long that takes:
    // a hung call costs this thread, never a freed library under a running call.
    std::unique_lock<std::mutex> g(FDllLock);
    if (!FDllIdle.wait_for(g, std::chrono::milliseconds(StreamTimeouts().TeardownLogMs),
                           [this] { return FDllUsers == 0; })) {
        kv::DebugLog("stream thread: waiting for a plug-in call of another thread");
        FDllIdle.wait(g, [this] { return FDllUsers == 0; });
    }
}

// The order matters. The gate is closed and the callbacks cleared first, so no new call or
// callback enters. The drain follows, then Stop, DisConnect and Unit on the plug-in. The pointer
// leaves FDll under the lock and is deleted outside it, so destruction never holds FDllLock.
void TVideoThread_Hisi::Disconnect() {
    TDevDll* dll;
    {
        std::lock_guard<std::mutex> g(FDllLock);
        // With no binding there is nothing to do, so a second call returns here.
        if (!FDll) return;
    }
    dll = CloseGate();
    ClearCallbacks(dll);
    DrainGate();
    dll->Stop();
    dll->DisConnect();
    dll->Unit();
    std::unique_ptr<TDevDll> gone;
    {
        std::lock_guard<std::mutex> g(FDllLock);
        gone = std::move(FDll);
        FGate = nullptr;
        FDllClosing = false;
    }
    gone.reset();
}

// ---------------------------------------------------------------------------------------------
// Statistics

void TVideoThread_Hisi::Statistics() {
    // The stream thread and the plug-in's frame thread both come here, each with its own room.
    std::string& text = StatusTextRoom();
    {
        // Relay mode updates at most once a second and shows the seconds left of RelaySeconds
        // since connect, never below zero: connected at 100 s, limit 300 s, now 250 s gives 150.
        // Otherwise, after more than 3000 ms, bytes/1024/3 and frames/3 become the rates: 90
        // frames and 307200 bytes give 30 fps and 100 KB/s. The divisor stays 3 even when more
        // time has passed.
        std::lock_guard<std::mutex> g(FStatLock);
        const uint64_t now = kv::TickCountMs();
        if (FRelay) {
            if (now - FStatTime <= 1000) return;
            const int64_t left = std::max<int64_t>(0, FConnectSec.load() + StreamTimeouts().RelaySeconds - NowSec());
            text.clear();
            AppendStatusText(text, "IDS_RELAYMODELEFTTIME");
            text += std::to_string(left);
            text += ' ';
            FStatTime = now;
        } else {
            if (now - FStatTime <= 3000) return;
            const double kb = static_cast<double>(FStatBytes) / 1024.0 / 3.0;
            const double fr = FStatFrames / 3.0;
            FDataRate = kb;
            FFrameRate = fr;
            FStatBytes = 0;
            FStatFrames = 0;
            FStatTime = now;
            MakeRateStatusText(text, fr, kb, false);
        }
    }
    // The text is posted after FStatLock is released.
    DoStatusPlain(text);
}

// ---------------------------------------------------------------------------------------------
// Plug-in callbacks (P2P library threads)

void TVideoThread_Hisi::CbStatus(const char* Key, void* User) {
    // RegisterCallbacks sets the user value to this thread; a null user value reaches no handler.
    if (User) static_cast<TVideoThread_Hisi*>(User)->OnDevStatus(Key);
}
void TVideoThread_Hisi::CbFormat(const BITMAPINFOHEADER* Format, const WAVEFORMATEX* Audio, void* User) {
    if (User) static_cast<TVideoThread_Hisi*>(User)->OnDevFormat(Format, Audio);
}
void TVideoThread_Hisi::CbPicture(const uint8_t* Data, int32_t Len, void* User) {
    if (User) static_cast<TVideoThread_Hisi*>(User)->OnDevPicture(Data, Len);
}
void TVideoThread_Hisi::CbPlanes(const uint8_t* Y, int32_t YStride, const uint8_t* U, const uint8_t* V,
                                 int32_t UVStride, void* User) {
    if (User) static_cast<TVideoThread_Hisi*>(User)->OnDevPlanes(Y, YStride, U, V, UVStride);
}
void TVideoThread_Hisi::CbRawVideo(const uint8_t* Data, int32_t Len, void* User) {
    if (User) static_cast<TVideoThread_Hisi*>(User)->OnDevRawVideo(Data, Len);
}
void TVideoThread_Hisi::CbAudio(const uint8_t* Data, int32_t Len, void* User) {
    if (User) static_cast<TVideoThread_Hisi*>(User)->OnDevAudio(Data, Len);
}
void TVideoThread_Hisi::CbPackage(const uint8_t* Data, int32_t Len, void* User) {
    if (User) static_cast<TVideoThread_Hisi*>(User)->OnDevPackage(Data, Len);
}
void TVideoThread_Hisi::CbAlarm(int32_t Type, const void* Info, void* User) {
    if (User) static_cast<TVideoThread_Hisi*>(User)->OnDevAlarm(Type, Info);
}

void TVideoThread_Hisi::OnDevStatus(const char* Key) {
    if (Terminated() || !Key) return;
    DoStatusText(Key);
}

void TVideoThread_Hisi::OnDevFormat(const BITMAPINFOHEADER* Format, const WAVEFORMATEX* Audio) {
    // Ignored before StartVideo. A missing audio format becomes a zeroed one, which OnDevAudio
    // reads as no audio because nSamplesPerSec is 0.
    if (Terminated() || !FReceiving || !Format) return;
    const WAVEFORMATEX audio = Audio ? *Audio : WAVEFORMATEX{};
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        FVideoFormat = *Format;
        FAudioFormat = audio;
    }
    RaiseConnected(*Format, audio);
    {
        std::lock_guard<std::mutex> g(FStatLock);
        FStatTime = kv::TickCountMs();
        FStatFrames = 0;
        FStatBytes = 0;
    }
    FFrameRate = 0;
    FDataRate = 0;
    // The status moves to normal when the first frame after this format arrives.
    FAwaitFirstFrame = true;
    AfterFormat();
}

void TVideoThread_Hisi::AfterFormat() {
    FLastPTZ = -1;
    // Only type 922 asks for the device information; the answer comes back through OnDevParam.
    if (FDevType == 922) {
        DllUse u(*this);
        if (u) u->GetParam(kParamDeviceInfo);
    }
}

void TVideoThread_Hisi::OnDevRawVideo(const uint8_t* Data, int Len) {
    if (Terminated()) return;
    // The compressed frame comes before its decoding. A JPEG picture stands alone and is decoded
    // here, as every other family's, only when a cell draws it and at the scale the cells need it:
    // the plug-in, told no more than whether to decode, would decode each one whole. Its own
    // decoding is on for the other codecs only.
    const bool jpeg = Data && Len >= 2 && Data[0] == 0xFF && Data[1] == 0xD8;
    const bool ownJpeg = jpeg && GetDecode();
    FJpegStream = jpeg;
    // The plug-in decodes only when decoding is wished and the frame is not a JPEG.
    TellPluginDecode(GetDecode() && !jpeg);
    int index, counter;
    {
        std::lock_guard<std::mutex> g(FStatLock);
        // The indexes are taken under FStatLock. The picture and planes handlers read
        // FFrameCounter, so a decoded frame carries the counter of its compressed frame.
        index = FRawIndex++;
        counter = ++FFrameCounter;
        ++FStatFrames;
        // A negative Len adds no bytes.
        FStatBytes += Len > 0 ? static_cast<uint64_t>(Len) : 0;
    }
    // "Connecting" ends with the first frame, not with the first statistics seconds later.
    if (FAwaitFirstFrame.exchange(false)) DoStatusText("IDS_REMOTENORMAL");
    RaiseRawVideo(index, Data, kv::Now(), true, Len);
    if (ownJpeg && FReceiving) RaiseVideoSample(counter, Data, kv::Now(), true, Len);
    // A frame resets the count of frameless rounds that Execute checks.
    FNoFrame = 0;
    FGotFrame = true;
    Statistics();
}

void TVideoThread_Hisi::OnDevPicture(const uint8_t* Data, int Len) {
    if (Terminated() || !FReceiving) return;
    int counter;
    {
        std::lock_guard<std::mutex> g(FStatLock);
        counter = FFrameCounter;
    }
    RaiseVideoSample(counter, Data, kv::Now(), true, Len);
}

void TVideoThread_Hisi::OnDevPlanes(const uint8_t* Y, int YStride, const uint8_t* U, const uint8_t* V, int UVStride) {
    if (Terminated() || !FReceiving) return;
    int width, height;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        width = FVideoFormat.biWidth;
        // A negative height, meaning a top-down bitmap, is used as its absolute value.
        height = FVideoFormat.biHeight < 0 ? -FVideoFormat.biHeight : FVideoFormat.biHeight;
    }
    kv::YuvView p = kv::YuvView::Of(Y, YStride, U, V, UVStride, width, height);
    // Planes that do not fit the stored format are dropped.
    if (!p.Valid()) return;
    int counter;
    {
        std::lock_guard<std::mutex> g(FStatLock);
        counter = FFrameCounter;
    }
    // The binding stays while the picture is handed on, so whoever keeps it can take a reference.
    DllUse dll(*this);
    if (dll) p.keeper = dll->PlanesKeeper();
    RaiseYUVSample(counter, p, kv::Now());
}

void TVideoThread_Hisi::OnDevAudio(const uint8_t* Data, int Len) {
    if (Terminated() || !FReceiving || !Data || Len <= 0) return;
    {
        std::lock_guard<std::recursive_mutex> g(FLock);
        // Samples arriving before an audio format, or with a zeroed one, are dropped.
        if (FAudioFormat.nSamplesPerSec == 0) return;
    }
    int index;
    {
        std::lock_guard<std::mutex> g(FStatLock);
        index = FAudioIndex++;
    }
    RaiseAudioSample(index, Data, Len);
}

void TVideoThread_Hisi::OnDevPackage(const uint8_t* Data, int Len) {
    if (Terminated() || !FReceiving) return;
    // Packages always carry index 0.
    RaisePackage(0, Data, kv::Now(), false, Len);
}

void TVideoThread_Hisi::OnDevAlarm(int Type, const void* Info) {
    if (Terminated()) return;
    // Only a plug-in that says so sends its recording notice as this type; from any other the
    // Info is not a notice and the type is the camera's alarm.
    if (Type == DEV_ALARM_RECORD && FRecordNotice.load()) {
        // Answered on this thread's loop, never inside the plug-in's frame path: the answer may
        // stop the recording, which calls into the plug-in again.
        TDevRecordNotice n{};
        if (!Info) return;
        // The notice is copied and its FileName turned into a string while still inside the
        // callback; a slot other than 0 or 1 is dropped.
        std::memcpy(&n, Info, sizeof n);
        if (n.Slot != 0 && n.Slot != 1) return;
        {
            std::lock_guard<std::mutex> g(FNoticeLock);
            // Bounded: a slot has at most an open and a failure outstanding per file.
            if (FNotices.size() >= 8) FNotices.erase(FNotices.begin());
            FNotices.push_back({n.Slot, n.Error, n.FileName ? std::string(n.FileName) : std::string()});
        }
        FWake.Set();
        return;
    }
    if (Type == DEV_ALARM_RELAY) {
        // The relay notice is never an alarm of the camera.
        if (RelayEdition()) FRelay = true;
        return;
    }
    TAlarmInfo info;
    info.Data = Info;
    // Sensor alarms pass 96 bytes of Info; every other type passes length zero.
    info.Len = Type == DEV_ALARM_SENSOR && Info ? 96 : 0;
    RaiseAlarm(true, Type, info, kv::Now());
}

// The swap takes every queued notice under the lock. They are raised outside it, so a handler may
// call StopRecord or queue more.
bool TVideoThread_Hisi::DeliverRecordNotices() {
    std::vector<TRecNotice> notices;
    {
        std::lock_guard<std::mutex> g(FNoticeLock);
        if (FNotices.empty()) return false;
        FWake.Reset();   // a notice queued from here on wakes the loop again
        notices.swap(FNotices);
    }
    for (const TRecNotice& n : notices) RaiseRecordNotice(n.Slot, n.Error, n.FileName);
    return !notices.empty();
}

void TVideoThread_Hisi::OnDevParam(int Code, const uint8_t* Data, int Len) {
    // Other codes, null data or a length of zero or less are ignored.
    if (Code == kParamDeviceInfo && Data && Len > 0) RaiseDeviceInfo(Data, static_cast<size_t>(Len));
}

// ---------------------------------------------------------------------------------------------
// Calls from other threads

bool TVideoThread_Hisi::StartVideo() {
    // Only enables the handlers; the loop connects according to the rate.
    FReceiving = true;
    return true;
}

void TVideoThread_Hisi::StopVideo() {
    {
        DllUse u(*this);
        // The callbacks of a live binding are cleared; only the next Connect's RegisterCallbacks
        // sets them again.
        if (u) ClearCallbacks(u.Dll);
    }
    FReceiving = false;
}

void TVideoThread_Hisi::SetFrameRate(double Rate) {
    TVideoThread_Base::SetFrameRate(Rate);
    DllUse u(*this);
    if (u) u->PutVRate(Rate);
}

void TVideoThread_Hisi::SwitchStream(int Index) {
    // Execute compares the stored index with the one it connected with; Set wakes it at once.
    FStreamIndex = Index;
    FWake.Set();
}

bool TVideoThread_Hisi::StartRecord(int Which, const std::string& FileName, bool TurnImage, const std::string& DevName) {
    // Only slots 0 and 1 are accepted. With a binding, a plug-in result of 1 means started.
    // Without one, the names wait and RestartAfterStart starts them after the next Connect, and
    // the call returns true.
    if (Which != 0 && Which != 1) return false;
    {
        DllUse u(*this);
        if (u) {
            u->PutDevName(DevName);
            const bool ok = u->StartRec(Which, FileName, TurnImage) == 1;
            if (ok) FRecording[Which] = true;
            return ok;
        }
    }
    std::lock_guard<std::mutex> g(FDllLock);
    FPendingRec[Which] = FileName;
    // The device name and turn flag are shared by both slots, so the latest call sets them for
    // both.
    FPendingDevName = DevName;
    FPendingTurn = TurnImage;
    FRecording[Which] = true;
    return true;
}

bool TVideoThread_Hisi::StopRecord(int Which) {
    // The pending name is cleared first, so a reconnect does not restart the recording. Without a
    // binding the result is false, although the pending recording was cancelled.
    if (Which != 0 && Which != 1) return false;
    {
        std::lock_guard<std::mutex> g(FDllLock);
        FPendingRec[Which].clear();
    }
    FRecording[Which] = false;
    DllUse u(*this);
    return u ? u->StopRec(Which) == 1 : false;
}

void TVideoThread_Hisi::SetDecode(bool Enable) {
    TVideoThread_Base::SetDecode(Enable);
    DllUse u(*this);
    if (!u) return;
    // The plug-in's decoding stays off for a JPEG stream even when decoding is enabled.
    const bool plugin = Enable && !FJpegStream.load();
    FPluginDecodes = plugin;
    if (plugin) u->StartDec();
    else u->StopDec();
}

void TVideoThread_Hisi::TellPluginDecode(bool Decode) {
    // Nothing is sent to the plug-in when it was already told this value.
    if (FPluginDecodes.load() == Decode) return;
    DllUse u(*this);
    if (!u) return;
    FPluginDecodes = Decode;
    if (Decode) u->StartDec();
    else u->StopDec();
}

bool TVideoThread_Hisi::TalkOpen() {
    DllUse u(*this);
    // A plug-in result of 0 means open; without a binding, talk is marked closed.
    const bool ok = u && u->TalkOpen() == 0;
    FTalking = ok;
    return ok;
}

void TVideoThread_Hisi::TalkClose() {
    DllUse u(*this);
    if (u) u->TalkClose();
    FTalking = false;
}

void TVideoThread_Hisi::GetTalkFormat(int& BlockSize, WAVEFORMATEX& Format) {
    // The default block size is 640. The plug-in's cbSize carries its block size: cbSize 320 gives
    // a block size of 320 and cbSize 0.
    BlockSize = 640;
    Format = WAVEFORMATEX{};
    DllUse u(*this);
    if (u) u->GetTalkAudioFmt(Format);
    if (Format.cbSize) {
        BlockSize = Format.cbSize;
        Format.cbSize = 0;
    }
}

void TVideoThread_Hisi::SendTalkData(const uint8_t* Data, int Len) {
    DllUse u(*this);
    if (u) u->SetTalkData(Data, Len);
}

bool TVideoThread_Hisi::StartAudio() {
    DllUse u(*this);
    // A plug-in result of 0 means started; without a binding the result is false.
    return u ? u->StartAudio() == 0 : false;
}

void TVideoThread_Hisi::StopAudio() {
    DllUse u(*this);
    if (u) u->StopAudio();
}

int TVideoThread_Hisi::SetParam(int Code, const uint8_t* Data, int Len) {
    DllUse u(*this);
    // -1 when there is no binding.
    return u ? u->SetParam(Code, Data, Len) : -1;
}

bool TVideoThread_Hisi::SendCameraRequest(const std::string& Request, int Delay) {
    std::string host;
    GetHost(host);
    // Always reports true; the request goes out through TCallPTZThread with the stored host, port
    // and delay.
    TCallPTZThread::Run(host, Delay, GetPort(), Request);
    return true;
}

int TVideoThread_Hisi::PTZ(int Protocol, int Address, int BaudRate, int Command, int Speed, int Param, uint8_t Flag,
                           int Delay) {
    (void)Protocol, (void)Address, (void)BaudRate, (void)Flag;
    // The panel, the cell and a cruise send from different threads: one request at a time, so a
    // stop never overtakes its start and the last-command state stays whole.
    std::lock_guard<std::mutex> ptzOrder(FPTZLock);
    // Values that would add header lines are never sent; those inside a URL are percent-encoded.
    std::string host;
    GetHost(host);
    // clean covers the host, user and password; the auth string and host line are built before the
    // check, and the lines are dropped when it fails.
    const bool clean = !HasLineBreak(host) && !HasLineBreak(FUser) && !HasLineBreak(FPassword);
    const std::string auth = kv::EncodeBase64Line(FUser + ":" + FPassword);
    const std::string hostLine = "Host: " + host + ":" + std::to_string(GetPort()) + "\r\n";
    const std::string userQ = URLEncode(FUser, false), pwdQ = URLEncode(FPassword, false);
    auto login = [&] { return "&loginuse=" + userQ + "&loginpas=" + pwdQ + " HTTP/1.1\r\n"; };
    // For type 924, commands 14, 15 and -3, and a -1 after 6 or 7, go as fixed CGI requests.
    // Command 14 sends 2*Param+31 and 15 sends 2*Param+30, so Param 2 gives 35 and 34. Command -3
    // sends a patrol rate of 10-Param. A -1 after 6 sends param 17, after 7 param 18, and forgets
    // the last command.
    if (FDevType == 924 && (Command == 14 || Command == 15 || Command == -3 ||
                            (Command == -1 && (FLastPTZ == 6 || FLastPTZ == 7)))) {
        std::string line;
        if (Command == 14) line = "GET /decoder_control.cgi?command=" + std::to_string(2 * Param + 31) + login();
        else if (Command == 15) line = "GET /decoder_control.cgi?command=" + std::to_string(2 * Param + 30) + login();
        else if (Command == -3) line = "GET /set_misc.cgi?ptz_patrol_rate=" + std::to_string(10 - Param) + login();
        else {
            line = "GET /camera_control.cgi?value=0&param=" + std::to_string(FLastPTZ == 6 ? 17 : 18) + login();
            FLastPTZ = -1;
        }
        // Returns 0 without sending; for the -1 case the last command is already forgotten.
        if (!clean) return 0;
        SendCameraRequest(line + "Accept: text/*\r\n" + hostLine + "Catch-Control: no-cache\r\n" +
                              "Authorization: Basic " + auth + "\r\n\r\n",
                          Delay);
        return 1;
    }
    // A template reply of 0 or 1 is final; -1, meaning no template, falls through to the plug-in.
    const int sent = SendPtzTemplate(Command, Speed, Param, Delay);
    if (sent >= 0) return sent;
    DllUse u(*this);
    if (!u) return 0;
    FLastPTZ = Command;
    // Type 922 passes Param+Speed as the second argument; other types pass Param.
    return u->PTZ(Command, FDevType == 922 ? Param + Speed : Param, Speed, "");
}

std::string TVideoThread_Hisi::TemplateRequest(const std::string& Path) {
    std::string host;
    GetHost(host);
    // The path is checked as well, since template text and its values go into the request line.
    if (HasLineBreak(host) || HasLineBreak(FUser) || HasLineBreak(FPassword) || HasLineBreak(Path)) return {};
    return "GET " + Path + " HTTP/1.1\r\n" + "Accept: */*\r\n" + "Accept-Language: zh-cn\r\n" +
           "Accept-Encoding: gzip, deflate\r\n" +
           "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 2.0.50727)\r\n" + "Host: " +
           host + ":" + std::to_string(GetPort()) + "\r\n" + "Connection: Keep-Alive\r\n" +
           "Authorization: Basic " + kv::EncodeBase64Line(FUser + ":" + FPassword) + "\r\n\r\n";
}

int TVideoThread_Hisi::SendPtzTemplate(int Command, int Speed, int Param, int Delay) {
    const std::string key = "ptz_" + std::to_string(Command);
    // -1 when the device type has no template key for this command.
    if (!TDevTypeTable::ValueExists(FDevType, key)) return -1;
    std::string tpl = TDevTypeTable::ReadString(FDevType, key, "");
    int param = Param;
    // Types 918 and 924 send Param+1 for commands 14 and 15. Type 912 sends 2*Param+1 for -3, so 3
    // gives 7.
    if ((FDevType == 918 || FDevType == 924) && (Command == 14 || Command == 15)) param = Param + 1;
    if (FDevType == 912 && Command == -3) param = 2 * Param + 1;
    // User and password are percent-encoded; speed and param are inserted as decimals.
    ReplaceAll(tpl, "PAR_ACC", URLEncode(FUser, false));
    ReplaceAll(tpl, "PAR_PWD", URLEncode(FPassword, false));
    ReplaceAll(tpl, "PAR_SPEED", std::to_string(Speed));
    ReplaceAll(tpl, "PAR_PARAM", std::to_string(param));
    const std::string request = TemplateRequest(tpl);
    // A template is the camera's request; one whose values would break it is not sent.
    if (request.empty()) return 0;
    SendCameraRequest(request, Delay);
    FLastPTZ = Command;
    return 1;
}

std::shared_ptr<TDevPicture> TVideoThread_Hisi::Snapshot() {
    std::string host;
    GetHost(host);
    const int port = GetPort();
    // No request is made without a host, with a port of zero or less, or with a line break in the
    // host.
    if (host.empty() || port <= 0 || HasLineBreak(host)) return nullptr;
    // Port 80 is left out of the URL.
    const std::string base = "http://" + host + (port != 80 ? ":" + std::to_string(port) : std::string());
    kv::HttpClient http;
    http.SetBasicAuth(FUser, FPassword);
    std::string path = "/tmpfs/auto.jpg?";
    // Version 2005 first sends a snapimage request, whose result is unused, then reads snap.jpg;
    // version 3501 asks bigsnapshot with FID.
    if (GVerType.load() == 2005) {
        kv::HttpClient first;
        first.SetBasicAuth(FUser, FPassword);
        first.Options().totalTimeoutMs = 10000;
        first.Get(base + "/cgi-bin/hi3510/param.cgi?cmd=snapimage");
        path = "/tmpfs/snap.jpg?";
    } else if (GVerType.load() == 3501) {
        path = "/bigsnapshot.cgi?camera=" + URLEncode(FID, false);
    }
    // The snapshot body is capped at 8 MiB.
    http.Options().maxBodyBytes = 8u * 1024 * 1024;
    return SnapshotPicture(http.Get(base + path));
}

void TVideoThread_Hisi::Reboot() {
    // Only the cameras of type 912 restart on request; they run the second plug-in thread.
}

bool TVideoThread_Hisi::StopAndTerminate() {
    // Reports whether the thread was running before it was told to end; Set wakes the loop so it
    // sees termination.
    const bool running = Started() && !Finished();
    Terminate();
    FWake.Set();
    return running;
}

// True only on a relayed connection whose elapsed seconds are strictly more than RelaySeconds.
bool TVideoThread_Hisi::RelayTimeUp() { return FRelay && NowSec() - FConnectSec.load() > StreamTimeouts().RelaySeconds; }
