/*
 * Shared plumbing for the P2P forms: time-outs behind a mutex, a polling wait that keeps Qt events
 * running, a poster that moves plug-in-thread callbacks onto the UI thread with a cap on queued
 * calls, binding setup and teardown, and bounds-checked fields of the byte blocks sent to the
 * camera. A form makes a binding, connects, then waits in WaitUntil while TUiPost delivers handler
 * answers that end the wait.
 */
#include "device_dialogs/p2p_link.h"

#include <chrono>
#include <cstring>

#include <QEventLoop>
#include <QTimer>

#include "core/lang.h"
#include "core/settings.h"
#include "device_dialogs/dlg_util.h"
#include "devices/dev_dll.h"
#include "platform/desktop/desktop_services.h"
#include "platform/qt/post_call.h"

namespace kv {

namespace {
std::mutex g_timeLock;
TP2PTimeouts g_times;
}  // namespace

const TP2PTimeouts& P2PTimeouts() {
    std::lock_guard<std::mutex> g(g_timeLock);
    return g_times;
}

// Any field of zero or below falls back to its default, e.g. ConnectMs 0 gives 60000, while ListMs
// 500 stays 500.
void SetP2PTimeouts(const TP2PTimeouts& T) {
    std::lock_guard<std::mutex> g(g_timeLock);
    const TP2PTimeouts def;
    g_times.ConnectMs = T.ConnectMs > 0 ? T.ConnectMs : def.ConnectMs;
    g_times.ListMs = T.ListMs > 0 ? T.ListMs : def.ListMs;
    g_times.WifiSetMs = T.WifiSetMs > 0 ? T.WifiSetMs : def.WifiSetMs;
    g_times.PwdConnectMs = T.PwdConnectMs > 0 ? T.PwdConnectMs : def.PwdConnectMs;
    g_times.PwdResultMs = T.PwdResultMs > 0 ? T.PwdResultMs : def.PwdResultMs;
    g_times.FirmwareMs = T.FirmwareMs > 0 ? T.FirmwareMs : def.FirmwareMs;
}

// A predicate already true returns without processing events. Otherwise a 5 ms timer polls Pred
// inside a local event loop, so posted calls run during the wait; the final Pred call catches a
// change after the last tick.
bool WaitUntil(const std::function<bool()>& Pred, int Ms) {
    if (Pred()) return true;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(Ms);
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    bool ok = false;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (Pred()) {
            ok = true;
            loop.quit();
        } else if (std::chrono::steady_clock::now() >= until) {
            loop.quit();
        }
    });
    poll.start();
    loop.exec();
    return ok || Pred();
}

void TUiPost::SetTarget(QObject* Target) {
    std::lock_guard<std::mutex> g(FLock);
    FTarget = Target;
}

// Counts each queued call and counts it down on delivery; with 256 waiting, further posts are
// dropped. The counter is shared so a queued call can count down even after this object is gone.
bool TUiPost::Post(std::function<void()> Fn) {
    std::lock_guard<std::mutex> g(FLock);
    // The owner clears the target under this lock before it goes, so it is alive here.
    QObject* t = FTarget.data();
    if (!t || FWaiting->load() >= kMaxWaiting) return false;
    FWaiting->fetch_add(1);
    auto waiting = FWaiting;
    PostCall(t, [waiting, Fn = std::move(Fn)] {
        waiting->fetch_sub(1);
        Fn();
    });
    return true;
}

// A binding that fails to load or Init is still Unit-ed before being dropped.
std::unique_ptr<TDevDll> MakeP2PBinding(int Type, const std::string& User, const std::string& Pwd, const std::string& ID) {
    auto dll = std::make_unique<TDevDll>(Type);
    if (!dll->Loaded() || !dll->Init(GP2PServer.get())) {
        dll->Unit();
        return nullptr;
    }
    dll->PutAuth(User, Pwd);
    dll->PutIP(ID, "", 80, 80, 80, 80);
    return dll;
}

void ReleaseP2PBinding(std::unique_ptr<TDevDll>& Dll) {
    if (!Dll) return;
    // The plug-in's threads end in Unit; the handlers themselves go with the binding.
    Dll->SetOnAlarm(nullptr, nullptr);
    Dll->DisConnect();
    Dll->Unit();
    Dll.reset();
}

// DisConnect first, so a repeated press starts a fresh connection; -10 is reported as an
// authentication error.
bool ConnectP2P(TDevDll* Dll, QWidget* Parent) {
    int r = -1;
    if (Dll) {
        Dll->DisConnect();
        r = Dll->Connect(0);
    }
    if (r >= 0) return true;
    DlgMessage(GetResString(r == -10 ? "IDS_ERR_ACCESSAUTH" : "IDS_ERR_CONNECT_DEV"), "IDS_ERROR", MB_OK | MB_ICONERROR, Parent);
    return false;
}

// Reading past the block gives 0 and writing past it does nothing.
int32_t BlockI32(const std::vector<uint8_t>& B, size_t Off) {
    if (Off + 4 > B.size()) return 0;
    int32_t v;
    std::memcpy(&v, B.data() + Off, 4);
    return v;
}

void PutBlockI32(std::vector<uint8_t>& B, size_t Off, int32_t V) {
    if (Off + 4 > B.size()) return;
    std::memcpy(B.data() + Off, &V, 4);
}

// Stops at the first zero or after min(Width, bytes left), e.g. Width 64 on a 36-byte block reads
// at most 36 bytes.
std::string BlockText(const std::vector<uint8_t>& B, size_t Off, size_t Width) {
    if (Off >= B.size()) return {};
    const size_t n = std::min(Width, B.size() - Off);
    const char* p = reinterpret_cast<const char*>(B.data() + Off);
    return std::string(p, strnlen(p, n));
}

// Needs Text.size() + 1 <= Width: with Width 32, a 31-byte text fits and a 32-byte one is refused.
// The whole field is zeroed first, so no old bytes follow the text.
bool PutBlockText(std::vector<uint8_t>& B, size_t Off, size_t Width, const std::string& Text) {
    if (Off + Width > B.size() || Text.size() + 1 > Width) return false;
    std::memset(B.data() + Off, 0, Width);
    std::memcpy(B.data() + Off, Text.data(), Text.size());
    return true;
}

}  // namespace kv
