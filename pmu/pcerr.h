/* The PMU library's process-wide error store: the code and message of the last error and of the last
 * warning. The PMU library and the symbol resolver both record their results here. */
#ifndef QX_PMU_PCERR_H
#define QX_PMU_PCERR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Code of the last recorded error (0 after a success that records one). */
int Perrorno(void);
/* Message of the last recorded error. The text stays valid until the calling thread calls Perror
 * again. */
const char* Perror(void);
/* Code of the last warning. */
int GetWarn(void);
/* Message of the last warning; valid until the calling thread calls GetWarnMsg again. */
const char* GetWarnMsg(void);

#ifdef __cplusplus
}

#include <string>

namespace pcerr
{

// Codes of the PMU library's task calls and registry. Errors and warnings are two tables: a value may
// stand in both with a different meaning, so each meaning has a name of its own.
constexpr int SUCCESS = 0;
constexpr int ERR_NO_MEMORY = 1;
constexpr int ERR_NO_AVAILABLE_PD = 1000;
constexpr int ERR_LISTEN_PROCESS = 1002; // the task's descriptors cannot be watched with epoll
constexpr int ERR_INVALID_CPU_LIST = 1003;
constexpr int ERR_INVALID_PID_LIST = 1004;
constexpr int ERR_INVALID_EVENT_LIST = 1005;
constexpr int ERR_INVALID_PD = 1006;
constexpr int ERR_INVALID_EVENT = 1007;
constexpr int ERR_SPE_UNAVAILABLE = 1008;
constexpr int ERR_CPU_INFO = 1009;
constexpr int ERR_PROCESS_INFO = 1010;
constexpr int ERR_DEVICE_BUSY = 1012;
constexpr int ERR_FIND_PROCESS = 1018;
constexpr int ERR_INVALID_TASK_TYPE = 1019;
constexpr int ERR_INVALID_SAMPLING_TIME = 1020;
constexpr int ERR_INVALID_ARGUMENT = 1024; // a null argument, or an array the library never lent
constexpr int ERR_INVALID_SAMPLE_RATE = 1032;
constexpr int ERR_GROUP_WITH_SPE = 1036;
constexpr int ERR_GROUP_ALL_UNCORE = 1037;
constexpr int ERR_UNKNOWN = 9999;

constexpr int WARN_PROCESS_NOT_FOUND = 1001;
constexpr int WARN_GROUP_HAS_UNCORE = 1002; // the group is opened ungrouped

// Records `code` with `msg` as the last error.
void New(int code, const std::string& msg);
// Records `code` with its default message (empty for a code without one).
void New(int code);
// Records `code` with `msg` as the last warning.
void SetWarn(int code, const std::string& msg);
// Records `code` with its default warning message (empty for a code without one).
void SetWarn(int code);

} // namespace pcerr
#endif

#endif
