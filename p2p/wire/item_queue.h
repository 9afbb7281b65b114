// The FIFO an instance's delivery keeps its items in (messages, audio/video, playback): a list
// whose nodes, with their data buffers, are taken from a pool and go back to it, so neither a
// steady stream nor a reader that falls behind allocates at every item or every new depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "wire.h"

namespace kv::p2p {

struct QueueItem {
    uint64_t gen = 0;
    int32_t code = 0;          // message type, or IsVideo for the AV queue
    bool status = false;       // a library status message (0 or 1)
    std::vector<uint8_t> data;
};

// Not locked: its owner's lock guards it. The owner keeps `bytes` and the bounds of `items`. A
// buffer far larger than the recent items is freed when its node is used again (ReuseAssign); the
// spares' buffers hold at most keepBytes in all (a node returned beyond it gives its buffer back),
// since spares are used newest-first and deep ones could otherwise keep big buffers for good; and
// Trim frees the spares when a session ends.
class ItemQueue {
public:
    // How a queue keeps its memory. The item that finds no spare node, the queue deeper than ever,
    // makes First nodes the first time, as many again as it holds later, up to Keep in all, each
    // with a buffer of half again the larger of that item's size, the largest recent one and
    // MinBytes (what ReuseAssign would give it): a reader falling behind takes memory a few times
    // rather than at every new depth, and keeps it for the next time. Beyond Keep (a reader long
    // stalled) an item's node is made for it, with a buffer of the item's size only, and freed
    // when it is done with. KeepBytes is the owner's byte bound on the queue: a node Grow makes
    // past it in spare buffers gets none, and a node without a buffer gets room for its item only.
    struct Pool {
        size_t first = 8;
        size_t keep = 64;
        size_t minBytes = 0;
        size_t keepBytes = 8u << 20;
    };

    explicit ItemQueue(const Pool& pool) : pool_(pool) {}

    std::list<QueueItem> items;
    size_t bytes = 0;

    // A node at the back (a spare one when there is one), its data emptied but not freed; len is
    // the size the item will have.
    QueueItem& Emplace(size_t len);
    std::list<QueueItem>::iterator Drop(std::list<QueueItem>::iterator it);
    void Fill(QueueItem& item, const uint8_t* data, size_t len);   // item.data = the bytes
    void Clear();
    void Trim();   // the spare nodes and their buffers freed

private:
    void Grow(size_t len);
    const Pool pool_;
    std::list<QueueItem> spare_;
    size_t spareBytes_ = 0;   // the capacity of the spares' buffers
    RecentMax recent_;   // of the item sizes
};

// Audio and video, and playback: the first nodes cover a reader a few pictures behind; those kept
// a second and more of pictures and sound at 25 a second (queued at most: 100 items, 8 MB).
inline constexpr ItemQueue::Pool kAvItemPool{8, 64, 0, 8u << 20};
// Messages and states: short as a rule; a few hundred bytes each made ahead (queued at most:
// 1024 items, 4 MB).
inline constexpr ItemQueue::Pool kMsgItemPool{8, 64, 256, 4u << 20};

}  // namespace kv::p2p
