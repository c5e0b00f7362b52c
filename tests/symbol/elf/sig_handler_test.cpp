/*
 * Checks the SIGSEGV and SIGABRT handlers by running each in a forked child. Each handler must
 * print its two-line message and end the process with status 1. With QX_PARSE_GUARDS set,
 * install_parse_guards must route a real abort through that handler. Otherwise it must leave the
 * SIGSEGV and SIGABRT handlers unset.
 */
#include "symbol/elf/sig_handler.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace
{

struct Outcome {
    std::string output;
    int status;
};

// Runs `body` in a child whose standard output is captured.
template <typename Body> Outcome RunChild(Body body)
{
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        body();
        // Reached only if body returns, so an exit status of 99 reveals a handler that did not end
        // the process.
        _exit(99);
    }
    // The parent closes its write end so that read sees end-of-file once the child's copy closes
    // at exit.
    close(fds[1]);
    Outcome result;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) {
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

TEST(SigHandler, GuardsPrintTheirLinesAndExitWithOne)
{
    const std::pair<void (*)(int), const char*> cases[] = {
        {elf::sigsegv_handler, "Error : Receive the signal SIGSEGV!\n"
                               "Please double check if the ELF file has been maliciously modified.\n"},
        {elf::sigabrt_handler, "Error : Receive the signal SIGABRT!\n"
                               "Please double check if the ELF file has been maliciously modified.\n"},
    };
    for (auto [handler, expected] : cases) {
        // The handlers are called directly with signal number 0; no signal is raised.
        Outcome outcome = RunChild([handler = handler] { handler(0); });
        EXPECT_EQ(outcome.output, expected);
        ASSERT_TRUE(WIFEXITED(outcome.status));
        EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
    }
}

#if QX_PARSE_GUARDS
TEST(SigHandler, InstalledGuardEndsAbortingProcessWithItsMessage)
{
    Outcome outcome = RunChild([] {
        elf::install_parse_guards();
        abort();
    });
    EXPECT_EQ(outcome.output, "Error : Receive the signal SIGABRT!\n"
                              "Please double check if the ELF file has been maliciously modified.\n");
    ASSERT_TRUE(WIFEXITED(outcome.status));
    EXPECT_EQ(WEXITSTATUS(outcome.status), 1);
}
#else
TEST(SigHandler, BuildsWithoutGuardsKeepDefaultDispositions)
{
    elf::install_parse_guards();
    struct sigaction current;
    ASSERT_EQ(sigaction(SIGSEGV, nullptr, &current), 0);
    // Only the handler pointer is compared, so any disposition other than these handlers passes.
    EXPECT_NE(current.sa_handler, &elf::sigsegv_handler);
    ASSERT_EQ(sigaction(SIGABRT, nullptr, &current), 0);
    EXPECT_NE(current.sa_handler, &elf::sigabrt_handler);
}
#endif

} // namespace
