#pragma once

#include "src/common/config.h"

#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <string>

// Bounds of the configuration file. The daemon parses it again on a reload, inside its loop and under the
// watchdog: a file within them parses in a small fraction of the shortest watchdog timeout (one second),
// also in the sanitizer build on a loaded machine.
constexpr size_t YAML_FILE_MAX_BYTES = 16384;
// Collections inside collections; the deepest the options take is three (process, an entry, its map).
constexpr size_t YAML_MAX_DEPTH = 32;
// Nodes of the document, each alias counted as the whole node it names, so that a few aliases of a long
// list cannot multiply the work of the option parsers.
constexpr size_t YAML_MAX_NODES = 16384;

// Loads the first document of the YAML file at `path` into `root`: code 1 with "YAML loading error: " and
// the reason when the path is not a readable regular file, the file exceeds one of the bounds above, or
// it is not YAML; `root` changes only on success. The file is opened without blocking (a FIFO there
// cannot stall the caller) and its size is taken from the opened descriptor.
QxResult LoadYamlFile(const std::string& path, YAML::Node& root);

// An upper bound of how deeply the collections of a YAML text nest, found without parsing it. It errs on
// the high side (a mapping and a sequence are assumed at every indentation, a pair inside every flow
// collection) so that a text is checked before the parser recurses into it.
size_t YamlNestingBound(const std::string& text);
