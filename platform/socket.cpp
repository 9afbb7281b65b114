/*
 * Address conversions, name and "host:port" parsing, and the Socket family, all IPv4. Each socket
 * is made non-blocking, so every blocking operation tries its system call first and, on EAGAIN,
 * waits through PollFd with the caller's time-out; a negative time-out waits without bound.
 * Receives of every kind share ReceiveWaiting: the buffer travels in a small "room" struct, handed
 * to a capture-less lambda that converts to a plain function pointer. Failures leave errno text
 * behind SetError under errorLock_. fd_ is taken with exchange wherever ownership ends, so the
 * descriptor is closed at most once.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kv {

std::string SockAddr::IpText() const {
    char buf[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = htonl(ip);
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string SockAddr::ToString() const { return IpText() + ":" + std::to_string(port); }

sockaddr_in SockAddr::ToNative() const {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(ip);
    sa.sin_port = htons(port);
    return sa;
}

SockAddr SockAddr::FromNative(const sockaddr_in& sa) {
    SockAddr a;
    a.ip = ntohl(sa.sin_addr.s_addr);
    a.port = ntohs(sa.sin_port);
    return a;
}

// inet_pton with AF_INET accepts only four dotted decimal parts; on false, ip is left untouched.
bool ParseIPv4(const std::string& text, uint32_t& ip) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    ip = ntohl(a.s_addr);
    return true;
}

// Dotted text is answered without any lookup. Otherwise getaddrinfo is asked for IPv4 only, and
// the first IPv4 entry wins. On false, ip keeps its old value.
bool ResolveHost(const std::string& host, uint32_t& ip) {
    if (host.empty()) return false;
    if (ParseIPv4(host, ip)) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) {
            ip = ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
            ok = true;
            break;
        }
    }
    freeaddrinfo(res);
    return ok;
}

// out is written only after resolution succeeds.
bool ResolveHost(const std::string& host, uint16_t port, SockAddr& out) {
    uint32_t ip = 0;
    if (!ResolveHost(host, ip)) return false;
    out.ip = ip;
    out.port = port;
    return true;
}

// The last colon splits, so "a:b:80" gives host "a:b" and port 80. A port must be 1 to 5 digits in
// 1..65535: "h:", "h:0" and "h:65536" all fail. On false, neither host nor port is written.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port, uint16_t defaultPort) {
    size_t colon = text.rfind(':');
    std::string h = text, p;
    if (colon != std::string::npos) {
        h = text.substr(0, colon);
        p = text.substr(colon + 1);
    }
    if (h.empty()) return false;
    uint16_t result = defaultPort;
    if (colon != std::string::npos) {
        if (p.empty() || p.size() > 5) return false;
        unsigned v = 0;
        for (char c : p) {
            if (c < '0' || c > '9') return false;
            v = v * 10 + static_cast<unsigned>(c - '0');
        }
        if (v == 0 || v > 65535) return false;
        result = static_cast<uint16_t>(v);
    }
    host = h;
    port = result;
    return true;
}

// Entries without an address are skipped. An interface carrying several IPv4 addresses contributes
// each of them. A failed getifaddrs gives an empty list.
std::vector<uint32_t> LocalIPv4Addresses() {
    std::vector<uint32_t> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* p = list; p; p = p->ifa_next) {
        if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
        if (!(p->ifa_flags & IFF_UP) || (p->ifa_flags & IFF_LOOPBACK)) continue;
        out.push_back(ntohl(reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr.s_addr));
    }
    freeifaddrs(list);
    return out;
}

namespace {

// The deadline is fixed once, so an EINTR restart or an early empty poll resumes with only the
// time left. A time-out of 0 polls exactly once, and a negative one keeps wait at -1 and so blocks
// until an event.
int PollFd(int fd, short events, int timeoutMs) {
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    pollfd p{fd, events, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int wait = timeoutMs;
        if (timeoutMs >= 0) {
            // Rounded up: a wait cut to whole milliseconds would end early, and a 1 ms one not wait at all.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        int r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) {
            // poll may return empty slightly before the deadline by the steady clock; it is polled
            // again rather than reported as a time-out.
            if (wait > 0 && std::chrono::steady_clock::now() < deadline) continue;
            return 0;
        }
        return 1;  // readable, writable, or an error/hang-up the next call reports
    }
}

}  // namespace

// The own descriptor is closed first, then the other's is taken, leaving the other at -1. The
// error text is copied, so the source keeps its own. Self-assignment does nothing.
Socket& Socket::operator=(Socket&& o) noexcept {
    if (this != &o) {
        Close();
        fd_ = o.fd_.exchange(-1);
        SetErrorText(o.LastError());
    }
    return *this;
}

// exchange makes two threads closing at once close the descriptor only once.
void Socket::Close() {
    const int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// The caller now owns the descriptor and must close it; this socket reads as closed. Answers -1
// when there was none.
int Socket::Release() { return fd_.exchange(-1); }

int Socket::WaitReadable(int timeoutMs) const { return PollFd(fd_, POLLIN, timeoutMs); }
int Socket::WaitWritable(int timeoutMs) const { return PollFd(fd_, POLLOUT, timeoutMs); }

SockAddr Socket::LocalAddress() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return SockAddr::FromNative(sa);
}

// Must run before anything else can change errno; gives text such as "connect: Connection
// refused".
void Socket::SetError(const char* what) { SetErrorText(std::string(what) + ": " + std::strerror(errno)); }

void Socket::SetErrorText(std::string text) {
    std::lock_guard<std::mutex> g(errorLock_);
    error_ = std::move(text);
}

std::string Socket::LastError() const {
    std::lock_guard<std::mutex> g(errorLock_);
    return error_;
}

// The first pass waits only when waitFirst is set; after any EAGAIN every later pass waits, and
// each wait gets the whole timeoutMs afresh.
long Socket::ReceiveWaiting(const char* what, int timeoutMs, void* room, ssize_t (*call)(int fd, void* room),
                            bool waitFirst) {
    for (bool wait = waitFirst;; wait = true) {
        if (wait) {
            const int w = WaitReadable(timeoutMs);
            if (w == 0) return -2;
            if (w < 0) {
                SetError(what);
                return -1;
            }
        }
        // Read after the wait, so a socket closed meanwhile is reported as EBADF instead of
        // handing -1 to call.
        const int fd = fd_.load();
        if (fd < 0) {
            errno = EBADF;
            SetError(what);
            return -1;
        }
        ssize_t n;
        do n = call(fd, room);
        while (n < 0 && errno == EINTR);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError(what);
            return -1;
        }
    }
}

// Any earlier socket is closed first. A non-blocking connect normally answers EINPROGRESS; the
// socket turns writable when the attempt ends, and SO_ERROR then holds its outcome.
bool TcpSocket::Connect(const SockAddr& to, int timeoutMs) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        SetError("socket");
        return false;
    }
    sockaddr_in sa = to.ToNative();
    int r = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r != 0 && errno != EINPROGRESS) {
        SetError("connect");
        Close();
        return false;
    }
    if (r != 0) {
        int w = WaitWritable(timeoutMs);
        if (w <= 0) {
            // A time-out sets no errno, hence plain text.
            if (w == 0) SetErrorText("connect: timed out");
            else SetError("connect");
            Close();
            return false;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            errno = err;
            SetError("connect");
            Close();
            return false;
        }
    }
    return true;
}

// Resolution happens before any socket is touched, so a name that cannot be resolved leaves an
// already open socket as it was.
bool TcpSocket::Connect(const std::string& host, uint16_t port, int timeoutMs) {
    SockAddr a;
    if (!ResolveHost(host, port, a)) {
        SetErrorText("cannot resolve " + host);
        return false;
    }
    return Connect(a, timeoutMs);
}

// MSG_NOSIGNAL turns a peer's close into an EPIPE failure instead of a SIGPIPE. Each wait for room
// is bounded separately, so the whole send may take longer than timeoutMs. A socket closed by
// another thread between chunks stops the loop with false and no new error text.
bool TcpSocket::SendAll(const void* data, size_t size, int timeoutMs) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        if (fd_ < 0) return false;
        ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            int w = WaitWritable(timeoutMs);
            if (w <= 0) {
                if (w == 0) SetErrorText("send: timed out");
                else SetError("send");
                return false;
            }
            continue;
        }
        SetError("send");
        return false;
    }
    return true;
}

// A zero size on an open socket answers 0 without touching it. MSG_DONTWAIT keeps this one call
// from blocking even on a descriptor adopted through TcpSocket(int) that is still in blocking
// mode.
long TcpSocket::Recv(void* data, size_t size, int timeoutMs) {
    if (size == 0 && fd_ >= 0) return 0;
    struct Room {
        void* data;
        size_t size;
    } room{data, size};
    return ReceiveWaiting("recv", timeoutMs, &room, [](int fd, void* r) {
        const Room& m = *static_cast<Room*>(r);
        return ::recv(fd, m.data, m.size, MSG_DONTWAIT);
    });
}

// Ends at the first close, error or time-out. Bytes already received stay in data, but how many is
// not reported. Each Recv has its own timeoutMs.
bool TcpSocket::RecvAll(void* data, size_t size, int timeoutMs) {
    char* p = static_cast<char*>(data);
    while (size > 0) {
        long n = Recv(p, size, timeoutMs);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The descriptor stays open and owned; blocked reads on other threads wake, and the later Close
// frees it.
void TcpSocket::Shutdown() {
    const int fd = fd_.load();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

SockAddr TcpSocket::PeerAddress() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
    return SockAddr::FromNative(sa);
}

bool TcpSocket::SetNoDelay(bool on) {
    int v = on ? 1 : 0;
    return fd_ >= 0 && setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) == 0;
}

// SO_REUSEADDR lets a restarted listener bind a port whose old connections still linger; a failure
// to set it is ignored.
bool TcpListener::Listen(uint32_t ip, uint16_t port, int backlog) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        SetError("socket");
        return false;
    }
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SockAddr a{ip, port};
    sockaddr_in sa = a.ToNative();
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        SetError("bind");
        Close();
        return false;
    }
    if (::listen(fd_, backlog) != 0) {
        SetError("listen");
        Close();
        return false;
    }
    return true;
}

// accept4 is tried before any wait, so a queued connection is returned at once. A time-out or a
// failed wait returns a closed socket and records no error text.
TcpSocket TcpListener::Accept(int timeoutMs, SockAddr* peer) {
    for (;;) {
        if (fd_ < 0) return TcpSocket();
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c >= 0) {
            if (peer) *peer = SockAddr::FromNative(sa);
            return TcpSocket(c);
        }
        // ECONNABORTED is a queued connection that was dropped before it could be taken; the next
        // one is tried.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError("accept");
            return TcpSocket();
        }
        int w = WaitReadable(timeoutMs);
        if (w <= 0) return TcpSocket();
    }
}

// With reuse, both options are set and their results ignored. Without it, a second bind to a port
// in use fails.
bool UdpSocket::Bind(uint32_t ip, uint16_t port, bool reuse) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) {
        SetError("socket");
        return false;
    }
    if (reuse) {
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    SockAddr a{ip, port};
    sockaddr_in sa = a.ToNative();
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        SetError("bind");
        Close();
        return false;
    }
    return true;
}

// An unbound socket is first bound to any interface on a free port, which then stays its source
// port. The loop allows one retry, after EINTR or after waiting up to 1 s for room. A short send
// answers false without error text.
bool UdpSocket::SendTo(const SockAddr& to, const void* data, size_t size) {
    if (fd_ < 0) {
        if (!Bind(0, 0)) return false;
    }
    sockaddr_in sa = to.ToNative();
    for (int attempt = 0; attempt < 2; ++attempt) {
        ssize_t n = ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n >= 0) return static_cast<size_t>(n) == size;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (WaitWritable(1000) <= 0) break;
            continue;
        }
        break;
    }
    SetError("sendto");
    return false;
}

// room.sa is filled by the lambda; from is written only when a datagram was received.
long UdpSocket::RecvFrom(void* data, size_t size, SockAddr& from, int timeoutMs) {
    struct Room {
        void* data;
        size_t size;
        sockaddr_in sa;
    } room{data, size, {}};
    const long n = ReceiveWaiting("recvfrom", timeoutMs, &room, [](int fd, void* r) {
        Room& m = *static_cast<Room*>(r);
        for (;;) {
            socklen_t len = sizeof m.sa;
            const ssize_t got = ::recvfrom(fd, m.data, m.size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&m.sa), &len);
            // A previous send to a closed port reports here; it says nothing about this receive.
            if (got < 0 && errno == ECONNREFUSED) continue;
            return got;
        }
    });
    if (n >= 0) from = SockAddr::FromNative(room.sa);
    return n;
}

// Each option setter answers false on a closed socket or a refused option.
bool UdpSocket::SetBroadcast(bool on) {
    int v = on ? 1 : 0;
    return fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) == 0;
}

// group and iface are taken in host order and converted; iface 0 leaves the choice of interface to
// the kernel.
bool UdpSocket::JoinMulticast(uint32_t group, uint32_t iface) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(iface);
    return fd_ >= 0 && setsockopt(fd_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0;
}

bool UdpSocket::LeaveMulticast(uint32_t group, uint32_t iface) {
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(group);
    m.imr_interface.s_addr = htonl(iface);
    return fd_ >= 0 && setsockopt(fd_, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m) == 0;
}

// ttl is cut to one byte, so 256 becomes 0 and 300 becomes 44.
bool UdpSocket::SetMulticastTtl(int ttl) {
    unsigned char v = static_cast<unsigned char>(ttl);
    return fd_ >= 0 && setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) == 0;
}

bool UdpSocket::SetMulticastLoop(bool on) {
    unsigned char v = on ? 1 : 0;
    return fd_ >= 0 && setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v) == 0;
}

bool UdpSocket::SetMulticastInterface(uint32_t iface) {
    in_addr a{};
    a.s_addr = htonl(iface);
    return fd_ >= 0 && setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0;
}

}  // namespace kv
