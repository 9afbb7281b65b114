#pragma once
// What the picture-over-UDP sessions (MO_P and model "906") share: one UDP socket bound from port
// 25000 up, the camera's endpoint found directly or by ID lookup, datagrams taken only from the
// camera, the nine-step pause between passes, and the rate figures in the status line.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "devices/datagram_batch.h"
#include "devices/video_thread_base.h"
#include "platform/socket.h"
#include "platform/udp_batch.h"

// Time-outs both families share; production values by default, shortened by tests.
struct TUdpPictureTimings {
    int PauseStepMs = 1000;   // nine of these between passes
    int PauseSteps = 9;
    int IdleStepMs = 100;
    int StatisticsMs = 3000;
    int LookupWaitMs = 5000;  // first wait after a failed lookup; grows by itself up to the cap
    int LookupWaitMaxMs = 30000;
};

class TVideoThread_UdpPicture : public TVideoThread_Base {
public:
    TVideoThread_UdpPicture(const std::string& Host, int Port, bool DirectAddress, const std::string& ID,
                            const std::string& User, const std::string& Password, bool CreateSuspended,
                            const TUdpPictureTimings& Timings);

    bool StartVideo() override;
    void GetHost(std::string& Text) override { Text = FAddress; }
    int GetPort() override { return FPort; }
    bool StopAndTerminate() override;
    void SetReportNoData(bool Value) { FReportNoData = Value; }
    // The path the dispatcher resolved; without its found flag the session looks the ID up itself.
    void SetDevIPInfo(const TDevIPInfo& Info);

    bool Streaming() const { return FStreaming.load(); }
    uint64_t Foreign() const { return FForeign.load(); }
    uint16_t LocalPort() const { return FLocalPort.load(); }

protected:
    // The socket of the session; closed at the end of Execute.
    void OpenSocket();
    void CloseSocket();
    bool SendTo(const kv::SockAddr& To, const std::string& Datagram);
    // The endpoint that answered the login is the camera from now on (a router may have changed
    // the port).
    void AdoptEndpoint(const kv::SockAddr& From);
    // The camera's endpoint: the given address, or the ID's lookup retried with growing waits.
    bool FindPath();
    // Called after the lookup found the camera (not for a direct address).
    virtual void PathFound(const TDevIPInfo&) {}
    // One receive of a datagram the session accepts (Accept); 0 nothing in time, -1 socket error.
    // A zero time-out still takes what is already queued.
    long Receive(uint8_t* Buf, size_t Size, int TimeoutMs, kv::SockAddr* From = nullptr);
    // Every datagram already queued, in one call, the accepted ones kept in arrival order; waits
    // as Receive for the first. The count kept, 0 nothing in time, -1 socket error.
    long ReceiveMany(TDatagramBatch& Batch, int TimeoutMs);
    virtual bool Accept(const uint8_t*, long, const kv::SockAddr& From) { return From.ip == FDevice.ip; }
    bool Pause();
    // Counts a delivered picture; True when the figures were shown.
    bool Statistics(size_t Bytes);
    TDevIPInfo IPInfo();
    // The end of Execute: the thread's end, the disconnect event, the socket closed.
    void Finish();

    std::string FAddress;
    int FPort;
    bool FDirect;
    const TUdpPictureTimings& FTimings;
    std::atomic<bool> FVideoWanted{false};
    std::atomic<bool> FStreaming{false};
    std::atomic<bool> FReportNoData{true};
    std::atomic<uint64_t> FForeign{0};
    std::atomic<uint16_t> FLocalPort{0};
    std::atomic<bool> FPortMapped{false};

    std::mutex FSendLock;             // every send and the socket's end
    kv::UdpSocket FSocket;
    kv::SockAddr FDevice;
    bool FHaveDevice = false;
    std::mutex FInfoLock;
    TDevIPInfo FIPInfo;               // under FInfoLock
    TRateMeter FStat;
};
