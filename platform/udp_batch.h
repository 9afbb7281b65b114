#pragma once
// Many datagrams a system call: a picture sent as a burst of fragments is taken, and its
// acknowledgements sent, in a few calls instead of one each.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/socket.h"

namespace kv {

// One datagram of RecvMany: the caller's room, and what arrived in it.
struct UdpReceived {
    uint8_t* data = nullptr;
    size_t size = 0;
    size_t len = 0;    // the datagram's length, cut to size
    SockAddr from;
};

constexpr size_t kUdpBatch = 64;   // datagrams a call at most

// What is queued on the socket, up to count (at most kUdpBatch) datagrams, in one call; waits
// up to timeoutMs for the first. >0 how many, -1 error (its text in sock.LastError()), -2
// time-out. waitFirst: the caller's last call left the socket empty, so it waits before it asks
// rather than ask once in vain.
long RecvMany(UdpSocket& sock, UdpReceived* out, size_t count, int timeoutMs, bool waitFirst = false);
// The datagrams to one address, in order, in as few calls as the kernel takes; each wait for
// room is bounded as UdpSocket::SendTo's. How many were sent whole.
size_t SendMany(UdpSocket& sock, const SockAddr& to, const std::string_view* datagrams, size_t count);

}  // namespace kv
