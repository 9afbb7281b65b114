// The session-key queue with a derivation the test holds: how many run at once, in which order the
// waiters get their turn, one derivation per key, a waiter whose session closes leaving at once, and
// more side by side when the derivations get only part of a core.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "psk_queue.h"
#include "tests/support/wait.h"

using namespace kv::p2p;

namespace {

// A derivation that runs until the test lets it finish; records what ran, in order.
class HeldDerive {
public:
    PskKey operator()(const std::string& password, const std::string& normId) {
        std::unique_lock<std::mutex> lock(mutex_);
        order_.push_back(normId);
        ++running_;
        maxRunning_ = std::max(maxRunning_, running_);
        cv_.wait(lock, [&] { return released_ > 0 || releaseAll_; });
        if (!releaseAll_) --released_;
        --running_;
        PskKey key{};
        key[0] = static_cast<uint8_t>(normId.empty() ? 0 : normId.back());
        key[1] = static_cast<uint8_t>(password.size());
        return key;
    }
    void ReleaseOne() {
        std::lock_guard<std::mutex> lock(mutex_);
        ++released_;
        cv_.notify_all();
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        releaseAll_ = true;
        cv_.notify_all();
    }
    int Running() {
        std::lock_guard<std::mutex> lock(mutex_);
        return running_;
    }
    int MaxRunning() {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxRunning_;
    }
    std::vector<std::string> Order() {
        std::lock_guard<std::mutex> lock(mutex_);
        return order_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> order_;
    int running_ = 0, maxRunning_ = 0, released_ = 0;
    bool releaseAll_ = false;
};

// Clocks on which every derivation had `cpuPerWall` of a core (1: a whole one): each reading of
// the time steps 1000 ns, each reading of the thread's CPU time that share of it.
PskQueue::Clocks SharedCore(double cpuPerWall) {
    auto wall = std::make_shared<std::atomic<int64_t>>(0);
    auto cpu = std::make_shared<std::atomic<int64_t>>(0);
    PskQueue::Clocks c;
    c.wallNs = [wall] { return wall->fetch_add(1000) + 1000; };
    c.threadCpuNs = [cpu, cpuPerWall] {
        const auto step = static_cast<int64_t>(1000 * cpuPerWall);
        return cpu->fetch_add(step) + step;
    };
    return c;
}

struct Fixture {
    explicit Fixture(int workers, PskQueue::Clocks clocks = SharedCore(1.0))
        : queue(workers, [this](const std::string& p, const std::string& id) { return derive(p, id); },
                std::move(clocks)) {}
    ~Fixture() {
        derive.ReleaseAll();
        for (auto& t : threads) t.join();
    }
    // Asks for the key of `id` on a thread of its own; `aborted` ends its wait when set.
    void Ask(const std::string& id, const void* owner = nullptr, std::atomic<bool>* aborted = nullptr,
             std::atomic<int>* answers = nullptr, std::atomic<int>* refusals = nullptr) {
        threads.emplace_back([=, this] {
            auto key = queue.Get(id, "admin", "pw", owner, [aborted] { return aborted && aborted->load(); });
            if (key && answers) ++*answers;
            if (!key && refusals) ++*refusals;
        });
    }
    HeldDerive derive;
    PskQueue queue;
    std::vector<std::thread> threads;
};

}  // namespace

TEST(PskQueue, RunsAsManyDerivationsAsItHasWorkersSideBySide) {
    for (int workers : {1, 2, 3}) {
        Fixture f(workers);
        std::atomic<int> answers{0};
        for (int i = 0; i < 6; ++i) f.Ask("CAM" + std::to_string(i), nullptr, nullptr, &answers);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == workers; })) << workers;
        ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Waiting() == size_t(6 - workers); })) << workers;
        f.derive.ReleaseAll();
        ASSERT_TRUE(kvtest::WaitUntil([&] { return answers == 6; })) << workers;
        EXPECT_EQ(f.derive.MaxRunning(), workers) << workers;
        EXPECT_EQ(f.queue.Derivations(), 6u) << workers;
    }
}

TEST(PskQueue, WaitersGetTheirTurnInTheOrderTheyAsked) {
    Fixture f(1);
    f.Ask("FIRST");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == 1; }));
    const std::vector<std::string> asked = {"CAM1", "CAM2", "CAM3", "CAM4", "CAM5"};
    for (size_t i = 0; i < asked.size(); ++i) {
        f.Ask(asked[i]);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Waiting() == i + 1; })) << asked[i];
    }
    f.derive.ReleaseAll();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Derivations() == 6; }));
    std::vector<std::string> expected = {"FIRST"};
    expected.insert(expected.end(), asked.begin(), asked.end());
    EXPECT_EQ(f.derive.Order(), expected);
}

TEST(PskQueue, OneKeyIsDerivedOnceForEveryoneAskingForIt) {
    Fixture f(2);
    std::atomic<int> answers{0};
    for (int i = 0; i < 5; ++i) f.Ask("SAMECAM", nullptr, nullptr, &answers);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == 1 && f.queue.Waiting() == 4; }));
    // The others wait for that derivation and hold no turn: a second camera runs beside it.
    f.Ask("OTHERCAM", nullptr, nullptr, &answers);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == 2; }));
    f.derive.ReleaseAll();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return answers == 6; }));
    EXPECT_EQ(f.queue.Derivations(), 2u);
    auto again = f.queue.Get("SAMECAM", "admin", "pw", nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ((*again)[0], static_cast<uint8_t>('M'));
    EXPECT_EQ(f.queue.Derivations(), 2u);
}

TEST(PskQueue, AClosedSessionLeavesTheQueueWithoutDerivingAndTheNextTakesItsTurn) {
    Fixture f(1);
    int closedOwner = 0, otherOwner = 0;
    std::atomic<bool> closed{false}, never{false};
    std::atomic<int> answers{0}, refusals{0};
    f.Ask("RUNNING", &otherOwner, &never, &answers, &refusals);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == 1; }));
    f.Ask("CLOSING", &closedOwner, &closed, &answers, &refusals);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Waiting() == 1; }));
    f.Ask("NEXT", &otherOwner, &never, &answers, &refusals);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Waiting() == 2; }));
    // Woken for another owner, the closing one stays; woken for its own, it leaves at once while
    // the running derivation still holds the only worker.
    closed = true;
    f.queue.Wake(&otherOwner);
    f.queue.Wake(&closedOwner);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return refusals == 1; }));
    EXPECT_EQ(f.queue.Waiting(), 1u);
    EXPECT_EQ(f.derive.Running(), 1);
    f.derive.ReleaseOne();
    f.derive.ReleaseOne();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return answers == 2; }));
    EXPECT_EQ(f.derive.Order(), (std::vector<std::string>{"RUNNING", "NEXT"}));
    EXPECT_EQ(refusals, 1);
}

TEST(PskQueue, ACameraAskingAgainAfterItsSessionGaveUpKeepsThePlaceOfItsFirstAsk) {
    // The wall's cameras ask first; one of them gives up waiting (its session closes) and
    // reconnects after hundreds of others asked: it goes ahead of them, not to the back.
    Fixture f(1);
    int shownOwner = 0;
    std::atomic<bool> shownClosed{false}, never{false};
    std::atomic<int> answers{0}, refusals{0};
    f.Ask("RUNNING");
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == 1; }));
    f.Ask("SHOWN", &shownOwner, &shownClosed, &answers, &refusals);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Waiting() == 1; }));
    shownClosed = true;
    f.queue.Wake(&shownOwner);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return refusals == 1 && f.queue.Waiting() == 0; }));
    const std::vector<std::string> later = {"LATER1", "LATER2", "LATER3"};
    for (size_t i = 0; i < later.size(); ++i) {
        f.Ask(later[i], nullptr, &never, &answers);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Waiting() == i + 1; })) << later[i];
    }
    // The reconnect, and a camera asking for the first time after it, which keeps its own place.
    f.Ask("SHOWN", &shownOwner, &never, &answers);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Waiting() == 4; }));
    f.Ask("NEWEST", nullptr, &never, &answers);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Waiting() == 5; }));
    f.derive.ReleaseAll();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return answers == 5; }));
    EXPECT_EQ(f.derive.Order(),
              (std::vector<std::string>{"RUNNING", "SHOWN", "LATER1", "LATER2", "LATER3", "NEWEST"}));
    // Once derived the key is answered from the cache: a later ask has no place to keep.
    ASSERT_TRUE(f.queue.Get("SHOWN", "admin", "pw", nullptr).has_value());
    EXPECT_EQ(f.queue.Derivations(), 6u);
}

TEST(PskQueue, DerivationsThatGotPartOfACoreLetMoreRunSideBySide) {
    // Cameras streaming already fill the cores: each derivation gets only its turn among their
    // threads, so more run side by side and together they keep about the cores the workers had.
    const int most = PskQueue::kMostSideBySidePerWorker;
    struct Case {
        int workers;
        double cpuPerWall;
        int sideBySide;
    } cases[] = {
        {1, 1.0, 1},       // a whole core: as many as the workers
        {1, 0.5, 2},
        {2, 0.25, 8},
        {1, 0.1, 10},
        {1, 0.0, most},    // next to nothing: the most there may be
        {2, 0.0, 2 * most},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.cpuPerWall << " of a core");
        Fixture f(c.workers, SharedCore(c.cpuPerWall));
        EXPECT_EQ(f.queue.SideBySide(), c.workers);   // nothing measured yet
        std::atomic<int> answers{0};
        const int cameras = 2 * most + 2 * c.workers + 2;
        f.Ask("FIRST", nullptr, nullptr, &answers);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == 1; }));
        for (int i = 1; i < cameras; ++i) f.Ask("CAM" + std::to_string(i), nullptr, nullptr, &answers);
        ASSERT_TRUE(kvtest::WaitUntil([&] { return f.queue.Waiting() == size_t(cameras - c.workers); }));
        ASSERT_EQ(f.derive.Running(), c.workers);
        // The first derivation ends: what it had of a core decides how many run beside each other.
        f.derive.ReleaseOne();
        ASSERT_TRUE(kvtest::WaitUntil([&] { return answers >= 1; }));
        ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == c.sideBySide; }));
        EXPECT_EQ(f.queue.SideBySide(), c.sideBySide);
        EXPECT_EQ(f.queue.Waiting(), size_t(cameras - 1 - c.sideBySide));
        f.derive.ReleaseAll();
        ASSERT_TRUE(kvtest::WaitUntil([&] { return answers == cameras; }));
        EXPECT_EQ(f.queue.Derivations(), uint64_t(cameras));
    }
}

TEST(PskQueue, DerivationsGivenAWholeCoreAgainGoBackToTheWorkers) {
    // Once the cameras are all connected the cores are free again: the next derivations (a
    // password changed, a camera added) run as few side by side as the workers.
    auto share = std::make_shared<std::atomic<int>>(0);   // CPU ns per 1000 ns
    auto wall = std::make_shared<std::atomic<int64_t>>(0);
    auto cpu = std::make_shared<std::atomic<int64_t>>(0);
    PskQueue::Clocks clocks;
    clocks.wallNs = [wall] { return wall->fetch_add(1000) + 1000; };
    clocks.threadCpuNs = [cpu, share] { return cpu->fetch_add(share->load()) + share->load(); };
    Fixture f(1, clocks);
    std::atomic<int> answers{0};
    f.Ask("STARVED", nullptr, nullptr, &answers);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == 1; }));
    f.derive.ReleaseOne();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return answers == 1; }));
    EXPECT_EQ(f.queue.SideBySide(), PskQueue::kMostSideBySidePerWorker);
    share->store(1000);
    f.Ask("FREE", nullptr, nullptr, &answers);
    ASSERT_TRUE(kvtest::WaitUntil([&] { return f.derive.Running() == 1; }));
    f.derive.ReleaseOne();
    ASSERT_TRUE(kvtest::WaitUntil([&] { return answers == 2; }));
    EXPECT_EQ(f.queue.SideBySide(), 1);
}
