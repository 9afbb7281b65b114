/*
 * Checks the text helpers against tables of inputs: splitting on one separator, ASCII-only case
 * mapping and comparison, and trimming a set of characters from both ends.
 */
#include <gtest/gtest.h>

#include "platform/strings.h"

namespace {

using Strings = std::vector<std::string>;

TEST(Strings, SplitKeepsEmptyPieces) {
    struct Case { const char* text; Strings pieces; } cases[] = {
        {"a?b?c", {"a", "b", "c"}}, {"a??b", {"a", "", "b"}}, {"?a?", {"", "a", ""}},
        {"", {""}},                 {"abc", {"abc"}},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::Split(c.text, '?'), c.pieces) << c.text;
}

TEST(Strings, CaseMappingTouchesAsciiLettersOnly) {
    EXPECT_EQ(kv::LowerCase("AbC-Z_09"), "abc-z_09");
    EXPECT_EQ(kv::UpperCase("aBc-z_09"), "ABC-Z_09");
    EXPECT_EQ(kv::LowerCase("CAF\xC3\x89"), "caf\xC3\x89") << "UTF-8 bytes pass unchanged";
    EXPECT_TRUE(kv::SameTextNoCase("Front-Door", "fRONT-dOOR"));
    EXPECT_FALSE(kv::SameTextNoCase("door", "doors"));
    EXPECT_FALSE(kv::SameTextNoCase("[", "{")) << "only letters fold";
}

TEST(Strings, TrimTakesTheGivenCharactersFromBothEnds) {
    EXPECT_EQ(kv::Trim(" \t a b \r\n"), "a b");
    EXPECT_EQ(kv::Trim(" \r\n\t "), "");
    // Trimming stops at the first character outside the given set, so the carriage returns at both
    // ends shield the spaces inside them.
    EXPECT_EQ(kv::Trim("\r a \r", " \t"), "\r a \r");
    EXPECT_EQ(kv::Trim("\v\fx\v", " \t\n\v\f\r"), "x");
}

}  // namespace
