#include "src/common/shell_command.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <csignal>
#include <sstream>
#include <string>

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

} // namespace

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
