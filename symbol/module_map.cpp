/*
 * Turns maps text into shared records of executable file mappings; lists of these are compared by
 * start address to find newly appeared modules, and new ones are inserted so each list stays
 * ascending by start, which the address lookup depends on.
 */
#include "symbol/module_map.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "symbol/symbol_utils.h"

namespace SORVANT_SYM
{
namespace
{

// Regions that hold no file of code the resolver could read, even when executable.
const char* const HUGEPAGE = "/anon_hugepage";
const char* const DEV_ZERO = "/dev/zero";
const char* const ANON = "//anon";
const char* const STACK = "[stack";
const char* const SOCKET = "socket:";
const char* const VSYSCALL = "[vsyscall]";
const char* const HEAP = "[heap]";
const char* const VDSO = "[vdso]";
const char* const SYSV = "/sysv";
// The spelling the kernel gives SysV shared memory segments.
const char* const SYSV_KERNEL = "/SYSV";
const char* const VVAR = "[vvar]";
const char* const R_XP = "r-xp";

// Each is matched as a substring anywhere in the line, so a file path that merely contains one is
// skipped too, and "[stack" catches any label beginning with it.
const char* const SKIPPED[] = {HUGEPAGE, DEV_ZERO, ANON, STACK, SOCKET, VSYSCALL, HEAP, VDSO, SYSV, SYSV_KERNEL, VVAR};

// A whole field of hexadecimal digits, as the kernel writes addresses and offsets.
bool ParseHex(const std::string& field, std::uint64_t& value)
{
    // Sixteen digits at most keep the value within 64 bits, so strtoull never saturates.
    if (field.empty() || field.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || field.size() > 16) {
        return false;
    }
    value = std::strtoull(field.c_str(), nullptr, 16);
    return true;
}

} // namespace

bool ParseMapsLine(const std::string& line, ModuleMap& module)
{
    for (const char* skipped : SKIPPED) {
        if (line.find(skipped) != std::string::npos) {
            return false;
        }
    }
    std::istringstream in(line);
    std::string range;
    std::string perms;
    std::string offset;
    std::string device;
    std::string inode;
    // Only exactly r-xp passes: writable, non-executable and shared r-xs mappings are dropped, as
    // is a line with fewer than five fields.
    if (!(in >> range >> perms >> offset >> device >> inode) || perms != R_XP) {
        return false;
    }
    std::size_t dash = range.find('-');
    // For "7f00-7f10" the dash sits at 4, giving start 0x7f00 and end 0x7f10; a missing dash or a
    // bad field rejects the line, though fields parsed before it stay written into module.
    if (dash == std::string::npos || !ParseHex(range.substr(0, dash), module.start) ||
        !ParseHex(range.substr(dash + 1), module.end) || !ParseHex(offset, module.offset)) {
        return false;
    }
    // The path is everything after the inode: file names may hold spaces.
    std::string rest;
    std::getline(in, rest);
    std::size_t first = rest.find_first_not_of(" \t");
    // A line with nothing after the inode gets an empty path.
    module.modulePath = first == std::string::npos ? std::string() : rest.substr(first);
    return true;
}

ModuleList ReadProcPidMap(const std::string& text)
{
    ModuleList modules;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        ModuleMap module;
        if (ParseMapsLine(line, module)) {
            modules.push_back(std::make_shared<ModuleMap>(std::move(module)));
        }
    }
    return modules;
}

ModuleList FindDiffMaps(const ModuleList& old, const ModuleList& fresh)
{
    ModuleList added;
    auto startIn = [](const ModuleList& list, std::uint64_t start) {
        return std::any_of(list.begin(), list.end(), [start](const auto& m) { return m->start == start; });
    };
    for (const auto& module : fresh) {
        // Checking added too keeps a start repeated within fresh from being returned twice; both
        // checks scan their lists linearly.
        if (!startIn(old, module->start) && !startIn(added, module->start)) {
            added.push_back(module);
        }
    }
    return added;
}

void InsertModule(ModuleList& modules, const std::shared_ptr<ModuleMap>& module)
{
    // upper_bound puts the new module after those with an equal start: inserting start 0x2000
    // among starts 0x1000, 0x2000, 0x3000 places it just before 0x3000.
    auto place = std::upper_bound(modules.begin(), modules.end(), module->start,
                                  [](std::uint64_t start, const auto& m) { return start < m->start; });
    modules.insert(place, module);
}

std::shared_ptr<ModuleMap> FindModule(const ModuleList& modules, std::uint64_t addr)
{
    std::size_t index = LastAtOrBelow(modules, addr, [](const auto& m) { return m->start; });
    // Null when every start is above addr; because ends are not checked, an address past a
    // module's end still resolves to it when no later module starts at or below that address.
    return index == modules.size() ? nullptr : modules[index];
}

} // namespace SORVANT_SYM
