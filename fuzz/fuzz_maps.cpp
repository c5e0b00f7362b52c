// The maps-file parser and the module list operations over what it reads.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/harness.h"
#include "symbol/module_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    using namespace SORVANT_SYM;
    ModuleList modules = ReadProcPidMap(text);
    // The second half of the file read again, as an update would, then merged in.
    ModuleList later = ReadProcPidMap(text.substr(size / 2));
    ModuleList sorted;
    for (const auto& m : modules)
        InsertModule(sorted, m);
    for (const auto& m : FindDiffMaps(sorted, later))
        InsertModule(sorted, m);
    for (const auto& m : modules) {
        for (std::uint64_t addr : {m->start, m->start - 1, m->end, m->offset}) {
            auto found = FindModule(sorted, addr);
            fuzzing::Consume(found ? found->start + found->modulePath.size() : 0);
        }
    }
    return 0;
}
