// The executable file mappings of a process, read from its maps file in procfs or reported by
// mapping records, and the search for the mapping that covers an address.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace SORVANT_SYM
{

enum RecordModuleType { ElfAndDwarf = 0, ElfOnly = 1 };

struct ModuleMap {
    std::uint64_t start = 0;
    // As the maps file gives it; 0 for a module that came from a mapping record.
    std::uint64_t end = 0;
    // File offset of the byte mapped at `start`.
    std::uint64_t offset = 0;
    std::string modulePath;
};

// Ascending by start.
using ModuleList = std::vector<std::shared_ptr<ModuleMap>>;

// The module of one maps line when the line is an executable, read-only file mapping ("r-xp") that is
// none of the kernel's special or anonymous regions; the path is the rest of the line, spaces included.
bool ParseMapsLine(const std::string& line, ModuleMap& module);
// The retained mappings of a whole maps file, in its order.
ModuleList ReadProcPidMap(const std::string& text);
// The modules of `fresh`, in its order, whose start is the start of no module of `old`, each once.
ModuleList FindDiffMaps(const ModuleList& old, const ModuleList& fresh);
// Inserts `module` after every module whose start is not above its own.
void InsertModule(ModuleList& modules, const std::shared_ptr<ModuleMap>& module);
// The module with the greatest start not above `addr` (its end is not consulted), or null.
std::shared_ptr<ModuleMap> FindModule(const ModuleList& modules, std::uint64_t addr);

} // namespace SORVANT_SYM
