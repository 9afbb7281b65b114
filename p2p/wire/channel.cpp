/*
 * Socket and TLS plumbing for the sessions: deadline-bound waits on a descriptor that a waker can
 * cut short, a non-blocking TCP connect and plain send, TLS 1.3 contexts limited to one cipher
 * suite with PSK sessions, and a socket BIO whose reads report whether they emptied the socket. A
 * Channel owns one descriptor and, optionally, an SSL; without the SSL it reads and writes the
 * socket directly. Read fills the frame reader's buffer. Queue and QueueFrame append to one
 * outgoing buffer that Flush writes out. PollEvents tells the caller which poll events the channel
 * needs next.
 */
#include "channel.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

namespace kv::p2p {

// The milliseconds left before the deadline, never negative, so a past deadline makes poll()
// return at once.
int64_t MsUntil(TimePoint deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return d > 0 ? d : 0;
}

int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

// The poll is repeated on EINTR. A readable waker with no abort check returns Woken without
// draining it. With an abort check, the waker is drained and the wait goes on unless the check
// says aborted. POLLERR or POLLNVAL gives Error, and any other event on fd, POLLHUP included,
// gives Ready.
Wait WaitFd(int fd, short events, TimePoint deadline, const Waker* waker, const AbortCheck& aborted) {
    for (;;) {
        pollfd p[2] = {{fd, events, 0}, {waker ? waker->Fd() : -1, POLLIN, 0}};
        int64_t ms = MsUntil(deadline);
        // Clamped to 2^30 ms so the cast to int cannot overflow on a far-off deadline.
        int r = poll(p, waker ? 2 : 1, static_cast<int>(std::min<int64_t>(ms, 1 << 30)));
        if (r < 0) {
            if (errno == EINTR) continue;
            return Wait::Error;
        }
        if (waker && (p[1].revents & POLLIN)) {
            if (!aborted) return Wait::Woken;
            const_cast<Waker*>(waker)->Drain();
            if (aborted()) return Wait::Woken;
            continue;
        }
        if (r == 0) return Wait::Timeout;
        if (p[0].revents & (POLLERR | POLLNVAL)) return Wait::Error;
        if (p[0].revents) return Wait::Ready;
    }
}

// Returns a connected non-blocking descriptor or -1. The addresses are tried in order under one
// shared deadline, and *woken reports that the waker ended the attempt.
int ConnectTcp(const std::string& host, uint16_t port, TimePoint deadline, const Waker* waker, bool* woken,
               const AbortCheck& aborted) {
    if (woken) *woken = false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* res = nullptr;
    std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return -1;
    int result = -1;
    for (addrinfo* ai = res; ai && result < 0; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
        // A non-blocking connect is settled by writability and then SO_ERROR. A Timeout or Error
        // leaves r non-zero, and the descriptor is closed.
        if (r != 0 && errno == EINPROGRESS) {
            Wait w = WaitFd(fd, POLLOUT, deadline, waker, aborted);
            // Being woken stops at once: no later address is tried and the result stays -1.
            if (w == Wait::Woken) {
                if (woken) *woken = true;
                close(fd);
                break;
            }
            int err = 0;
            socklen_t elen = sizeof err;
            if (w == Wait::Ready && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0) r = 0;
        }
        if (r == 0) {
            int one = 1;
            // Disables Nagle's delay so small frames go out at once; a failure here is ignored.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            result = fd;
        } else {
            close(fd);
        }
        // Once the deadline has passed, the remaining addresses are skipped even if this one
        // failed.
        if (MsUntil(deadline) == 0) break;
    }
    freeaddrinfo(res);
    return result;
}

// True only when every byte went out. A send of 0 or a hard error gives false, and so does any
// wait other than Ready (timeout, woken or error). MSG_NOSIGNAL turns a closed peer into an error
// instead of SIGPIPE.
bool SendAllPlain(int fd, const uint8_t* data, size_t len, TimePoint deadline, const Waker* waker,
                  const AbortCheck& aborted) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = send(fd, data + done, len - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (WaitFd(fd, POLLOUT, deadline, waker, aborted) != Wait::Ready) return false;
            continue;
        }
        return false;
    }
    return true;
}

// Returns null when the single cipher suite cannot be set. No tickets and no session cache means
// each handshake starts fresh. The partial-write and moving-buffer modes let SSL_write take part
// of a buffer and be retried from a new address, which Flush needs because out_ may reallocate
// between retries.
static SSL_CTX* NewContext(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (!ctx) return nullptr;
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    if (SSL_CTX_set_ciphersuites(ctx, "TLS_AES_128_GCM_SHA256") != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    return ctx;
}

SSL_CTX* NewClientContext() {
    SSL_CTX* ctx = NewContext(TLS_client_method());
    if (!ctx) return nullptr;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);   // no anchors: a certificate never passes
    // A picture comes as several records: one receive takes what the socket holds of them, not
    // a record's header and then its body.
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, kReadAheadBytes);
    return ctx;
}

SSL_CTX* NewServerContext(SSL_psk_find_session_cb_func find) {
    SSL_CTX* ctx = NewContext(TLS_server_method());
    if (ctx) SSL_CTX_set_psk_find_session_callback(ctx, find);
    return ctx;
}

namespace {

// Would-block errors set the retry flag, so SSL reports WANT_WRITE instead of a failure.
int BioWrite(BIO* b, const char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = send(BIO_get_fd(b, nullptr), data, static_cast<size_t>(len), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

// The app data is the bool that Channel::Read attaches. An error or EOF also counts as drained,
// since n < len.
int BioRead(BIO* b, char* data, int len) {
    BIO_clear_retry_flags(b);
    ssize_t n = recv(BIO_get_fd(b, nullptr), data, static_cast<size_t>(len), 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
    // A stream socket hands over all it holds up to len: a shorter answer left it empty.
    if (auto* drained = static_cast<bool*>(BIO_get_app_data(b))) *drained = n < len;
    return static_cast<int>(n);
}

int BioPuts(BIO* b, const char* s) { return BioWrite(b, s, static_cast<int>(strlen(s))); }

// Made on first use and kept until ReleaseSocketBioMethod: never destroyed with the program's
// statics, since threads may still use their sockets when the process exits.
std::mutex gSocketMethodLock;
BIO_METHOD* gSocketMethod = nullptr;

// Built lazily under the lock. If BIO_meth_new fails, null is returned and the next call tries
// again. Taking ctrl, create and destroy from the stock socket BIO keeps BIO_set_fd, BIO_get_fd
// and BIO_NOCLOSE working.
const BIO_METHOD* SocketMethod() {
    std::lock_guard<std::mutex> g(gSocketMethodLock);
    if (!gSocketMethod) {
        // Everything but read and write comes from OpenSSL's own socket BIO.
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "p2p socket");
        if (!m) return nullptr;
        BIO_meth_set_write(m, BioWrite);
        BIO_meth_set_read(m, BioRead);
        BIO_meth_set_puts(m, BioPuts);
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        gSocketMethod = m;
    }
    return gSocketMethod;
}

}  // namespace

// The next NewSocketBio builds a fresh method.
void ReleaseSocketBioMethod() {
    std::lock_guard<std::mutex> g(gSocketMethodLock);
    BIO_meth_free(gSocketMethod);
    gSocketMethod = nullptr;
}

// With BIO_NOCLOSE, freeing the BIO leaves the descriptor open; Channel::Close closes it. Returns
// null if the method or the BIO cannot be made.
BIO* NewSocketBio(int fd) {
    const BIO_METHOD* method = SocketMethod();
    if (!method) return nullptr;
    BIO* b = BIO_new(method);
    if (b) BIO_set_fd(b, fd, BIO_NOCLOSE);
    return b;
}

// A TLS 1.3 session carrying the key as its master key, with the contexts' only cipher suite.
// Returns null on any failure; the caller owns the result.
SSL_SESSION* MakePskSession(SSL* ssl, const PskKey& key) {
    static const unsigned char kAes128GcmSha256[2] = {0x13, 0x01};
    const SSL_CIPHER* cipher = SSL_CIPHER_find(ssl, kAes128GcmSha256);
    if (!cipher) return nullptr;
    SSL_SESSION* sess = SSL_SESSION_new();
    if (!sess) return nullptr;
    if (!SSL_SESSION_set1_master_key(sess, key.data(), key.size()) || !SSL_SESSION_set_cipher(sess, cipher) ||
        !SSL_SESSION_set_protocol_version(sess, TLS1_3_VERSION)) {
        SSL_SESSION_free(sess);
        return nullptr;
    }
    return sess;
}

Channel::Channel(int fd, SSL* ssl, std::vector<uint8_t> acceptedTypes)
    : fd_(fd), ssl_(ssl), reader_(std::move(acceptedTypes)) {}

Channel::~Channel() { Close(); }

// SSL is freed before the descriptor is closed. With reset, a zero linger makes close() send a
// reset and drop unsent data. A second call does nothing.
void Channel::Close(bool reset) {
    if (ssl_) {
        SSL_free(ssl_);
        ssl_ = nullptr;
    }
    if (fd_ >= 0) {
        if (reset) {
            linger l{1, 0};
            setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        }
        close(fd_);
        fd_ = -1;
    }
}

// Non-blocking; the caller repeats it until Ok or Error. wantWrite_ tells PollEvents whether the
// handshake waits for POLLOUT. Clearing the error queue stops stale errors from misleading later
// SSL_get_error calls.
Channel::Io Channel::Handshake(bool client) {
    if (!ssl_) return Io::Error;
    ERR_clear_error();
    int r = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
    if (r == 1) {
        wantWrite_ = false;
        return Io::Ok;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
        wantWrite_ = false;
        return Io::Want;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        wantWrite_ = true;
        return Io::Want;
    }
    ERR_clear_error();
    return Io::Error;
}

bool Channel::HasPending() const {
    // A read that stopped at its limit may leave whole records in TLS's own buffer (read ahead),
    // which SSL_pending does not count; a read that ended wanting more leaves none.
    return ssl_ && (SSL_pending(ssl_) > 0 || readFull_);
}

// Ok once any byte was read, Want when none came before blocking, Closed on close_notify or EOF,
// and Error otherwise, including when the reader's Commit refuses. Whole 16 KiB chunks can overrun
// maxBytes: with maxBytes 20000, a second chunk can bring the total to 32768.
Channel::Io Channel::Read(size_t maxBytes) {
    if (fd_ < 0) return Io::Error;
    // Straight into the frame reader's buffer: no copy between TLS and the frames.
    constexpr size_t kChunk = 16384;
    size_t total = 0;
    readFull_ = false;
    // Only a receive of this call tells whether the socket is empty now.
    socketDrained_ = false;
    // Points the read BIO's app data at socketDrained_, once per SSL, so each receive inside
    // SSL_read updates it.
    if (ssl_ && !rbioTagged_ && SSL_get_rbio(ssl_)) {
        BIO_set_app_data(SSL_get_rbio(ssl_), &socketDrained_);
        rbioTagged_ = true;
    }
    while (total < maxBytes) {
        long n;
        if (ssl_) {
            ERR_clear_error();
            int r = SSL_read(ssl_, reader_.Space(kChunk), static_cast<int>(kChunk));
            if (r <= 0) {
                int e = SSL_get_error(ssl_, r);
                ERR_clear_error();
                if (e == SSL_ERROR_WANT_READ) {
                    // readWantsWrite_ records that TLS needs to send before it can read;
                    // PollEvents then adds POLLOUT.
                    readWantsWrite_ = false;
                    return total ? Io::Ok : Io::Want;
                }
                if (e == SSL_ERROR_WANT_WRITE) {
                    readWantsWrite_ = true;
                    return total ? Io::Ok : Io::Want;
                }
                if (e == SSL_ERROR_ZERO_RETURN) return Io::Closed;
                return Io::Error;
            }
            readWantsWrite_ = false;
            n = r;
        } else {
            n = recv(fd_, reader_.Space(kChunk), kChunk, 0);
            if (n == 0) return Io::Closed;
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return total ? Io::Ok : Io::Want;
                return Io::Error;
            }
            // Without TLS, a receive shorter than the chunk means the socket was emptied.
            socketDrained_ = static_cast<size_t>(n) < kChunk;
        }
        total += static_cast<size_t>(n);
        if (!reader_.Commit(static_cast<size_t>(n))) return Io::Error;
        // The socket was empty at its last receive and TLS holds no byte of it: one more
        // receive would only come back wanting, so poll() waits for the next bytes instead.
        // Bytes that arrive meanwhile wake poll() at once. Within a frame its rest is usually
        // on its way already, and reading on takes it without a wait.
        if (socketDrained_ && reader_.BetweenFrames() && (!ssl_ || !SSL_has_pending(ssl_))) return Io::Ok;
    }
    // The loop stopped at its limit, so more may wait; HasPending reports it.
    readFull_ = true;
    return Io::Ok;
}

// Compacts the outgoing buffer before an append. A fully sent buffer is cleared. A sent prefix of
// at least 64 KiB and half the buffer is erased: with 200000 bytes and 120000 sent, 80000 remain
// at offset 0, but with 40000 sent nothing moves.
void Channel::BeforeQueue() {
    if (outOffset_ == 0) return;
    if (outOffset_ == out_.size()) {
        out_.clear();
        outOffset_ = 0;
    } else if (outOffset_ >= 65536 && outOffset_ >= out_.size() / 2) {
        // A peer that never quite drains must not make the buffer creep forward.
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(outOffset_));
        outOffset_ = 0;
    }
}

// ends_ is a ring of lifetime byte offsets where each queued frame ends. For example, 1000 bytes
// sent and 300 unsent after the append give an end of 1300. When full, the ring doubles from 16
// and keeps its order. Flush pops each end it has passed, so endsCount_ counts frames not yet
// fully written. peak_ is the largest unsent backlog since the last complete flush.
void Channel::QueuedFrameEnds() {
    if (endsCount_ == ends_.size()) {
        std::vector<uint64_t> grown(ends_.empty() ? 16 : ends_.size() * 2);
        for (size_t i = 0; i < endsCount_; ++i) grown[i] = ends_[(endsHead_ + i) % ends_.size()];
        ends_.swap(grown);
        endsHead_ = 0;
    }
    ends_[(endsHead_ + endsCount_) % ends_.size()] = sentTotal_ + (out_.size() - outOffset_);
    ++endsCount_;
    peak_ = std::max(peak_, out_.size() - outOffset_);
}

void Channel::Queue(const uint8_t* frame, size_t len) {
    BeforeQueue();
    out_.insert(out_.end(), frame, frame + len);
    QueuedFrameEnds();
}

void Channel::QueueFrame(uint8_t type, const void* body, size_t len) {
    BeforeQueue();
    AppendFrame(out_, type, body, len);
    QueuedFrameEnds();
}

// Writes until the buffer empties (Ok), the socket blocks (Want) or an error occurs, with at most
// 1 MiB per SSL_write. A retried SSL_write must repeat its length, so retryLen_ keeps it while the
// address may move.
Channel::Io Channel::Flush() {
    if (fd_ < 0) return Io::Error;
    while (outOffset_ < out_.size()) {
        const uint8_t* p = out_.data() + outOffset_;
        size_t left = out_.size() - outOffset_;
        long n;
        if (ssl_) {
            // A write that wanted I/O is repeated as it was (more may have been queued since).
            int len = retryLen_ ? retryLen_ : static_cast<int>(std::min<size_t>(left, 1 << 20));
            ERR_clear_error();
            int r = SSL_write(ssl_, p, len);
            if (r <= 0) {
                int e = SSL_get_error(ssl_, r);
                ERR_clear_error();
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
                    wantWrite_ = e == SSL_ERROR_WANT_WRITE;
                    retryLen_ = len;
                    return Io::Want;
                }
                return Io::Error;
            }
            retryLen_ = 0;
            n = r;
        } else {
            n = send(fd_, p, left, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    wantWrite_ = true;
                    return Io::Want;
                }
                return Io::Error;
            }
        }
        wantWrite_ = false;
        outOffset_ += static_cast<size_t>(n);
        sentTotal_ += static_cast<uint64_t>(n);
        while (endsCount_ > 0 && ends_[endsHead_] <= sentTotal_) {
            endsHead_ = (endsHead_ + 1) % ends_.size();
            --endsCount_;
        }
    }
    // Reached only with everything written, so the buffer and offset reset together.
    wantWrite_ = false;
    out_.clear();
    outOffset_ = 0;
    // Given back when far larger than what recently waited (a burst long gone).
    peaks_.Note(peak_);
    peak_ = 0;
    // The storage is released when its capacity exceeds twice the largest noted peak plus
    // kKeepFloor.
    if (out_.capacity() > 2 * peaks_.Max() + kKeepFloor) std::vector<uint8_t>().swap(out_);
    return Io::Ok;
}

// POLLIN only when the caller reads. POLLOUT is added while bytes wait or while a handshake, write
// or read has asked TLS to write.
short Channel::PollEvents(bool reading) const {
    short ev = 0;
    if (reading) ev |= POLLIN;
    if (!out_.empty() || wantWrite_ || readWantsWrite_) ev |= POLLOUT;
    return ev;
}

}  // namespace kv::p2p
