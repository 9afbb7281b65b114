/*
 * Binds the two outside camera libraries, 910 and 913, and looks up each entry point by name at
 * the moment of the call. A missing library or symbol therefore turns into -1, 0 or a skipped
 * call. The 910 binding keeps no connection state: callers pass the handle its Init made, and
 * HandleDll910Message routes the create and release window messages to it. The 913 binding keeps
 * its one handle in FHandle, so Init must come before the other calls and Unit ends it.
 */
#include "devices/dev_dll_910.h"

#include <mutex>
#include <set>

#include "core/encodings.h"
#include "core/messages_ids.h"
#include "core/settings.h"
#include "platform/log.h"
#include "platform/paths.h"
#include "platform/qt/messages.h"

namespace {

// The folder name is matched through FindFileNoCase under the program path before the file name is
// joined, so the folder's letter case on disk need not match the argument.
std::string LibPath(const char* Folder, const char* Name) {
    return kv::JoinPath(kv::FindFileNoCase(GAppPath.get(), Folder), Name);
}

// Loads the library; the first failure per path is logged (later ones would only repeat it).
void LoadLogged(kv::DynLib& Lib, const std::string& Path) {
    // A successful load returns before taking the lock, so only failures pay for it.
    if (Lib.Load(Path)) return;
    static std::mutex lock;
    static std::set<std::string> logged;
    std::lock_guard<std::mutex> g(lock);
    // insert().second is true only the first time a path is seen, so each path logs at most once
    // in the process. The mutex keeps the shared set consistent when bindings fail to load on
    // several threads at once.
    if (logged.insert(Path).second)
        kv::DebugLog("outside library not loaded: %s: %s", Path.c_str(), Lib.Error().c_str());
}

// The conversion keeps the low 16 bits, so a value above 65535 wraps: 65546 becomes 10.
uint16_t Port16(int Port) { return static_cast<uint16_t>(Port); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Type 910

TDevDll_910::TDevDll_910() {
    // The two decoders are resolved once here rather than per call, so their getters are plain
    // reads. Each stays null when the library or the symbol is missing.
    LoadLogged(FLib, LibraryPath());
    FDecodeOneFrame = Sym<T910_DecodeOneFrame>("dev_DecodeOneFrame");
    FDecodeAudio = Sym<T910_DecodeAudio>("dev_DecodeAudio");
}

// Only the library is freed; handles made by Init must already have gone through Release.
TDevDll_910::~TDevDll_910() { FLib.Unload(); }

std::string TDevDll_910::LibraryPath() { return LibPath("910", "mpeg4zy.so"); }

TDevHandle TDevDll_910::Init() {
    auto f = Sym<T910913_Init>("dev_Init");
    return f ? f() : nullptr;
}

void TDevDll_910::Release(TDevHandle& h) {
    if (!h) return;
    // Disconnect comes before dev_Unit so the session ends while the object still exists. dev_Unit
    // receives the handle's address, and h is zeroed afterwards anyway, so a second Release on the
    // same variable stops at the null check.
    if (auto f = Sym<T910913_DisConnect>("dev_DisConnect")) f(h);
    if (auto f = Sym<T910913_Unit>("dev_Unit")) f(&h);
    h = nullptr;
}

// Like every wrapper below, this looks the symbol up on each call. A missing one answers -1, or 0
// for the rates, and the void ones do nothing.
int TDevDll_910::Connect(TDevHandle h, int Mode) {
    auto f = Sym<T910_Connect>("dev_Connect");
    return f ? f(h, Mode) : -1;
}
int TDevDll_910::Start(TDevHandle h) {
    auto f = Sym<T910_Start>("dev_Start");
    return f ? f(h) : -1;
}
void TDevDll_910::SetCache(TDevHandle h, int Frames) {
    if (auto f = Sym<T910_SetCache>("dev_SetCache")) f(h, Frames);
}
void TDevDll_910::SetOnStatus(TDevHandle h, TDevStatusProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnStatus>("dev_SetOnStatus")) f(h, Proc, User);
}
void TDevDll_910::SetOnConnected(TDevHandle h, TDevConnectedProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnConnected>("dev_SetOnConnected")) f(h, Proc, User);
}
void TDevDll_910::SetOnVSample(TDevHandle h, TDevDataProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnData>("dev_SetOnVSample")) f(h, Proc, User);
}
void TDevDll_910::SetOnUnVSample(TDevHandle h, TDevDataProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnData>("dev_SetOnUnVSample")) f(h, Proc, User);
}
void TDevDll_910::SetOnASample(TDevHandle h, TDevDataProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnData>("dev_SetOnASample")) f(h, Proc, User);
}
void TDevDll_910::SetOnAlarm(TDevHandle h, TDevAlarmProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnAlarm>("dev_SetOnAlarm")) f(h, Proc, User);
}
int TDevDll_910::PutIP(TDevHandle h, const std::string& ID, const std::string& Address, int Port, int DataPort,
                       int CtrlPort, int AlarmPort) {
    auto f = Sym<T910_put_IP>("dev_put_IP");
    return f ? f(h, ID.c_str(), Address.c_str(), Port16(Port), Port16(DataPort), Port16(CtrlPort), Port16(AlarmPort))
             : -1;
}
int TDevDll_910::PutAuth(TDevHandle h, const std::string& User, const std::string& Password) {
    auto f = Sym<T910_put_auth>("dev_put_auth");
    return f ? f(h, User.c_str(), Password.c_str()) : -1;
}
int TDevDll_910::PutVRate(TDevHandle h, double Rate) {
    auto f = Sym<T910913_put_vrate>("dev_put_vrate");
    return f ? f(h, Rate) : -1;
}
double TDevDll_910::GetFrameRate(TDevHandle h) {
    auto f = Sym<T910_GetRate>("dev_GetFrameRate");
    return f ? f(h) : 0;
}
double TDevDll_910::GetDataRate(TDevHandle h) {
    auto f = Sym<T910_GetRate>("dev_GetDataRate");
    return f ? f(h) : 0;
}
int TDevDll_910::StartDec(TDevHandle h) {
    auto f = Sym<T910_StartDec>("dev_StartDec");
    return f ? f(h) : -1;
}
void TDevDll_910::StopDec(TDevHandle h) {
    if (auto f = Sym<T910_StopDec>("dev_StopDec")) f(h);
}
int TDevDll_910::StartAudio(TDevHandle h) {
    auto f = Sym<T910_StartAudio>("dev_StartAudio");
    return f ? f(h) : -1;
}
int TDevDll_910::StopAudio(TDevHandle h) {
    auto f = Sym<T910_StartAudio>("dev_StopAudio");
    return f ? f(h) : -1;
}
int TDevDll_910::PTZ(TDevHandle h, int Command, int Param) {
    auto f = Sym<T910_PTZ>("dev_PTZ");
    return f ? f(h, Command, Param) : -1;
}
int TDevDll_910::PutDevName(TDevHandle h, const std::string& Name) {
    auto f = Sym<T910913_put_devname>("dev_put_devname");
    return f ? f(h, Name.c_str()) : -1;
}
int TDevDll_910::StartRec(TDevHandle h, int Slot, const std::string& FileName, bool TurnImage) {
    auto f = Sym<T910913_StartRec>("dev_StartRec");
    return f ? f(h, Slot, FileName.c_str(), TurnImage ? 1 : 0) : -1;
}
int TDevDll_910::StopRec(TDevHandle h, int Slot) {
    auto f = Sym<T910913_StopRec>("dev_StopRec");
    return f ? f(h, Slot) : -1;
}

intptr_t HandleDll910Message(const kv::Message& Msg) {
    // wParam carries the binding; a null one, or an unknown message, answers 0.
    auto* dll = reinterpret_cast<TDevDll_910*>(Msg.wParam);
    if (!dll) return 0;
    // The handle travels back as the message result, so a failed Init also answers 0.
    if (Msg.msg == WM_DLL910_CREATE) return reinterpret_cast<intptr_t>(dll->Init());
    // Release needs lParam, the address of the caller's handle variable, so the zeroing in Release
    // reaches the caller; 1 reports that it was done.
    if (Msg.msg == WM_DLL910_RELEASE && Msg.lParam) {
        dll->Release(*reinterpret_cast<TDevHandle*>(Msg.lParam));
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Type 913

TDevDLL_913::TDevDLL_913() { LoadLogged(FLib, LibraryPath()); }

TDevDLL_913::~TDevDLL_913() { FLib.Unload(); }

std::string TDevDLL_913::LibraryPath() { return LibPath("913", "DevDll_913.so"); }

// Probes the symbol without calling it.
bool TDevDLL_913::CanConnect() const { return Sym<T913_Connect>("dev_Connect") != nullptr; }

bool TDevDLL_913::Init() {
    auto f = Sym<T910913_Init>("dev_Init");
    // The handle is kept in the object and every later call uses it. The result is false when the
    // library, the symbol or the library's call gives nothing.
    FHandle = f ? f() : nullptr;
    return FHandle != nullptr;
}
void TDevDLL_913::Unit() {
    // dev_Unit gets FHandle's address, and FHandle is cleared afterwards whatever the library did,
    // so a later Init starts fresh.
    if (auto f = Sym<T910913_Unit>("dev_Unit")) f(&FHandle);
    FHandle = nullptr;
}
int TDevDLL_913::Connect() {
    auto f = Sym<T913_Connect>("dev_Connect");
    return f ? f(FHandle) : -1;
}
int TDevDLL_913::DisConnect() {
    auto f = Sym<T910913_DisConnect>("dev_DisConnect");
    return f ? f(FHandle) : -1;
}
void TDevDLL_913::SetOnStatus(TDevStatusProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnStatus>("dev_SetOnStatus")) f(FHandle, Proc, User);
}
void TDevDLL_913::SetOnConnected(TDevConnectedProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnConnected>("dev_SetOnConnected")) f(FHandle, Proc, User);
}
void TDevDLL_913::SetOnUnVSample(TDevDataProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnData>("dev_SetOnUnVSample")) f(FHandle, Proc, User);
}
void TDevDLL_913::SetOnASample(TDevDataProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnData>("dev_SetOnASample")) f(FHandle, Proc, User);
}
void TDevDLL_913::SetOnAlarm(TDevAlarmProc Proc, void* User) {
    if (auto f = Sym<T910913_SetOnAlarm>("dev_SetOnAlarm")) f(FHandle, Proc, User);
}
int TDevDLL_913::PutIP(const std::string& ID, const std::string& Address, int Port) {
    auto f = Sym<T913_put_IP>("dev_put_IP");
    return f ? f(FHandle, ID.c_str(), Address.c_str(), Port16(Port)) : -1;
}
int TDevDLL_913::PutAuth(const std::string& User, const std::string& Password) {
    auto f = Sym<T913_put_auth>("dev_put_auth");
    // Unlike 910, the account goes in as one ready header text from BasicAuthText, not as a
    // separate user and password.
    return f ? f(FHandle, BasicAuthText(User, Password).c_str()) : -1;
}
int TDevDLL_913::PutVRate(double Rate) {
    auto f = Sym<T910913_put_vrate>("dev_put_vrate");
    return f ? f(FHandle, Rate) : -1;
}
int TDevDLL_913::PutDevName(const std::string& Name) {
    auto f = Sym<T910913_put_devname>("dev_put_devname");
    return f ? f(FHandle, Name.c_str()) : -1;
}
int TDevDLL_913::StartRec(int Slot, const std::string& FileName, bool TurnImage) {
    auto f = Sym<T910913_StartRec>("dev_StartRec");
    return f ? f(FHandle, Slot, FileName.c_str(), TurnImage ? 1 : 0) : -1;
}
int TDevDLL_913::StopRec(int Slot) {
    auto f = Sym<T910913_StopRec>("dev_StopRec");
    return f ? f(FHandle, Slot) : -1;
}

std::string TDevDLL_913::BasicAuthText(const std::string& User, const std::string& Password) {
    // A header value on one line: the MIME line breaks of long accounts would split it.
    std::string b64 = EncodeBase64(User + ":" + Password);
    // Example: user ab and password cd encode to YWI6Y2Q=, giving "Basic YWI6Y2Q=". Both carriage
    // return and line feed are dropped, so either line-break style is removed.
    std::string out = "Basic ";
    for (char c : b64)
        if (c != '\r' && c != '\n') out += c;
    return out;
}
