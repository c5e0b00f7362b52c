#pragma once

#include <cstddef>
#include <string>

// Owns one file descriptor and closes it exactly once.
class UniqueFd
{
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    ~UniqueFd();
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    // Closes the descriptor held, if any, and takes `newFd`.
    void Reset(int newFd = -1);
    int Get() const { return fd; }
    // Hands the descriptor over; the caller closes it.
    int Release();
    // Closes now, so that the result of the close (a delayed write error) can be checked.
    bool Close();

private:
    int fd = -1;
};

// Writes all `size` bytes to `fd`, going on after interruptions and partial writes. False, with errno
// set, when a write fails or writes nothing; `written` (when given) then says how many bytes got there
// before, so a caller knows whether it left a part of its text behind.
bool WriteAll(int fd, const void* data, size_t size, size_t* written = nullptr);

// Reads `fd` from its offset to its end into `text`, but no more than `limit` + 1 bytes, so that a longer
// file shows as one over the limit. False, with errno set, when a read fails.
bool ReadUpTo(int fd, size_t limit, std::string& text);
