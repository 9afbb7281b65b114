#include "devices/data_que.h"

#include <algorithm>

namespace kv::udpwire {

size_t VideoPacketBytes(const uint8_t* Data, int HeaderMode) {
    const int16_t index = I16(Data + 9);
    const size_t head = (index == 0 || index == 1) ? static_cast<size_t>(HeaderSizeOf(HeaderMode))
                                                    : static_cast<size_t>(kShortHeader);
    return head + static_cast<size_t>(I32(Data + 12));
}

size_t AudioPacketBytes(const uint8_t* Data) {
    return static_cast<size_t>(kAudioHeader) + static_cast<size_t>(I32(Data + 9));
}

bool ValidVideoPacket(const uint8_t* Data, size_t Len, int HeaderMode) {
    if (!Data || Len < static_cast<size_t>(kShortHeader) || Data[0] != 0) return false;
    const int32_t pl = I32(Data + 12);
    if (pl < 0 || pl > kMaxPayload) return false;
    const int16_t index = I16(Data + 9);
    if (Len < VideoPacketBytes(Data, HeaderMode)) return false;
    if (index == 1 && HeaderMode != 0) {
        const int32_t n = I32(Data + 29);
        if (n < 1 || n > kMaxFragments) return false;
    }
    return true;
}

bool ValidAudioPacket(const uint8_t* Data, size_t Len) {
    if (!Data || Len < static_cast<size_t>(kAudioHeader) + 1 || Data[0] != 1) return false;
    const int32_t pl = I32(Data + 9);
    return pl >= 0 && static_cast<size_t>(pl) <= Len - kAudioHeader;
}

}  // namespace kv::udpwire

using namespace kv::udpwire;

int32_t TDataQue::GetKey(const TPacket& Item) const { return Item.size() >= 5 ? I32(Item.data() + 1) : 0; }

void TDataQue::GrowLocked(size_t Len) {
    if (FItems.capacity() == 0) {
        FItems.reserve(FPool.MaxCount);
        FSpare.reserve(FPool.KeepBuffers);
    }
    const size_t held = FItems.size();
    if (held >= FPool.MaxCount) return;   // the packet is refused anyway
    // Up to KeepBuffers the pool doubles to it; past it, it doubles toward MaxCount, so a reader
    // further behind still takes memory a few times and not a buffer for every packet.
    const size_t n = held < FPool.KeepBuffers ? std::min(std::max(held, FPool.FirstBuffers), FPool.KeepBuffers - held)
                                              : std::min(held, FPool.MaxCount - held);
    const size_t bytes = std::max(Len, FPool.BufferBytes);
    for (size_t i = 0; i < n; ++i) {
        FSpare.push_back(std::make_unique<TPacket>());
        FSpare.back()->reserve(bytes);
    }
}

TPacketPtr TDataQue::Copy(const uint8_t* Data, size_t Len) {
    TPacketPtr p;
    {
        std::lock_guard<std::mutex> g(FLock);
        if (FSpare.empty()) GrowLocked(Len);
        if (!FSpare.empty()) {
            p = std::move(FSpare.back());
            FSpare.pop_back();
        }
    }
    if (!p) {
        p = std::make_unique<TPacket>();
        p->reserve(std::max(Len, FPool.BufferBytes));
    }
    p->assign(Data, Data + Len);
    return p;
}

void TDataQue::RecycleLocked(TPacketPtr Item) {
    if (!Item) return;
    if (Item->capacity() > kSpareBytes) {
        // A joined frame: one such buffer is kept, the larger one.
        if (!FSpareFrame || FSpareFrame->capacity() < Item->capacity()) FSpareFrame = std::move(Item);
        return;
    }
    // Past KeepBuffers the pool keeps as many spares as the queue holds, so a reader that stays
    // behind reuses them; as it catches up the rest are freed, down to KeepBuffers once it has.
    if (FSpare.size() + FItems.size() < std::max(FPool.KeepBuffers, 2 * FItems.size()))
        FSpare.push_back(std::move(Item));
}

void TDataQue::Recycle(TPacketPtr Item) {
    std::lock_guard<std::mutex> g(FLock);
    RecycleLocked(std::move(Item));
}

void TDataQue::DropFirstLocked(size_t N) {
    N = std::min(N, FItems.size());
    // Each leaves the list before the pool takes it, so the pool counts what it holds rightly.
    std::rotate(FItems.begin(), FItems.begin() + static_cast<long>(N), FItems.end());
    for (size_t i = 0; i < N; ++i) {
        TPacketPtr item = std::move(FItems.back());
        FItems.pop_back();
        RecycleLocked(std::move(item));
    }
    FCount = static_cast<int>(FItems.size());
}

bool TDataQue::Add(TPacketPtr Item) {
    if (!Item) return false;
    const int32_t key = GetKey(*Item);
    std::lock_guard<std::mutex> g(FLock);
    if (FItems.empty()) {
        FItems.push_back(std::move(Item));
        FCount = 1;
        return true;
    }
    if (FItems.size() >= FPool.MaxCount) {
        RecycleLocked(std::move(Item));
        return false;
    }
    // Walk from the tail: the newest packet usually belongs there.
    auto it = FItems.end();
    while (it != FItems.begin()) {
        auto prev = std::prev(it);
        const int32_t k = GetKey(**prev);
        if (k == key) {
            RecycleLocked(std::move(Item));
            return false;
        }
        if (SeqDiff(k, key) < 0) break;
        it = prev;
    }
    FItems.insert(it, std::move(Item));
    FCount = static_cast<int>(FItems.size());
    return true;
}

void TDataQue::Clear() {
    std::lock_guard<std::mutex> g(FLock);
    DropFirstLocked(FItems.size());
}

TPacketPtr TDataQue::PopFirst() {
    std::lock_guard<std::mutex> g(FLock);
    if (FItems.empty()) return nullptr;
    TPacketPtr p = std::move(FItems.front());
    FItems.erase(FItems.begin());
    FCount = static_cast<int>(FItems.size());
    return p;
}

int32_t TDataQue::FirstKey() {
    std::lock_guard<std::mutex> g(FLock);
    return FItems.empty() ? 0 : GetKey(*FItems.front());
}

TPacketPtr TVDataQue::GetFrame(bool DropIncomplete) {
    std::lock_guard<std::mutex> g(FLock);
    const int mode = FHeaderMode.load();
    const size_t hs = static_cast<size_t>(HeaderSizeOf(mode));
    // Fragments whose frame start is gone (and anything malformed) leave first.
    size_t stale = 0;
    while (stale < FItems.size()) {
        const TPacket& p = *FItems[stale];
        if (ValidVideoPacket(p.data(), p.size(), mode)) {
            const int16_t idx = I16(p.data() + 9);
            if (idx == 0 || idx == 1) break;
        }
        ++stale;
    }
    DropFirstLocked(stale);
    if (FItems.empty()) return nullptr;
    const TPacket& first = *FItems.front();
    if (I16(first.data() + 9) == 0) {
        TPacketPtr r = std::move(FItems.front());
        FItems.erase(FItems.begin());
        FCount = static_cast<int>(FItems.size());
        // Bytes a datagram carries past its announced payload are no part of the frame.
        r->resize(hs + static_cast<size_t>(I32(r->data() + 12)));
        return r;
    }
    const int32_t frameNo = I32(first.data() + 5);
    size_t walked = 1;
    int64_t sum = I32(first.data() + 12);
    int16_t cur = 1;
    bool endsLast = false;
    while (walked < FItems.size()) {
        const TPacket& next = *FItems[walked];
        if (!ValidVideoPacket(next.data(), next.size(), mode) || I32(next.data() + 5) != frameNo) break;
        const int16_t idx = I16(next.data() + 9);
        if (idx != -1 && idx != cur + 1) break;
        // Fragments of a frame are consecutive packets: a last fragment right after a gap would
        // otherwise close the frame with its middle missing.
        if (SeqDiff(I32(next.data() + 1), I32(FItems[walked - 1]->data() + 1)) != 1) break;
        sum += I32(next.data() + 12);
        ++walked;
        if (idx == -1) {
            endsLast = true;
            break;
        }
        cur = idx;
    }
    const bool complete = mode == 0 ? endsLast : static_cast<int64_t>(walked) == I32(first.data() + 29);
    if (!complete) {
        if (DropIncomplete) DropFirstLocked(walked);
        return nullptr;
    }
    TPacketPtr out = std::move(FSpareFrame);
    if (!out) out = std::make_unique<TPacket>();
    out->resize(hs + static_cast<size_t>(sum));
    std::memcpy(out->data(), first.data(), hs);
    const int32_t total = static_cast<int32_t>(sum);
    std::memcpy(out->data() + 12, &total, 4);
    size_t at = hs;
    for (size_t i = 0; i < walked; ++i) {
        const TPacket& p = *FItems[i];
        const size_t off = i == 0 ? hs : static_cast<size_t>(kShortHeader);
        const size_t n = static_cast<size_t>(I32(p.data() + 12));
        std::memcpy(out->data() + at, p.data() + off, n);
        at += n;
    }
    DropFirstLocked(walked);
    return out;
}
