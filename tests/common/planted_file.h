// What someone who may write a directory can put where a program running as root writes, and whether it
// stayed as they put it: nothing written to it, through it or into it.
#pragma once

#include "src/common/unique_fd.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

class PlantedFile
{
public:
    enum Kind {
        SYMBOLIC_LINK,
        FIFO,
        // A FIFO someone reads: opening it for writing succeeds at once.
        FIFO_WITH_READER,
        DIRECTORY,
        SOCKET,
        // A character device of user 65534: one of root's with one name is one root put there, and is
        // written (the null device).
        DEVICE,
        // Another name of the scratch file.
        HARD_LINK,
        // A file of user 65534 holding the scratch file's bytes.
        OTHER_OWNER,
        // A file holding the scratch file's bytes that cannot be removed (immutable); planted only on a
        // file system that keeps the attribute.
        IMMUTABLE,
    };

    // Plants at `path`; `scratch`, a file of the planter's that links name, is written with known bytes
    // first (in the path's file system, for the hard link).
    PlantedFile(Kind kind, std::string path, std::string scratch)
        : kind(kind), path(std::move(path)), scratch(std::move(scratch))
    {
        std::string text;
        for (int i = 0; i < 4096; ++i) {
            text += static_cast<char>(i * 7);
        }
        bytes = text;
        std::ofstream(this->scratch, std::ios::trunc | std::ios::binary) << bytes;
        planted = Plant();
    }
    ~PlantedFile()
    {
        reader.Reset();
        if (kind == IMMUTABLE) {
            SetImmutable(false);
        }
        kind == DIRECTORY ? rmdir(path.c_str()) : unlink(path.c_str());
        unlink(scratch.c_str());
    }
    PlantedFile(const PlantedFile&) = delete;
    PlantedFile& operator=(const PlantedFile&) = delete;

    bool Planted() const { return planted; }

    // What stands at the path is what was planted, holding what it held, and nothing was written through
    // it: the scratch file keeps its bytes, a FIFO's reader got nothing.
    bool Untouched() const
    {
        struct stat info {
        };
        if (lstat(path.c_str(), &info) != 0 || (info.st_mode & S_IFMT) != Type() || Read(scratch) != bytes) {
            return false;
        }
        char byte = 0;
        if (kind == FIFO_WITH_READER && read(reader.Get(), &byte, 1) > 0) {
            return false;
        }
        if ((kind == OTHER_OWNER || kind == DEVICE) && info.st_uid != OTHER_USER) {
            return false;
        }
        return (kind != OTHER_OWNER && kind != IMMUTABLE) || Read(path) == bytes;
    }

private:
    static constexpr uid_t OTHER_USER = 65534;

    static std::string Read(const std::string& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    mode_t Type() const
    {
        switch (kind) {
        case SYMBOLIC_LINK:
            return S_IFLNK;
        case FIFO:
        case FIFO_WITH_READER:
            return S_IFIFO;
        case DIRECTORY:
            return S_IFDIR;
        case SOCKET:
            return S_IFSOCK;
        case DEVICE:
            return S_IFCHR;
        case HARD_LINK:
        case OTHER_OWNER:
        case IMMUTABLE:
            break;
        }
        return S_IFREG;
    }

    bool Plant()
    {
        switch (kind) {
        case SYMBOLIC_LINK:
            return symlink(scratch.c_str(), path.c_str()) == 0;
        case FIFO:
            return mkfifo(path.c_str(), 0666) == 0;
        case FIFO_WITH_READER:
            reader.Reset(mkfifo(path.c_str(), 0666) == 0 ? open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1);
            return reader.Get() >= 0;
        case DIRECTORY:
            return mkdir(path.c_str(), 0777) == 0;
        case SOCKET: {
            UniqueFd sock(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (sock.Get() < 0 || path.size() >= sizeof(address.sun_path)) {
                return false;
            }
            memcpy(address.sun_path, path.c_str(), path.size() + 1);
            return bind(sock.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        }
        case DEVICE:
            // The null device's numbers: harmless had it been written.
            return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 &&
                   chown(path.c_str(), OTHER_USER, OTHER_USER) == 0;
        case HARD_LINK:
            return link(scratch.c_str(), path.c_str()) == 0;
        case OTHER_OWNER:
            std::ofstream(path, std::ios::trunc | std::ios::binary) << bytes;
            return chown(path.c_str(), OTHER_USER, OTHER_USER) == 0;
        case IMMUTABLE:
            std::ofstream(path, std::ios::trunc | std::ios::binary) << bytes;
            return SetImmutable(true);
        }
        return false;
    }

    bool SetImmutable(bool on) const
    {
        UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        int flags = 0;
        if (file.Get() < 0 || ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) != 0) {
            return false;
        }
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        return ioctl(file.Get(), FS_IOC_SETFLAGS, &flags) == 0;
    }

    Kind kind;
    std::string path;
    std::string scratch;
    std::string bytes;
    UniqueFd reader;
    bool planted = false;
};

// What someone who may write the log's directory can put in the log file's place, and the words that name
// it in the daemon's log ("the log file <path> is ...").
struct PlantedInLogPlace {
    PlantedFile::Kind kind;
    std::string what;
};

inline const PlantedInLogPlace PLANTED_IN_LOG_PLACE[] = {
    {PlantedFile::SYMBOLIC_LINK, "a symbolic link, which tarvelin never writes through"},
    {PlantedFile::FIFO, "a FIFO, which tarvelin never writes to"},
    {PlantedFile::FIFO_WITH_READER, "a FIFO, which tarvelin never writes to"},
    {PlantedFile::DIRECTORY, "a directory, which tarvelin never writes to"},
    {PlantedFile::SOCKET, "a socket, which tarvelin never writes to"},
    {PlantedFile::DEVICE, "a device, which tarvelin never writes to"},
    {PlantedFile::HARD_LINK, "a hard link (a file of 2 names), which tarvelin never writes to"},
    {PlantedFile::OTHER_OWNER, "a file of user 65534, which tarvelin never writes to"},
};
