/*
 * Pins the edit distance and the suggestion text built for mistyped commands and flags, including
 * when no suggestion is made.
 */
#include "cli/suggest.h"

#include <gtest/gtest.h>

namespace ovl::cli {
namespace {

TEST(SuggestTest, EditDistanceCountsSwapsAsOne) {
  EXPECT_EQ(EditDistance("", ""), 0u);
  EXPECT_EQ(EditDistance("serch", "search"), 1u);
  // Swapping the last two letters costs 1; plain Levenshtein distance would count 2.
  EXPECT_EQ(EditDistance("humna", "human"), 1u);
  EXPECT_EQ(EditDistance("tre", "tree"), 1u);
  // Two replacements, k to s and e to i, and one added g.
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(EditDistance("abc", ""), 3u);
}

TEST(SuggestTest, SuggestsOnlyCloseNames) {
  const std::vector<std::string> commands = {"fetch", "link", "login",   "logout", "search",
                                             "store", "tree", "subtree", "status"};
  EXPECT_EQ(DidYouMean("serch", commands), "Did you mean \"search\"?\n");
  EXPECT_EQ(DidYouMean("stor", commands), "Did you mean \"store\"?\n");
  EXPECT_EQ(DidYouMean("logn", commands), "Did you mean \"login\"?\n");
  EXPECT_EQ(DidYouMean("lgout", commands), "Did you mean \"logout\"?\n");
  EXPECT_EQ(DidYouMean("xyzzy", commands), "");
  EXPECT_EQ(DidYouMean("st", commands), "");  // too short to guess
  // Both names are one insertion away, so both are offered, in list order.
  EXPECT_EQ(DidYouMean("statu", {"status", "statue"}), "Did you mean \"status\" or \"statue\"?\n");
  const std::vector<std::string> flags = {"--help", "--human", "--debug", "--content"};
  EXPECT_EQ(DidYouMean("--humna", flags), "Did you mean \"--human\"?\n");
  // A missing dash counts as an ordinary edit, here a distance of 1.
  EXPECT_EQ(DidYouMean("-human", flags), "Did you mean \"--human\"?\n");
  EXPECT_EQ(DidYouMean("--contnet", flags), "Did you mean \"--content\"?\n");
}

}  // namespace
}  // namespace ovl::cli
