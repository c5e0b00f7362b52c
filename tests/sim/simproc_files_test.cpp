// The procfs files the daemon writes, served by the simulated cgroup library in a simulated machine with queue
// interrupts of which one the kernel manages (--interrupts queue_interrupts.txt --managed-irqs 138): the kernel's
// answers to the sysctl's parser as a table, and numa_balancing and the interrupts' lists through the calls a shell
// and the daemon make.
#include "src/common/unique_fd.h"
#include "tests/sim/machine_current.h"
#include "tests/sim/machine_files.h"
#include "tests/sim/machine_net.h"
#include "tests/sim/simproc_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

namespace
{

const std::string NUMA_BALANCING = "/proc/sys/kernel/numa_balancing";
const std::string MANAGED = "/proc/irq/138/smp_affinity_list";
const std::string UNMANAGED = "/proc/irq/137/smp_affinity_list";
constexpr size_t PAGE = 4096;

// What a write returned: its result and, for -1, errno.
struct Written {
    ssize_t result = 0;
    int error = 0;

    bool operator==(const Written& other) const { return result == other.result && error == other.error; }
};

std::ostream& operator<<(std::ostream& out, const Written& written)
{
    return out << written.result << " (" << std::strerror(written.error) << ")";
}

Written WriteTo(int fd, const std::string& text)
{
    const ssize_t result = write(fd, text.data(), text.size());
    return {result, result < 0 ? errno : 0};
}

// As a shell's `printf '%s' text > path` does: an open for writing with truncation, one write, a close.
Written WriteAsAShell(const std::string& path, const std::string& text)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (fd.Get() < 0) {
        return {-1, errno};
    }
    return WriteTo(fd.Get(), text);
}

TEST(NumaBalancingWrite, TheKernelsParserAndRange)
{
    struct Case {
        const char* what;
        std::string text;
        off_t position;
        int error;
        size_t taken;
        int value; // -1: no value set
    };
    const Case cases[] = {
        {"a digit", "0", 0, 0, 1, 0},
        {"a digit and a newline", "1\n", 0, 0, 2, 1},
        {"the top of the range", "4\n", 0, 0, 2, 4},
        {"white space around", " \t2 \n", 0, 0, 5, 2},
        {"hexadecimal", "0x3\n", 0, 0, 4, 3},
        {"octal", "04", 0, 0, 2, 4},
        {"minus zero", "-0\n", 0, 0, 3, 0},
        {"leading zeros", "0000000000000000001\n", 0, 0, 20, 1},
        {"a second number is left untaken", "1 2\n", 0, 0, 2, 1},
        {"a word after the number is left untaken", "3\tpotato", 0, 0, 2, 3},
        {"nothing", "", 0, 0, 0, -1},
        {"at another position: taken, no change", "x", 1, 0, 1, -1},
        {"a newline alone", "\n", 0, EINVAL, 0, -1},
        {"white space alone", "  \t\n", 0, EINVAL, 0, -1},
        {"a word", "on\n", 0, EINVAL, 0, -1},
        {"a sign alone", "-", 0, EINVAL, 0, -1},
        {"above the range", "5\n", 0, EINVAL, 0, -1},
        {"below the range", "-1\n", 0, EINVAL, 0, -1},
        {"beyond an int", "4294967297\n", 0, EINVAL, 0, -1},
        {"beyond 64 bits", "99999999999999999999\n", 0, EINVAL, 0, -1},
        {"21 characters", "000000000000000000001\n", 0, EINVAL, 0, -1},
        {"a digit then a letter", "1x\n", 0, EINVAL, 0, -1},
        {"a decimal point", "1.0\n", 0, EINVAL, 0, -1},
        {"a carriage return ends no number", "1\r\n", 0, EINVAL, 0, -1},
        {"not octal", "08\n", 0, EINVAL, 0, -1},
        {"0x without a digit", "0x\n", 0, EINVAL, 0, -1},
    };
    for (const auto& c : cases) {
        const simproc::SysctlWrite write = simproc::NumaBalancingWrite(c.text, c.position, PAGE);
        EXPECT_EQ(write.error, c.error) << c.what;
        EXPECT_EQ(write.taken, c.taken) << c.what;
        EXPECT_EQ(write.sets, c.value >= 0) << c.what;
        if (c.value >= 0) {
            EXPECT_EQ(write.value, c.value) << c.what;
        }
    }
}

TEST(NumaBalancingWrite, OnlyThePageLessOneByteIsLookedAt)
{
    // White space past the first page less one byte is taken unseen, and so is whatever follows it.
    const simproc::SysctlWrite spaces = simproc::NumaBalancingWrite("1" + std::string(PAGE + 10, ' ') + "x", 0, PAGE);
    EXPECT_EQ(spaces.error, 0);
    EXPECT_EQ(spaces.taken, PAGE + 12);
    EXPECT_EQ(spaces.value, 1);
    // A number that starts beyond it is not there.
    EXPECT_EQ(simproc::NumaBalancingWrite(std::string(PAGE - 1, ' ') + "1", 0, PAGE).error, EINVAL);
}

class ServedProcFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        QX_REQUIRE_SIM_MACHINE();
        if (std::getenv(qx::sim::NUMA_BALANCING_ENV) == nullptr || access(MANAGED.c_str(), F_OK) != 0 ||
            std::string(std::getenv(qx::sim::MANAGED_IRQS_ENV)) != "138") {
            GTEST_SKIP() << "needs the launcher's numa_balancing and --interrupts with --managed-irqs 138";
        }
        ASSERT_EQ(WriteAsAShell(NUMA_BALANCING, "1\n"), (Written{2, 0}));
        ASSERT_EQ(qx::sim::FileText(NUMA_BALANCING), "1\n");
    }
};

TEST_F(ServedProcFiles, AnOpenThatTruncatesKeepsTheValue)
{
    for (const std::string& path : {NUMA_BALANCING, MANAGED, UNMANAGED}) {
        const std::string before = qx::sim::FileText(path);
        ASSERT_FALSE(before.empty()) << path;
        // Opened as a shell opens it, and by a daemon killed before its write.
        UniqueFd fd(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_GE(fd.Get(), 0) << path;
        EXPECT_EQ(qx::sim::FileText(path), before) << path;
        // Relative to the file's directory, as the daemon's walk opens it.
        const std::string dir = path.substr(0, path.rfind('/'));
        UniqueFd parent(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        UniqueFd relative(openat(parent.Get(), path.substr(dir.size() + 1).c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_GE(relative.Get(), 0) << path;
        EXPECT_EQ(qx::sim::FileText(path), before) << path;
    }
}

TEST_F(ServedProcFiles, ARefusedValueChangesNothing)
{
    const std::string refused[] = {"\n", "", "on\n", "5\n", "-1\n", "1x\n", "  \n"};
    for (const auto& text : refused) {
        // A write of nothing is no value: 0, as the handler answers it.
        EXPECT_EQ(WriteAsAShell(NUMA_BALANCING, text), (Written{text.empty() ? 0 : -1, text.empty() ? 0 : EINVAL}))
            << "\"" << text << "\"";
        EXPECT_EQ(qx::sim::FileText(NUMA_BALANCING), "1\n") << "\"" << text << "\"";
    }
}

TEST_F(ServedProcFiles, AWriteReplacesTheValueInTheKernelsForm)
{
    EXPECT_EQ(WriteAsAShell(NUMA_BALANCING, "0"), (Written{1, 0}));
    EXPECT_EQ(qx::sim::FileText(NUMA_BALANCING), "0\n");
    EXPECT_EQ(WriteAsAShell(NUMA_BALANCING, " 0x2 \n"), (Written{6, 0}));
    EXPECT_EQ(qx::sim::FileText(NUMA_BALANCING), "2\n");

    // What follows the number is left untaken, and a write at another position is taken and changes nothing.
    UniqueFd fd(open(NUMA_BALANCING.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    EXPECT_EQ(WriteTo(fd.Get(), "3 4\n"), (Written{2, 0}));
    EXPECT_EQ(WriteTo(fd.Get(), "4\n"), (Written{2, 0}));
    EXPECT_EQ(lseek(fd.Get(), 0, SEEK_CUR), 4);
    EXPECT_EQ(qx::sim::FileText(NUMA_BALANCING), "3\n");

    // A descriptor opened for reading writes nothing.
    UniqueFd reading(open(NUMA_BALANCING.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(WriteTo(reading.Get(), "1\n"), (Written{-1, EBADF}));
    EXPECT_EQ(qx::sim::FileText(NUMA_BALANCING), "3\n");
}

// A reader, with the library or without it, finds one value or the other while writers change it, never an empty
// or a partial one.
TEST_F(ServedProcFiles, AReaderNeverFindsTheValueEmpty)
{
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0};
    std::thread reader([&] {
        while (!stop.load()) {
            UniqueFd fd(static_cast<int>(syscall(SYS_openat, AT_FDCWD, NUMA_BALANCING.c_str(), O_RDONLY | O_CLOEXEC)));
            char text[8] = {0};
            const long got = syscall(SYS_read, fd.Get(), text, sizeof(text));
            if (got != 2 || (text[0] != '0' && text[0] != '1') || text[1] != '\n') {
                odd.fetch_add(1);
            }
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_EQ(WriteAsAShell(NUMA_BALANCING, i % 2 == 0 ? "0\n" : "1\n"), (Written{2, 0}));
    }
    stop.store(true);
    reader.join();
    EXPECT_EQ(odd.load(), 0);
}

TEST_F(ServedProcFiles, AManagedInterruptRefusesEveryWrite)
{
    const std::string before = qx::sim::FileText(MANAGED);
    for (const std::string text : {"6\n", "0-3\n", "", "\n", "x"}) {
        EXPECT_EQ(WriteAsAShell(MANAGED, text), (Written{-1, EIO})) << "\"" << text << "\"";
        EXPECT_EQ(qx::sim::FileText(MANAGED), before) << "\"" << text << "\"";
    }
}

TEST_F(ServedProcFiles, AnotherInterruptTakesAListOfTheMachinesCpusInTheKernelsForm)
{
    ASSERT_EQ(qx::sim::CurrentMachine()->CpuCount(), 4u);
    struct Case {
        std::string text;
        Written written;
        std::string value;
    };
    const Case cases[] = {
        {"2\n", {2, 0}, "2\n"},
        {"3,0-1", {5, 0}, "0-1,3\n"},
        {" 0-3 \n", {6, 0}, "0-3\n"},
        // Refused: nothing changes.
        {"", {-1, EINVAL}, "0-3\n"},
        {"\n", {-1, EINVAL}, "0-3\n"},
        {"x\n", {-1, EINVAL}, "0-3\n"},
        {"3-1\n", {-1, EINVAL}, "0-3\n"},
        {"4\n", {-1, ERANGE}, "0-3\n"},
        {"0-7\n", {-1, ERANGE}, "0-3\n"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(WriteAsAShell(UNMANAGED, "0-3\n"), (Written{4, 0}));
        EXPECT_EQ(WriteAsAShell(UNMANAGED, c.text), c.written) << "\"" << c.text << "\"";
        EXPECT_EQ(qx::sim::FileText(UNMANAGED), c.value) << "\"" << c.text << "\"";
    }
}

} // namespace
