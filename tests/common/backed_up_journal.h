// A stream socket pair standing for the system journal's connection to a service's standard output: the service
// writes one end, and the journal has read nothing from the other for a while. So much is unread that a poll no
// longer calls the service's end writable (the kernel says it is while a quarter of its send buffer or less is in
// use), yet a send of a line still finds room.
#pragma once

#include "src/common/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

class BackedUpJournal
{
public:
    BackedUpJournal()
    {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            return;
        }
        service.Reset(ends[0]);
        journal.Reset(ends[1]);
        // Small, so that a few sends pass the threshold; the kernel doubles what is asked for. The service's end
        // stays blocking, as the journal hands it over.
        const int sendBuffer = 16384;
        if (setsockopt(service.Get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer)) != 0 ||
            fcntl(journal.Get(), F_SETFL, O_NONBLOCK) != 0) {
            service.Reset();
            return;
        }
        const std::string unread(512, UNREAD);
        for (;;) {
            pollfd entry{service.Get(), POLLOUT, 0};
            if (poll(&entry, 1, 0) == 0) {
                return;
            }
            if (entry.revents != POLLOUT || send(service.Get(), unread.data(), unread.size(), MSG_DONTWAIT) !=
                                                static_cast<ssize_t>(unread.size())) {
                service.Reset();
                return;
            }
        }
    }
    BackedUpJournal(const BackedUpJournal&) = delete;
    BackedUpJournal& operator=(const BackedUpJournal&) = delete;

    bool Made() const { return service.Get() >= 0; }
    // The end put at the service's standard output.
    int ServiceEnd() const { return service.Get(); }
    // What came after the unread bytes. Reading takes them away, and makes room for a sender that waits.
    std::string Received()
    {
        char chunk[4096];
        for (ssize_t got; (got = read(journal.Get(), chunk, sizeof(chunk))) > 0;) {
            received.append(chunk, static_cast<size_t>(got));
        }
        return received.substr(std::min(received.size(), received.find_first_not_of(UNREAD)));
    }

private:
    static constexpr char UNREAD = 'x';

    UniqueFd service;
    UniqueFd journal;
    std::string received;
};
