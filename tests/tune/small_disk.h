// A disk that fills up when a test says so, for what the daemon does when its files cannot grow: a small tmpfs
// filled to its last block and freed again, and the change record's last block padded to leave the room a test
// needs, measured in the record's own line format.
#pragma once

#include "src/common/unique_fd.h"
#include "src/tune/change_record.h"
#include "tests/common/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <string>

// The block a tmpfs allocates, a page: a file that ends inside one has the rest of it for its next bytes, also once
// the disk is full.
inline constexpr size_t DISK_BLOCK = 4096;

// Writes `file` a block at a time until its disk has no block left.
inline void FillDisk(const std::string& file)
{
    UniqueFd fill(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const std::string block(DISK_BLOCK, 'x');
    while (write(fill.Get(), block.data(), block.size()) > 0) {
    }
}

// A small tmpfs on a scratch directory of its own, in the simulated machine's private mount namespace, that
// can be filled up and freed again.
class SmallDisk
{
public:
    explicit SmallDisk(const char* options) { mounted = mount("tmpfs", dir.path.c_str(), "tmpfs", 0, options) == 0; }
    ~SmallDisk()
    {
        if (mounted) {
            umount2(dir.path.c_str(), MNT_DETACH);
        }
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Takes every free block with a file of its own.
    void Fill() const { FillDisk(Filler()); }
    void Free() const { unlink(Filler().c_str()); }

    TempDir dir;
    bool mounted = false;

private:
    std::string Filler() const { return dir.path + "/filler"; }
};

// Pads the last block of the open change record, whose file is `record`, with the line of a change of `path`, so
// that exactly `room` bytes of the block are left (none: the block is full). Where the rest of the block is too
// short for a line, the line takes the next block too.
inline void PadLastBlock(const std::string& record, const std::string& path, size_t room)
{
    const size_t block = DISK_BLOCK;
    struct stat info {
    };
    ASSERT_EQ(stat(record.c_str(), &info), 0);
    RecordedChange pad;
    pad.path = path;
    pad.original = "1";
    // The line with nothing written: the value written makes up the rest.
    const size_t bare = FormatRecordedChange(pad).size();
    size_t line = (2 * block - static_cast<size_t>(info.st_size) % block - room) % block;
    while (line <= bare) {
        line += block;
    }
    ASSERT_TRUE(
        ChangeRecord::GetInstance().FileChanging(path, ValueForm::TEXT, pad.original, std::string(line - bare, '0')));
    ASSERT_EQ(stat(record.c_str(), &info), 0);
    ASSERT_EQ(static_cast<size_t>(info.st_size) % block, (block - room) % block);
}
