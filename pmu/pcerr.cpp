#include "pmu/pcerr.h"

#include <mutex>
#include <unordered_map>

namespace pcerr
{
namespace
{

struct Record {
    int code = 0;
    std::string msg;
};

// The library and the symbol resolver record from several threads: one lock keeps each code paired
// with its message and stops a reader from seeing a half-written text. Built on first use, so other
// units' static initialisers may record too.
struct ErrorStore {
    std::mutex mutex;
    Record error;
    Record warning;
};

ErrorStore& TheStore()
{
    static ErrorStore store;
    return store;
}

const std::unordered_map<int, std::string>& DefaultMsg()
{
    static const std::unordered_map<int, std::string> table = {
        {0, "success"},
        {1, "not enough memory"},
        {1000, "no available pd for libperf"},
        {1001, "invalid cpu arch"},
        {1002, "failed to listen process"},
        {1003, "invalid cpu list"},
        {1004, "invalid pid list"},
        {1005, "invalid event list"},
        {1006, "invalid pd"},
        {1007, "invalid event"},
        {1008, "spe unavailable"},
        {1009, "failed to get cpu info"},
        {1010, "failed to get process info"},
        {1011, "no permission to open pmu device"},
        {1012, "pmu device is busy"},
        {1013, "invalid event for pmu device"},
        {1014, "failed to mmap"},
        {1015, "failed to resolve symbols"},
        {1016, "current pmu task is not supported by kernel"},
        {1018, "failed to find process by pid"},
        {1019, "invalid task type"},
        {1020, "invalid sampling time"},
        {1021, "no such process"},
        {1022, "too many open files"},
        {1023, "failed to setrlimit or getrlimit"},
        {1031, "cannot access file path"},
        {1032, "invalid sample rate, please check /proc/sys/kernel/perf_event_max_sample_rate"},
        {1035, "pmu count is overflowed"},
        {1036, "event group not support SPE_SAMPLING collect mode"},
        {1037, "event group not support all events is uncore event"},
    };
    return table;
}

const std::unordered_map<int, std::string>& WarnMsgs()
{
    static const std::unordered_map<int, std::string> table = {
        {1000, "Some SPE context packets are not found in the traces."},
        {1002, "event group has uncore event, cann`t event group, disabling event group"},
    };
    return table;
}

// The text of a code without one.
const std::string NO_TEXT;

// Handed out by reference: a copy would cost an allocation each time a code is recorded again, which
// a read of every pass may do.
const std::string& Lookup(const std::unordered_map<int, std::string>& table, int code)
{
    auto found = table.find(code);
    return found == table.end() ? NO_TEXT : found->second;
}

void Store(Record ErrorStore::*which, int code, const std::string& msg)
{
    ErrorStore& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    (store.*which).code = code;
    (store.*which).msg = msg;
}

// Hands the caller its own copy, so another thread's next write cannot free the text it reads.
const char* CopyForCaller(Record ErrorStore::*which, std::string& copy)
{
    ErrorStore& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    copy = (store.*which).msg;
    return copy.c_str();
}

int ReadCode(Record ErrorStore::*which)
{
    ErrorStore& store = TheStore();
    std::lock_guard<std::mutex> lock(store.mutex);
    return (store.*which).code;
}

} // namespace

void New(int code, const std::string& msg)
{
    Store(&ErrorStore::error, code, msg);
}

void New(int code)
{
    Store(&ErrorStore::error, code, Lookup(DefaultMsg(), code));
}

void SetWarn(int code, const std::string& msg)
{
    Store(&ErrorStore::warning, code, msg);
}

void SetWarn(int code)
{
    Store(&ErrorStore::warning, code, Lookup(WarnMsgs(), code));
}

} // namespace pcerr

extern "C" {

int Perrorno(void)
{
    return pcerr::ReadCode(&pcerr::ErrorStore::error);
}

const char* Perror(void)
{
    thread_local std::string copy;
    return pcerr::CopyForCaller(&pcerr::ErrorStore::error, copy);
}

int GetWarn(void)
{
    return pcerr::ReadCode(&pcerr::ErrorStore::warning);
}

const char* GetWarnMsg(void)
{
    thread_local std::string copy;
    return pcerr::CopyForCaller(&pcerr::ErrorStore::warning, copy);
}
}
