#include "src/common/shell_command.h"
#include "src/common/unique_fd.h"
#include "tests/common/temp_dir.h"
#include "tests/hang_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

// SIGPIPE as the daemon has it, for the object's lifetime: ignored, and blocked as well in this thread, as a
// thread that writes without it for a while does.
class PipeSignalIgnoredAndBlocked
{
public:
    PipeSignalIgnoredAndBlocked()
    {
        struct sigaction ignore {
        };
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGPIPE, &ignore, &savedAction);
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &savedMask);
    }
    ~PipeSignalIgnoredAndBlocked()
    {
        pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
        sigaction(SIGPIPE, &savedAction, nullptr);
    }
    PipeSignalIgnoredAndBlocked(const PipeSignalIgnoredAndBlocked&) = delete;
    PipeSignalIgnoredAndBlocked& operator=(const PipeSignalIgnoredAndBlocked&) = delete;

private:
    struct sigaction savedAction {
    };
    sigset_t savedMask;
};

// Whether the mask of a "SigBlk:" or "SigIgn:" line of /proc/<pid>/status, in `status`, holds SIGPIPE.
bool HoldsSigpipe(const std::string& status, const std::string& field)
{
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, field.size(), field) == 0) {
            return (std::stoull(line.substr(field.size()), nullptr, 16) >> (SIGPIPE - 1) & 1) != 0;
        }
    }
    ADD_FAILURE() << "no " << field << " in " << status;
    return true;
}

// The descriptors the shell of a command holds, one number a line. The glob reads the directory through a
// descriptor of its own, which is closed again before any entry is checked: only what the shell was given is
// listed.
const std::string LIST_DESCRIPTORS = "for f in /proc/$$/fd/*; do [ -e \"$f\" ] && echo \"${f##*/}\"; done; true";
const std::string STANDARD_STREAMS = "0\n1\n2\n";

// Descriptors of the kinds a daemon holds (a file, both ends of a pipe, a socket), left open without
// close-on-exec for the object's lifetime: only the start of a command can keep them from it.
class LeftOpenAcrossExec
{
public:
    LeftOpenAcrossExec()
    {
        file.Reset(open("/dev/null", O_RDONLY));
        int ends[2];
        if (pipe(ends) == 0) {
            reader.Reset(ends[0]);
            writer.Reset(ends[1]);
        }
        socket.Reset(::socket(AF_UNIX, SOCK_DGRAM, 0));
    }

    bool AllOpen() const
    {
        for (const UniqueFd* fd : {&file, &reader, &writer, &socket}) {
            if (fd->Get() < 0 || fcntl(fd->Get(), F_GETFD) != 0) {
                return false;
            }
        }
        return true;
    }

private:
    UniqueFd file;
    UniqueFd reader;
    UniqueFd writer;
    UniqueFd socket;
};

// Another thread of the process opening and closing a descriptor without close-on-exec, over and over, for the
// object's lifetime.
class DescriptorChurn
{
public:
    DescriptorChurn()
        : churn([this] {
              while (!stop.load()) {
                  UniqueFd fd(open("/dev/null", O_RDONLY));
                  opened.fetch_add(fd.Get() >= 0 ? 1 : 0);
              }
          })
    {
    }
    ~DescriptorChurn()
    {
        stop.store(true);
        churn.join();
    }
    DescriptorChurn(const DescriptorChurn&) = delete;
    DescriptorChurn& operator=(const DescriptorChurn&) = delete;

    long Opened() const { return opened.load(); }

private:
    std::atomic<bool> stop{false};
    std::atomic<long> opened{0};
    std::thread churn;
};

// The descriptors a command of RunShellCommand listed, through a file it writes.
std::string ListedByRun()
{
    const TempDir dir;
    const std::string listing = dir.path + "/listing";
    const int ended = RunShellCommand(("exec >'" + listing + "'; " + LIST_DESCRIPTORS).c_str());
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 0) << "wait status " << ended;
    std::ostringstream text;
    text << std::ifstream(listing).rdbuf();
    return text.str();
}

// The descriptors a command of ReadShellCommand listed on its output.
std::string ListedByRead()
{
    std::string output;
    EXPECT_TRUE(ReadShellCommand(LIST_DESCRIPTORS.c_str(), 4096, output));
    return output;
}

bool StandardStreamsOpen()
{
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) < 0) {
            return false;
        }
    }
    return true;
}

} // namespace

// A command inherits standard input, output and error and nothing else, though the daemon holds descriptors
// without close-on-exec (libperf's perf events): a service the command starts would keep them for its life.
TEST(ShellCommandTest, ACommandInheritsTheStandardStreamsOnly)
{
    ASSERT_TRUE(StandardStreamsOpen());
    const LeftOpenAcrossExec leftOpen;
    ASSERT_TRUE(leftOpen.AllOpen());
    EXPECT_EQ(ListedByRun(), STANDARD_STREAMS);
    EXPECT_EQ(ListedByRead(), STANDARD_STREAMS);
}

// Nor does a descriptor that another thread opens while commands start reach any of them.
TEST(ShellCommandTest, ADescriptorAnotherThreadOpensMeanwhileIsNotInherited)
{
    ASSERT_TRUE(StandardStreamsOpen());
    const DescriptorChurn churn;
    ASSERT_TRUE(WaitFor([&churn] { return churn.Opened() > 0; }));
    for (int round = 0; round < 50 && !::testing::Test::HasFailure(); ++round) {
        EXPECT_EQ(round % 2 == 0 ? ListedByRead() : ListedByRun(), STANDARD_STREAMS) << "command " << round;
    }
}

// A command the daemon runs starts with SIGPIPE at its default action and unblocked, as from a shell, though the
// daemon ignores it and the thread that runs the command may block it: a command whose reader went away ends. Seen
// by the command itself, in its masks and in what a SIGPIPE it sends itself does.
TEST(ShellCommandTest, ACommandStartsWithSigpipeAtItsDefaultActionAndUnblocked)
{
    const PipeSignalIgnoredAndBlocked daemonLike;
    std::string status;
    ASSERT_TRUE(ReadShellCommand("cat /proc/self/status", 65536, status));
    EXPECT_FALSE(HoldsSigpipe(status, "SigIgn:"));
    EXPECT_FALSE(HoldsSigpipe(status, "SigBlk:"));

    const int ended = RunShellCommand("kill -PIPE $$");
    EXPECT_TRUE(WIFSIGNALED(ended) && WTERMSIG(ended) == SIGPIPE) << "wait status " << ended;
}

// The wait status of a command, and its output up to the limit; one with more to write than is read ends.
TEST(ShellCommandTest, StatusAndOutputUpToTheLimit)
{
    const int ended = RunShellCommand("exit 3");
    EXPECT_TRUE(WIFEXITED(ended) && WEXITSTATUS(ended) == 3) << "wait status " << ended;

    std::string output = "before";
    ASSERT_TRUE(ReadShellCommand("echo one; echo two", 100, output));
    EXPECT_EQ(output, "one\ntwo\n");
    ASSERT_TRUE(ReadShellCommand("yes", 10, output));
    EXPECT_EQ(output, "y\ny\ny\ny\ny\n");
    ASSERT_TRUE(ReadShellCommand("true", 10, output));
    EXPECT_EQ(output, "");
}
