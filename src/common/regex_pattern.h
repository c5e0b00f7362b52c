#pragma once

#include <memory>
#include <string>

// A configured regular expression (ECMAScript-style syntax), compiled once. Immutable once built:
// copies share the compiled code, and any number of threads may match with it at once.
class RegexPattern
{
public:
    explicit RegexPattern(const std::string& pattern);

    bool IsValid() const { return code != nullptr; }
    // Why the pattern did not compile and where the compiler stopped; empty when it compiled.
    const std::string& Error() const { return error; }
    // Whole-text match. A pattern that did not compile, or a text the bounded matcher cannot decide,
    // does not match.
    bool FullMatch(const std::string& text) const;

private:
    struct Code;
    std::shared_ptr<const Code> code;
    std::string error;
};

// Whole-text match of a pattern compiled for this call only.
bool RegexFullMatch(const std::string& pattern, const std::string& text);
