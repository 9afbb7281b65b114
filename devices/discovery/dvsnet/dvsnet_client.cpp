// "909/DVSNETClient.so": the search library of kind-4 devices. C linkage; one search worker at a
// time; the callback runs on the worker and its texts are valid during the call only.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "dvsnet_wire.h"

extern "C" {
// Run passes 0 for unused1 and unused3, six MAC bytes, and dhcp as bit 0 of the reply's flags.
typedef void (*DVSNET_ServerFoundProc)(intptr_t unused1, const char* name, intptr_t unused3, const char* ip,
                                       const uint8_t* mac, uint16_t httpPort, uint16_t port2, const char* mask,
                                       const char* gateway, const char* address2, const char* dns, uint16_t value12,
                                       uint32_t value13, int32_t dhcp, void* user);
// Returns -1 without a callback or when the socket or wake event cannot be made, otherwise 0;
// reserved is ignored.
__attribute__((visibility("default"))) int32_t DVSNET_SearchServers(int32_t durationMs, int32_t rounds,
                                                                    DVSNET_ServerFoundProc cb, void* user,
                                                                    intptr_t reserved);
__attribute__((visibility("default"))) void DVSNET_StopSearch(void);
__attribute__((visibility("default"))) void DVSNET_SetSearchAddress(uint32_t ip, uint16_t port);
}

namespace {

// Lock serialises the exported calls. The worker reads Running, Stop and Restart as atomics,
// without the lock. Wake is an eventfd made once and kept; writing to it wakes the worker's poll.
struct State {
    std::mutex Lock;
    std::thread Worker;
    std::atomic<bool> Running{false};
    std::atomic<bool> Stop{false};
    std::atomic<bool> Restart{false};
    int Wake = -1;
    // By default queries go to the limited broadcast address, 255.255.255.255.
    uint32_t TargetIp = 0xFFFFFFFFu;
    uint16_t TargetPort = kDvsnetPort;
};

State& S() {
    static State s;
    return s;
}

int64_t NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // A monotonic clock, so a change of the wall clock does not move the search window.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Copies a fixed-size field up to its first NUL, or whole when it has none, so an unterminated
// field never reads past n bytes.
std::string Text(const char* p, size_t n) {
    size_t i = 0;
    while (i < n && p[i]) ++i;
    return std::string(p, i);
}

void SendQuery(int fd, uint32_t ip, uint16_t port) {
    TDvsnetQuery q{};
    std::memcpy(q.Magic, "K2DQ", 4);
    q.Version = 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip);
    to.sin_port = htons(port);
    // The send result is not checked.
    sendto(fd, &q, sizeof q, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The worker owns fd and closes it at its end. ip and port are copies taken at start, so
// SetSearchAddress affects only later searches.
void Run(int fd, int wake, int durationMs, int rounds, DVSNET_ServerFoundProc cb, void* user, uint32_t ip,
         uint16_t port) {
    State& s = S();
    std::set<std::string> seen;
    // At least one round and at least 100 ms of search.
    if (rounds < 1) rounds = 1;
    if (durationMs < 100) durationMs = 100;
    int64_t start = NowMs();
    int sent = 0;
    while (!s.Stop) {
        // A restart resets the window, the rounds and the seen set, so servers already reported
        // are reported again.
        if (s.Restart.exchange(false)) {
            start = NowMs();
            sent = 0;
            seen.clear();
        }
        const int64_t now = NowMs();
        if (now - start >= durationMs) break;
        // The rounds are spread over the search time.
        if (sent < rounds && now - start >= static_cast<int64_t>(durationMs) * sent / rounds) {
            // Query k goes out once the elapsed time reaches durationMs x k / rounds. Example:
            // 3000 ms and 3 rounds send at 0, 1000 and 2000 ms.
            SendQuery(fd, ip, port);
            ++sent;
        }
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        const int64_t next = sent < rounds ? start + static_cast<int64_t>(durationMs) * sent / rounds : start + durationMs;
        // The wait runs to the next query or to the window's end, clipped to 1..200 ms, so Stop is
        // seen within 200 ms even without a wake.
        int wait = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(next - now, 200)));
        if (poll(p, 2, wait) < 0) break;
        // Reading the eventfd resets its count. The loop then restarts, so Stop or Restart is
        // checked before any reply is read.
        if (p[1].revents & POLLIN) {
            uint64_t v;
            if (read(wake, &v, sizeof v) < 0) {}
            continue;
        }
        if (!(p[0].revents & POLLIN)) continue;
        uint8_t buf[1024];
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // Only datagrams exactly a reply's size, and only from the search port, are taken.
        if (n != static_cast<ssize_t>(sizeof(TDvsnetReply)) || ntohs(from.sin_port) != port) continue;
        TDvsnetReply r;
        std::memcpy(&r, buf, sizeof r);
        if (std::memcmp(r.Magic, "K2DR", 4) != 0 || r.Version != 1) continue;
        // The six MAC bytes serve as the key that tells servers apart.
        const std::string mac(reinterpret_cast<const char*>(r.Mac), 6);
        // Once per server and search, and no more servers than a LAN plausibly holds.
        if (seen.size() >= 256 || !seen.insert(mac).second) continue;
        // The texts live in local strings, so the pointers handed to the callback are valid during
        // the call only.
        const std::string name = Text(r.Name, sizeof r.Name), ipText = Text(r.Ip, sizeof r.Ip),
                          mask = Text(r.Mask, sizeof r.Mask), gw = Text(r.Gateway, sizeof r.Gateway),
                          a2 = Text(r.Address2, sizeof r.Address2), dns = Text(r.Dns, sizeof r.Dns);
        uint8_t macBytes[6];
        std::memcpy(macBytes, r.Mac, 6);
        const uint16_t http = r.HttpPort, p2 = r.Port2, v12 = r.Value12;
        const uint32_t v13 = r.Value13;
        // The callback runs on the worker with no lock held, so it may call DVSNET_StopSearch.
        cb(0, name.c_str(), 0, ipText.c_str(), macBytes, http, p2, mask.c_str(), gw.c_str(), a2.c_str(), dns.c_str(),
           v12, v13, (r.Flags & 1) ? 1 : 0, user);
    }
    close(fd);
    // Running is cleared only after the socket is closed; until then a new search call restarts
    // this one.
    s.Running = false;
}

}  // namespace

int32_t DVSNET_SearchServers(int32_t durationMs, int32_t rounds, DVSNET_ServerFoundProc cb, void* user, intptr_t) {
    if (!cb) return -1;
    State& s = S();
    std::lock_guard<std::mutex> g(s.Lock);
    if (s.Running) {
        // A search already runs: its window starts again and the query goes out again.
        s.Restart = true;
        // Wakes the worker so it sees Restart at once rather than after its current wait.
        if (s.Wake >= 0) {
            uint64_t one = 1;
            if (write(s.Wake, &one, sizeof one) < 0) {}
        }
        return 0;
    }
    // A finished worker that was not joined yet is joined before a new one is made.
    if (s.Worker.joinable()) s.Worker.join();
    if (s.Wake < 0) s.Wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || s.Wake < 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    int on = 1;
    // Needed for sending to a broadcast address such as the default target.
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    s.Stop = false;
    s.Restart = false;
    // The flags are reset before the thread starts, so a Stop left from the last search does not
    // end this one.
    s.Running = true;
    s.Worker = std::thread(Run, fd, s.Wake, durationMs, rounds, cb, user, s.TargetIp, s.TargetPort);
    return 0;
}

void DVSNET_StopSearch(void) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.Lock);
    if (!s.Worker.joinable()) return;
    // Joining from the worker itself would join its own thread, so inside the callback only the
    // flag is set.
    if (s.Worker.get_id() == std::this_thread::get_id()) {
        s.Stop = true;   // from inside the callback: the worker ends after it returns
        return;
    }
    s.Stop = true;
    uint64_t one = 1;
    // The wake makes the worker's poll return at once. The join then waits, still under Lock, for
    // the worker and any callback in progress to end.
    if (s.Wake >= 0 && write(s.Wake, &one, sizeof one) < 0) {}
    s.Worker.join();
}

void DVSNET_SetSearchAddress(uint32_t ip, uint16_t port) {
    State& s = S();
    std::lock_guard<std::mutex> g(s.Lock);
    // Affects only the next search; a running search keeps its own copy.
    s.TargetIp = ip;
    s.TargetPort = port;
}
