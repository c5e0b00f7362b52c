// Numbers appended to trace lines read as printf writes them ("%d", "%u", "%.*f"), printf being the
// peer: loads at two decimals take a path of their own, which must round exactly as printf does.
#include "src/tune/numa/trace_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace
{

std::string Printf(float value, int decimals)
{
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%.*f", decimals, static_cast<double>(value));
    return buf;
}

TEST(TraceTextTest, IntegersAppendInPlace)
{
    std::string text = "pid ";
    AppendInt(text, -1);
    text += ' ';
    AppendInt(text, std::numeric_limits<int64_t>::min());
    text += ' ';
    AppendUint(text, std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(text, "pid -1 -9223372036854775808 18446744073709551615");
}

TEST(TraceTextTest, FixedNotationAsPrintfWritesIt)
{
    // Exact halves round to even; values just below or above a half round as their binary value says.
    const float values[] = {0.0F,   0.125F, 0.375F,      2.675F, 1.005F,  50.0F, 60.000004F, 99.995F,
                            0.004F, 0.005F, 123456.785F, 1e10F,  3.4e38F, -0.5F, -0.001F,    1e-30F};
    for (float value : values) {
        for (int decimals : {0, 2, 6}) {
            std::string text = "x";
            AppendFixed(text, value, decimals);
            EXPECT_EQ(text, "x" + Printf(value, decimals)) << value << " " << decimals;
        }
    }
    for (float special : {std::numeric_limits<float>::infinity(), std::nanf("")}) {
        std::string text;
        AppendFixed(text, special, 2);
        EXPECT_EQ(text, Printf(special, 2));
    }
    std::string text;
    AppendFixed(text, 1.5F, -3);
    EXPECT_EQ(text, "2") << "no decimals below 0";
}

// Every load from 0 to 1000 % in steps a float can hold near each value.
TEST(TraceTextTest, TwoDecimalsOverTheRangeOfLoads)
{
    int mismatches = 0;
    for (float value = 0.0F; value < 1000.0F; value = std::nextafter(value + 0.0009765625F, 2000.0F)) {
        std::string text;
        AppendFixed(text, value, 2);
        mismatches += text == Printf(value, 2) ? 0 : 1;
    }
    EXPECT_EQ(mismatches, 0);
}

} // namespace
