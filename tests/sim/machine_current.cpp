#include "tests/sim/machine_current.h"

#include "tests/sim/machine_files.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace qx::sim
{

namespace
{

std::unique_ptr<Machine> LoadCurrentMachine()
{
    const char* path = std::getenv(MACHINE_ENV);
    if (path == nullptr || *path == '\0') {
        return nullptr;
    }
    std::string text;
    if (!ReadWholeFile(path, text)) {
        // A launcher that names a description it did not write is broken; tests must not run on a guess.
        std::fprintf(stderr, "%s names %s, which cannot be read\n", MACHINE_ENV, path);
        std::abort();
    }
    try {
        return std::make_unique<Machine>(MachineFromYaml(text));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", path, e.what());
        std::abort();
    }
}

} // namespace

const Machine* CurrentMachine()
{
    static const std::unique_ptr<Machine> machine = LoadCurrentMachine();
    return machine.get();
}

} // namespace qx::sim
