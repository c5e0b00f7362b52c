#pragma once

#include <memory>

namespace symfile
{

// Handle of a file object's implementation. The file object holds the strong reference; the objects it
// makes for itself hold weak-only copies, so they never keep their file alive and no reference cycle forms.
template <typename T> class SharedWeakPImpl
{
public:
    SharedWeakPImpl() = default;
    explicit SharedWeakPImpl(std::shared_ptr<T> object) : strong(object), weak(object) {}

    SharedWeakPImpl(const SharedWeakPImpl&) = default;
    SharedWeakPImpl& operator=(const SharedWeakPImpl&) = default;
    ~SharedWeakPImpl()
    {
        weak.reset();
        strong.reset();
    }

    // The implementation, or null once neither reference names a living object. Through a weak-only
    // handle the object must be held elsewhere meanwhile: the lock is dropped before returning.
    T* get() const
    {
        if (strong) {
            return strong.get();
        }
        return weak.lock().get();
    }

    T* operator->() const { return get(); }
    explicit operator bool() const { return get() != nullptr; }

    SharedWeakPImpl make_weak() const
    {
        SharedWeakPImpl copy;
        copy.weak = weak;
        return copy;
    }

    bool operator==(const SharedWeakPImpl& other) const { return get() == other.get(); }
    bool operator!=(const SharedWeakPImpl& other) const { return !(*this == other); }

private:
    std::shared_ptr<T> strong;
    std::weak_ptr<T> weak;
};

} // namespace symfile
