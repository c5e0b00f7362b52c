#include "src/common/yaml_file.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

std::string Repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

} // namespace

// The bound is checked before the parser sees the text: it must never be below the real depth, and stay
// near it for what a configuration looks like.
TEST(YamlNestingBoundTest, CountsEveryWayToNestAndNothingThatOnlyLooksLikeIt)
{
    struct Case {
        const char* name;
        std::string text;
        size_t bound;
    };
    const Case cases[] = {
        {"empty", "", 0},
        {"comments and blank lines", "# [[[[\n\n   # {{{{\n", 0},
        {"a scalar", "x\n", 2},
        {"a pair", "a: 1\n", 3},
        {"indented mappings", "a:\n  b:\n    c: 1\n", 7},
        {"a process entry", "process:\n  - name: db\n    algorithm: base\n", 7},
        {"compact sequences", "- - - x\n", 5},
        {"a complex key", "? - a\n: b\n", 4},
        {"flow collections", "[[[1]]]\n", 8},
        {"flow after a key", "a: [[1], {b: c}]\n", 7},
        {"flow over lines", "a: [\n[\n[1]\n]\n]\n", 9},
        {"block again after flow", "a: [[[1]]]\nb: 1\n", 9},
        {"brackets inside a plain scalar", "a: x[[[[y\n", 3},
        {"brackets after a comment sign", "a: 1 # [[[[\n", 3},
        // Closing brackets in a quoted scalar must not lower the count of what follows.
        {"quoted closers in flow", "x: [\"]]]]\", [[[[1]]]]]\n", 13},
        {"single quotes and their escape", "x: ['it''s ]]]]', [[[[1]]]]]\n", 13},
        {"double quotes and their escape", "x: [\"a\\\"]]]]\", [[[[1]]]]]\n", 13},
        {"JSON text", "{\"a\":\"]]]\",\"b\":[[1]]}\n", 8},
        {"a quoted scalar in block", "a: '[[[['\n", 3},
        // A quote inside a word is no quote, so the bracket after it counts.
        {"an apostrophe", "a: it's [[[[\n", 11},
        {"nested lists of the report", Repeat("- ", 1000) + "x\n", 1002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(YamlNestingBound(c.text), c.bound);
    }
}
