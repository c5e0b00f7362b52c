#include "src/tune/numa/trace_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace
{

// Room for every 64-bit integer and for a float in fixed notation with the decimals the traces use.
const size_t NUMBER_TEXT_MAX = 64;

} // namespace

void AppendInt(std::string& text, int64_t value)
{
    char buf[NUMBER_TEXT_MAX];
    const auto result = std::to_chars(buf, buf + sizeof(buf), value);
    text.append(buf, static_cast<size_t>(result.ptr - buf));
}

void AppendUint(std::string& text, uint64_t value)
{
    char buf[NUMBER_TEXT_MAX];
    const auto result = std::to_chars(buf, buf + sizeof(buf), value);
    text.append(buf, static_cast<size_t>(result.ptr - buf));
}

void AppendFixed(std::string& text, float value, int decimals)
{
    // Two decimals, the loads of every trace line, without printf's long arithmetic: a float times 100
    // is exact in a double, and rounding it to an integer in the default rounding mode rounds as printf
    // does. Other cases are left to printf.
    const double SCALE = 100.0;
    const double EXACT_LIMIT = 9007199254740992.0; // 2^53
    const double scaled = static_cast<double>(value) * SCALE;
    if (decimals == 2 && scaled >= 0 && scaled < EXACT_LIMIT) {
        const auto hundredths = static_cast<uint64_t>(std::nearbyint(scaled));
        AppendUint(text, hundredths / 100);
        const char digits[3] = {'.', static_cast<char>('0' + hundredths % 100 / 10),
                                static_cast<char>('0' + hundredths % 10)};
        text.append(digits, sizeof(digits));
        return;
    }
    char buf[NUMBER_TEXT_MAX];
    const int digits = decimals < 0 ? 0 : decimals;
    const int length = std::snprintf(buf, sizeof(buf), "%.*f", digits, static_cast<double>(value));
    if (length < 0) {
        return;
    }
    if (static_cast<size_t>(length) < sizeof(buf)) {
        text.append(buf, static_cast<size_t>(length));
        return;
    }
    // A value too large for the buffer: written whole all the same.
    std::string whole(static_cast<size_t>(length) + 1, '\0');
    std::snprintf(&whole[0], whole.size(), "%.*f", digits, static_cast<double>(value));
    text.append(whole.c_str(), static_cast<size_t>(length));
}
