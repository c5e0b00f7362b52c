// A lock keyed by value: callers that claim the same key run one after the other, callers with
// different keys never wait for each other.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

template <typename T> class SafeHandler
{
public:
    SafeHandler() = default;
    SafeHandler(const SafeHandler&) = delete;
    SafeHandler& operator=(const SafeHandler&) = delete;

    // Returns only once the caller holds `key`; waits (asleep) while someone else holds it.
    void tryLock(const T& key)
    {
        std::unique_lock<std::mutex> lock(keySetMutex);
        keyReleased.wait(lock, [this, &key] { return std::find(keySet.begin(), keySet.end(), key) == keySet.end(); });
        keySet.push_back(key);
    }

    // Gives `key` up; a key nobody holds is ignored.
    void releaseLock(const T& key)
    {
        {
            std::lock_guard<std::mutex> lock(keySetMutex);
            auto held = std::find(keySet.begin(), keySet.end(), key);
            if (held == keySet.end()) {
                return;
            }
            std::iter_swap(held, keySet.end() - 1);
            keySet.pop_back();
        }
        // Waiters of every key share one condition, so all of them must look again.
        keyReleased.notify_all();
    }

private:
    std::mutex keySetMutex;
    std::condition_variable keyReleased;
    // The keys held now: few at a time, and their room is kept, so taking a key allocates nothing
    // once as many were held together before.
    std::vector<T> keySet;
};

// Holds one key of a SafeHandler from construction to the end of the scope, whichever way it ends.
template <typename T> class SafeHandlerGuard
{
public:
    SafeHandlerGuard(SafeHandler<T>& handler, const T& key) : handler(handler), key(key) { handler.tryLock(key); }
    ~SafeHandlerGuard() { handler.releaseLock(key); }
    SafeHandlerGuard(const SafeHandlerGuard&) = delete;
    SafeHandlerGuard& operator=(const SafeHandlerGuard&) = delete;

private:
    SafeHandler<T>& handler;
    T key;
};
