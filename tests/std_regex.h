// <regex> for the tests. GCC 12 optimising with the sanitizers on (RelWithDebInfo, Release) reports members of
// the std::function inside the library's own automaton states as maybe used uninitialised: a false positive of its
// flow analysis through the sanitizers' checks, which the library's code gives no cause for. Silenced for that code
// alone; every use of <regex> in the tests comes through here, so the header is never included before it.
#pragma once

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
