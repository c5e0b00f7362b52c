// Path, limit and address helpers shared by the whole PMU library.
#pragma once

#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

namespace SORVANT_PMU
{

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Names of the entries of `dir` whose type is `type` (DT_REG, DT_DIR), in directory order; false
// when the directory cannot be opened.
bool ListDirEntries(const std::string& dir, unsigned char type, std::vector<std::string>& names);

// Trace-point event directories of tracefs; the second is the older debugfs location.
const std::string TRACE_EVENT_PATH = "/sys/kernel/tracing/events/";
const std::string TRACE_DEBUG_EVENT_PATH = "/sys/kernel/debug/tracing/events/";

// The trace-point event directory of the running kernel (ending in '/'), or "" when neither exists.
std::string GetTraceEventDir();

// Makes room for `fdCount` more descriptors (plus a margin) by raising the soft open-file limit.
// Returns 0, 1022 when the hard limit is too low, or 1023 when the limit cannot be read or set.
int RaiseNumFd(unsigned long fdCount);

bool ExistPath(const std::string& path);
bool IsValidPath(const std::string& path);

// The canonical form of `path` when it resolves to a readable file, else "".
std::string GetRealPath(std::string path);

// False for the context markers the kernel puts into call chains, true for real addresses.
bool IsValidIp(unsigned long ip);

// A decimal int at the start of `text` (leading blanks and a sign allowed, stops at the first
// non-digit); false without digits or outside the int range.
bool ParseLeadingInt(const std::string& text, int& value);

// The first whitespace-delimited word of the readable file `path` (checked with GetRealPath) into
// `word`; false when the file cannot be resolved, opened or holds no word (a directory, say).
bool ReadFirstWord(const std::string& path, std::string& word);

} // namespace SORVANT_PMU
