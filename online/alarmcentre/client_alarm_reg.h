// The alarm-centre client: registers the IDs of started devices with the alarm centre at the
// proxy host over UDP ("ALS" bursts, "ECH" keep-alives) and hands each alarm the centre pushes
// ("ALR") to the owner's handler. Pushes count only from the centre's address and port, for IDs
// registered here. Qt-free.
#pragma once

#include "platform/socket.h"
#include "platform/waker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct TServerAlarmInfo {
    std::string DevID;
    int Type = 1;
    int Value = 1;
};

class TClientAlarmReg {
public:
    using HostFn = std::function<std::string()>;
    using AlarmFn = std::function<bool(const TServerAlarmInfo&)>;

    static constexpr size_t kMaxDatagram = 8096;
    static constexpr size_t kIdsPerDatagram = 101;

    // centreHost is asked at every registration (the proxy host may change at run time).
    // receiveMs: the receiver's wait on the socket between looks at whether to stop.
    explicit TClientAlarmReg(HostFn centreHost, uint16_t centrePort = 30000, int firstLocalPort = 61000,
                             int stepMs = 500, int steps = 41, int receiveMs = 100);
    ~TClientAlarmReg();
    TClientAlarmReg(const TClientAlarmReg&) = delete;
    TClientAlarmReg& operator=(const TClientAlarmReg&) = delete;

    void Start();
    // Clears the handler (waiting for a running call), then stops and joins both threads.
    void Stop();

    // A count per ID: two started devices with one key keep it registered until both stop.
    void AddDevice(const std::string& ID);
    void RemoveDevice(const std::string& ID);
    void SetMainWindow(intptr_t Wnd) { FWnd = Wnd; }
    void SetOnServerAlarm(AlarmFn Handler);

    uint16_t LocalPort() const { return FLocalPort.load(); }
    uint64_t DroppedDatagrams() const { return FDropped.load(); }
    std::vector<std::string> RegisteredIDs() const;

    // Wire forms, exposed for tests and the fuzz target.
    static std::vector<std::string> BuildRegistrations(const std::vector<std::string>& IDs);
    static bool ParseAlarm(const std::string& Datagram, TServerAlarmInfo& Info);

private:
    void SendLoop();
    void ReceiveLoop();
    bool EnsureBound();
    void Register(const std::vector<std::string>& IDs);
    void SendEcho();
    bool IsRegistered(const std::string& ID) const;

    HostFn FHost;
    uint16_t FCentrePort;
    int FFirstPort, FStepMs, FSteps, FReceiveMs;
    kv::Waker FStopWaker;   // woken by Stop: ends the receiver's wait on the socket at once
    intptr_t FWnd = 0;

    mutable std::mutex FLock;
    std::vector<std::pair<std::string, int>> FIDs;   // in order of first registration
    std::atomic<bool> FChanged{false};
    std::condition_variable FWake;
    bool FStop = false;

    std::mutex FSockLock;
    kv::UdpSocket FSocket;
    std::atomic<uint16_t> FLocalPort{0};
    bool FBindLogged = false;
    std::vector<uint32_t> FCentreIps;   // addresses of the last registration (FLock)
    bool FSentAls = false;              // FLock

    std::mutex FHandlerLock;
    AlarmFn FHandler;
    std::atomic<uint64_t> FDropped{0};
    std::thread FSender, FReceiver;
    std::atomic<bool> FRunning{false};
};

// The program's one client: made by the main window at start, stopped before its devices stop.
extern TClientAlarmReg* GClientAlarmReg;
