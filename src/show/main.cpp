#include "src/common/conf_ctl.h"
#include "src/common/metrics.h"
#include "src/common/qxstat_config.h"
#include "src/show/show.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace
{

const useconds_t POLL_INTERVAL_US = 100000;

// Exit statuses, so that scripts and service managers see a failure.
const int EXIT_OK = 0;
const int EXIT_NO_RECORD = 1;
const int EXIT_BAD_COMMAND_LINE = 2;

volatile std::sig_atomic_t quit = 0;

void quit_handler(int)
{
    quit = 1;
}

void InstallQuitHandler(int signo)
{
    struct sigaction action {
    };
    action.sa_handler = quit_handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the poll sleep ends as soon as a stop is asked for.
    action.sa_flags = 0;
    sigaction(signo, &action, nullptr);
}

} // namespace

int main(int argc, char** argv)
{
    InstallQuitHandler(SIGINT);
    InstallQuitHandler(SIGTERM);

    QxStatConf conf;
    ConfCtl confCtl(CONFIG_TYPE_QXSTAT);
    QxResult res = confCtl.InitQxstat(argc, argv, conf);
    if (res.code != 0) {
        std::cout << res.msg << std::endl;
        return EXIT_BAD_COMMAND_LINE;
    }
    if (conf.help) {
        std::cout << conf.helpInfo << std::endl;
        return EXIT_OK;
    }

    Metrics& metrics = Metrics::GetInstance();
    metrics.Init(true);
    Show show(conf);
    SystemMetrics record;
    bool gotRecord = true;
    while (quit == 0) {
        memset(&record, 0, sizeof(record));
        gotRecord = metrics.GetMetricsFromFile(record);
        if (!gotRecord) {
            std::cout << "get metrics from file failed, try again, "
                      << "please make sure the metrics file is exist(tarvelin should be running with metrics enabled)"
                      << std::endl;
            // A short file holds part of a record; its bytes must not be shown or exported as figures.
            memset(&record, 0, sizeof(record));
        }
        show.ShowMetrics(record);
        if (!conf.repeat) {
            break;
        }
        usleep(POLL_INTERVAL_US);
    }
    // Polling ends only when asked to stop, which is its normal end; a single pass fails without a record.
    return conf.repeat || gotRecord ? EXIT_OK : EXIT_NO_RECORD;
}
