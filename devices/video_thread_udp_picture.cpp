/*
 * Implements the shared part of the UDP picture stream threads. They use one UDP socket with a
 * wide receive buffer and a router port mapping. The camera's endpoint is found directly or by
 * lookup, and sending and receiving pass through Accept, which filters out foreign datagrams. A
 * login starts with BeginLogin, whose TLoginAnswer prefers the asked endpoint and holds any other
 * answer for a grace time, and then goes through AdoptEndpoint or AdoptPath. ConnectionEnded
 * records when an unproven endpoint was used, so the next login takes only the asked one.
 * FSendLock guards the socket, FDevice and FPath against other threads' sends.
 */
#include "devices/video_thread_udp_picture.h"

#include <sys/socket.h>

#include <algorithm>

#include "core/settings.h"
#include "core/tools_net.h"
#include "devices/port_map_keeper.h"
#include "platform/clock.h"

TVideoThread_UdpPicture::TVideoThread_UdpPicture(const std::string& Host, int Port, bool DirectAddress,
                                                 const std::string& ID, const std::string& User,
                                                 const std::string& Password, bool CreateSuspended,
                                                 const TUdpPictureTimings& Timings)
    : TVideoThread_Base(Host, ID, User, Password, 0, CreateSuspended), FAddress(Host), FPort(Port),
      FDirect(DirectAddress), FTimings(Timings) {}

bool TVideoThread_UdpPicture::StartVideo() {
    FVideoWanted = true;
    return true;
}

bool TVideoThread_UdpPicture::StopAndTerminate() {
    // Only flags here: the session thread sends its stop and clears its own lists as it ends.
    FVideoWanted = false;
    Terminate();
    return true;
}

void TVideoThread_UdpPicture::SetDevIPInfo(const TDevIPInfo& Info) {
    std::lock_guard<std::mutex> g(FInfoLock);
    FIPInfo = Info;
}

TDevIPInfo TVideoThread_UdpPicture::IPInfo() {
    std::lock_guard<std::mutex> g(FInfoLock);
    return FIPInfo;
}

void TVideoThread_UdpPicture::OpenSocket() {
    uint16_t port = 0;
    {
        std::lock_guard<std::mutex> g(FSendLock);
        // On a failed bind nothing else happens: the buffer is not widened and no mapping is made.
        if (!TTools_Net::BindFreeUdpPort(FSocket, 25000, &port)) return;
        FLocalPort = port;
        // Room for a whole large picture's burst of fragments (the kernel may cap it lower):
        // these protocols never send a lost fragment again, so one overflow loses the picture.
        TTools_Net::WidenReceiveBuffer(FSocket, 3 * 1024 * 1024);
    }
    // The router passes the camera's datagrams to this port, as for the own protocol's session.
    if (auto keeper = GetPortMapKeeper()) {
        keeper->AddPortMapping("UDP", port, "Pelorand Live");
        // FPortMapped records that a mapping was asked for, so CloseSocket removes it.
        FPortMapped = true;
    }
}

void TVideoThread_UdpPicture::CloseSocket() {
    {
        std::lock_guard<std::mutex> g(FSendLock);
        FSocket.Close();
    }
    // The exchange makes the removal happen at most once, even if CloseSocket runs twice.
    if (FPortMapped.exchange(false))
        if (auto keeper = GetPortMapKeeper()) keeper->RemovePortMapping("UDP", FLocalPort.load());
}

bool TLoginAnswer::Offer(const kv::SockAddr& From, const uint8_t* Data, long Len) {
    // An answer counts as asked when it comes from the asked IP within FSpread ports of the asked
    // port. For example, asked port 5000 with spread 2 accepts 4998 to 5002.
    const int off = static_cast<int>(From.port) - static_cast<int>(FAsked.port);
    const bool asked = From.ip == FAsked.ip && off >= -FSpread && off <= FSpread;
    // Once an unasked answer is held, later unasked ones are dropped, but an asked one still
    // replaces it. In asked-only mode unasked answers are never taken.
    if (!asked && (FHeld || FAskedOnly)) return false;
    FFrom = From;
    FFromAsked = asked;
    FData.assign(reinterpret_cast<const char*>(Data), static_cast<size_t>(std::max(0L, Len)));
    if (asked) return true;
    FHeld = true;
    // An unasked answer returns false and is held until GraceMs has passed, which gives the asked
    // endpoint that long to answer.
    FDueTick = kv::TickCountMs() + static_cast<uint64_t>(std::max(0, FGraceMs));
    return false;
}

bool TLoginAnswer::Due() const { return FHeld && kv::TickCountMs() >= FDueTick; }

int TLoginAnswer::WaitMs(int Ms) const {
    if (!FHeld) return Ms;
    const uint64_t now = kv::TickCountMs();
    if (now >= FDueTick) return 0;
    // The wait is shortened to the time left before the held answer is due. For example, Ms 500
    // with 120 ms left gives 120, and 0 once it is due.
    return static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(std::max(0, Ms)), FDueTick - now));
}

TLoginAnswer TVideoThread_UdpPicture::BeginLogin(int GraceMs) {
    {
        std::lock_guard<std::mutex> g(FSendLock);
        // Sends go to the asked path again until an answer is adopted.
        FDevice = FPath;
    }
    FLoggedIn = false;
    FUnproven = false;
    TLoginAnswer answer(FPath, GraceMs);
    // At this login only: a camera that does answer from another port (a router's mapping) gives
    // this login no answer and is taken again at the login after, one connection later.
    if (FAskedOnlyNext) answer.AskedOnly();
    FAskedOnlyNext = false;
    return answer;
}

void TVideoThread_UdpPicture::AdoptEndpoint(const TLoginAnswer& Answer) {
    {
        std::lock_guard<std::mutex> g(FSendLock);
        FDevice = Answer.From();
    }
    FLoggedIn = true;
    // An endpoint from an unasked answer is unproven, and secret datagrams keep going to the asked
    // path while it stays so.
    FUnproven = !Answer.Asked();
}

void TVideoThread_UdpPicture::AdoptPath() {
    FLoggedIn = true;
    FUnproven = false;
}

void TVideoThread_UdpPicture::ConnectionEnded() {
    // Only a connection that logged in on an unproven endpoint makes the next login asked-only.
    if (FLoggedIn && FUnproven) FAskedOnlyNext = true;
    FUnproven = false;
}

bool TVideoThread_UdpPicture::SendSecret(const std::string& Datagram) {
    std::lock_guard<std::mutex> g(FSendLock);
    const kv::SockAddr& to = FUnproven ? FPath : FDevice;
    // FindPath must have set FHaveDevice before any secret send.
    return FSocket.IsOpen() && FHaveDevice && FSocket.SendTo(to, Datagram.data(), Datagram.size());
}

void TVideoThread_UdpPicture::Finish() {
    ThreadFinished();
    RaiseDisconnected();
    CloseSocket();
}

bool TVideoThread_UdpPicture::SendTo(const kv::SockAddr& To, const std::string& Datagram) {
    std::lock_guard<std::mutex> g(FSendLock);
    return FSocket.IsOpen() && FSocket.SendTo(To, Datagram.data(), Datagram.size());
}

long TVideoThread_UdpPicture::Receive(uint8_t* Buf, size_t Size, int TimeoutMs, kv::SockAddr* From) {
    const uint64_t end = kv::TickCountMs() + static_cast<uint64_t>(std::max(0, TimeoutMs));
    for (;;) {
        const uint64_t now = kv::TickCountMs();
        // With TimeoutMs of 0 or below, the deadline never ends the loop. Only termination, an
        // error or an accepted datagram does, and RecvFrom then gets a timeout of 0 each time.
        if ((now >= end && TimeoutMs > 0) || Terminated()) return 0;
        kv::SockAddr from;
        const long n = FSocket.RecvFrom(Buf, Size, from, static_cast<int>(now >= end ? 0 : end - now));
        // RecvFrom's -2 is treated as a timeout and gives 0; other negative results give -1.
        if (n == -2) return 0;
        if (n < 0) return -1;
        // Datagrams that Accept refuses are counted in FForeign, and the wait goes on with the
        // time left.
        if (!Accept(Buf, n, from)) {
            FForeign.fetch_add(1);
            continue;
        }
        if (From) *From = from;
        return n;
    }
}

long TVideoThread_UdpPicture::ReceiveMany(TDatagramBatch& Batch, int TimeoutMs) {
    Batch.FCount = 0;
    const uint64_t end = kv::TickCountMs() + static_cast<uint64_t>(std::max(0, TimeoutMs));
    for (;;) {
        const uint64_t now = kv::TickCountMs();
        if ((now >= end && TimeoutMs > 0) || Terminated()) return 0;
        const long n = Batch.Receive(FSocket, static_cast<int>(now >= end ? 0 : end - now));
        if (n == -2) return 0;
        if (n < 0) return -1;
        // The accepted ones move to the front, in order; their rooms trade places with the others'.
        size_t kept = 0;
        for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
            kv::UdpReceived& r = Batch.FSlots[i];
            if (!Accept(r.data, static_cast<long>(r.len), r.from)) {
                FForeign.fetch_add(1);
                continue;
            }
            if (i != kept) std::swap(Batch.FSlots[kept], r);
            ++kept;
        }
        Batch.FCount = kept;
        // A batch with nothing accepted is read again rather than returning 0.
        if (kept > 0) return static_cast<long>(kept);
    }
}

bool TVideoThread_UdpPicture::FindPath() {
    // A direct address is resolved once, and the result is both the device and the path.
    if (FDirect) {
        std::lock_guard<std::mutex> g(FSendLock);
        FHaveDevice = kv::ResolveHost(FAddress, static_cast<uint16_t>(FPort), FDevice);
        FPath = FDevice;
        return FHaveDevice;
    }
    int waitMs = FTimings.LookupWaitMs;
    while (!Terminated()) {
        TDevIPInfo info = IPInfo();
        // Info handed in by SetDevIPInfo and marked found skips the lookup.
        bool ok = info.Found || LookupByGES(&FSocket, FID, info, 1);
        // UsePort, when set, wins over Port. A found camera with neither shows IDS_NODEV and is
        // tried again.
        const uint16_t port = info.UsePort != 0 ? info.UsePort : static_cast<uint16_t>(info.Port);
        if (ok && port == 0) {
            DoStatusText("IDS_NODEV");
            ok = false;
        }
        kv::SockAddr dev;
        if (ok && kv::ResolveHost(info.Host, port, dev)) {
            {
                std::lock_guard<std::mutex> g(FInfoLock);
                FIPInfo = info;
            }
            {
                std::lock_guard<std::mutex> g(FSendLock);
                FDevice = dev;
                FPath = dev;
                FHaveDevice = true;
            }
            PathFound(info);
            return true;
        }
        if (!SleepMs(waitMs)) break;
        // The wait between tries grows by LookupWaitMs up to LookupWaitMaxMs. For example, 2000
        // with a maximum of 5000 gives 2000, 4000, 5000, 5000.
        waitMs = std::min<int>(waitMs + FTimings.LookupWaitMs, FTimings.LookupWaitMaxMs);
    }
    return false;
}

bool TVideoThread_UdpPicture::Pause() {
    // Returns false as soon as a sleep is cut short by the thread's end.
    for (int i = 0; i < FTimings.PauseSteps; ++i)
        if (!SleepMs(FTimings.PauseStepMs)) return false;
    return true;
}

bool TVideoThread_UdpPicture::Statistics(size_t Bytes) {
    double fr = 0, kb = 0;
    // Returns whether a period ended and the status text was remade.
    if (!FStat.Count(Bytes, FTimings.StatisticsMs, fr, kb)) return false;
    SetMeasuredFrameRate(fr);
    SetMeasuredDataRate(kb);
    std::string& text = StatusTextRoom();
    text.clear();
    AppendRateItem(text, "IDS_FRAMERATE", fr);
    text += "\t  ";
    AppendRateItem(text, "IDS_SPEED", kb);
    text += "KBps\tUDP";
    DoStatusPlain(text);
    return true;
}
