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
    // A login answer from a port the login was not sent to waits this long for one from a port
    // it was sent to (TLoginAnswer).
    int LoginGraceMs = 500;
};

// Which answer a login takes. The login answers echo nothing of the request, so only where an
// answer comes from ties it to this login: one from an endpoint the login was sent to is taken at
// once. One from another port of the camera's address may be the camera behind a router that
// mapped it to another port, or a stray (a late answer to another client, another device behind
// the same address); it is held, and taken only when the grace passes, or the login's waits end,
// without an answer from an endpoint the login was sent to. The first such answer is the one held.
class TLoginAnswer {
public:
    TLoginAnswer(const kv::SockAddr& Asked, int GraceMs) : FAsked(Asked), FGraceMs(GraceMs) {}
    // The login went to the ports this far either side of the asked one as well.
    void Widen(int Ports) { FSpread = Ports; }
    // An answer that passed the login step's own checks. True: it is the one to take, now.
    bool Offer(const kv::SockAddr& From, const uint8_t* Data, long Len);
    bool Held() const { return FHeld; }
    // A held answer whose grace has passed.
    bool Due() const;
    // A wait of up to Ms, cut short where a held answer falls due.
    int WaitMs(int Ms) const;
    // The answer taken (or held).
    const kv::SockAddr& From() const { return FFrom; }
    const std::string& Data() const { return FData; }

private:
    kv::SockAddr FAsked;
    int FGraceMs;
    int FSpread = 0;
    bool FHeld = false;
    uint64_t FDueTick = 0;
    kv::SockAddr FFrom;
    std::string FData;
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
    // A login is sent to the path that was found, not to the endpoint an earlier login adopted, so
    // a wrong adoption lasts one connection at most. Answers the endpoint the login goes to.
    kv::SockAddr BeginLogin();
    // The endpoint that answered the login is the camera until the next login (a router may have
    // changed the port).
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
    kv::SockAddr FPath;               // the endpoint the path gave, where each login starts
    bool FHaveDevice = false;
    std::mutex FInfoLock;
    TDevIPInfo FIPInfo;               // under FInfoLock
    TRateMeter FStat;
};
