#pragma once

#include <string>
#include <string_view>
#include <vector>

// "Did you mean ...?" for a mistyped command or flag.
namespace ovl::cli {

// The optimal string alignment distance: insertions, deletions, substitutions and swaps of
// two neighbouring characters each count 1.
size_t EditDistance(std::string_view a, std::string_view b);

// The names closest to `word` within a distance that grows with the word's length (none
// up to two characters, 1 up to four, else 2), in the order given; empty when none is that
// close. Leading dashes are not counted, so "-human" finds "--human".
std::vector<std::string> ClosestNames(std::string_view word, const std::vector<std::string>& names);

// "Did you mean \"search\"?\n" (or "\"a\" or \"b\"") for the closest names, or empty.
std::string DidYouMean(std::string_view word, const std::vector<std::string>& names);

}  // namespace ovl::cli
