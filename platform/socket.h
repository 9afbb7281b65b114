#pragma once
// RAII TCP and UDP sockets with time-outs (IPv4). Every blocking call takes a time-out in ms;
// a negative time-out waits without bound. Errors answer false / -1 and leave errno-based text
// in LastError(); nothing throws.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/types.h>

namespace kv {

// An IPv4 address and port in host order.
struct SockAddr {
    uint32_t ip = 0;    // host order, 0 = any
    uint16_t port = 0;
    std::string ToString() const;            // "a.b.c.d:port"
    std::string IpText() const;              // "a.b.c.d"
    sockaddr_in ToNative() const;
    static SockAddr FromNative(const sockaddr_in& sa);
    bool operator==(const SockAddr& o) const { return ip == o.ip && port == o.port; }
    bool operator!=(const SockAddr& o) const { return !(*this == o); }
};

// Dotted text -> address; false for anything else.
bool ParseIPv4(const std::string& text, uint32_t& ip);
// Resolves a host name or dotted address (first IPv4 result). False when it cannot.
bool ResolveHost(const std::string& host, uint32_t& ip);
bool ResolveHost(const std::string& host, uint16_t port, SockAddr& out);
// Splits "host:port"; port stays defaultPort when absent. False for an empty host or a bad port.
bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port, uint16_t defaultPort = 0);
// IPv4 addresses of the local interfaces that are up, loopback excluded.
std::vector<uint32_t> LocalIPv4Addresses();

constexpr uint32_t kLoopback = 0x7F000001u;  // 127.0.0.1

class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { Close(); }
    Socket(Socket&& o) noexcept : fd_(o.fd_.exchange(-1)) {}
    Socket& operator=(Socket&& o) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    bool IsOpen() const { return fd_ >= 0; }
    int Fd() const { return fd_; }
    void Close();
    int Release();  // gives up ownership
    // Waits until readable (or writable); 1 ready, 0 time-out, -1 error.
    int WaitReadable(int timeoutMs) const;
    int WaitWritable(int timeoutMs) const;
    SockAddr LocalAddress() const;
    // A copy: one thread may send while another receives, and either may fail.
    std::string LastError() const;

    // The receive of every kind, the batched one included: the call is tried without blocking
    // (after a first wait when waitFirst) and, while it finds nothing, the socket is waited for.
    // >=0 what the call answered, -1 error (its text in LastError()), -2 time-out. call must not
    // block; room is handed to it as given.
    long ReceiveWaiting(const char* what, int timeoutMs, void* room, ssize_t (*call)(int fd, void* room),
                        bool waitFirst = false);

protected:
    void SetError(const char* what);
    void SetErrorText(std::string text);
    // Atomic: a stopping thread may shut a socket down while its own thread still connects it.
    std::atomic<int> fd_{-1};
    mutable std::mutex errorLock_;
    std::string error_;
};

class TcpSocket : public Socket {
public:
    TcpSocket() = default;
    explicit TcpSocket(int fd) : Socket(fd) {}
    TcpSocket(TcpSocket&&) noexcept = default;
    TcpSocket& operator=(TcpSocket&&) noexcept = default;

    bool Connect(const SockAddr& to, int timeoutMs);
    bool Connect(const std::string& host, uint16_t port, int timeoutMs);
    // Sends everything or fails; each wait for room is bounded by timeoutMs.
    bool SendAll(const void* data, size_t size, int timeoutMs = 10000);
    bool SendAll(const std::string& s, int timeoutMs = 10000) { return SendAll(s.data(), s.size(), timeoutMs); }
    // Up to size bytes: >0 count, 0 orderly close by the peer, -1 error, -2 time-out.
    long Recv(void* data, size_t size, int timeoutMs);
    // Exactly size bytes or false (close, error or time-out before all arrived).
    bool RecvAll(void* data, size_t size, int timeoutMs);
    // Shuts down both directions (wakes a thread blocked on this socket).
    void Shutdown();
    SockAddr PeerAddress() const;
    bool SetNoDelay(bool on);
};

class TcpListener : public Socket {
public:
    // ip 0 = any interface; port 0 = a free port (Port() tells which).
    bool Listen(uint32_t ip, uint16_t port, int backlog = 16);
    bool Listen(uint16_t port) { return Listen(kLoopback, port); }
    uint16_t Port() const { return LocalAddress().port; }
    // A connected socket, or a closed one on time-out or error.
    TcpSocket Accept(int timeoutMs, SockAddr* peer = nullptr);
};

class UdpSocket : public Socket {
public:
    // ip 0 = any interface; port 0 = a free port. reuse allows several sockets on one port.
    bool Bind(uint32_t ip, uint16_t port, bool reuse = false);
    bool SendTo(const SockAddr& to, const void* data, size_t size);
    // >=0 datagram length (cut to size), -1 error, -2 time-out.
    long RecvFrom(void* data, size_t size, SockAddr& from, int timeoutMs);
    bool SetBroadcast(bool on);
    bool JoinMulticast(uint32_t group, uint32_t iface = 0);
    bool LeaveMulticast(uint32_t group, uint32_t iface = 0);
    bool SetMulticastTtl(int ttl);
    bool SetMulticastLoop(bool on);
    bool SetMulticastInterface(uint32_t iface);
    uint16_t Port() const { return LocalAddress().port; }
};

}  // namespace kv
