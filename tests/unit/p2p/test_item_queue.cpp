// The delivery queue of an instance on its own: what a reader that falls behind costs.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "item_queue.h"
#include "support/alloc_probe.h"

using namespace kv::p2p;

// A reader that falls behind (a loaded machine runs it late, or the I/O thread reads several
// pictures in one turn) takes its queue to depths it never had. Their nodes and buffers are those
// the queue made at its first item, or made the first time it went as deep: a new depth does not
// cost an allocation each time it is reached.
TEST(ItemQueue, AReaderFallingBehindReusesTheQueuesMemory) {
    if (!kvtest::AllocProbe::Supported()) GTEST_SKIP() << "no allocation hooks in this build";
    struct Case {
        const char* name;
        ItemQueue::Pool pool;
        size_t largest, usual;   // the first item is the largest (a key picture), then usual ones
        size_t soon;             // a depth soon reached behind
        size_t deep;             // one a reader long late reaches
    } cases[] = {
        {"audio/video", kAvItemPool, 60000, 9000, 8, 40},
        {"messages", kMsgItemPool, 300, 40, 8, 40},
    };
    for (const Case& c : cases) {
        ItemQueue q(c.pool);
        const std::vector<uint8_t> bytes(c.largest, 0x5A);
        uint64_t added = 0, taken = 0;
        bool inOrder = true;
        QueueItem out;   // what the reader holds, handed back for the next item as the instance does
        auto take = [&] {
            QueueItem& front = q.items.front();
            inOrder = inOrder && front.gen == ++taken && front.data.size() == (front.gen == 1 ? c.largest : c.usual);
            out.gen = front.gen;
            out.data.swap(front.data);
            q.Drop(q.items.begin());
        };
        // The reader takes one item for every two that arrive until the queue is Depth deep, then
        // catches up.
        auto fallBehind = [&](size_t depth) {
            for (size_t i = 0; i + 1 < 2 * depth; ++i) {
                const size_t len = added == 0 ? c.largest : c.usual;
                QueueItem& item = q.Emplace(len);
                item.gen = ++added;
                q.Fill(item, bytes.data(), len);
                if (i % 2 == 1) take();
            }
            while (!q.items.empty()) take();
        };
        const auto [soon, again] = kvtest::AllocsFallingBehind(fallBehind, 2, c.soon, c.deep);   // 2: the first items
        EXPECT_TRUE(inOrder) << c.name;
        EXPECT_EQ(taken, added) << c.name;
        EXPECT_EQ(soon, 0) << c.name << ": a reader " << c.soon << " items behind";
        EXPECT_EQ(again, 0) << c.name << ": a reader " << c.deep << " items behind a second time";
    }
}

// After a large picture, a reader long stalled takes the queue past the nodes its pool keeps: an
// item made then gets room for itself, not for the large picture, since its node is freed once read.
TEST(ItemQueue, AnItemBeyondThePoolGetsRoomForItselfOnly) {
    const ItemQueue::Pool pool{2, 4, 0, 8u << 20};
    ItemQueue q(pool);
    const std::vector<uint8_t> large(2u << 20, 0x5A), small(32, 0xA5);
    QueueItem& first = q.Emplace(large.size());
    q.Fill(first, large.data(), large.size());
    for (size_t i = 0; i < 3 * pool.keep; ++i) {
        QueueItem& item = q.Emplace(small.size());
        q.Fill(item, small.data(), small.size());
    }
    size_t n = 0, beyond = 0;
    for (const QueueItem& item : q.items) {
        if (++n > pool.keep) beyond += item.data.capacity();
    }
    EXPECT_LE(beyond, (n - pool.keep) * small.size());
}

// Spare nodes are used newest-first, so those deep in the pool are seldom used again: after
// stalls that each held one large picture somewhere in the queue, the buffers the spares keep
// stay within the queue's byte bound.
TEST(ItemQueue, TheSparesKeepAtMostTheQueuesByteBound) {
    ItemQueue q(kAvItemPool);
    const std::vector<uint8_t> large(2u << 20, 0x5A), small(32, 0xA5);
    for (size_t stall = 0; stall < kAvItemPool.keep; ++stall) {
        for (size_t i = 0; i < kAvItemPool.keep; ++i) {
            const std::vector<uint8_t>& bytes = i == stall ? large : small;
            QueueItem& item = q.Emplace(bytes.size());
            q.Fill(item, bytes.data(), bytes.size());
        }
        q.Clear();
    }
    // Every spare, as it comes: its buffer is handed out with it.
    size_t kept = 0;
    for (size_t i = 0; i < kAvItemPool.keep; ++i) kept += q.Emplace(0).data.capacity();
    EXPECT_LE(kept, kAvItemPool.keepBytes);
}
