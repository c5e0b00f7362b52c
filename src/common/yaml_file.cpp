#include "src/common/yaml_file.h"

#include "src/common/regular_file.h"
#include "src/common/unique_fd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace
{

const std::string LOADING_ERROR = "YAML loading error: ";

enum TreeCheck { TREE_WITHIN, TREE_TOO_DEEP, TREE_TOO_LARGE };

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

bool IsFlowIndicator(char c)
{
    return c == '[' || c == '{' || c == ',';
}

// The position after the quoted scalar that begins at `at`, or `end` when it does not close on its line:
// its further lines are then scanned as structure.
size_t SkipQuoted(const std::string& text, size_t at, size_t end)
{
    const char quote = text[at];
    for (size_t i = at + 1; i < end; ++i) {
        if (quote == '"' && text[i] == '\\') {
            ++i;
        } else if (text[i] == quote) {
            if (quote == '\'' && i + 1 < end && text[i + 1] == '\'') {
                ++i;
                continue;
            }
            return i + 1;
        }
    }
    return end;
}

// Visits the tree below `node` as the option parsers would, through every alias, until a bound is passed;
// `depth` is the number of collections around `node`. The recursion is bounded by the depth checked.
TreeCheck CheckTree(const YAML::Node& node, size_t depth, size_t& nodes)
{
    if (++nodes > YAML_MAX_NODES) {
        return TREE_TOO_LARGE;
    }
    if (!node.IsSequence() && !node.IsMap()) {
        return TREE_WITHIN;
    }
    if (depth >= YAML_MAX_DEPTH) {
        return TREE_TOO_DEEP;
    }
    const bool isMap = node.IsMap();
    for (const auto& entry : node) {
        TreeCheck check = isMap ? CheckTree(entry.first, depth + 1, nodes)
                                : CheckTree(static_cast<const YAML::Node&>(entry), depth + 1, nodes);
        if (check == TREE_WITHIN && isMap) {
            check = CheckTree(entry.second, depth + 1, nodes);
        }
        if (check != TREE_WITHIN) {
            return check;
        }
    }
    return TREE_WITHIN;
}

QxResult TooLarge(const std::string& path)
{
    return {1, LOADING_ERROR + path + " is larger than " + std::to_string(YAML_FILE_MAX_BYTES) + " bytes"};
}

QxResult TooDeep(const std::string& path)
{
    return {1, LOADING_ERROR + path + " nests collections deeper than " + std::to_string(YAML_MAX_DEPTH) + " levels"};
}

} // namespace

size_t YamlNestingBound(const std::string& text)
{
    std::vector<size_t> indents; // columns of the block levels open at the current line
    size_t flow = 0;             // flow collections open
    size_t flowBase = 0;         // the block depth at which the outermost open flow collection began
    size_t deepest = 0;
    for (size_t pos = 0; pos < text.size();) {
        const size_t end = std::min(text.find('\n', pos), text.size());
        size_t first = pos;
        while (first < end && IsBlank(text[first])) {
            ++first;
        }
        size_t depth = flowBase;
        if (flow == 0) {
            if (first == end || text[first] == '#') {
                pos = end + 1;
                continue;
            }
            while (!indents.empty() && indents.back() >= first - pos) {
                indents.pop_back();
            }
            indents.push_back(first - pos);
            // A mapping and the sequence it holds may share a column.
            depth = 2 * indents.size();
        }
        for (size_t i = first; i < end; ++i) {
            const char c = text[i];
            // Where a quoted scalar or a flow collection may begin: in flow, also right after an indicator
            // (JSON-like text has no blanks); in block, brackets inside a word are the word's.
            const bool wordStart = i == first || IsBlank(text[i - 1]) ||
                                   (flow > 0 && (IsFlowIndicator(text[i - 1]) || text[i - 1] == ':'));
            if (c == '#' && (i == first || IsBlank(text[i - 1]))) {
                break;
            }
            if ((c == '\'' || c == '"') && wordStart) {
                i = SkipQuoted(text, i, end) - 1;
            } else if ((c == '[' || c == '{') && (flow > 0 || wordStart)) {
                if (flow == 0) {
                    flowBase = depth;
                }
                ++flow;
            } else if ((c == ']' || c == '}') && flow > 0) {
                --flow;
            } else if (flow == 0 && (c == '-' || c == '?' || c == ':') && (i + 1 == end || IsBlank(text[i + 1]))) {
                // A compact sequence entry, a complex key or a mapping value opens a level on this line.
                ++depth;
            }
            // Any flow entry may be a single pair, which is a mapping of its own.
            deepest = std::max(deepest, flow > 0 ? flowBase + 2 * flow : depth);
        }
        deepest = std::max(deepest, depth);
        pos = end + 1;
    }
    return deepest;
}

QxResult LoadYamlFile(const std::string& path, YAML::Node& root)
{
    UniqueFd fd;
    struct stat status {
    };
    if (OpenRegularFile(path, fd) != 0 || fstat(fd.Get(), &status) != 0) {
        return {1, LOADING_ERROR + YAML::BadFile(path).what()};
    }
    if (static_cast<uintmax_t>(status.st_size) > YAML_FILE_MAX_BYTES) {
        return TooLarge(path);
    }
    std::string text;
    if (!ReadUpTo(fd.Get(), YAML_FILE_MAX_BYTES, text)) {
        return {1, LOADING_ERROR + YAML::BadFile(path).what()};
    }
    // The file may have grown since its size was taken.
    if (text.size() > YAML_FILE_MAX_BYTES) {
        return TooLarge(path);
    }
    if (YamlNestingBound(text) > YAML_MAX_DEPTH) {
        return TooDeep(path);
    }
    try {
        YAML::Node loaded = YAML::Load(text);
        size_t nodes = 0;
        switch (CheckTree(loaded, 0, nodes)) {
        case TREE_TOO_DEEP:
            return TooDeep(path);
        case TREE_TOO_LARGE:
            return {1, LOADING_ERROR + path + " holds more than " + std::to_string(YAML_MAX_NODES) +
                           " nodes (an alias counts as the node it names)"};
        case TREE_WITHIN:
            break;
        }
        root = loaded;
    } catch (const YAML::Exception& e) {
        return {1, LOADING_ERROR + e.what()};
    }
    return {};
}
