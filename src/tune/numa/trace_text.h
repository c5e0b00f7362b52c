#pragma once

#include <cstdint>
#include <string>

// Appending numbers to the NUMA policy's trace lines in place: a tune cycle writes a line for every
// placement it makes, thousands of them on a large machine, and builds most of them for a log level
// that drops them.

void AppendInt(std::string& text, int64_t value);
void AppendUint(std::string& text, uint64_t value);
// Fixed notation with `decimals` digits after the point ("%.*f" of the value), as FloatToStr writes it.
void AppendFixed(std::string& text, float value, int decimals);
