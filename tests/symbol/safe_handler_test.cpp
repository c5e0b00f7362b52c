/*
 * Tests SafeHandler as a lock per key: tryLock blocks while an equal key is held and returns once
 * it is released, while claims of different keys proceed independently. ClaimElsewhere runs a
 * claim on a separate thread so the test thread can watch whether it waits. A wait of 100 ms is
 * taken to mean still waiting, and HANG_LIMIT bounds the time a claim may take to finish.
 * SafeHandlerGuard ties a claim to a scope.
 */
#include "symbol/safe_handler.h"
#include "tests/hang_limit.h"

#include <atomic>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace
{

// Claims `key` on another thread; the future is ready once the claim returned.
template <typename T> std::future<void> ClaimElsewhere(SafeHandler<T>& handler, T key)
{
    // The handler is captured by reference and must outlive the future. A future from std::async
    // waits for its task in its destructor, so a claim that never returns blocks the end of the
    // test.
    return std::async(std::launch::async, [&handler, key] { handler.tryLock(key); });
}

} // namespace

TEST(SafeHandler, DifferentKeysNeverWaitForEachOther)
{
    SafeHandler<unsigned> handler;
    handler.tryLock(1);
    auto other = ClaimElsewhere(handler, 2u);
    EXPECT_EQ(other.wait_for(HANG_LIMIT), std::future_status::ready);
    // Keys are released from the test thread even when another thread claimed them.
    handler.releaseLock(1);
    handler.releaseLock(2);
}

TEST(SafeHandler, SameKeyWaitsForTheRelease)
{
    SafeHandler<int> handler;
    handler.tryLock(-4);
    auto second = ClaimElsewhere(handler, -4);
    EXPECT_EQ(second.wait_for(100ms), std::future_status::timeout);
    handler.releaseLock(-4);
    EXPECT_EQ(second.wait_for(HANG_LIMIT), std::future_status::ready);
    // After the release the second claim owns -4, so a third claim must wait again.
    auto third = ClaimElsewhere(handler, -4);
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout) << "the second claim holds the key now";
    handler.releaseLock(-4);
    EXPECT_EQ(third.wait_for(HANG_LIMIT), std::future_status::ready);
    handler.releaseLock(-4);
}

TEST(SafeHandler, ReleasingAKeyNobodyHoldsChangesNothing)
{
    SafeHandler<int> handler;
    handler.tryLock(1);
    // Key 2 was never claimed, so releasing it must leave key 1 held and the next claim waiting.
    handler.releaseLock(2);
    auto waiting = ClaimElsewhere(handler, 1);
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    handler.releaseLock(1);
    EXPECT_EQ(waiting.wait_for(HANG_LIMIT), std::future_status::ready);
    handler.releaseLock(1);
}

TEST(SafeHandler, StringKeysCompareByContent)
{
    SafeHandler<std::string> handler;
    std::string first = "/usr/lib/libc.so.6";
    handler.tryLock(first);
    // A string built separately, with equal content, counts as the same key.
    auto same = ClaimElsewhere(handler, std::string("/usr/lib/") + "libc.so.6");
    EXPECT_EQ(same.wait_for(100ms), std::future_status::timeout);
    handler.releaseLock(std::string("/usr/lib/libc.so.6"));
    EXPECT_EQ(same.wait_for(HANG_LIMIT), std::future_status::ready);
    handler.releaseLock(first);
}

// Many threads on few keys: the holder of a key is always alone in its section.
TEST(SafeHandler, OneHolderPerKeyUnderContention)
{
    SafeHandler<int> handler;
    std::atomic<int> inside[3] = {0, 0, 0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            // Six threads over three keys put two threads on each key; the key's counter must read
            // 1 right after entering.
            int key = t % 3;
            for (int i = 0; i < 2000; ++i) {
                handler.tryLock(key);
                if (++inside[key] != 1) {
                    ++overlaps;
                }
                --inside[key];
                handler.releaseLock(key);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(overlaps, 0);
}

TEST(SafeHandler, GuardHoldsItsKeyUntilItsScopeEndsEvenByAnException)
{
    SafeHandler<int> handler;
    // Declared outside the try so it outlives the guard. A future destroyed inside the scope would
    // wait for a claim that needs the guard's release first.
    std::future<void> waiting;
    try {
        SafeHandlerGuard<int> guard(handler, 9);
        waiting = ClaimElsewhere(handler, 9);
        EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
        throw std::runtime_error("leaves the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(waiting.wait_for(HANG_LIMIT), std::future_status::ready);
    handler.releaseLock(9);
}
