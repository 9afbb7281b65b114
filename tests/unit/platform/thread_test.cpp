/*
 * Exercises the platform thread layer: auto- and manual-reset events, threads that sleep until
 * terminated, keep their own exceptions and are joined by their destructor, where joined and
 * running threads get their stacks, and the registry that ends self-freeing and detached threads.
 * Cross-thread conditions are awaited through WaitUntil and its result is asserted.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <memory>
#include <thread>

#include "platform/event.h"
#include "platform/thread.h"
#include "support/wait.h"

namespace {

using kvtest::WaitUntil;

TEST(Event, AutoResetReleasesOneWaiterAndClears) {
    // The first argument picks manual reset and the second the initial state: here auto-reset and
    // already set, so the first zero-timeout wait succeeds.
    kv::Event e(false, true);
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.Wait(0));  // cleared by the first wait
    e.Set();
    EXPECT_TRUE(e.IsSet());
    EXPECT_TRUE(e.Wait(0));
    EXPECT_FALSE(e.IsSet());
}

TEST(Event, ManualResetStaysSetUntilReset) {
    kv::Event e(true, false);
    EXPECT_FALSE(e.Wait(0));
    std::atomic<int> woke{0};
    std::vector<std::thread> waiters;
    // Each waiter blocks with no timeout; a manual-reset Set must release all three, so woke
    // reaching 3 shows none was left asleep.
    for (int i = 0; i < 3; ++i) waiters.emplace_back([&] { if (e.Wait(kv::kInfinite)) ++woke; });
    e.Set();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(woke.load(), 3);
    EXPECT_TRUE(e.Wait(0));
    e.Reset();
    EXPECT_FALSE(e.Wait(0));
}

class SleepyThread : public kv::Thread {
public:
    SleepyThread() : kv::Thread("sleepy") {}
    std::atomic<bool> sleptFully{true};
    std::atomic<bool> entered{false};

protected:
    void Execute() override {
        entered = true;
        // Sleep returns false when Terminate cuts it short; the return value is still set
        // afterwards, so the test can tell Execute ran to its end.
        sleptFully = Sleep(kv::kInfinite - 1);  // effectively forever unless terminated
        SetReturnValue(7);
    }
};

TEST(Thread, TerminateWakesSleepAndWaitForJoins) {
    SleepyThread t;
    ASSERT_TRUE(t.Start());
    EXPECT_FALSE(t.Start());
    ASSERT_TRUE(WaitUntil([&] { return t.entered.load(); }));
    // A zero timeout only polls, and the thread is still asleep.
    EXPECT_FALSE(t.WaitFor(0));
    t.Terminate();
    EXPECT_TRUE(t.WaitFor(kv::kInfinite));
    EXPECT_FALSE(t.sleptFully.load());
    EXPECT_TRUE(t.Finished());
    EXPECT_EQ(t.ReturnValue(), 7);
}

class ThrowingThread : public kv::Thread {
protected:
    // The test passes only if this throw is kept inside the thread, so that it still finishes and
    // WaitFor returns true.
    void Execute() override { throw std::runtime_error("boom"); }
};

TEST(Thread, ExceptionStaysInsideTheThread) {
    ThrowingThread t;
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.WaitFor(kv::kInfinite));
}

TEST(Thread, DestructorStopsARunningThread) {
    auto t = std::make_unique<SleepyThread>();
    ASSERT_TRUE(t->Start());
    // Waiting until Execute has entered makes the destructor meet a thread that is really blocked
    // in Sleep.
    ASSERT_TRUE(WaitUntil([&] { return t->entered.load(); }));
    t.reset();  // terminate + join; must not hang
    SUCCEED();
}

// Where its stack lies, as the thread itself sees it; and what waiting for itself answers.
class StackProbe : public kv::Thread {
public:
    StackProbe() : kv::Thread("stackprobe") {}
    std::atomic<void*> base{nullptr};
    std::atomic<size_t> size{0};
    // Starts true so that a thread which never reached its own WaitFor cannot pass the check by
    // default.
    std::atomic<bool> ownWaitReturned{true};
    kv::Event hold{true, true};   // set: the thread ends at once

protected:
    void Execute() override {
        pthread_attr_t attr;
        void* b = nullptr;
        size_t n = 0;
        // pthread_getattr_np describes the calling thread's own stack, and the address
        // pthread_attr_getstack gives is its lowest byte. If the query fails, base stays null and
        // the test's null check catches it.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstack(&attr, &b, &n);
            pthread_attr_destroy(&attr);
        }
        ownWaitReturned = WaitFor(0);
        // size is stored before base, so a reader that sees a non-null base also sees the size.
        size = n;
        base = b;
        // Blocking here keeps the thread and its stack alive until the test sets hold.
        hold.Wait(kv::kInfinite);
    }
};

TEST(Thread, JoinedThreadsHandTheirStackOnAndRunningOnesHaveTheirOwn) {
    pthread_attr_t attr;
    size_t defaultSize = 0;
    // The library's default attributes give the stack size a plain pthread would get, as the
    // yardstick.
    ASSERT_EQ(pthread_getattr_default_np(&attr), 0);
    pthread_attr_getstacksize(&attr, &defaultSize);
    pthread_attr_destroy(&attr);

    auto first = std::make_unique<StackProbe>();
    ASSERT_TRUE(first->Start());
    ASSERT_TRUE(first->WaitFor(kv::kInfinite));
    EXPECT_FALSE(first->ownWaitReturned) << "a thread cannot wait for itself";
    ASSERT_NE(first->base, nullptr);
    // Allows the probe's stack to be up to 65536 bytes smaller than that default.
    EXPECT_GE(first->size + 65536, defaultSize) << "as deep as a thread the library makes";
    void* const firstBase = first->base.load();
    // Destroying the probe joins it, which frees its stack for the next threads.
    first.reset();

    // Two at once after the first was joined: one takes its stack, the other a stack of its own.
    StackProbe a, b;
    // With hold reset, both threads stay inside Execute, so their stacks exist at the same time.
    a.hold.Reset();
    b.hold.Reset();
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(WaitUntil([&] { return a.base && b.base; }));
    EXPECT_NE(a.base, b.base);
    EXPECT_TRUE(a.base == firstBase || b.base == firstBase) << "the joined thread's stack is used again";
    // Every byte of a running thread's stack is its own.
    const auto lo = [](const StackProbe& p) { return static_cast<char*>(p.base.load()); };
    // Each stack spans base to base + size and the two spans must not overlap: for example, a at
    // 0x1000 with size 0x800 ends at 0x1800, which must not pass b's base.
    EXPECT_TRUE(lo(a) + a.size <= lo(b) || lo(b) + b.size <= lo(a));
    a.hold.Set();
    b.hold.Set();
    // After both holds are set, the threads return and can be joined.
    EXPECT_TRUE(a.WaitFor(kv::kInfinite));
    EXPECT_TRUE(b.WaitFor(kv::kInfinite));
}

// Counts live instances so the test sees that self-freeing threads really freed themselves.
std::atomic<int> gLiveSelfFreeing{0};

class SelfFreeing : public kv::Thread {
public:
    explicit SelfFreeing(kv::Event& started) : kv::Thread("selffree"), started_(started) {
        // Counted here and uncounted in the destructor, so the count reaches zero only once every
        // self-freeing thread has deleted itself.
        ++gLiveSelfFreeing;
        SetFreeOnTerminate(true);
    }
    ~SelfFreeing() override { --gLiveSelfFreeing; }

protected:
    void Execute() override {
        // Tells the test that it runs, then sleeps in one-second turns until it is told to end.
        started_.Set();
        while (!Terminated()) Sleep(1000);
    }

private:
    kv::Event& started_;
};

TEST(ThreadRegistry, JoinAllEndsSelfFreeingThreads) {
    std::vector<std::unique_ptr<kv::Event>> started;
    for (int i = 0; i < 4; ++i) {
        started.push_back(std::make_unique<kv::Event>(true, false));
        // Created with new and never deleted here: freeing it is left to the thread itself.
        ASSERT_TRUE((new SelfFreeing(*started.back()))->Start());
    }
    std::atomic<bool> ran{false};
    ASSERT_TRUE(kv::RunDetached("oneshot", [&](kv::Thread&) { ran = true; }));
    // Waiting for every start makes JoinAll meet running threads rather than ones not yet begun.
    for (auto& e : started) ASSERT_TRUE(e->Wait(kv::kInfinite));
    // JoinAll must terminate the four sleepers and wait out the one-shot within 60 s.
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(60000));
    EXPECT_EQ(kv::ThreadRegistry::Running(), 0u);
    EXPECT_EQ(gLiveSelfFreeing.load(), 0);
    EXPECT_TRUE(ran.load());
}

TEST(ThreadRegistry, JoinAllGivesUpOnAThreadThatIgnoresTerminate) {
    kv::Event release(true, false), entered(true, false);
    // The body never checks Terminated, so only release can end it.
    ASSERT_TRUE(kv::RunDetached("stubborn", [&](kv::Thread&) {
        entered.Set();
        release.Wait(kv::kInfinite);
    }));
    ASSERT_TRUE(entered.Wait(kv::kInfinite));
    // A 20 ms limit runs out while the thread waits, so JoinAll reports failure and the thread
    // stays counted.
    EXPECT_FALSE(kv::ThreadRegistry::JoinAll(20));
    EXPECT_EQ(kv::ThreadRegistry::Running(), 1u);
    release.Set();
    // Releasing it and joining again leaves the registry empty for the tests that follow.
    EXPECT_TRUE(kv::ThreadRegistry::JoinAll(60000));
}

}  // namespace
