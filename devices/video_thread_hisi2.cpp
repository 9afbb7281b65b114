#include "devices/video_thread_hisi2.h"

#include <atomic>
#include <mutex>
#include <set>

#include "core/settings.h"
#include "platform/event.h"
#include "platform/log.h"

namespace {

// A library that is not there is worth one log line per process, not one per attempt.
void LogMissingOnce(const std::string& Path) {
    static std::mutex lock;
    static std::set<std::string> logged;
    std::lock_guard<std::mutex> g(lock);
    if (logged.insert(Path).second) kv::DebugLog("plug-in %s: not present, the camera cannot connect", Path.c_str());
}

// A plug-in call that throws must not keep the others of the teardown from running.
template <typename Fn>
void Guarded(const char* What, Fn&& fn) {
    try {
        fn();
    } catch (...) {
        kv::DebugLog("plug-in driver: %s failed", What);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The driver

TVideoThread_HisiVideo::TVideoThread_HisiVideo(TVideoThread_Hisi2& Owner, int Type, const std::string& ID,
                                               const std::string& Host, int Port, const std::string& User,
                                               const std::string& Password, int Stream, double Rate)
    : kv::Thread("plugin-driver"), FOwner(Owner), FDll(std::make_unique<TDevDll>(Type)), FID(ID), FHost(Host),
      FUser(User), FPassword(Password), FPort(Port), FStream(Stream), FRate(Rate) {
    if (!FDll->Loaded()) LogMissingOnce(TDevDll::LibraryPath(Type));
}

TVideoThread_HisiVideo::~TVideoThread_HisiVideo() {
    Terminate();
    Join();
}

void TVideoThread_HisiVideo::Execute() {
    TDevDll* dll = FDll.get();
    bool prepared = false;
    try {
        if (!Terminated()) {
            dll->Init(GP2PServer.get());
            prepared = true;
            FOwner.DriverPrepare(dll);
            dll->PutIP(FID, FHost, FPort, 0, 0, 0);
            dll->PutAuth(FUser, FPassword);
            dll->PutVRate(FRate);
            while (!Terminated()) {
                if (!FConnected) {
                    // A relayed answer (1) is no success here: the driver tries again.
                    FConnected = dll->Connect(FStream) == 0 && dll->Start() == 0;
                    if (FConnected) FOwner.DriverStarted(dll);
                }
                const auto& t = TVideoThread_Hisi2::Timeouts();
                const int steps = FConnected ? t.ConnectedSteps : t.RetrySteps;
                for (int i = 0; i < steps && !Terminated(); ++i) Sleep(static_cast<uint32_t>(t.StepMs));
            }
        }
    } catch (...) {
        kv::DebugLog("plug-in driver: unexpected exception");
    }
    // The connection ends on the thread that made it, once no other thread is inside the binding.
    if (prepared) {
        FOwner.DriverClosing(dll);
        Guarded("Stop", [&] { dll->Stop(); });
        Guarded("DisConnect", [&] { dll->DisConnect(); });
    }
    Guarded("Unit", [&] { dll->Unit(); });
}

// ---------------------------------------------------------------------------------------------
// The stream thread

TVideoThread_Hisi2::TTimeouts& TVideoThread_Hisi2::Timeouts() {
    static TTimeouts t;
    return t;
}

TVideoThread_Hisi2::TVideoThread_Hisi2(int DevType, bool CreateSuspended, int ConnMode, bool IsHost,
                                       const std::string& Password, const std::string& Account,
                                       const std::string& DeviceAddress, const std::string& ConnectAddress)
    : TVideoThread_Hisi(DevType, CreateSuspended, ConnMode, IsHost, Password, Account, DeviceAddress,
                        ConnectAddress) {}

TVideoThread_Hisi2::~TVideoThread_Hisi2() {
    // The base destructor would end the connection through its own teardown: end it here first.
    Terminate();
    FWake.Set();
    Join();
    Disconnect();
}

bool TVideoThread_Hisi2::HasBinding() {
    std::lock_guard<std::mutex> g(FDllLock);
    return FDriver != nullptr;
}

bool TVideoThread_Hisi2::Connect() {
    std::string host, user = FUser, password = FPassword;
    int port;
    if (!LookupAddress(host, port, user, password, Timeouts().LookupRetryMs)) return false;
    if (Terminated()) return false;
    std::string id;
    const int pluginType = PluginTypeFor(FDevType, FDeviceAddress, &id);
    auto driver = std::make_unique<TVideoThread_HisiVideo>(*this, pluginType, id, host, port, user, password,
                                                           FStreamIndex.load(), FRequestedRate.load());
    FFrameRate = 0;
    FDataRate = 0;
    TVideoThread_HisiVideo* started;
    {
        std::lock_guard<std::mutex> g(FDllLock);
        FDriver = std::move(driver);
        started = FDriver.get();
    }
    ++FDriverCount;
    started->Start();
    FNoFrame = 0;
    return true;
}

void TVideoThread_Hisi2::Disconnect() {
    std::unique_ptr<TVideoThread_HisiVideo> driver;
    {
        std::lock_guard<std::mutex> g(FDllLock);
        driver = std::move(FDriver);
    }
    if (!driver) return;
    // The driver notices within one sleep step. It may be inside a plug-in call that takes long:
    // then the wait goes on (logged), because the callbacks still point at this thread.
    driver->Terminate();
    if (!driver->WaitFor(static_cast<uint32_t>(StreamTimeouts().TeardownLogMs))) {
        kv::DebugLog("stream thread: waiting for the plug-in driver to end");
        driver->WaitFor(kv::kInfinite);
    }
    driver.reset();
}

void TVideoThread_Hisi2::DriverPrepare(TDevDll* Dll) {
    ApplyDecodeWish(Dll);
    RegisterCallbacks(Dll);
}

void TVideoThread_Hisi2::DriverStarted(TDevDll* Dll) {
    RestartAfterStart(Dll, true);
    // A wish of the device that came while the binding was closed to it.
    ApplyDecodeWish(Dll);
}

void TVideoThread_Hisi2::DriverClosing(TDevDll* Dll) {
    CloseGate();
    ClearCallbacks(Dll);
    DrainGate();
    std::lock_guard<std::mutex> g(FDllLock);
    FGate = nullptr;
    FDllClosing = false;
}

void TVideoThread_Hisi2::OnDevAlarm(int Type, const void* Info) {
    // The relay notice follows every format of a relayed connection: as an alarm it would start a
    // full alarm under any active schedule entry. This thread has no relay mode: it is dropped.
    if (Type == DEV_ALARM_RELAY) return;
    TVideoThread_Hisi::OnDevAlarm(Type, Info);
}

void TVideoThread_Hisi2::Reboot() {
    // Only a camera that has sent pictures is known to be there and to be this kind of camera.
    if (!FGotFrame.load()) return;
    const std::string request = TemplateRequest("/cgi-bin/hi3510/sysreboot.cgi");
    if (!request.empty()) SendCameraRequest(request, 0);
}
