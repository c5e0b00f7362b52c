/*
 * Tests RegexPattern: the pattern is compiled when it is constructed, and FullMatch must match the
 * whole string. A pattern that fails to compile keeps its error text and matches nothing. A copy
 * still works after the original is destroyed.
 */
#include "src/common/regex_pattern.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

TEST(RegexPattern, CompiledOnceAndMatchedWhole)
{
    const RegexPattern pattern("ng(inx|x)-[0-9]+");
    EXPECT_TRUE(pattern.IsValid());
    EXPECT_EQ(pattern.Error(), "");
    EXPECT_TRUE(pattern.FullMatch("nginx-12"));
    EXPECT_TRUE(pattern.FullMatch("ngx-3"));
    // A trailing blank or leading text fails, so the match is anchored at both ends.
    EXPECT_FALSE(pattern.FullMatch("nginx-12 "));
    EXPECT_FALSE(pattern.FullMatch("a nginx-12"));
    EXPECT_FALSE(pattern.FullMatch(""));
}

TEST(RegexPattern, PatternThatDoesNotCompileSaysWhyAndMatchesNothing)
{
    const RegexPattern pattern("(a");
    EXPECT_FALSE(pattern.IsValid());
    EXPECT_EQ(pattern.Error(), "missing closing parenthesis at offset 2");
    EXPECT_FALSE(pattern.FullMatch("(a"));
    EXPECT_FALSE(pattern.FullMatch(""));
    // The free function also refuses a bad pattern, instead of matching it as literal text.
    EXPECT_FALSE(RegexFullMatch("(a", "(a"));
}

TEST(RegexPattern, CopiesKeepTheCompiledCodeAfterTheOriginalIsGone)
{
    auto original = std::make_unique<RegexPattern>("a+b");
    // After the original is reset, the copy must still hold compiled code it can use.
    const RegexPattern copy = *original;
    original.reset();
    EXPECT_TRUE(copy.FullMatch("aaab"));
    EXPECT_FALSE(copy.FullMatch("b"));
}
