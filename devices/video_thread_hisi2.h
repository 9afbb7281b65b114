#pragma once
// Stream thread of the type-912 plug-in cameras. It works as TVideoThread_Hisi, except that the
// plug-in binding lives in a driver thread (TVideoThread_HisiVideo) that keeps the plug-in
// connection up by retrying on its own: about every 10 s while the camera refuses, and it stays
// connected once the plug-in started the stream.
//
// Every plug-in call that opens, starts or closes the connection runs on the driver thread: the
// stream thread only asks the driver to end and waits for it, and the driver clears the callbacks,
// stops, disconnects and releases the plug-in itself. Other threads reach the binding (recording,
// talk, PTZ, parameters) only between the driver's successful start and its teardown, counted as
// in TVideoThread_Hisi; recordings asked for before are started by the driver right after Start.
//
// Differences the device sees: no relay mode (the plug-in's relay notice is never an alarm), no
// device-information request, statistics only while frames come, a reboot request for the camera.

#include <memory>
#include <string>

#include "devices/video_thread_hisi.h"
#include "platform/thread.h"
#include "platform/tunable.h"

class TVideoThread_Hisi2;

// The driver: owns the binding of one plug-in connection.
class TVideoThread_HisiVideo : public kv::Thread {
public:
    TVideoThread_HisiVideo(TVideoThread_Hisi2& Owner, int Type, const std::string& ID, const std::string& Host,
                           int Port, const std::string& User, const std::string& Password, int Stream, double Rate);
    ~TVideoThread_HisiVideo() override;

    // True once the plug-in connected and started the stream.
    bool Connected() const { return FConnected.load(); }

protected:
    void Execute() override;

private:
    TVideoThread_Hisi2& FOwner;
    std::unique_ptr<TDevDll> FDll;
    const std::string FID, FHost, FUser, FPassword;
    const int FPort, FStream;
    const double FRate;
    std::atomic<bool> FConnected{false};
};

class TVideoThread_Hisi2 : public TVideoThread_Hisi {
public:
    // Time the driver and the lookups wait; production values by default, shortened by tests.
    struct TTimeouts {
        kv::Tunable<int> LookupRetryMs = 5000;   // between failed address lookups
        kv::Tunable<int> StepMs = 100;           // one sleep step of the driver (it checks termination after each)
        kv::Tunable<int> ConnectedSteps = 51;    // steps between rounds once connected
        kv::Tunable<int> RetrySteps = 101;       // steps before the next connection attempt
    };
    static TTimeouts& Timeouts();

    TVideoThread_Hisi2(int DevType, bool CreateSuspended, int ConnMode, bool IsHost, const std::string& Password,
                       const std::string& Account, const std::string& DeviceAddress,
                       const std::string& ConnectAddress);
    ~TVideoThread_Hisi2() override;

    bool HasBinding() override;
    bool RelayTimeUp() override { return false; }
    void Reboot() override;
    // Drivers made so far (each connection attempt after a drop makes a new one).
    int DriverCount() const { return FDriverCount.load(); }

protected:
    bool Connect() override;
    void Disconnect() override;
    void LoopRound() override {}
    void AfterFormat() override {}
    void OnDevAlarm(int Type, const void* Info) override;

private:
    friend class TVideoThread_HisiVideo;
    // Driver steps that touch the stream thread's state.
    void DriverPrepare(TDevDll* Dll);
    void DriverStarted(TDevDll* Dll);
    void DriverClosing(TDevDll* Dll);

    std::unique_ptr<TVideoThread_HisiVideo> FDriver;   // under FDllLock
    std::atomic<int> FDriverCount{0};
};
