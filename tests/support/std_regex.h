// std_regex.h - <regex> for the tests, included through here first.
//
// GCC 12 at -O3 with -fsanitize=address reports a false
// -Wmaybe-uninitialized inside libstdc++'s regex automaton (a std::function
// moved out of a fresh _State). The pragma covers that header's own code
// only; it takes effect where this is the first inclusion of <regex> in a
// file, so it comes before any header that includes <regex> itself
// (cpp-httplib does).
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
