#include "devices/video_thread_outside_lib.h"

#include <dlfcn.h>

#include <mutex>
#include <set>

#include "core/settings.h"
#include "platform/log.h"
#include "platform/paths.h"

namespace {
std::mutex g_loggedLock;
std::set<int> g_logged;
}  // namespace

TVideoThread_OutsideLib::TVideoThread_OutsideLib(int LibType, const std::string& Host, const std::string& User,
                                                 const std::string& Password, bool CreateSuspended)
    : TVideoThread_Base(Host, "", User, Password, 0, CreateSuspended), FLibType(LibType) {
    ParseHostPort(Host, FAddress, FPort);
}

TVideoThread_OutsideLib::~TVideoThread_OutsideLib() {
    Terminate();
    Join();
}

void TVideoThread_OutsideLib::GetHost(std::string& Text) { Text = FAddress; }
int TVideoThread_OutsideLib::GetPort() { return FPort; }

bool TVideoThread_OutsideLib::StartVideo() {
    FVideoWanted = true;
    return true;
}

void TVideoThread_OutsideLib::StopVideo() { FVideoWanted = false; }

std::string TVideoThread_OutsideLib::LibraryPath(int LibType) {
    const std::string folder = kv::FindFileNoCase(GAppPath.get(), std::to_string(LibType));
    return kv::JoinPath(folder, LibType == 910 ? "mpeg4zy.so" : "DevDll_" + std::to_string(LibType) + ".so");
}

bool TVideoThread_OutsideLib::LibraryPresent(int LibType) {
    const std::string path = LibraryPath(LibType);
    // By full path, without changing the current directory.
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h) {
        dlclose(h);
        return true;
    }
    const char* why = dlerror();
    std::lock_guard<std::mutex> g(g_loggedLock);
    if (g_logged.insert(LibType).second)
        kv::DebugLog("outside library not loaded: %s: %s", path.c_str(), why ? why : "unknown");
    return false;
}

void TVideoThread_OutsideLib::Execute() {
    try {
        FAvailable = LibraryPresent(FLibType);
        DoStatusText("IDS_RECEIVING");
        // Video-lost detection belongs to the library's session; without it nothing arrives and
        // no error is raised, as for a library that answers "not supported".
        RaiseErrorClear(58);
        while (!Terminated()) SleepMs(500);
    } catch (...) {
        kv::DebugLog("outside-library thread: unexpected exception");
    }
    ThreadFinished();
    RaiseDisconnected();
}
