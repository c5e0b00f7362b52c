// Cost of opening a file's DWARF view and of walking every DIE with its attribute values.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <string>

#include "symbol/dwarf/accessors.h"
#include "symbol/dwarf/dwarf.h"

namespace
{

::elf::elf OpenFixture(int version)
{
    // For example, version 4 gives DWARF_BENCH_DIR + "/containers-dwarf4.so".
    std::string path = std::string(DWARF_BENCH_DIR) + "/containers-dwarf" + std::to_string(version) + ".so";
    int fd = open(path.c_str(), O_RDONLY);
    // A missing fixture throws instead of returning a file, so a benchmark never runs without its
    // input.
    if (fd < 0)
        throw std::runtime_error("cannot open " + path);
    return ::elf::elf(::elf::create_mmap_loader(fd));
}

// Visits the tree depth first, counting each DIE and each of its attributes.
void Walk(const dwarf::die& d, std::size_t& dies, std::size_t& values)
{
    ++dies;
    for (const auto& attr : d.attributes()) {
        // A reference is only resolved to its section offset, and DW_FORM_strx1 values are not
        // converted to text. Every attribute is still counted in `values`.
        if (attr.second.get_type() == dwarf::value::type::reference)
            benchmark::DoNotOptimize(attr.second.as_reference().get_section_offset());
        else if (attr.second.get_form() != dwarf::DW_FORM_strx1)
            benchmark::DoNotOptimize(dwarf::to_string(attr.second));
        ++values;
    }
    for (auto it = d.begin(); it != d.end(); ++it)
        Walk(*it, dies, values);
}

// Unit headers only: everything else is read on demand.
void BM_OpenFile(benchmark::State& state)
{
    ::elf::elf file = OpenFixture(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        dwarf::dwarf d(std::make_shared<dwarf::elf::elf_loader<::elf::elf>>(file));
        benchmark::DoNotOptimize(d.compilation_units().size());
    }
}
// The arguments pick the fixture built with DWARF version 4 or version 5.
BENCHMARK(BM_OpenFile)->Arg(4)->Arg(5);

// A fresh file object each time, so that abbreviation tables are built again too.
void BM_WalkAllDies(benchmark::State& state)
{
    ::elf::elf file = OpenFixture(static_cast<int>(state.range(0)));
    std::size_t dies = 0;
    std::size_t values = 0;
    for (auto _ : state) {
        // Reset on each pass so the counters report the totals of a single walk, not a sum over
        // iterations.
        dies = values = 0;
        dwarf::dwarf d(std::make_shared<dwarf::elf::elf_loader<::elf::elf>>(file));
        for (const auto& cu : d.compilation_units())
            Walk(cu.root(), dies, values);
    }
    state.counters["dies"] = static_cast<double>(dies);
    // kIsIterationInvariantRate multiplies the count by the iterations and divides by the time,
    // which gives DIEs per second.
    state.counters["dies/s"] =
        benchmark::Counter(static_cast<double>(dies), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["values"] = static_cast<double>(values);
}
BENCHMARK(BM_WalkAllDies)->Arg(4)->Arg(5);

} // namespace
