/*
 * Works out which dynamic symbols a plug-in library takes from the process that loads it, by
 * running nm and readelf through a pipe and parsing their output lines. NeededLibraries reads the
 * library's NEEDED entries, AddLoadedObject maps each loaded object's file name to its full path,
 * and Symbols lists a file's defined or undefined symbols. SymbolsFromTheLoadingProcess joins
 * them: the library's strong undefined symbols, minus everything its needed libraries define.
 */
#include "tests/host/plugin_symbols.h"

#include <link.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qx::host
{
namespace
{
std::vector<std::string> OutputLines(const std::string& command)
{
    // The pclose deleter closes the pipe if reading throws; on the normal path the pointer is
    // released below, so pclose runs only once and its status can be checked.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (pipe == nullptr) {
        throw std::runtime_error("cannot run " + command);
    }
    std::vector<std::string> lines;
    std::string line;
    int c;
    // Lines are built character by character and stored at each '\n'; a final line with no '\n'
    // stays in `line` and is not returned.
    while ((c = fgetc(pipe.get())) != EOF) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line += static_cast<char>(c);
        }
    }
    // A nonzero status from pclose, such as the command's nonzero exit, throws, so a failed nm or
    // readelf never passes for empty output.
    if (pclose(pipe.release()) != 0) {
        throw std::runtime_error(command + " failed");
    }
    return lines;
}

struct NmSymbol {
    char type;
    std::string name;
};

// nm's lines: an optional value, the type letter, the (demangled) name with its version after '@'.
std::vector<NmSymbol> Symbols(const std::string& path, const char* which)
{
    std::vector<NmSymbol> symbols;
    for (const std::string& line : OutputLines(std::string(QX_NM) + " -D -C " + which + " '" + path + "'")) {
        std::istringstream in(line);
        std::string first;
        std::string type;
        in >> first;
        // "0000000000001040 T Concat" starts with the value, while an undefined "U Concat" has
        // none, so a one-character first token is already the type letter.
        if (first.size() == 1) {
            type = first;
        } else {
            in >> type;
        }
        std::string name;
        std::getline(in >> std::ws, name);
        if (type.size() != 1 || name.empty()) {
            continue;
        }
        // "name@VER" and "name@@VER" both become "name"; with no '@', find gives npos and substr
        // keeps the whole name.
        symbols.push_back({type[0], name.substr(0, name.find('@'))});
    }
    return symbols;
}

std::vector<std::string> NeededLibraries(const std::string& path)
{
    std::vector<std::string> needed;
    for (const std::string& line : OutputLines(std::string(QX_READELF) + " -d '" + path + "'")) {
        // From a line such as "0x... (NEEDED) Shared library: [libfoo.so.1]" this takes
        // "libfoo.so.1"; without "(NEEDED)", open is npos, the later finds from npos give npos
        // too, and the line is skipped.
        size_t open = line.find("(NEEDED)");
        size_t start = line.find('[', open);
        size_t end = line.find(']', start);
        if (open != std::string::npos && start != std::string::npos && end != std::string::npos) {
            needed.push_back(line.substr(start + 1, end - start - 1));
        }
    }
    return needed;
}

int AddLoadedObject(dl_phdr_info* info, size_t, void* data)
{
    auto& loaded = *static_cast<std::map<std::string, std::string>*>(data);
    std::string path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    // Keyed by the part after the last '/'; with no '/', rfind gives npos and npos + 1 wraps to 0,
    // so the whole name is kept. emplace keeps the first object seen for a name, and returning 0
    // lets dl_iterate_phdr go on to the next object.
    loaded.emplace(path.substr(path.rfind('/') + 1), path);
    return 0;
}
} // namespace

std::set<std::string> SymbolsFromTheLoadingProcess(const std::string& path)
{
    std::map<std::string, std::string> loaded;
    dl_iterate_phdr(AddLoadedObject, &loaded);
    std::set<std::string> provided;
    for (const std::string& soname : NeededLibraries(path)) {
        auto it = loaded.find(soname);
        if (it == loaded.end()) {
            throw std::runtime_error(soname + ", needed by " + path + ", is not loaded");
        }
        for (const NmSymbol& symbol : Symbols(it->second, "--defined-only")) {
            provided.insert(symbol.name);
        }
    }
    std::set<std::string> fromProcess;
    for (const NmSymbol& symbol : Symbols(path, "--undefined-only")) {
        // Only type 'U' counts, so weak undefined references ('w', 'v') never appear in the
        // result.
        if (symbol.type == 'U' && provided.count(symbol.name) == 0) {
            fromProcess.insert(symbol.name);
        }
    }
    return fromProcess;
}

} // namespace qx::host
