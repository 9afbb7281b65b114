#include "platform/udp_batch.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace kv {

long RecvMany(UdpSocket& sock, UdpReceived* out, size_t count, int timeoutMs, bool waitFirst) {
    count = std::min(count, kUdpBatch);
    if (count == 0) return 0;
    struct Room {
        mmsghdr msgs[kUdpBatch];
        iovec iov[kUdpBatch];
        sockaddr_in from[kUdpBatch];
        UdpReceived* out;
        size_t count;
    } room;
    room.out = out;
    room.count = count;
    const long n = sock.ReceiveWaiting("recvmmsg", timeoutMs, &room, [](int fd, void* r) -> ssize_t {
        Room& m = *static_cast<Room*>(r);
        for (;;) {
            for (size_t i = 0; i < m.count; ++i) {
                m.iov[i] = {m.out[i].data, m.out[i].size};
                m.msgs[i] = {};
                m.msgs[i].msg_hdr.msg_name = &m.from[i];
                m.msgs[i].msg_hdr.msg_namelen = sizeof m.from[i];
                m.msgs[i].msg_hdr.msg_iov = &m.iov[i];
                m.msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int got = ::recvmmsg(fd, m.msgs, static_cast<unsigned>(m.count), MSG_DONTWAIT, nullptr);
            // A previous send to a closed port reports here; it says nothing about this receive.
            if (got < 0 && errno == ECONNREFUSED) continue;
            return got;
        }
    }, waitFirst);
    for (long i = 0; i < n; ++i) {
        out[i].len = std::min<size_t>(room.msgs[i].msg_len, out[i].size);
        out[i].from = SockAddr::FromNative(room.from[i]);
    }
    return n;
}

namespace {

// Set once the kernel or the route refused segmentation offload: from then on, sendmmsg alone.
std::atomic<bool> gSegmentsRefused{false};

// Datagrams of one size as one send the kernel cuts into them (UDP segmentation offload): the
// same datagrams on the wire, but one pass through the stack instead of one each. 1 sent,
// 0 not this way (the caller sends them one by one), -1 no room within the bound.
int SendSegments(UdpSocket& sock, int fd, sockaddr_in& sa, const std::string_view* datagrams, size_t count) {
    if (count < 2 || count > kUdpBatch || gSegmentsRefused.load(std::memory_order_relaxed)) return 0;
    const size_t size = datagrams[0].size();
    // One send carries at most one largest datagram's worth.
    if (size == 0 || size * count > 60000) return 0;
    iovec iov[kUdpBatch];
    for (size_t i = 0; i < count; ++i) {
        if (datagrams[i].size() != size) return 0;
        iov[i] = {const_cast<char*>(datagrams[i].data()), size};
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const uint16_t segment = static_cast<uint16_t>(size);
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
    for (;;) {
        const ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (r >= 0) return 1;   // a datagram send is whole or fails
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (sock.WaitWritable(1000) > 0) continue;
            return -1;
        }
        // No offload on this kernel or route (or no checksum offload on the device).
        if (errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP) gSegmentsRefused = true;
        return 0;
    }
}

}  // namespace

size_t SendMany(UdpSocket& sock, const SockAddr& to, const std::string_view* datagrams, size_t count) {
    const int fd = sock.Fd();
    if (fd < 0) return 0;
    sockaddr_in sa = to.ToNative();
    const int segments = SendSegments(sock, fd, sa, datagrams, count);
    if (segments > 0) return count;
    if (segments < 0) return 0;
    mmsghdr msgs[kUdpBatch];
    iovec iov[kUdpBatch];
    size_t sent = 0, at = 0;
    while (at < count) {
        const size_t n = std::min(count - at, kUdpBatch);
        for (size_t i = 0; i < n; ++i) {
            iov[i] = {const_cast<char*>(datagrams[at + i].data()), datagrams[at + i].size()};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &sa;
            msgs[i].msg_hdr.msg_namelen = sizeof sa;
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_NOSIGNAL);
        if (r > 0) {
            for (int i = 0; i < r; ++i) sent += msgs[i].msg_len == iov[i].iov_len;
            at += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (sock.WaitWritable(1000) > 0) continue;
            break;   // no room within the bound: the rest is given up with it
        }
        // This datagram failed (as SendTo would fail for it); the next ones are tried.
        ++at;
    }
    return sent;
}

}  // namespace kv
