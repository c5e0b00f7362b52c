/* Processes and threads as the PMU library finds them under /proc. */
#ifndef QX_PMU_PROCESS_MAP_H
#define QX_PMU_PROCESS_MAP_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One thread; made by GetProcTopology and released only with FreeProcTopo. */
struct ProcTopology {
    int tgid;      /* process id of the thread; -1 for the whole system */
    int tid;       /* the thread the record was made for; -1 for the whole system */
    int numChild;  /* entries of childPid */
    int* childPid; /* malloc'd, or null */
    char* comm;    /* command name, malloc'd */
    char* exe;     /* executable path, malloc'd, or null */
    bool isMain;   /* the thread is the one a task was opened for */
};

/* Number of pid directories in /proc, or -1 when /proc cannot be opened. */
int GetNumPid(void);
/* Releases the record and the texts and arrays it owns; null is ignored. */
void FreeProcTopo(struct ProcTopology* topology);
/* A new record of thread `pid` (or of the whole system for -1); null when the thread is gone. */
struct ProcTopology* GetProcTopology(int pid);
/* The thread ids of process `pid` (release with delete[]), their number in `*count`; null with a
 * count of 0 when the process does not exist or has no threads. */
int* GetChildTid(int pid, int* count);
/* Wall-clock milliseconds since the epoch. */
int64_t GetCurrentTime(void);

#ifdef __cplusplus
}

namespace SORVANT_PMU
{

// The thread group id from /proc/<pid>/status, or -1.
int GetTgid(int pid);
// The first word of /proc/<pid>/comm ("system" for -1) in a malloc'd text, or null.
char* GetComm(int pid);
// Every pid of /proc in a malloc'd array, their number in `*count`; null with a count of 0 when
// /proc cannot be read.
int* GetAllPids(unsigned* count);
// True when every character is a decimal digit (also for the empty text).
bool IsValidInt(const char* text);
// Appends the number in `text` to the array, growing it by one.
void StoreThreadId(int** tids, int* count, const char* text);
// Collects every all-digit directory name below `dir`; false when `dir` cannot be opened.
bool GetChildTidRecursive(const char* dir, int** tids, int* count);

} // namespace SORVANT_PMU
#endif

#endif
