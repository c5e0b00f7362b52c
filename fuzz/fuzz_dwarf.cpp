// The DWARF reader over sections cut from one input (see section_split.h).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>

#include "fuzz/dwarf_walk.h"
#include "fuzz/section_split.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto sections = std::make_shared<fuzzing::SplitLoader>(fuzzing::SplitSections(data, size));
    try {
        dwarf::dwarf file(sections);
        fuzzing::WalkDwarf(file);
    } catch (const std::exception&) {
    }
    return 0;
}
