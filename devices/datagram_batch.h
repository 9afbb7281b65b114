#pragma once
// Room for the datagrams of one receive: every slot holds any UDP datagram. The room is taken
// once and never cleared, so only the pages the datagrams reach are ever touched.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/socket.h"
#include "platform/udp_batch.h"

class TDatagramBatch {
public:
    static constexpr size_t kSlotBytes = 65536;
    TDatagramBatch();
    size_t Count() const { return FCount; }
    const uint8_t* Data(size_t I) const { return FSlots[I].data; }
    size_t Len(size_t I) const { return FSlots[I].len; }
    const kv::SockAddr& From(size_t I) const { return FSlots[I].from; }

    // Everything queued on the socket, from whoever sent it, in one call; waits up to TimeoutMs
    // for the first. The count (>0), -1 socket error, -2 time-out; Count() holds what came.
    long Receive(kv::UdpSocket& Sock, int TimeoutMs);

    // After a receive that took part of a burst (a picture's chunks, a frame's fragments) and
    // emptied the socket: lets the rest of the burst gather for Us microseconds, so that it is
    // taken in one more call instead of a wake-up every few datagrams. 0: no pause.
    void GatherPause(int Us) const;

private:
    friend class TVideoThread_UdpPicture;
    std::unique_ptr<uint8_t[]> FRoom;
    kv::UdpReceived FSlots[kv::kUdpBatch];
    size_t FCount = 0;
    bool FDrained = false;
};
