#include "devices/datagram_batch.h"

#include <chrono>
#include <thread>

TDatagramBatch::TDatagramBatch() : FRoom(new uint8_t[kv::kUdpBatch * kSlotBytes]) {
    for (size_t i = 0; i < kv::kUdpBatch; ++i) {
        FSlots[i].data = FRoom.get() + i * kSlotBytes;
        FSlots[i].size = kSlotBytes;
    }
}

long TDatagramBatch::Receive(kv::UdpSocket& Sock, int TimeoutMs) {
    // A batch that came short emptied the socket: the next one waits before it asks.
    const long n = kv::RecvMany(Sock, FSlots, kv::kUdpBatch, TimeoutMs, FDrained);
    FCount = n > 0 ? static_cast<size_t>(n) : 0;
    FDrained = n > 0 && FCount < kv::kUdpBatch;
    return n;
}

void TDatagramBatch::GatherPause(int Us) const {
    // A full batch left datagrams queued: they are taken at once.
    if (Us <= 0 || !FDrained) return;
    std::this_thread::sleep_for(std::chrono::microseconds(Us));
}
