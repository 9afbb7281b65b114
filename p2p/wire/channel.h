// A non-blocking TCP connection with TLS 1.3 (external PSK only) carrying wire frames, plus the
// socket helpers both sides use. One Channel belongs to one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "platform/waker.h"
#include "wire.h"

namespace kv::p2p {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;

int64_t MsUntil(TimePoint deadline);   // 0 when passed
int64_t MonotonicMs();

using kv::Waker;

// Result of waiting: ready, woken (by the waker), timed out or failed.
enum class Wait { Ready, Woken, Timeout, Error };
// Tells a waiting thread whether it was woken to give up; null: every wake gives up.
using AbortCheck = std::function<bool()>;

// Waits for events on fd (and the waker) until the deadline. With an abort check, a wake that
// is not an abort drains the waker and goes on waiting.
Wait WaitFd(int fd, short events, TimePoint deadline, const Waker* waker, const AbortCheck& aborted = nullptr);

// Connects a non-blocking TCP socket to host:port before the deadline; -1 on failure or on an
// abort (woken is then set).
int ConnectTcp(const std::string& host, uint16_t port, TimePoint deadline, const Waker* waker, bool* woken,
               const AbortCheck& aborted = nullptr);

// Sends all of data on a non-blocking socket before the deadline.
bool SendAllPlain(int fd, const uint8_t* data, size_t len, TimePoint deadline, const Waker* waker,
                  const AbortCheck& aborted = nullptr);

// TLS's own receive buffer on the client side: several records a receive.
constexpr size_t kReadAheadBytes = 128 * 1024;

// TLS contexts: TLS 1.3 only, TLS_AES_128_GCM_SHA256 only, PSK with ECDHE, no tickets.
SSL_CTX* NewClientContext();
// find: the server's PSK lookup (see SSL_CTX_set_psk_find_session_callback).
SSL_CTX* NewServerContext(SSL_psk_find_session_cb_func find);
// A socket BIO that never raises SIGPIPE (a peer that closed must not kill the host process).
BIO* NewSocketBio(int fd);
// Frees what NewSocketBio's sockets share, once no socket made by it is left (a library unloaded
// after that leaves nothing behind); the next socket makes it again.
void ReleaseSocketBioMethod();

// An SSL_SESSION carrying the key for the PSK callbacks (caller frees).
SSL_SESSION* MakePskSession(SSL* ssl, const PskKey& key);

class Channel {
public:
    enum class Io { Ok, Want, Closed, Error };

    // Takes ownership of fd and ssl (ssl may be null for a plain connection).
    Channel(int fd, SSL* ssl, std::vector<uint8_t> acceptedTypes);
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    int Fd() const { return fd_; }
    SSL* Ssl() const { return ssl_; }

    // One step of the TLS handshake: Ok when done, Want to wait (WantsWrite tells which way).
    Io Handshake(bool client);
    // Reads what is available into the frame reader, at most maxBytes, stopping between frames
    // once a receive has emptied the socket; Ok when something was read or nothing is waiting
    // (Want), Closed at EOF, Error on a TLS or protocol failure.
    Io Read(size_t maxBytes = 256 * 1024);
    bool NextFrame(Frame& f) { return reader_.Next(f); }
    bool ProtocolError() const { return reader_.Failed(); }
    // Data already inside TLS that poll() cannot see (a Read that stopped at its limit counts).
    bool HasPending() const;

    // Frames go out from one byte buffer, written in place: a steady stream queues without
    // allocating, and the bytes on the wire are the frames one after another as before.
    void Queue(const std::vector<uint8_t>& frame) { Queue(frame.data(), frame.size()); }
    void Queue(const uint8_t* frame, size_t len);
    void QueueFrame(uint8_t type, const void* body, size_t len);
    Io Flush();
    bool WantsWrite() const { return outOffset_ < out_.size() || wantWrite_; }
    size_t QueuedBytes() const { return out_.size() - outOffset_; }
    size_t QueuedFrames() const { return endsCount_; }
    // poll() events this channel is waiting for.
    short PollEvents(bool reading) const;

    // Ends without TLS close-notify; abortive (RST) when reset is set.
    void Close(bool reset = false);

private:
    int fd_;
    SSL* ssl_;
    FrameReader reader_;
    void BeforeQueue();
    void QueuedFrameEnds();
    std::vector<uint8_t> out_;      // bytes [outOffset_, size) wait to be sent
    size_t outOffset_ = 0;
    // Where each waiting frame ends, counted in bytes queued since the channel opened: a ring.
    std::vector<uint64_t> ends_;
    size_t endsHead_ = 0, endsCount_ = 0;
    uint64_t sentTotal_ = 0;        // bytes sent since the channel opened
    size_t peak_ = 0;               // most bytes waiting since the buffer last ran empty
    RecentMax peaks_;               // of those peaks, for trimming the buffer
    int retryLen_ = 0;              // a TLS write to repeat with this length (it wanted I/O)
    bool wantWrite_ = false;   // the last TLS call asked for writability
    bool readWantsWrite_ = false;
    bool readFull_ = false;    // the last Read stopped at its limit, not for want of bytes
    bool socketDrained_ = false;   // this Read's last receive emptied the socket (set by the BIO too)
    bool rbioTagged_ = false;      // the TLS read BIO reports into socketDrained_
};

}  // namespace kv::p2p
