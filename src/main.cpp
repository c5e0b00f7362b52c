#include "src/workflow.h"

#include <csignal>

namespace
{
const int EXIT_STOPPED = 0;
const int EXIT_CONFIG = 2;
const int EXIT_INIT_FAILED = 3;
const int EXIT_UNSUPPORTED_CPU = -1;
} // namespace

int main(int argc, char** argv)
{
    // A reader of the log that goes away (the end of a pipe into head, a log shipper that restarts) fails the
    // writes that follow with EPIPE, and their lines are counted as lost, where SIGPIPE would end the daemon
    // without putting back what it changed. The commands it runs get the default back (RunShellCommand).
    signal(SIGPIPE, SIG_IGN);
    Workflow* workflow = Workflow::GetInstance();
    if (!workflow->CheckEnv()) {
        return EXIT_UNSUPPORTED_CPU;
    }
    if (!workflow->GetConfig(argc, argv)) {
        return EXIT_CONFIG;
    }
    // Every handler is in place before the lock file names this process: a stop or reload request sent the
    // moment it does is kept for the loop, never taken for the signal's default action. A stop that arrives
    // during the start ends the daemon right after it, in order.
    signal(SIGINT, quit_handler);
    signal(SIGTERM, quit_handler);
    signal(SIGHUP, hup_handler);
    int result = EXIT_INIT_FAILED;
    if (workflow->CheckWritePlaces() && workflow->RealtimeSigInit() && workflow->Claim() && workflow->Init()) {
        workflow->Run();
        result = EXIT_STOPPED;
    }
    workflow->Exit();
    return result;
}
