#include <gtest/gtest.h>

#include "platform/dyn_lib.h"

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
