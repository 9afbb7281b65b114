#include "platform/udp_batch.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace kv {

long RecvMany(UdpSocket& sock, UdpReceived* out, size_t count, int timeoutMs) {
    count = std::min(count, kUdpBatch);
    if (count == 0) return 0;
    mmsghdr msgs[kUdpBatch];
    iovec iov[kUdpBatch];
    sockaddr_in from[kUdpBatch];
    for (;;) {
        const int fd = sock.Fd();
        if (fd < 0) return -1;
        for (size_t i = 0; i < count; ++i) {
            iov[i] = {out[i].data, out[i].size};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
        if (n > 0) {
            for (int i = 0; i < n; ++i) {
                out[i].len = std::min<size_t>(msgs[i].msg_len, out[i].size);
                out[i].from = SockAddr::FromNative(from[i]);
            }
            return n;
        }
        if (n < 0 && errno == EINTR) continue;
        // A previous send to a closed port reports here; it says nothing about this receive.
        if (n < 0 && errno == ECONNREFUSED) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        int w = sock.WaitReadable(timeoutMs);
        if (w == 0) return -2;
        if (w < 0) return -1;
    }
}

size_t SendMany(UdpSocket& sock, const SockAddr& to, const std::string_view* datagrams, size_t count) {
    const int fd = sock.Fd();
    if (fd < 0) return 0;
    sockaddr_in sa = to.ToNative();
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
