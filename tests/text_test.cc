/*
 * Pins down the text helpers by input and expected output: trimming, case mapping, shortening,
 * escaping for a terminal, and number formatting and parsing. Several cases contain bytes that are
 * not valid UTF-8, which must come through unchanged.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace ovl::text {
namespace {

TEST(TextTest, TrimUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  };
  // In the invalid-byte case the spaces stay because the stray bytes at both ends stop the
  // trimming.
  const Case cases[] = {
      {"  a b \t\n", "a b"},
      {"\u00a0\u3000x\u2028\u205f", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"\ufeffx", "\ufeffx"},
      {"\u180ex", "\u180ex"},
      {"\x0b\x0c\r\u0085x\u1680\u2000\u200a\u202f", "x"},
      {"\xff x \xc3", "\xff x \xc3"},  // invalid bytes are not white space
      {" \t ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Trim(c.in), c.want) << c.in;
}

TEST(TextTest, SimpleCaseMapping) {
  // The Kelvin sign U+212A maps to an ASCII k and the dotted capital I U+0130 to a plain i, one
  // character for one.
  EXPECT_EQ(ToLower("HeLLo \u212a \u0130 \u00c9"), "hello k i \u00e9");
  EXPECT_EQ(ToUpper("stra\u00dfe \u00e9"), "STRA\u00dfE \u00c9");  // sharp s stays
  EXPECT_EQ(ToLower("A\xffZ"), "a\xffz");
}

TEST(TextTest, ShortenNeverSplitsACharacter) {
  const std::string ascii61(61, 'a');
  EXPECT_EQ(Shorten(std::string(60, 'a'), 60), std::string(60, 'a'));
  // The limit includes the dots: 57 + 3 = 60.
  EXPECT_EQ(Shorten(ascii61, 60), std::string(57, 'a') + "...");
  // A two-byte character straddling byte 57 is dropped whole.
  const std::string mixed = std::string(56, 'a') + "\u00e9" + std::string(10, 'b');
  // The two-byte character fills bytes 57 and 58, so keeping 57 would split it; 56 remain before
  // the dots.
  EXPECT_EQ(Shorten(mixed, 60), std::string(56, 'a') + "...");
}

TEST(TextTest, CutQuoteKeepsFourKiBAndSaysWhatWasLeftOut) {
  EXPECT_EQ(CutQuote(""), "");
  const std::string exact(kQuoteLimit, 'a');
  EXPECT_EQ(CutQuote(exact), exact);
  // The limit covers the quoted text alone; the note comes on top of it.
  EXPECT_EQ(CutQuote(exact + "b"), exact + "... (1 more bytes)");
  // A character across the limit is left out whole.
  const std::string head(kQuoteLimit - 1, 'a');
  // The euro sign takes three bytes and starts at the last one allowed, so 3 + 4 for "tail" are
  // left out.
  EXPECT_EQ(CutQuote(head + "€tail"), head + "... (7 more bytes)");
}

// Newline and tab stay, other controls become visible escapes. U+009B is included because
// terminals can take it for ESC [. The explicit length 13 keeps the NUL inside the view, and the
// split literal stops "\x9b" from swallowing the 2.
TEST(TextTest, EscapeControlsShowsWhatCouldDriveATerminal) {
  struct Case {
    std::string_view input, shown;
  } cases[] = {
      {"plain text, é, 日本", "plain text, é, 日本"},
      {"line\nand\ttab", "line\nand\ttab"},
      {"\x1b[31mred\r", "\\x1b[31mred\\x0d"},
      {std::string_view("nul\0bel\a del\x7f", 13), "nul\\x00bel\\x07 del\\x7f"},
      {"csi \xc2\x9b"
       "2J",
       "csi \\u009b2J"},
      {"invalid \xc2 \xff", "invalid \xc2 \xff"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.input), c.shown) << c.input;
}

TEST(TextTest, FormatFixed2RoundsTiesToEven) {
  EXPECT_EQ(FormatFixed2(3), "3.00");
  // 0.125 and 0.375 are exact in binary, so they are real ties: 0.12 and 0.38 both end in an even
  // digit.
  EXPECT_EQ(FormatFixed2(0.125), "0.12");
  EXPECT_EQ(FormatFixed2(0.375), "0.38");
  EXPECT_EQ(FormatFixed2(2.675), "2.67");  // binary value is below the tie
  EXPECT_EQ(FormatFixed2(-1.5), "-1.50");
}

TEST(TextTest, NumbersUseTheWholeText) {
  int64_t i = 0;
  EXPECT_TRUE(ParseInt64("-1", i));
  EXPECT_EQ(i, -1);
  // A leading zero does not mean octal: the result is 10, not 8.
  EXPECT_TRUE(ParseInt64("010", i));
  EXPECT_EQ(i, 10);
  for (const char* bad : {"", " 1", "1 ", "0x10", "1.5", "99999999999999999999", "+"}) {
    EXPECT_FALSE(ParseInt64(bad, i)) << bad;
  }
  double d = 0;
  EXPECT_TRUE(ParseDouble("2.5", d));
  EXPECT_EQ(d, 2.5);
  EXPECT_TRUE(ParseDouble("1e2", d));
  EXPECT_EQ(d, 100);
  // Besides malformed text, this refuses the names of non-finite values, hexadecimal floats, and
  // 1e400, which is beyond the range of a double.
  for (const char* bad : {"", "nan", "inf", "0x1p3", "1e400", "abc", "1,5"}) {
    EXPECT_FALSE(ParseDouble(bad, d)) << bad;
  }
}

TEST(TextTest, NumbersTakeOneSignAtMost) {
  int64_t i = 7;
  double d = 7;
  // "+-1" would slip through a parser that drops a leading plus and then accepts a signed number.
  for (const char* bad : {"+-1", "+-0", "-+1", "++1", "--1"}) {
    EXPECT_FALSE(ParseInt64(bad, i)) << bad;
    EXPECT_FALSE(ParseDouble(bad, d)) << bad;
  }
  EXPECT_TRUE(ParseInt64("+1", i));
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(ParseDouble("+1.5", d));
  EXPECT_EQ(d, 1.5);
}

}  // namespace
}  // namespace ovl::text
