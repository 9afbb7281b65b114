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
#include "platform/tunable.h"

// Time-outs both families share; production values by default, shortened by tests.
struct TUdpPictureTimings {
    kv::Tunable<int> PauseStepMs = 1000;   // nine of these between passes
    kv::Tunable<int> PauseSteps = 9;
    kv::Tunable<int> IdleStepMs = 100;
    kv::Tunable<int> StatisticsMs = 3000;
    kv::Tunable<int> LookupWaitMs = 5000;  // first wait after a failed lookup; grows by itself up to the cap
    kv::Tunable<int> LookupWaitMaxMs = 30000;
    // A login answer from a port the login was not sent to waits this long for one from a port
    // it was sent to (TLoginAnswer).
    kv::Tunable<int> LoginGraceMs = 500;
};

// Which answer a login takes. The login answers echo nothing of the request, so only where an
// answer comes from ties it to this login: one from an endpoint the login was sent to is taken at
// once. One from another port of the camera's address may be the camera behind a router that
// mapped it to another port, or a stray (a late answer to another client, another device behind
// the same address); it is held, and taken only when the grace passes, or the login's waits end,
// without an answer from an endpoint the login was sent to. The first such answer is the one held.
// After a connection whose endpoint was taken that way and then delivered no picture, the next
// login takes no answer from another port at all (AskedOnly): any number of senders on that
// address, on fixed or changing ports, may answer first, and refusing only the last one lets the
// next one win.
class TLoginAnswer {
public:
    TLoginAnswer(const kv::SockAddr& Asked, int GraceMs) : FAsked(Asked), FGraceMs(GraceMs) {}
    // The login went to the ports this far either side of the asked one as well.
    void Widen(int Ports) { FSpread = Ports; }
    void AskedOnly() { FAskedOnly = true; }
    // An answer that passed the login step's own checks. True: it is the one to take, now.
    bool Offer(const kv::SockAddr& From, const uint8_t* Data, long Len);
    bool Held() const { return FHeld; }
    // The answer taken came from an endpoint the login was sent to.
    bool Asked() const { return FFromAsked; }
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
    bool FAskedOnly = false;
    bool FHeld = false;
    bool FFromAsked = false;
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
    // a wrong adoption lasts one connection at most. Until the login is answered any port of the
    // camera's address is heard. Answers the login's answer choice, which takes no answer from
    // another port if an answer from another port made the camera last time and it then delivered
    // no picture.
    TLoginAnswer BeginLogin(int GraceMs);
    // The endpoint that answered the login is the camera until the next login (a router may have
    // changed the port); from then on only it (and the relay of a relayed path) is heard.
    void AdoptEndpoint(const TLoginAnswer& Answer);
    // The login was answered through the relay: the path's endpoint stays the camera's.
    void AdoptPath();
    // A picture came from the adopted endpoint: it is the camera.
    void Proven() { FUnproven = false; }
    // The connection is over. If the endpoint was adopted from another port's answer and delivered
    // no picture, the next login takes only an answer from an endpoint it was sent to.
    void ConnectionEnded();
    // Where a request carrying the user and password goes: the adopted endpoint once it delivered
    // a picture, before that the endpoint the login was sent to, which the camera heard it on.
    // Another port's answer proves nothing (any sender on that address may give it), and the
    // credentials must not go to a sender that is not the camera. Session thread.
    bool SendSecret(const std::string& Datagram);
    // The camera as the session hears it: any port of its address until a login is answered, then
    // the adopted endpoint alone.
    bool FromCamera(const kv::SockAddr& From) const {
        return FLoggedIn ? From == FDevice : From.ip == FDevice.ip;
    }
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
    virtual bool Accept(const uint8_t*, long, const kv::SockAddr& From) { return FromCamera(From); }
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
    // Session thread: a login was answered; the endpoint adopted came from another port's answer
    // and has delivered no picture yet; the next login takes no answer from another port.
    bool FLoggedIn = false;
    bool FUnproven = false;
    bool FAskedOnlyNext = false;
    std::mutex FInfoLock;
    TDevIPInfo FIPInfo;               // under FInfoLock
    TRateMeter FStat;
};
