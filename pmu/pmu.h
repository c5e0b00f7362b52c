/* The PMU collection library's public C interface, whole: the records and enumerations that cross it,
 * the task calls, the error store, the event catalogue and the topology and process helpers. The
 * records' layout is a binary interface shared with callers and with the plug-in host (LP64, natural
 * alignment), so every offset and size is checked below. */
#ifndef QX_PMU_PMU_H
#define QX_PMU_PMU_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "pmu/pcerr.h"
#include "symbol/symbol.h"

#ifdef __cplusplus
extern "C" {
#endif

enum PmuTaskType {
    COUNTING = 0,
    SAMPLING = 1,
    SPE_SAMPLING = 2,
};

enum SymbolMode {
    SYMBOL_NONE = 0,
    SYMBOL_ELF = 1,
    SYMBOL_ELF_DWARF = 2,
};

/* Of type int in C++ as in C: a class out of range that a C caller passes is a value the library rejects, where
   C++ would leave an enumeration of these values without a fixed type undefined beyond 0 to 3. */
#ifdef __cplusplus
enum PmuEventClass : int {
#else
enum PmuEventClass {
#endif
    EVENT_CLASS_CORE = 0,
    EVENT_CLASS_UNCORE = 1,
    EVENT_CLASS_TRACE = 2,
    EVENT_CLASS_ALL = 3,
};

/* Bits of the Linux ARM SPE driver's `config` word; handed to the driver unchanged. */
typedef uint64_t SpeDataFilter;
#define SPE_TS_ENABLE ((SpeDataFilter)1 << 0)
#define SPE_PA_ENABLE ((SpeDataFilter)1 << 1)
#define SPE_PCT_ENABLE ((SpeDataFilter)1 << 2)
#define SPE_JITTER ((SpeDataFilter)1 << 16)
#define SPE_BRANCH_FILTER ((SpeDataFilter)1 << 32)
#define SPE_LOAD_FILTER ((SpeDataFilter)1 << 33)
#define SPE_STORE_FILTER ((SpeDataFilter)1 << 34)

/* Bits of the driver's event filter (`config1`), at the positions of the SPE events packet: only
 * operations with every requested bit set are sampled. Any other bit is handed through as well. */
typedef uint32_t SpeEventFilter;
#define SPE_EVENT_EXCEPTION_GEN ((SpeEventFilter)1 << 0)
#define SPE_EVENT_RETIRED ((SpeEventFilter)1 << 1)
#define SPE_EVENT_L1D_ACCESS ((SpeEventFilter)1 << 2)
#define SPE_EVENT_L1D_REFILL ((SpeEventFilter)1 << 3)
#define SPE_EVENT_TLB_ACCESS ((SpeEventFilter)1 << 4)
#define SPE_EVENT_TLB_WALK ((SpeEventFilter)1 << 5)
#define SPE_EVENT_NOT_TAKEN ((SpeEventFilter)1 << 6)
#define SPE_EVENT_MISPREDICTED ((SpeEventFilter)1 << 7)
#define SPE_EVENT_LLC_ACCESS ((SpeEventFilter)1 << 8)
#define SPE_EVENT_LLC_MISS ((SpeEventFilter)1 << 9)
#define SPE_EVENT_REMOTE_ACCESS ((SpeEventFilter)1 << 10)
#define SPE_EVENT_ALIGNMENT ((SpeEventFilter)1 << 11)

/* Events of one task with equal `groupNo` other than -1 form one perf event group. */
struct EvtAttr {
    int groupNo;
};

struct PmuAttr {
    char** eventNames;
    unsigned eventCount;
    int* pids;
    unsigned pidCount;
    int* cpus;
    unsigned cpuCount;
    struct EvtAttr* eventGroups;
    union {
        unsigned period;
        unsigned freq;
    };
    unsigned freqMode : 1;
    unsigned skipUser : 1;
    unsigned skipKernel : 1;
    enum SymbolMode resolveMode;
    unsigned withCallChain : 1;
    SpeDataFilter speDataFilter;
    SpeEventFilter speEventFilter;
    uint64_t speMinLatency;
    unsigned followForks : 1;
};

struct CpuTopology {
    int core;
    int node;
    int socket;
};

struct PmuDataExt {
    uint64_t pa;
    uint64_t va;
    uint64_t event;
};

struct TraceRawData {
    char* rawBytes;
};

struct SampleRawField {
    char* fieldName;
    char* fieldStr;
    uint32_t offset;
    uint32_t size;
    uint32_t isSigned;
};

struct PmuData {
    struct Stack* stack;
    const char* eventName;
    int64_t timeMs;
    int pid;
    int tid;
    unsigned cpu;
    struct CpuTopology* topology;
    const char* comm;
    uint64_t period;
    uint64_t count;
    double runningShare;
    struct PmuDataExt* speExt;
    struct TraceRawData* rawData;
};

/* Copies the field `fieldName` of a trace-point sample's raw data into `value` (`vSize` bytes).
 * 0, or the recorded code: 1033 for a missing argument or an unknown field, 1034 when the trace
 * point's format is not known. */
int PmuGetField(struct TraceRawData* rawData, const char* fieldName, void* value, unsigned vSize);
/* The description of the field `fieldName` of the sample's trace point, or NULL with the code
 * recorded. The record belongs to the library and stays valid until a PmuClose leaves no task open. */
struct SampleRawField* PmuGetFieldExp(struct TraceRawData* rawData, const char* fieldName);
/* Appends the text form of data[0] to data[len-1] to the file `filePath`: one line per record, one
 * per call-stack frame; with dumpDwf the frames carry their source lines. 0, or -1 when the file
 * cannot be opened. */
int PmuDumpData(struct PmuData* data, unsigned len, char* filePath, int dumpDwf);

#ifdef __cplusplus
#define QX_PMU_LAYOUT(cond) static_assert(cond, #cond)
#else
#define QX_PMU_LAYOUT(cond) _Static_assert(cond, #cond)
#endif

QX_PMU_LAYOUT(sizeof(enum PmuTaskType) == 4);
QX_PMU_LAYOUT(sizeof(enum SymbolMode) == 4);
QX_PMU_LAYOUT(sizeof(enum PmuEventClass) == 4);
QX_PMU_LAYOUT(sizeof(struct EvtAttr) == 4);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, eventNames) == 0);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, eventCount) == 8);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, pids) == 16);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, pidCount) == 24);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, cpus) == 32);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, cpuCount) == 40);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, eventGroups) == 48);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, period) == 56);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, freq) == 56);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, resolveMode) == 64);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, speDataFilter) == 72);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, speEventFilter) == 80);
QX_PMU_LAYOUT(offsetof(struct PmuAttr, speMinLatency) == 88);
QX_PMU_LAYOUT(sizeof(struct PmuAttr) == 104);
QX_PMU_LAYOUT(sizeof(struct CpuTopology) == 12);
QX_PMU_LAYOUT(offsetof(struct CpuTopology, node) == 4);
QX_PMU_LAYOUT(offsetof(struct CpuTopology, socket) == 8);
QX_PMU_LAYOUT(sizeof(struct PmuDataExt) == 24);
QX_PMU_LAYOUT(offsetof(struct PmuDataExt, va) == 8);
QX_PMU_LAYOUT(offsetof(struct PmuDataExt, event) == 16);
QX_PMU_LAYOUT(sizeof(struct TraceRawData) == 8);
QX_PMU_LAYOUT(sizeof(struct SampleRawField) == 32);
QX_PMU_LAYOUT(offsetof(struct SampleRawField, fieldStr) == 8);
QX_PMU_LAYOUT(offsetof(struct SampleRawField, offset) == 16);
QX_PMU_LAYOUT(offsetof(struct SampleRawField, size) == 20);
QX_PMU_LAYOUT(offsetof(struct SampleRawField, isSigned) == 24);
QX_PMU_LAYOUT(offsetof(struct PmuData, stack) == 0);
QX_PMU_LAYOUT(offsetof(struct PmuData, eventName) == 8);
QX_PMU_LAYOUT(offsetof(struct PmuData, timeMs) == 16);
QX_PMU_LAYOUT(offsetof(struct PmuData, pid) == 24);
QX_PMU_LAYOUT(offsetof(struct PmuData, tid) == 28);
QX_PMU_LAYOUT(offsetof(struct PmuData, cpu) == 32);
QX_PMU_LAYOUT(offsetof(struct PmuData, topology) == 40);
QX_PMU_LAYOUT(offsetof(struct PmuData, comm) == 48);
QX_PMU_LAYOUT(offsetof(struct PmuData, period) == 56);
QX_PMU_LAYOUT(offsetof(struct PmuData, count) == 64);
QX_PMU_LAYOUT(offsetof(struct PmuData, runningShare) == 72);
QX_PMU_LAYOUT(offsetof(struct PmuData, speExt) == 80);
QX_PMU_LAYOUT(offsetof(struct PmuData, rawData) == 88);
QX_PMU_LAYOUT(sizeof(struct PmuData) == 96);
QX_PMU_LAYOUT(offsetof(struct Symbol, modulePath) == 8);
QX_PMU_LAYOUT(offsetof(struct Symbol, sourceLine) == 40);
QX_PMU_LAYOUT(offsetof(struct Symbol, offsetInSymbol) == 48);
QX_PMU_LAYOUT(offsetof(struct Symbol, hitCount) == 72);
QX_PMU_LAYOUT(sizeof(struct Symbol) == 80);
QX_PMU_LAYOUT(sizeof(struct Stack) == 24);

#undef QX_PMU_LAYOUT

/* Opens a task of `collectType` for the events, processes and CPUs of `attr`: its descriptor
 * (0 or greater), or -1 with the failure in the error store. The caller may reuse `attr` at once. */
int PmuOpen(enum PmuTaskType collectType, struct PmuAttr* attr);
/* Resets and starts every event of the task (PmuEnable) or stops them (PmuDisable): 0, or -1 with
 * the failure recorded. A descriptor the library does not know has nothing to start: 0. */
int PmuEnable(int pd);
int PmuDisable(int pd);
/* Lends the task's records (those collected before, or else read now) as one array: its length
 * with `*data` at its first record, 0 with `*data` null when there are none (a failed read leaves
 * its code in the error store), or -1: 1006 for an unknown descriptor or a task another thread
 * closed during the read, 1024 for a null `data`. The array, with its call stacks, stays valid
 * until PmuDataFree or PmuClose of the task. */
int PmuRead(int pd, struct PmuData** data);
/* Appends the lent array `fromData` to the lent array `*toData` (copies it into a new array when
 * `*toData` is null) and returns the resulting length; `*toData` may move. 0 for an array the
 * library did not lend. Both arrays stay to be freed on their own. */
int PmuAppendData(struct PmuData* fromData, struct PmuData** toData);
/* Gives a lent array back; any other pointer is ignored. */
void PmuDataFree(struct PmuData* data);
/* Closes the task and releases every array still lent for it. The symbol resolver and the event name
 * and field caches, which every task shares, are cleared when no task is left open. */
void PmuClose(int pd);
/* Collects into the task's buffer for `milliseconds` (-1: until PmuStop or until its processes are
 * gone), in slices of `collectInterval` milliseconds (at least 100): a counting task counts the whole
 * time and is read once, a sampling task is read every slice. The records wait for PmuRead.
 * 0, or -1 with the failure recorded (1006 when another thread closes the task meanwhile). */
int PmuCollect(int pd, int milliseconds, unsigned collectInterval);
/* Collects the `len` tasks of `pds` together in slices of 100 ms: 0, or a failing read's code; 1006
 * (with nothing started) when one of them is not open. */
int PmuCollectV(int* pds, unsigned len, int milliseconds);
/* Ends a collection of the task that runs on another thread, at its next slice. */
void PmuStop(int pd);

/* The event names this machine offers, by class. The names of class `type`, their number in
 * `*eventCount`; null on failure (1029 for an unknown class, 1030 when the query fails) or when the
 * class's source directory is missing (then `*eventCount` is left as it was). The arrays of the single
 * classes belong to the library and stay valid until a PmuClose leaves no task open; the
 * EVENT_CLASS_ALL array is new on every call and freed by the caller with free(), its names still
 * belonging to the library. */
const char** PmuEventList(enum PmuEventClass type, unsigned* eventCount);

/* The chip kind; 1 to 4 select the core-event table of the detected processor. */
enum CHIP_TYPE {
    UNDEFINED_TYPE = 0,
    ZEP_A_TYPE = 1,
    ZEP_B_TYPE = 2,
    ZEP_C_TYPE = 3,
    ZEP_F_TYPE = 4,
};

/* The detected chip kind, detecting it on first use; UNDEFINED_TYPE when the chip is not supported
 * (error 1001 "invalid chip type" is recorded then, and the next call tries again). */
enum CHIP_TYPE GetCpuType(void);

/* A new topology record of `cpu` (all fields -1 for cpu -1), freed by the caller with free(); null
 * when the CPU's package id cannot be read. */
struct CpuTopology* GetCpuTopology(int cpu);

/* One thread as the library finds it under /proc; made by GetProcTopology and released only with
 * FreeProcTopo. */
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
#endif

#endif
