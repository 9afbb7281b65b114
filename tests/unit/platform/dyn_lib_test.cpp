#include <gtest/gtest.h>

#include "platform/dyn_lib.h"

#include <atomic>
#include <thread>

namespace {

const std::string kLib = KV_TEST_DYNLIB;

TEST(DynLib, LoadsByFullPathAndSharesOneHandle) {
    using Add = int (*)(int, int);
    using Bump = int (*)();
    {
        kv::DynLib a(kLib);
        ASSERT_TRUE(a.Loaded()) << a.Error();
        EXPECT_EQ(kv::DynLib::RefCount(kLib), 1);
        auto add = a.Function<Add>("kvtest_add");
        ASSERT_NE(add, nullptr);
        EXPECT_EQ(add(2, 3), 5);
        EXPECT_EQ(a.Symbol("no_such_symbol"), nullptr);
        auto bump = a.Function<Bump>("kvtest_bump");
        EXPECT_EQ(bump(), 1);
        {
            kv::DynLib b(kLib);
            EXPECT_EQ(kv::DynLib::RefCount(kLib), 2);
            EXPECT_EQ(b.Function<Bump>("kvtest_bump")(), 2);  // same image, same state
            kv::DynLib moved(std::move(b));
            EXPECT_EQ(kv::DynLib::RefCount(kLib), 2);
        }
        EXPECT_EQ(kv::DynLib::RefCount(kLib), 1);
    }
    EXPECT_EQ(kv::DynLib::RefCount(kLib), 0);
    kv::DynLib again(kLib);
    EXPECT_EQ(again.Function<Bump>("kvtest_bump")(), 1);  // unloaded at the last release
}

// A plug-in closed on one thread runs its destructors there; opened again on another thread, at
// the same address, its constructors write the same globals. The loader orders the two; under the
// race checker (which fails the run on a report) that order must be seen too, with nothing else
// between the threads: the flag below is relaxed, which orders nothing.
TEST(DynLib, ClosingOnOneThreadAndOpeningOnAnotherAreOrdered) {
    using Bump = int (*)();
    std::atomic<bool> closed{false};
    std::atomic<int> seen{0};
    std::thread first([&] {
        {
            kv::DynLib lib(kLib);
            if (lib.Loaded()) seen += lib.Function<Bump>("kvtest_bump")();
        }
        closed.store(true, std::memory_order_relaxed);
    });
    std::thread second([&] {
        while (!closed.load(std::memory_order_relaxed)) std::this_thread::yield();
        kv::DynLib lib(kLib);
        if (lib.Loaded()) seen += lib.Function<Bump>("kvtest_bump")();
    });
    first.join();
    second.join();
    EXPECT_EQ(seen.load(), 2);   // each opening started from the constructor's state
    EXPECT_EQ(kv::DynLib::RefCount(kLib), 0);
}

TEST(DynLib, RefusesMissingAndRelativePaths) {
    kv::DynLib missing("/nonexistent/DevDll_925.so");
    EXPECT_FALSE(missing.Loaded());
    EXPECT_FALSE(missing.Error().empty());
    EXPECT_EQ(kv::DynLib::RefCount("/nonexistent/DevDll_925.so"), 0);
    kv::DynLib relative("libc.so.6");
    EXPECT_FALSE(relative.Loaded());
    EXPECT_EQ(relative.Symbol("printf"), nullptr);
}

}  // namespace
