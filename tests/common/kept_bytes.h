// Whether a file a test must leave alone kept its bytes, said without printing a large file whole: a file a
// log was written into by mistake can hold a megabyte of lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// Success when `found`, a file's bytes, is `kept`; otherwise how many bytes it holds, where it first differs
// and what it holds from there (at most 200 bytes, other bytes than printable ASCII as \xNN).
inline testing::AssertionResult KeptItsBytes(const std::string& found, const std::string& kept)
{
    if (found == kept) {
        return testing::AssertionSuccess();
    }
    size_t at = 0;
    while (at < found.size() && at < kept.size() && found[at] == kept[at]) {
        ++at;
    }
    const size_t SHOWN = 200;
    std::string shown;
    for (const char c : found.substr(at, SHOWN)) {
        if (c >= ' ' && c <= '~') {
            shown += c;
        } else {
            char escaped[5];
            snprintf(escaped, sizeof(escaped), "\\x%02x", static_cast<unsigned char>(c));
            shown += escaped;
        }
    }
    return testing::AssertionFailure() << "it holds " << found.size() << " bytes (" << kept.size()
                                       << " kept), and from byte " << at << " on: \"" << shown << "\"";
}
