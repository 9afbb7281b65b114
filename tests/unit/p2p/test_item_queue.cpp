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
        fallBehind(2);   // the first items
        int64_t soon = 0, again = 0;
        {
            kvtest::AllocProbe probe;
            fallBehind(c.soon);
            soon = probe.Count();
        }
        fallBehind(c.deep);
        {
            kvtest::AllocProbe probe;
            fallBehind(c.deep);
            again = probe.Count();
        }
        EXPECT_TRUE(inOrder) << c.name;
        EXPECT_EQ(taken, added) << c.name;
        EXPECT_EQ(soon, 0) << c.name << ": a reader " << c.soon << " items behind";
        EXPECT_EQ(again, 0) << c.name << ": a reader " << c.deep << " items behind a second time";
    }
}
