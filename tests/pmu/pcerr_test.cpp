/*
 * Tests the process-wide store that pcerr::New and pcerr::SetWarn write and that Perrorno, Perror,
 * GetWarn and GetWarnMsg read. All cases share one store, so StartsEmpty must run before any other
 * case writes to it. An error code brings a default text unless a text is given. A warning keeps
 * its own code and text apart from the error. The last case checks that concurrent writers never
 * leave a reader a half-written message.
 */
#include "pmu/pcerr.h"

#include <atomic>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Runs first in this binary: nothing has been recorded yet.
TEST(ErrorStore, StartsEmpty)
{
    EXPECT_EQ(Perrorno(), 0);
    EXPECT_STREQ(Perror(), "");
    EXPECT_EQ(GetWarn(), 0);
    EXPECT_STREQ(GetWarnMsg(), "");
}

TEST(ErrorStore, CodesCarryTheirDefaultTexts)
{
    const std::vector<std::pair<int, std::string>> cases = {
        {0, "success"},
        {1, "not enough memory"},
        {1000, "no available pd for libperf"},
        {1006, "invalid pd"},
        {1007, "invalid event"},
        {1016, "current pmu task is not supported by kernel"},
        {1018, "failed to find process by pid"},
        {1023, "failed to setrlimit or getrlimit"},
        {1031, "cannot access file path"},
        {1032, "invalid sample rate, please check /proc/sys/kernel/perf_event_max_sample_rate"},
        {1037, "event group not support all events is uncore event"},
        // Codes without a default text, and unknown ones, record an empty message.
        {1017, ""},
        {1025, ""},
        {1029, ""},
        {9999, ""},
        {4242, ""},
    };
    for (const auto& [code, text] : cases) {
        // Setting a different code and text first shows that the next New replaces both, even when
        // its own default text is empty.
        pcerr::New(1006, "previous");
        pcerr::New(code);
        EXPECT_EQ(Perrorno(), code);
        EXPECT_EQ(std::string(Perror()), text) << code;
    }
}

TEST(ErrorStore, GivenTextReplacesTheDefault)
{
    pcerr::New(1007, "Invalid event: foo");
    EXPECT_EQ(Perrorno(), 1007);
    EXPECT_STREQ(Perror(), "Invalid event: foo");
}

TEST(ErrorStore, WarningsKeepTheirOwnCodeAndText)
{
    pcerr::New(1006);
    pcerr::SetWarn(1000);
    EXPECT_EQ(GetWarn(), 1000);
    // Warning texts come from their own table: as a warning, code 1000 reads differently than as
    // an error.
    EXPECT_STREQ(GetWarnMsg(), "Some SPE context packets are not found in the traces.");
    pcerr::SetWarn(1002);
    EXPECT_STREQ(GetWarnMsg(), "event group has uncore event, cann`t event group, disabling event group");
    pcerr::SetWarn(1001, "process not found: 12");
    EXPECT_EQ(GetWarn(), 1001);
    EXPECT_STREQ(GetWarnMsg(), "process not found: 12");
    pcerr::SetWarn(0);
    EXPECT_EQ(GetWarn(), 0);
    EXPECT_STREQ(GetWarnMsg(), "");
    // Code 1001 has no default warning text, so without a given one its message is empty.
    pcerr::SetWarn(1001);
    EXPECT_STREQ(GetWarnMsg(), "");
    EXPECT_EQ(Perrorno(), 1006);
    EXPECT_STREQ(Perror(), "invalid pd");
}

// Writers on several threads while others read: every text read is one that was written whole.
TEST(ErrorStore, ConcurrentWritersNeverCorruptTheMessage)
{
    std::vector<std::string> texts;
    for (int i = 0; i < 4; ++i) {
        // Each thread's text has its own letter and length, so a mix of two writes matches nothing
        // in the set.
        texts.push_back(std::string(200 + 37 * i, static_cast<char>('a' + i)));
    }
    const std::set<std::string> written(texts.begin(), texts.end());
    pcerr::New(2000, texts[0]);
    std::atomic<bool> stop{false};
    std::atomic<int> badReads{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            for (int n = 0; n < 5000; ++n) {
                pcerr::New(2000 + i, texts[i]);
            }
        });
        threads.emplace_back([&] {
            while (!stop) {
                if (written.count(Perror()) == 0) {
                    ++badReads;
                }
            }
        });
    }
    for (size_t i = 0; i < threads.size(); i += 2) {
        threads[i].join();
    }
    // Readers stop only after every writer has joined, so their reads overlap the whole run of
    // writes.
    stop = true;
    for (size_t i = 1; i < threads.size(); i += 2) {
        threads[i].join();
    }
    EXPECT_EQ(badReads, 0);
    EXPECT_EQ(written.count(Perror()), 1u);
}
