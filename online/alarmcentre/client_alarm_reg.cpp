/*
 * Keeps a set of device IDs registered with an alarm centre over UDP and passes the alarms the
 * centre pushes back to a handler. Start binds the socket and starts two threads. The sender
 * registers on every seventh cycle and sends a keep-alive on the others, and it wakes early when
 * the IDs change or Stop is called. The receiver waits on the socket and the stop waker together,
 * drops datagrams that fail the source, format or ID checks, and calls the handler. FLock guards
 * the IDs, the stop flag and the centre addresses; FSockLock guards the socket; FHandlerLock
 * guards the handler.
 */
#include "online/alarmcentre/client_alarm_reg.h"

#include "core/tools_net.h"
#include "platform/log.h"
#include "platform/qt/messages.h"

#include <netdb.h>
#include <poll.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

TClientAlarmReg* GClientAlarmReg = nullptr;

namespace {
// The comparison ignores case, so "cam1" matches "CAM1". Lengths are compared first so that
// strncasecmp over a.size() cannot accept a prefix.
bool SameId(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// An optional sign and decimal digits fitting 32 bits; anything else is no number.
bool ParseInt(const std::string& s, int& v)
{
    if (s.empty()) return false;
    size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    // A lone sign such as "-" is not a number.
    if (i == s.size()) return false;
    for (size_t k = i; k < s.size(); ++k)
        if (s[k] < '0' || s[k] > '9') return false;
    // Only digits remain here, so strtoll can fail only by range. For example, "2147483648" is
    // above INT_MAX and is refused.
    errno = 0;
    long long x = strtoll(s.c_str(), nullptr, 10);
    if (errno || x < INT_MIN || x > INT_MAX) return false;
    v = int(x);
    return true;
}

// Returns IPv4 addresses in host byte order, in resolver order. An empty host or a failed lookup
// gives an empty list, which Register treats as having no centre.
std::vector<uint32_t> Resolve(const std::string& host)
{
    std::vector<uint32_t> ips;
    addrinfo hints{}, *res = nullptr;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return ips;
    for (addrinfo* p = res; p; p = p->ai_next)
        ips.push_back(ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr));
    freeaddrinfo(res);
    return ips;
}
}  // namespace

TClientAlarmReg::TClientAlarmReg(HostFn centreHost, uint16_t centrePort, int firstLocalPort, int stepMs, int steps,
                                 int receiveMs)
    : FHost(std::move(centreHost)),
      FCentrePort(centrePort),
      FFirstPort(firstLocalPort),
      FStepMs(stepMs),
      FSteps(steps),
      FReceiveMs(receiveMs)
{
}

TClientAlarmReg::~TClientAlarmReg() { Stop(); }

void TClientAlarmReg::Start()
{
    // A second Start while the client is running does nothing.
    if (FRunning.exchange(true)) return;
    {
        std::lock_guard<std::mutex> g(FLock);
        FStop = false;
    }
    FStopWaker.Drain();   // a wake of an earlier Stop
    // The socket is bound before the threads start, so LocalPort is known early. A failed bind is
    // retried at each registration.
    EnsureBound();
    FReceiver = std::thread([this] { ReceiveLoop(); });
    FSender = std::thread([this] { SendLoop(); });
}

void TClientAlarmReg::Stop()
{
    {
        // A running handler may wait for a message sent to this (the stopping) thread: serve
        // those sends until the handler has returned, then no call starts any more.
        std::unique_lock<std::mutex> hl(FHandlerLock, std::defer_lock);
        while (!hl.try_lock()) {
            kv::ProcessPendingSends();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FHandler = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(FLock);
        FStop = true;
    }
    FWake.notify_all();
    // The receiver waits on the socket and on this: it wakes at once, and the join below waits for
    // no receive period.
    FStopWaker.Wake();
    // Both threads are joined before the socket closes, because the receiver reads from FSocket
    // outside FSockLock.
    if (FSender.joinable()) FSender.join();
    if (FReceiver.joinable()) FReceiver.join();
    std::lock_guard<std::mutex> g(FSockLock);
    FSocket.Close();
    // This is cleared last, so Start can run again only after the shutdown is complete.
    FRunning = false;
}

void TClientAlarmReg::SetOnServerAlarm(AlarmFn Handler)
{
    // Taking the lock waits for a handler call in progress to return.
    std::lock_guard<std::mutex> g(FHandlerLock);
    FHandler = std::move(Handler);
}

void TClientAlarmReg::AddDevice(const std::string& ID)
{
    {
        std::lock_guard<std::mutex> g(FLock);
        auto it = std::find_if(FIDs.begin(), FIDs.end(), [&](auto& e) { return e.first == ID; });
        // IDs are matched here with case, while IsRegistered ignores case.
        if (it == FIDs.end()) FIDs.emplace_back(ID, 1);
        else ++it->second;
        // Wakes SendLoop so that it registers at once rather than at the end of its cycle.
        FChanged = true;
    }
    FWake.notify_all();
}

void TClientAlarmReg::RemoveDevice(const std::string& ID)
{
    {
        std::lock_guard<std::mutex> g(FLock);
        auto it = std::find_if(FIDs.begin(), FIDs.end(), [&](auto& e) { return e.first == ID; });
        // An unknown ID changes nothing in the list, but it still triggers a new registration.
        if (it != FIDs.end() && --it->second <= 0) FIDs.erase(it);
        FChanged = true;
    }
    FWake.notify_all();
}

std::vector<std::string> TClientAlarmReg::RegisteredIDs() const
{
    std::lock_guard<std::mutex> g(FLock);
    std::vector<std::string> ids;
    for (const auto& e : FIDs) ids.push_back(e.first);
    return ids;
}

bool TClientAlarmReg::IsRegistered(const std::string& ID) const
{
    std::lock_guard<std::mutex> g(FLock);
    for (const auto& e : FIDs)
        if (SameId(e.first, ID)) return true;
    return false;
}

std::vector<std::string> TClientAlarmReg::BuildRegistrations(const std::vector<std::string>& IDs)
{
    std::vector<std::string> out;
    // Each datagram is "ALS" followed by up to 101 IDs separated by byte 0x06. For example, 250
    // IDs give three datagrams of 101, 101 and 48 IDs. An empty list gives no datagrams.
    for (size_t i = 0; i < IDs.size(); i += kIdsPerDatagram) {
        std::string d = "ALS";
        for (size_t k = i; k < std::min(IDs.size(), i + kIdsPerDatagram); ++k) {
            if (k > i) d += '\x06';
            d += IDs[k];
        }
        out.push_back(d);
    }
    return out;
}

bool TClientAlarmReg::ParseAlarm(const std::string& Datagram, TServerAlarmInfo& Info)
{
    // Fields after "ALR" are split on byte 0x05 in the order Type, Value, DevID, and extra fields
    // are ignored. For example, "ALR2\x057\x05CAM1" gives Type 2, Value 7 and DevID "CAM1". A
    // non-numeric Type or Value falls back to 1.
    if (Datagram.size() <= 2 || Datagram.compare(0, 3, "ALR") != 0) return false;
    std::vector<std::string> parts;
    size_t pos = 3;
    for (;;) {
        size_t sep = Datagram.find('\x05', pos);
        parts.push_back(Datagram.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos));
        if (sep == std::string::npos) break;
        pos = sep + 1;
    }
    if (parts.size() <= 2) return false;
    Info.DevID = parts[2];
    if (!ParseInt(parts[0], Info.Type)) Info.Type = 1;
    if (!ParseInt(parts[1], Info.Value)) Info.Value = 1;
    return true;
}

bool TClientAlarmReg::EnsureBound()
{
    std::lock_guard<std::mutex> g(FSockLock);
    if (FSocket.IsOpen()) return true;
    uint16_t port = 0;
    if (!TTools_Net::BindFreeUdpPort(FSocket, FFirstPort, &port)) {
        FSocket.Close();
        // Tried again at the next registration; said once.
        if (!FBindLogged) kv::DebugLog("Alarm centre: no free UDP port from %d", FFirstPort);
        FBindLogged = true;
        return false;
    }
    FLocalPort = port;
    return true;
}

void TClientAlarmReg::Register(const std::vector<std::string>& IDs)
{
    if (!EnsureBound()) return;
    std::vector<uint32_t> ips = Resolve(FHost ? FHost() : std::string());
    {
        std::lock_guard<std::mutex> g(FLock);
        // The list is replaced even when it is empty. That stops the keep-alives, and the receiver
        // then accepts nothing.
        FCentreIps = ips;
        // Once set, this flag stays set. The receiver accepts pushes only after one real
        // registration.
        if (!ips.empty() && !IDs.empty()) FSentAls = true;
    }
    if (ips.empty()) return;
    kv::SockAddr to{ips.front(), FCentrePort};
    for (const auto& d : BuildRegistrations(IDs)) {
        {
            std::lock_guard<std::mutex> g(FLock);
            // Checking the stop flag before each datagram keeps a long burst from delaying Stop.
            if (FStop) return;
        }
        std::lock_guard<std::mutex> g(FSockLock);
        FSocket.SendTo(to, d.data(), d.size());   // errors are left to the next cycle
    }
}

void TClientAlarmReg::SendEcho()
{
    std::vector<uint32_t> ips;
    {
        std::lock_guard<std::mutex> g(FLock);
        ips = FCentreIps;
    }
    if (ips.empty()) return;
    std::lock_guard<std::mutex> g(FSockLock);
    if (FSocket.IsOpen()) FSocket.SendTo(kv::SockAddr{ips.front(), FCentrePort}, "ECH", 3);
}

void TClientAlarmReg::SendLoop()
{
    // Starting at -1 makes the first cycle (c = 0) a registration.
    int c = -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> g(FLock);
            if (FStop) return;
        }
        ++c;
        // With the defaults, each cycle waits 500 × 41 = 20500 ms, so a registration goes out
        // about every 143.5 s and a keep-alive goes out in between.
        if (c % 7 == 0) {
            std::vector<std::string> ids;
            {
                std::lock_guard<std::mutex> g(FLock);
                for (const auto& e : FIDs) ids.push_back(e.first);
                // The flag is cleared under the same lock as the copy. A change made after the
                // copy sets it again and cuts the next wait short.
                FChanged = false;
            }
            Register(ids);
        } else {
            bool empty;
            {
                std::lock_guard<std::mutex> g(FLock);
                empty = FIDs.empty();
            }
            if (!empty) SendEcho();
        }
        std::unique_lock<std::mutex> lk(FLock);
        bool woke = FWake.wait_for(lk, std::chrono::milliseconds(int64_t(FStepMs) * FSteps),
                                   [this] { return FStop || FChanged.load(); });
        // A wake caused by a change makes the next cycle c = 0, which is a registration. A wake
        // caused by stopping returns at the top of the loop.
        if (woke) c = -1;
    }
}

void TClientAlarmReg::ReceiveLoop()
{
    // The buffer is one byte larger than kMaxDatagram, so an oversized datagram shows up as n >
    // kMaxDatagram and is not mistaken for one that fits.
    std::vector<char> buf(kMaxDatagram + 1);
    for (;;) {
        {
            std::lock_guard<std::mutex> g(FLock);
            if (FStop) return;
        }
        int fd;
        {
            std::lock_guard<std::mutex> g(FSockLock);
            fd = FSocket.Fd();
        }
        // No socket is open because the bind failed. The sender retries the bind, and this loop
        // looks again every 100 ms.
        if (fd < 0) {
            std::unique_lock<std::mutex> lk(FLock);
            FWake.wait_for(lk, std::chrono::milliseconds(100), [this] { return FStop; });
            continue;
        }
        pollfd waits[2] = {{fd, POLLIN, 0}, {FStopWaker.Fd(), POLLIN, 0}};
        // A timeout, a poll error or a stop wake all go back to the top. Stop sets FStop before
        // waking, so that pass returns.
        if (::poll(waits, FStopWaker.Fd() >= 0 ? 2 : 1, FReceiveMs) <= 0 || waits[1].revents != 0) continue;
        kv::SockAddr from;
        long n = FSocket.RecvFrom(buf.data(), buf.size(), from, 0);
        if (n <= 0) continue;
        if (size_t(n) > kMaxDatagram) { FDropped++; continue; }
        std::string d(buf.data(), size_t(n));
        TServerAlarmInfo info;
        bool fromCentre;
        {
            std::lock_guard<std::mutex> g(FLock);
            fromCentre = FSentAls && from.port == FCentrePort &&
                         std::find(FCentreIps.begin(), FCentreIps.end(), from.ip) != FCentreIps.end();
        }
        // Only the centre pushes, and only for IDs it was told about.
        if (!fromCentre || !ParseAlarm(d, info) || !IsRegistered(info.DevID)) { FDropped++; continue; }
        // Holding this lock makes SetOnServerAlarm and Stop wait for the call to finish.
        // Exceptions are swallowed so the receiver keeps running.
        std::lock_guard<std::mutex> g(FHandlerLock);
        if (FHandler) {
            try { FHandler(info); } catch (...) {}
        }
    }
}
