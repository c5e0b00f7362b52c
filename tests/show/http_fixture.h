/*
 * Client side of loopback HTTP tests. FreePort finds an unused port, and HttpGet sends one GET
 * with Connection: close over a fresh Socket, reads until the server closes, then splits the reply
 * into status, lower-cased headers and body in an HttpResponse. Chunked bodies go through
 * DecodeChunked; other bodies must match Content-Length when one is sent. Socket closes its
 * descriptor on scope exit, so each early return releases the connection.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

// A minimal HTTP/1.1 client for loopback tests.

class Socket
{
public:
    explicit Socket(int domain) : fd(socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd;
};

inline sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// A port the kernel just handed out on 127.0.0.1 and that nobody listens on now.
inline uint16_t FreePort()
{
    // Binding to port 0 makes the kernel pick a free port, which getsockname reads back. The
    // socket closes on return, leaving the port unused; a result of 0 means the bind failed.
    Socket s(AF_INET);
    sockaddr_in addr = Loopback(0);
    if (bind(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return 0;
    }
    socklen_t len = sizeof(addr);
    getsockname(s.fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

struct HttpResponse {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

inline std::string Lower(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Each chunk is a hex size line, the data and a CRLF, ended by a zero size. For
// "5\r\nhello\r\n0\r\n\r\n" the loop reads 5, appends "hello", moves pos to 10, then reads 0 and
// returns true.
inline bool DecodeChunked(const std::string& raw, std::string& body)
{
    size_t pos = 0;
    while (true) {
        size_t eol = raw.find("\r\n", pos);
        if (eol == std::string::npos) {
            return false;
        }
        size_t size = std::stoul(raw.substr(pos, eol - pos), nullptr, 16);
        pos = eol + 2;
        if (size == 0) {
            return true;
        }
        if (pos + size > raw.size()) {
            return false;
        }
        body += raw.substr(pos, size);
        pos += size + 2;
    }
}

// One GET over a fresh connection to 127.0.0.1; false when the exchange fails or is malformed.
inline bool HttpGet(uint16_t port, const std::string& target, const std::string& extraHeaders, HttpResponse& response)
{
    Socket s(AF_INET);
    // A 5 s receive timeout makes recv fail with -1 when the server never closes, so the read loop
    // ends and the exchange counts as failed.
    timeval timeout{5, 0};
    setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_in addr = Loopback(port);
    if (connect(s.fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        return false;
    }
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders + "\r\n";
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    if (send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        return false;
    }
    std::string raw;
    char buf[4096];
    ssize_t got;
    while ((got = recv(s.fd, buf, sizeof(buf), 0)) > 0) {
        raw.append(buf, static_cast<size_t>(got));
    }
    size_t headEnd = raw.find("\r\n\r\n");
    if (got < 0 || headEnd == std::string::npos) {
        return false;
    }
    std::istringstream head(raw.substr(0, headEnd));
    std::string line;
    std::getline(head, line);
    // %*d skips the minor version, so "HTTP/1.1 200 OK" stores 200.
    if (sscanf(line.c_str(), "HTTP/1.%*d %d", &response.status) != 1) {
        return false;
    }
    while (std::getline(head, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            return false;
        }
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        // getline leaves the CR of each CRLF, so it is stripped here together with trailing
        // spaces.
        value.erase(value.find_last_not_of("\r ") + 1);
        response.headers[Lower(line.substr(0, colon))] = value;
    }
    std::string rest = raw.substr(headEnd + 4);
    if (Lower(response.headers["transfer-encoding"]) == "chunked") {
        return DecodeChunked(rest, response.body);
    }
    response.body = rest;
    return response.headers.count("content-length") == 0 ||
           std::stoul(response.headers["content-length"]) == response.body.size();
}
