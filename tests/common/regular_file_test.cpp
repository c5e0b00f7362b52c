#include "src/common/regular_file.h"

#include "tests/common/planted_file.h"
#include "tests/common/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace
{

class OpenRegularFileTest : public ::testing::Test
{
protected:
    TempDir dir;
};

} // namespace

TEST_F(OpenRegularFileTest, OnlyARegularFileStaysOpen)
{
    const std::string file = dir.path + "/file";
    std::ofstream(file) << "text";
    ASSERT_EQ(mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir.path + "/dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/null", (dir.path + "/device").c_str()), 0);
    ASSERT_EQ(symlink(file.c_str(), (dir.path + "/link").c_str()), 0);

    struct Case {
        std::string path;
        int result;
    } cases[] = {
        {file, 0},
        {dir.path + "/link", 0},
        // A FIFO without a writer would stall a blocking open for good.
        {dir.path + "/fifo", OPEN_NOT_REGULAR},
        {dir.path + "/dir", OPEN_NOT_REGULAR},
        {dir.path + "/device", OPEN_NOT_REGULAR},
        {dir.path + "/missing", ENOENT},
        {file + "/below", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        UniqueFd fd(open("/dev/null", O_RDONLY));
        // A failure leaves errno telling it, whatever an earlier call left there.
        errno = EBADMSG;
        EXPECT_EQ(OpenRegularFile(c.path, fd), c.result);
        if (c.result != 0) {
            EXPECT_EQ(errno, c.result == OPEN_NOT_REGULAR ? EINVAL : c.result);
        }
        EXPECT_EQ(fd.Get() >= 0, c.result == 0);
        if (c.result == 0) {
            EXPECT_EQ(fcntl(fd.Get(), F_GETFD), FD_CLOEXEC);
        }
    }
}

// What stands at a kernel file's place and is none of the kernel's (a FIFO, read by someone or not, a
// directory, a socket, a device) is refused at once, opened for reading or for writing, and neither read nor
// written; a regular file is opened relative to its directory. What opened and is no regular file is told
// apart from what the open itself refused: ENXIO, the kernel's answer for a FIFO nobody reads opened for
// writing and for a socket, is the open's errno like any other.
TEST_F(OpenRegularFileTest, OpenAtRefusesWhatIsNoRegularFileWithoutWaitingOnIt)
{
    const int writing = O_WRONLY | O_TRUNC;
    const struct {
        PlantedFile::Kind kind;
        int flags;
        int result;
    } cases[] = {
        {PlantedFile::FIFO, O_RDONLY, OPEN_NOT_REGULAR},
        {PlantedFile::FIFO, writing, ENXIO},
        {PlantedFile::FIFO_WITH_READER, O_RDONLY, OPEN_NOT_REGULAR},
        {PlantedFile::FIFO_WITH_READER, writing, OPEN_NOT_REGULAR},
        {PlantedFile::DIRECTORY, O_RDONLY, OPEN_NOT_REGULAR},
        {PlantedFile::DIRECTORY, writing, EISDIR},
        {PlantedFile::SOCKET, O_RDONLY, ENXIO},
        {PlantedFile::DEVICE, O_RDONLY, OPEN_NOT_REGULAR},
        {PlantedFile::DEVICE, writing, OPEN_NOT_REGULAR},
    };
    UniqueFd directory(open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(directory.Get(), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.kind) + (c.flags == O_RDONLY ? " read" : " written"));
        PlantedFile planted(c.kind, dir.path + "/planted", dir.path + "/scratch");
        ASSERT_TRUE(planted.Planted());
        UniqueFd fd(open("/dev/null", O_RDONLY));
        errno = EBADMSG;
        const int result = OpenRegularFileAt(directory.Get(), "planted", c.flags, fd);
        EXPECT_EQ(result, c.result) << (result > 0 ? std::strerror(result) : "not a regular file");
        EXPECT_EQ(errno, c.result == OPEN_NOT_REGULAR ? EINVAL : c.result);
        EXPECT_LT(fd.Get(), 0);
        EXPECT_TRUE(planted.Untouched());
    }
    std::ofstream(dir.path + "/file") << "text";
    UniqueFd file;
    ASSERT_EQ(OpenRegularFileAt(directory.Get(), "file", writing, file), 0);
    EXPECT_EQ(fcntl(file.Get(), F_GETFD), FD_CLOEXEC);
    EXPECT_TRUE(WriteAll(file.Get(), "new", 3));
    std::string text;
    UniqueFd read;
    ASSERT_EQ(OpenRegularFileAt(AT_FDCWD, (dir.path + "/file").c_str(), O_RDONLY, read), 0);
    ASSERT_TRUE(ReadUpTo(read.Get(), 10, text));
    EXPECT_EQ(text, "new");
}

// A stream reads a regular file whole, over several blocks; anything else in its place reads as a failed
// stream at once.
TEST_F(OpenRegularFileTest, AStreamReadsARegularFileAndNothingElse)
{
    std::string text;
    for (int line = 0; line < 3000; ++line) {
        text += "line " + std::to_string(line) + "\n";
    }
    std::ofstream(dir.path + "/file") << text;
    RegularFileStream in(dir.path + "/file");
    ASSERT_TRUE(in.IsOpen());
    std::ostringstream copy;
    copy << in.rdbuf();
    EXPECT_EQ(copy.str(), text);

    for (const auto kind : {PlantedFile::FIFO, PlantedFile::DIRECTORY}) {
        PlantedFile planted(kind, dir.path + "/planted", dir.path + "/scratch");
        ASSERT_TRUE(planted.Planted());
        RegularFileStream refused(dir.path + "/planted");
        EXPECT_FALSE(refused.IsOpen()) << kind;
        std::string word;
        EXPECT_FALSE(refused >> word) << kind;
        EXPECT_TRUE(planted.Untouched()) << kind;
    }
    RegularFileStream missing(dir.path + "/missing");
    EXPECT_FALSE(missing.IsOpen());
}
