#include "src/common/regex_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace
{

// Bounds of one regular-expression match. Patterns come from the configuration but the texts are
// the command lines of arbitrary processes, so neither time nor memory may grow without limit.
const uint32_t REGEX_MATCH_LIMIT = 10000000;
const uint32_t REGEX_DEPTH_LIMIT = 10000;
const uint32_t REGEX_HEAP_LIMIT_KB = 32768;
// Room for PCRE2's error texts, which are short.
const size_t REGEX_ERROR_TEXT_SIZE = 256;

struct Pcre2CodeFree {
    void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct Pcre2CompileContextFree {
    void operator()(pcre2_compile_context* p) const { pcre2_compile_context_free(p); }
};
struct Pcre2MatchDataFree {
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};
struct Pcre2MatchContextFree {
    void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};

std::string CompileErrorText(int err, PCRE2_SIZE offset)
{
    PCRE2_UCHAR text[REGEX_ERROR_TEXT_SIZE];
    if (pcre2_get_error_message(err, text, sizeof(text)) < 0) {
        return "error " + std::to_string(err) + " at offset " + std::to_string(offset);
    }
    return reinterpret_cast<const char*>(text) + std::string(" at offset ") + std::to_string(offset);
}

} // namespace

// The compiled pattern with the bounds of its matches. PCRE2 lets threads share both as long as
// neither changes; each match takes its own match data.
struct RegexPattern::Code {
    std::unique_ptr<pcre2_code, Pcre2CodeFree> pattern;
    std::unique_ptr<pcre2_match_context, Pcre2MatchContextFree> bounds;
};

RegexPattern::RegexPattern(const std::string& pattern)
{
    // ECMAScript semantics where they differ from Perl's: '$' only at the very end, \u and \x
    // as ECMAScript reads them, a back-reference to an unset group matches the empty text, "[]" and
    // "[^]" are the empty and the full class, and '.' stops at a carriage return as at a line feed.
    const uint32_t OPTIONS = PCRE2_ANCHORED | PCRE2_ENDANCHORED | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX |
                             PCRE2_MATCH_UNSET_BACKREF | PCRE2_ALLOW_EMPTY_CLASS;
    std::unique_ptr<pcre2_compile_context, Pcre2CompileContextFree> compileCtx(pcre2_compile_context_create(nullptr));
    auto compiled = std::make_shared<Code>();
    compiled->bounds.reset(pcre2_match_context_create(nullptr));
    if (!compileCtx || !compiled->bounds) {
        error = "out of memory";
        return;
    }
    pcre2_set_newline(compileCtx.get(), PCRE2_NEWLINE_ANYCRLF);
    pcre2_set_match_limit(compiled->bounds.get(), REGEX_MATCH_LIMIT);
    pcre2_set_depth_limit(compiled->bounds.get(), REGEX_DEPTH_LIMIT);
    pcre2_set_heap_limit(compiled->bounds.get(), REGEX_HEAP_LIMIT_KB);
    int err = 0;
    PCRE2_SIZE errOffset = 0;
    compiled->pattern.reset(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), OPTIONS, &err,
                                          &errOffset, compileCtx.get()));
    if (!compiled->pattern) {
        error = CompileErrorText(err, errOffset);
        return;
    }
    code = std::move(compiled);
}

bool RegexPattern::FullMatch(const std::string& text) const
{
    if (!code) {
        return false;
    }
    // One pair of offsets is enough to learn that the whole text matched; captures are not read.
    std::unique_ptr<pcre2_match_data, Pcre2MatchDataFree> data(pcre2_match_data_create(1, nullptr));
    if (!data) {
        return false;
    }
    int rc = pcre2_match(code->pattern.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(),
                         code->bounds.get());
    return rc >= 0;
}

bool RegexFullMatch(const std::string& pattern, const std::string& text)
{
    return RegexPattern(pattern).FullMatch(text);
}
