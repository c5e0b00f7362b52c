// Reads everything the DWARF reader offers from one file: every unit, DIE, attribute value, range list,
// expression and line table, with caps so that a crafted input cannot make a run take long.
#pragma once

#include "symbol/dwarf/dwarf.h"

namespace fuzzing
{

// Errors the reader reports for bad data are expected and swallowed; anything else is a crash.
void WalkDwarf(const dwarf::dwarf& file);

} // namespace fuzzing
