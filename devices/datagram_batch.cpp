#include "devices/datagram_batch.h"

TDatagramBatch::TDatagramBatch() : FRoom(new uint8_t[kv::kUdpBatch * kSlotBytes]) {
    for (size_t i = 0; i < kv::kUdpBatch; ++i) {
        FSlots[i].data = FRoom.get() + i * kSlotBytes;
        FSlots[i].size = kSlotBytes;
    }
}

long TDatagramBatch::Receive(kv::UdpSocket& Sock, int TimeoutMs) {
    const long n = kv::RecvMany(Sock, FSlots, kv::kUdpBatch, TimeoutMs);
    FCount = n > 0 ? static_cast<size_t>(n) : 0;
    return n;
}
