// Output of a peer tool (readelf, llvm-dwarfdump, ...) that the symbol reader tests compare against.
#pragma once

#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

inline std::string CommandOutput(const std::string& command)
{
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
        text.append(buffer, n);
    }
    pclose(pipe);
    return text;
}

// Address and size of the symbol `name` in the file's symbol table, from nm; {0, 0} when it has none.
inline std::pair<unsigned long, unsigned long> NmSymbol(const std::string& path, const std::string& name)
{
    std::istringstream out(CommandOutput("nm -S '" + path + "'"));
    std::string line;
    while (std::getline(out, line)) {
        std::istringstream in(line);
        std::vector<std::string> fields;
        for (std::string field; in >> field;) {
            fields.push_back(field);
        }
        if (fields.size() >= 3 && fields.back() == name) {
            unsigned long size = fields.size() == 4 ? std::stoul(fields[1], nullptr, 16) : 0;
            return {std::stoul(fields[0], nullptr, 16), size};
        }
    }
    return {0, 0};
}
