// For tests of the plug-in libraries: which symbols a plug-in takes from the process that loads it.
#pragma once

#include <set>
#include <string>

namespace qx::host
{

// The dynamic symbols the library at `path` leaves undefined and that none of the libraries it names as
// needed defines: what the loading process itself has to provide. Weak references (optional by
// definition) are left out; names are demangled, without version. The library must be loaded in this
// process, whose loaded objects give the paths of the needed ones. Read with nm and readelf; throws
// std::runtime_error when they fail or a needed library is not loaded.
std::set<std::string> SymbolsFromTheLoadingProcess(const std::string& path);

} // namespace qx::host
