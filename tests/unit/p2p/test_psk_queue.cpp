// The session-key queue with a derivation the test holds: how many run at once, in which order the
// waiters get their turn, one derivation per key, and a waiter whose session closes leaving at once.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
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

struct Fixture {
    explicit Fixture(int workers) : queue(workers, [this](const std::string& p, const std::string& id) {
                                          return derive(p, id);
                                      }) {}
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
