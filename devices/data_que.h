#pragma once
// Packet queues of the own UDP video protocol: packets kept in order of their sequence number, and
// the joining of a frame's fragments into one buffer.
//
// Packet layouts (little-endian). Video: 0 type 0; 1 sequence number; 5 frame number; 9 fragment
// index (0 whole frame, 1 first, 2.. middle, -1 last); 11 key flag; 12 payload length (<= 2000);
// 16 reserved; 17 time stamp ms; 21 capture time (days since 1899-12-30); 29 fragment count
// (header modes 1 and 2). A whole frame or first fragment carries the full header (29 or 33
// bytes), middle and last fragments the first 17 bytes only. Audio: 0 type 1; 1 sequence number;
// 5 time stamp ms; 9 payload length; 13 payload.
//
// The queue owns copies of the datagrams; every length is checked before it is used, so a frame
// handed out always has a full header whose length field equals the payload behind it. The copies
// live in buffers the queue hands out again once they are done with (a bounded pool), so a
// steady stream allocates nothing per datagram, nor does a consumer that falls behind at each
// new depth it reaches (TDataQue::TPool).

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using TPacket = std::vector<uint8_t>;
using TPacketPtr = std::unique_ptr<TPacket>;

namespace kv::udpwire {
constexpr int kMaxPayload = 2000;
constexpr int kShortHeader = 17;
constexpr int kAudioHeader = 13;
constexpr int kMaxFragments = 1000;

// a - b of two counters that wrap at 32 bits: positive when a comes after b.
inline int32_t SeqDiff(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline int32_t I32(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline int16_t I16(const uint8_t* p) {
    int16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline double F64(const uint8_t* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}
inline int HeaderSizeOf(int mode) { return mode == 0 ? 29 : 33; }
// True when a video datagram's lengths hold together for the header mode: the payload it claims
// lies inside it, and a first fragment names a usable fragment count.
bool ValidVideoPacket(const uint8_t* Data, size_t Len, int HeaderMode);
// True when an audio datagram's payload lies inside it.
bool ValidAudioPacket(const uint8_t* Data, size_t Len);
// Bytes of a valid datagram that its header and announced payload take: what a queue keeps of it,
// since a camera may send any excess behind the payload and nothing reads it.
size_t VideoPacketBytes(const uint8_t* Data, int HeaderMode);
size_t AudioPacketBytes(const uint8_t* Data);
}  // namespace kv::udpwire

// The ordered queue. Keys strictly increase from head to tail; a duplicate key is refused.
class TDataQue {
public:
    // Packets a queue holds at most: a peer that floods is refused beyond it.
    static constexpr size_t kMaxCount = 4096;
    // The largest buffer kept among the spares: a larger one is a joined frame's (one is kept)
    // or an oversized datagram's (freed).
    static constexpr size_t kSpareBytes = 4096;

    // How a queue keeps its memory. At its first packet it takes room for MaxCount items, so its
    // item list never moves, and FirstBuffers buffers of BufferBytes (the packet's length when
    // that is larger). A packet that finds no spare buffer, the queue deeper than ever, makes as
    // many again as the queue holds, up to KeepBuffers in all: a consumer falling behind takes
    // memory a few times rather than at every new depth, and what it took is kept for the next
    // time. Deeper than KeepBuffers (a consumer run late on a loaded machine, a flood) the pool
    // goes on doubling, up to MaxCount buffers, and keeps as many spares as the queue holds while
    // it stays that deep; what lies beyond KeepBuffers is freed as the consumer catches up, so
    // what a flood leaves behind is given back.
    struct TPool {
        size_t MaxCount = kMaxCount;
        size_t KeepBuffers = 256;
        size_t FirstBuffers = 16;
        size_t BufferBytes = 512;
    };

    explicit TDataQue(const TPool& Pool) : FPool(Pool) {}
    virtual ~TDataQue() = default;
    TDataQue(const TDataQue&) = delete;
    TDataQue& operator=(const TDataQue&) = delete;

    // A copy of the datagram, in a spare buffer when the pool has one.
    TPacketPtr Copy(const uint8_t* Data, size_t Len);
    // Gives a buffer back once its holder is done with it.
    void Recycle(TPacketPtr Item);
    // Takes the packet whether or not it is inserted; True when inserted.
    bool Add(TPacketPtr Item);
    void Clear();
    TPacketPtr PopFirst();
    // Key of the head, 0 when empty.
    int32_t FirstKey();
    int Count() const { return FCount.load(); }
    virtual int32_t GetKey(const TPacket& Item) const;

protected:
    void RecycleLocked(TPacketPtr Item);
    // Removes the first N items into the pool.
    void DropFirstLocked(size_t N);
    // Spare buffers made for a packet of Len bytes that found none (see TPool).
    void GrowLocked(size_t Len);

    const TPool FPool;
    std::mutex FLock;
    // Under FLock. A vector: it keeps its room, and the queue is short enough that taking from
    // its front costs less than the blocks a deque would allocate and free as it moves.
    std::vector<TPacketPtr> FItems;
    std::vector<TPacketPtr> FSpare;   // under FLock
    TPacketPtr FSpareFrame;           // under FLock: the last joined frame's buffer
    std::atomic<int> FCount{0};
};

// A video queue's pool: buffers of a whole fragment. Its first buffers hold a few usual frames'
// fragments; those it keeps cover a jitter buffer at its usual depth with as many packets again
// of a consumer falling behind (about 1 MB at most).
inline constexpr TDataQue::TPool kVideoQuePool{TDataQue::kMaxCount, 512, 64, kv::udpwire::kMaxPayload + 64};

class TVDataQue : public TDataQue {
public:
    explicit TVDataQue(int HeaderMode = 0) : TDataQue(kVideoQuePool), FHeaderMode(HeaderMode) {}
    void SetHeaderMode(int Mode) { FHeaderMode = Mode; }
    int HeaderMode() const { return FHeaderMode.load(); }
    int HeaderSize() const { return kv::udpwire::HeaderSizeOf(FHeaderMode.load()); }
    // The frame at the head, joined from its fragments (full header + payloads); null when the
    // head holds no complete frame. DropIncomplete removes an incomplete frame's packets. The
    // caller gives the frame back with Recycle.
    TPacketPtr GetFrame(bool DropIncomplete);

private:
    std::atomic<int> FHeaderMode;
};

// An audio queue holding at most MaxCount packets keeps a buffer for each: sound packets are
// small (a few hundred bytes), so a queue full to its bound costs little. Its first buffers hold
// a few seconds of sound.
inline constexpr TDataQue::TPool AudioQuePool(size_t MaxCount) { return {MaxCount, MaxCount, 64, 512}; }

class TADataQue : public TDataQue {
public:
    explicit TADataQue(int HeaderMode = 0, size_t MaxCount = TDataQue::kMaxCount)
        : TDataQue(AudioQuePool(MaxCount)), FHeaderMode(HeaderMode) {}

private:
    int FHeaderMode;   // kept as the protocol's queues keep it; nothing reads it
};
