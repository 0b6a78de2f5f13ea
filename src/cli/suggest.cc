/*
 * Finds the known names nearest to a mistyped word and puts them into a question. DidYouMean gets
 * its list from ClosestNames, which measures every name with EditDistance, leading dashes removed
 * on both sides. One pass is enough, since a nearer name clears those gathered before it.
 */
#include "cli/suggest.h"

#include <algorithm>

namespace ovl::cli {
namespace {

std::string_view WithoutDashes(std::string_view s) {
  while (s.starts_with('-')) s.remove_prefix(1);
  return s;
}

}  // namespace

size_t EditDistance(std::string_view a, std::string_view b) {
  const size_t n = a.size(), m = b.size();
  // Three rows of the table: two rows back (for swaps), the previous one and the current.
  std::vector<size_t> before(m + 1), prev(m + 1), cur(m + 1);
  // Making j characters out of an empty text takes j insertions.
  for (size_t j = 0; j <= m; ++j) prev[j] = j;
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
      // Swapped neighbours cost one step from two rows back: "serach" is 1 away from "search", not
      // 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cur[j] = std::min(cur[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows: prev becomes the finished one, and cur a spare to overwrite.
    before.swap(prev);
    prev.swap(cur);
  }
  return prev[m];
}

std::vector<std::string> ClosestNames(std::string_view word,
                                      const std::vector<std::string>& names) {
  const std::string_view bare = WithoutDashes(word);
  if (bare.size() <= 2) return {};  // every short word is close to every short name
  const size_t limit = bare.size() <= 4 ? 1 : 2;
  size_t best = limit + 1;
  std::vector<std::string> out;
  for (const std::string& name : names) {
    const size_t d = EditDistance(bare, WithoutDashes(name));
    // The word itself is no suggestion.
    if (name == word || d > limit || d > best) continue;
    if (d < best) {
      best = d;
      out.clear();
    }
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

std::string DidYouMean(std::string_view word, const std::vector<std::string>& names) {
  const std::vector<std::string> closest = ClosestNames(word, names);
  if (closest.empty()) return {};
  std::string out = "Did you mean ";
  for (size_t i = 0; i < closest.size(); ++i) {
    if (i > 0) out += i + 1 == closest.size() ? " or " : ", ";
    out += "\"" + closest[i] + "\"";
  }
  return out + "?\n";
}

}  // namespace ovl::cli
