/*
 * Binds the plug-in library of one device type and forwards each call to its entry point of the
 * same name. Most entry points are looked up on every call, and a missing one gives -1, false or
 * no action. The constructor loads the library and keeps the per-frame decode and talk entry
 * points. Init makes the plug-in handle, hooks the parameter callbacks, repeats a wanted StartDec
 * and arms the plane keeper. A process-wide counter tracks live bindings, and one resident
 * type-925 binding lives under its own lock until every stream thread has ended.
 */
#include "devices/dev_dll.h"

#include <cstring>
#include <mutex>

#include "core/settings.h"
#include "devices/video_thread_base.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {

// Raised in every constructor and lowered in the destructor after the unload, so a binding counts
// as live until its library is gone; LiveCount reads it.
std::atomic<int> gLiveBindings{0};

// Entry points that only plug-ins of other types export (not in the shared header).
using Tdev_Init = TDevHandle (*)();
using Tdev_PTZ2 = int32_t (*)(TDevHandle, const char*, int32_t, int32_t);
using Tdev_PTZ3 = int32_t (*)(TDevHandle, const char*, int32_t, int32_t, int32_t);
using Tdev_SetOnPackage = void (*)(TDevHandle, TDevDataProc, void*);
using Tdev_SetMainWnd = void (*)(TDevHandle, void*);
using Tdev_Level2 = int32_t (*)(TDevHandle, int32_t, int32_t);
using Tdev_Level0 = int32_t (*)(TDevHandle);
using Tdev_ModifyPwd = int32_t (*)(TDevHandle, const char*, const char*);
using Tdev_GetWiFiList = int32_t (*)(TDevHandle, void*, int32_t);
using Tdev_SetWiFi = int32_t (*)(TDevHandle, const void*);

}  // namespace

// Casts the looked-up symbol to the type of the declaration of the same name in the plug-in
// header, so the compiler checks each call's arguments; every caller treats a null result as an
// absent entry point.
#define KV_FN(name) reinterpret_cast<decltype(&::name)>(Sym(#name))

// The counter is raised even when the load fails, so the destructor's decrement always balances
// it.
TDevDll::TDevDll(int Type) : FType(Type) {
    ++gLiveBindings;
    const std::string path = LibraryPath(Type);
    // Only the entry points used per frame or per talk packet are resolved once here. A load
    // failure is logged only when the file exists, so a plug-in that is not installed stays
    // silent.
    if (kv::FileExists(path) && FLib.Load(path)) {
        FDecodeOneFrame = reinterpret_cast<Tdev_DecodeOneFrame>(Sym("dev_DecodeOneFrame"));
        FDecodeOneFrame2 = reinterpret_cast<Tdev_DecodeOneFrame2>(Sym("dev_DecodeOneFrame2"));
        FDecodeOneFrameYUV = reinterpret_cast<Tdev_DecodeOneFrameYUV>(Sym("dev_DecodeOneFrameYUV"));
        FDecodeAudio = reinterpret_cast<Tdev_DecodeAudio>(Sym("dev_DecodeAudio"));
        FSetTalkData = reinterpret_cast<Tdev_SetTalkData>(Sym("dev_SetTalkData"));
        const auto sendsNotice = reinterpret_cast<Tdev_SendsRecordNotice>(Sym("dev_SendsRecordNotice"));
        // A plug-in sends record notices only when it exports this query and the query returns
        // nonzero; without the export the flag stays false.
        FSendsRecordNotice = sendsNotice && sendsNotice() != 0;
    } else if (kv::FileExists(path)) {
        kv::DebugLog("plug-in %s: %s", path.c_str(), FLib.Error().c_str());
    }
}

TDevDll::~TDevDll() {
    // Unloading comes before the decrement, so LiveCount never reaches zero while a library is
    // still mapped.
    FLib.Unload();
    --gLiveBindings;
}

int TDevDll::LiveCount() { return gLiveBindings.load(); }

// Example: type 925 gives the folder that FindFileNoCase finds for "925" under the application
// path, joined with "DevDll_925.so".
std::string TDevDll::LibraryPath(int Type) {
    const std::string t = std::to_string(Type);
    const std::string folder = kv::FindFileNoCase(GAppPath.get(), t);
    return kv::JoinPath(folder, "DevDll_" + t + ".so");
}

// dev_Init2 takes the server text and is used when it exists and ServerText is not empty;
// otherwise dev_Init is used. When neither exists, FHandle keeps its earlier value. The result is
// whether a handle is held.
bool TDevDll::Init(const std::string& ServerText) {
    if (!FLib.Loaded()) return false;
    auto init2 = KV_FN(dev_Init2);
    auto init = reinterpret_cast<Tdev_Init>(Sym("dev_Init"));
    if (init2 && !ServerText.empty()) FHandle = init2(ServerText.c_str());
    else if (init) FHandle = init();
    // Both relays receive this as their user value and dereference it, so the binding has to
    // outlive the handle's callbacks.
    if (auto f = KV_FN(dev_SetOnGetSetParam)) f(FHandle, &RelayGetParam, this, &RelaySetParam, this);
    // FDecodeWanted survives a new Init, so a decode started on an earlier handle is started again
    // on this one.
    if (FDecodeWanted) StartDec();
    FKeeper.retain = KV_FN(dev_RetainPlanes);
    FKeeper.release = KV_FN(dev_ReleasePlanes);
    // The keeper is armed only when there is a handle and both plane entry points exist; it also
    // takes what FLib.Hold returns.
    if (FHandle && FKeeper.retain && FKeeper.release) {
        FKeeper.handle = FHandle;
        FKeeper.library = FLib.Hold();
    }
    return FHandle != nullptr;
}

// The plug-in calls this from its own code; anything the handler throws is swallowed, so no
// exception crosses back into the plug-in's C frames.
void TDevDll::RelayGetParam(int32_t Code, const uint8_t* Data, int32_t Len, void* User) {
    auto* self = static_cast<TDevDll*>(User);
    if (self && self->FOnGetParam) {
        try {
            self->FOnGetParam(Code, Data, Len);
        } catch (...) {
        }
    }
}

void TDevDll::RelaySetParam(int32_t Code, int32_t Result, void* User) {
    auto* self = static_cast<TDevDll*>(User);
    if (self && self->FOnSetParam) {
        try {
            self->FOnSetParam(Code, Result);
        } catch (...) {
        }
    }
}

void TDevDll::Unit() {
    // The keeper loses the handle before dev_Unit frees it. dev_Unit takes the handle's address,
    // and FHandle is cleared afterwards even when the entry point is missing.
    FKeeper.handle = nullptr;
    if (auto f = KV_FN(dev_Unit)) f(&FHandle);
    FHandle = nullptr;
}

int TDevDll::Connect(int Stream) {
    auto f = KV_FN(dev_Connect);
    return f ? f(FHandle, Stream) : -1;
}
int TDevDll::DisConnect() {
    auto f = KV_FN(dev_DisConnect);
    return f ? f(FHandle) : -1;
}
int TDevDll::Start() {
    auto f = KV_FN(dev_Start);
    return f ? f(FHandle) : -1;
}
int TDevDll::Stop() {
    auto f = KV_FN(dev_Stop);
    return f ? f(FHandle) : -1;
}

void TDevDll::SetOnStatus(TDevStatusProc Proc, void* User) {
    if (auto f = KV_FN(dev_SetOnStatus)) f(FHandle, Proc, User);
}
void TDevDll::SetOnConnected(TDevConnectedProc Proc, void* User) {
    if (auto f = KV_FN(dev_SetOnConnected)) f(FHandle, Proc, User);
}
void TDevDll::SetOnVSample(TDevDataProc Proc, void* User) {
    if (auto f = KV_FN(dev_SetOnVSample)) f(FHandle, Proc, User);
}
bool TDevDll::SetOnYUVSample(TDevYUVSampleProc Proc, void* User) {
    auto f = KV_FN(dev_SetOnYUVSample);
    if (!f) return false;
    f(FHandle, Proc, User);
    return true;
}
void TDevDll::SetOnASample(TDevDataProc Proc, void* User) {
    if (auto f = KV_FN(dev_SetOnASample)) f(FHandle, Proc, User);
}
void TDevDll::SetOnUnVSample(TDevDataProc Proc, void* User) {
    if (auto f = KV_FN(dev_SetOnUnVSample)) f(FHandle, Proc, User);
}
void TDevDll::SetOnUnASample(TDevDataProc Proc, void* User) {
    if (auto f = KV_FN(dev_SetOnUnASample)) f(FHandle, Proc, User);
}
void TDevDll::SetOnAlarm(TDevAlarmProc Proc, void* User) {
    if (auto f = KV_FN(dev_SetOnAlarm)) f(FHandle, Proc, User);
}
void TDevDll::SetOnPackage(TDevDataProc Proc, void* User) {
    if (auto f = reinterpret_cast<Tdev_SetOnPackage>(Sym("dev_SetOnPackage"))) f(FHandle, Proc, User);
}
void TDevDll::SetOnGetSetParam(TDevGetParamProc GetProc, void* GetUser, TDevSetParamProc SetProc, void* SetUser) {
    if (auto f = KV_FN(dev_SetOnGetSetParam)) f(FHandle, GetProc, GetUser, SetProc, SetUser);
}

int TDevDll::PutAuth(const std::string& User, const std::string& Password) {
    auto f = KV_FN(dev_put_auth);
    return f ? f(FHandle, User.c_str(), Password.c_str()) : -1;
}
// Port is masked to its low 16 bits and the other ports are cast to uint16_t, so 70000 reaches the
// plug-in as 4464.
int TDevDll::PutIP(const std::string& ID, const std::string& Address, int Port, int P2, int P3, int P4) {
    auto f = KV_FN(dev_put_IP);
    return f ? f(FHandle, ID.c_str(), Address.c_str(), Port & 0xFFFF, static_cast<uint16_t>(P2),
                 static_cast<uint16_t>(P3), static_cast<uint16_t>(P4))
             : -1;
}
int TDevDll::PutVRate(double Rate) {
    auto f = KV_FN(dev_put_vrate);
    return f ? f(FHandle, Rate) : -1;
}
int TDevDll::StartRec(int Slot, const std::string& FileName, bool TurnImage) {
    auto f = KV_FN(dev_StartRec);
    return f ? f(FHandle, Slot, FileName.c_str(), TurnImage ? 1 : 0) : -1;
}
int TDevDll::StopRec(int Slot) {
    auto f = KV_FN(dev_StopRec);
    return f ? f(FHandle, Slot) : -1;
}
int TDevDll::PutDevName(const std::string& Name) {
    auto f = KV_FN(dev_put_devname);
    return f ? f(FHandle, Name.c_str()) : -1;
}
int TDevDll::StartDec() {
    // The wish is recorded before the call, so Init repeats it on a later handle even when the
    // entry point is missing now.
    FDecodeWanted = true;
    auto f = KV_FN(dev_StartDec);
    return f ? f(FHandle) : -1;
}
void TDevDll::StopDec() {
    FDecodeWanted = false;
    if (auto f = KV_FN(dev_StopDec)) f(FHandle);
}
void TDevDll::SetCache(int Frames) {
    if (auto f = KV_FN(dev_SetCache)) f(FHandle, Frames);
}

// Tries dev_PTZ3, then dev_PTZ2, then dev_PTZ. Text reaches only the first two, and Extra reaches
// only dev_PTZ3, where it comes before Param.
int TDevDll::PTZ(int Cmd, int Param, int Extra, const std::string& Text) {
    if (auto f3 = reinterpret_cast<Tdev_PTZ3>(Sym("dev_PTZ3"))) return f3(FHandle, Text.c_str(), Cmd, Extra, Param);
    if (auto f2 = reinterpret_cast<Tdev_PTZ2>(Sym("dev_PTZ2"))) return f2(FHandle, Text.c_str(), Cmd, Param);
    auto f = KV_FN(dev_PTZ);
    return f ? f(FHandle, Cmd, Param) : -1;
}

int TDevDll::StartAudio() {
    auto f = KV_FN(dev_StartAudio);
    return f ? f(FHandle) : -1;
}
int TDevDll::StopAudio() {
    auto f = KV_FN(dev_StopAudio);
    return f ? f(FHandle) : -1;
}
int TDevDll::TalkOpen() {
    auto f = KV_FN(dev_TalkOpen);
    return f ? f(FHandle) : -1;
}
int TDevDll::TalkClose() {
    auto f = KV_FN(dev_TalkClose);
    return f ? f(FHandle) : -1;
}
int TDevDll::SetTalkData(const uint8_t* Data, int Len) {
    // Uses the pointer kept at construction rather than a lookup on each call.
    return FSetTalkData ? FSetTalkData(FHandle, Data, Len) : -1;
}
int TDevDll::GetTalkAudioFmt(WAVEFORMATEX& Format) {
    auto f = KV_FN(dev_GetTalkAudioFmt);
    return f ? f(FHandle, &Format) : -1;
}

int TDevDll::CreateVDecoder() {
    auto f = KV_FN(dev_CreateVDecoder);
    // The decoder lands in FVDecoder, which the video decode calls pass in place of FHandle.
    return f ? f(&FVDecoder) : -1;
}
// Without the entry point the result is -1; without a decoder it is 0 and nothing is called;
// otherwise the decoder is destroyed and the field cleared, so a second call returns 0.
int TDevDll::DestroyVDecoder() {
    auto f = KV_FN(dev_DestroyVDecoder);
    if (!f) return -1;
    if (!FVDecoder) return 0;
    const int r = f(FVDecoder);
    FVDecoder = nullptr;
    return r;
}
int TDevDll::DecodeOneFrame(const uint8_t* Data, int Len, uint8_t* RgbOut) {
    return FDecodeOneFrame ? FDecodeOneFrame(FVDecoder, Data, Len, RgbOut) : -1;
}
int TDevDll::DecodeOneFramePlanes(const uint8_t* Data, int Len, int32_t& Width, int32_t& Height,
                                  TDevYUVSampleProc Proc, void* User) {
    if (!FDecodeOneFrameYUV) return -1;
    return FDecodeOneFrameYUV(FVDecoder, Data, Len, &Width, &Height, Proc, User);
}

// Width and Height go in as given and come back as the plug-in wrote them, through int32_t copies.
int TDevDll::DecodeOneFrame2(const uint8_t* Data, int Len, uint8_t* RgbOut, int& Width, int& Height) {
    if (!FDecodeOneFrame2) return -1;
    int32_t w = Width, h = Height;
    const int r = FDecodeOneFrame2(FVDecoder, Data, Len, RgbOut, &w, &h);
    Width = w;
    Height = h;
    return r;
}
int TDevDll::CreateADecoder() {
    auto f = KV_FN(dev_CreateADecoder);
    return f ? f(&FADecoder) : -1;
}
int TDevDll::DestroyADecoder() {
    auto f = KV_FN(dev_DestroyADecoder);
    if (!f) return -1;
    if (!FADecoder) return 0;
    const int r = f(FADecoder);
    FADecoder = nullptr;
    return r;
}
// OutLen goes in as the caller set it and comes back with the count the plug-in wrote, through an
// int32_t copy.
int TDevDll::DecodeAudio(const uint8_t* Data, int Len, int16_t* PcmOut, int& OutLen) {
    if (!FDecodeAudio) return -1;
    int32_t out = OutLen;
    const int r = FDecodeAudio(FADecoder, Data, Len, PcmOut, &out);
    OutLen = out;
    return r;
}

void TDevDll::OnTimer(int ElapsedMs) {
    if (auto f = KV_FN(dev_OnTimer)) f(FHandle, ElapsedMs);
}
void TDevDll::SetMainWnd(intptr_t Wnd) {
    if (auto f = reinterpret_cast<Tdev_SetMainWnd>(Sym("dev_SetMainWnd")))
        f(FHandle, reinterpret_cast<void*>(Wnd));
}
int TDevDll::SetVideoQuality(int Level, int Extra) {
    auto f = reinterpret_cast<Tdev_Level2>(Sym("dev_SetVideoQuality"));
    return f ? f(FHandle, Level, Extra) : -1;
}
int TDevDll::GetVideoQuality() {
    auto f = reinterpret_cast<Tdev_Level0>(Sym("dev_GetVideoQuality"));
    return f ? f(FHandle) : -1;
}
int TDevDll::SetMDValue(int Level, int Extra) {
    auto f = reinterpret_cast<Tdev_Level2>(Sym("dev_SetMDValue"));
    return f ? f(FHandle, Level, Extra) : -1;
}
int TDevDll::GetMDValue() {
    auto f = reinterpret_cast<Tdev_Level0>(Sym("dev_GetMDValue"));
    return f ? f(FHandle) : -1;
}
int TDevDll::ModifyPwd(const std::string& Current, const std::string& New) {
    auto f = reinterpret_cast<Tdev_ModifyPwd>(Sym("dev_ModifyPwd"));
    return f ? f(FHandle, Current.c_str(), New.c_str()) : -1;
}
int TDevDll::GetWiFiList(uint8_t* Buffer, int Size) {
    auto f = reinterpret_cast<Tdev_GetWiFiList>(Sym("dev_GetWiFiList"));
    return f ? f(FHandle, Buffer, Size) : -1;
}
int TDevDll::SetWiFi(const uint8_t* Record76) {
    auto f = reinterpret_cast<Tdev_SetWiFi>(Sym("dev_SetWiFi"));
    return f ? f(FHandle, Record76) : -1;
}
int TDevDll::GetParam(int Code) {
    auto f = KV_FN(dev_GetParam);
    return f ? f(FHandle, Code) : -1;
}
int TDevDll::SetParam(int Code, const uint8_t* Data, int Len) {
    auto f = KV_FN(dev_SetParam);
    return f ? f(FHandle, Code, Data, Len) : -1;
}
// Only an answer of exactly 1 counts as connected; -1 from a missing entry point and any other
// value count as not.
bool TDevDll::IsNetConnected() {
    auto f = KV_FN(dev_IsNetConnected);
    return f ? f(FHandle) == 1 : false;
}
// The SD-card answers count as done only when positive: a plug-in answering -1 for a missing
// connection has started nothing.
bool TDevDll::SDFileSearchList(const TSDFileQuery& Query, TDevSDFileListProc Proc, void* User) {
    auto f = KV_FN(dev_SDFile_search_list);
    return f ? f(FHandle, Query, Proc, User) > 0 : false;
}
bool TDevDll::SDFileStart(const std::string& Name, TDevDataProc Proc, void* User) {
    auto f = KV_FN(dev_SDFile_start);
    return f ? f(FHandle, Name.c_str(), Proc, User) > 0 : false;
}
bool TDevDll::SDFileStop() {
    auto f = KV_FN(dev_SDFile_stop);
    return f ? f(FHandle) > 0 : false;
}
bool TDevDll::SDFileSetPos(int Pos) {
    auto f = KV_FN(dev_SDFile_set_pos);
    return f ? f(FHandle, Pos) > 0 : false;
}
#undef KV_FN

// ---------------------------------------------------------------------------------------------

namespace {
std::mutex gResidentLock;
std::unique_ptr<TDevDll> gResident;
}  // namespace

// The binding is made once and kept for the life of the process. A later call reports that same
// binding's load state, so a failed load is not retried until an unload resets it.
bool LoadResidentPlugin925() {
    std::lock_guard<std::mutex> g(gResidentLock);
    if (!gResident) gResident = std::make_unique<TDevDll>(925);
    return gResident->Loaded();
}

// Returns false and keeps the library loaded when the stream threads do not all end within WaitMs.
// Otherwise it destroys the binding, which unloads the library, and the next LoadResidentPlugin925
// loads it anew.
bool UnloadResidentPlugin925(int WaitMs) {
    // Every stream thread makes its own binding; the library may go only after the last left it.
    if (!TVideoThread_Base::WaitAllEnded(WaitMs)) {
        kv::DebugLog("type-925 plug-in kept loaded: stream threads still running");
        return false;
    }
    // The lock is taken only after the wait, so a concurrent LoadResidentPlugin925 is not held up
    // for WaitMs.
    std::lock_guard<std::mutex> g(gResidentLock);
    gResident.reset();
    return true;
}
