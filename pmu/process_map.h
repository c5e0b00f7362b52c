// Processes and threads as the PMU library finds them under /proc (the records and the C helpers are
// declared in pmu/pmu.h).
#pragma once

#include "pmu/pmu.h"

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
