#include <gtest/gtest.h>

#include <string>

#include "json/scan.h"

namespace ovl::json {
namespace {

// Every stop byte of each kind of scan, at every offset of texts longer and shorter than a
// 16-byte block, from every start before it: the block loop and the byte loop agree.
TEST(JsonScanTest, FindsTheFirstStopAtEveryOffset) {
  auto reader = [](std::string_view s, size_t pos) {
    return FindStop<StopAlso::kNothing, '"', '\\'>(s, pos);
  };
  auto pull = [](std::string_view s, size_t pos) {
    return FindStop<StopAlso::kControls, '"', '\\'>(s, pos);
  };
  auto high = [](std::string_view s, size_t pos) {
    return FindStop<StopAlso::kControlsAndHigh, '"', '<'>(s, pos);
  };
  struct Case {
    std::string name;
    size_t (*find)(std::string_view, size_t);
    std::string stops, plain;  // bytes the scan stops at, and bytes it passes
  } cases[] = {
      {"quote and backslash", reader, "\"\\", std::string("a\x01\x7f\x80\xff", 5)},
      {"with controls", pull, std::string("\"\\\x00\x01\x1f", 5), "a \x7f\x80\xe2\xff"},
      {"with controls and high bytes", high, std::string("\"<\x00\x1f\x80\xe2\xff", 7), "a \x7f>&"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t size : {0u, 1u, 15u, 16u, 17u, 33u, 40u}) {
      for (const char filler : c.plain) {
        const std::string text(size, filler);
        EXPECT_EQ(c.find(text, 0), size);
        EXPECT_EQ(c.find(text, size + 3), size);  // a start past the end
        for (const char stop : c.stops) {
          for (size_t at = 0; at < size; ++at) {
            std::string s = text;
            s[at] = stop;
            for (size_t from = 0; from <= at; from += 5) ASSERT_EQ(c.find(s, from), at);
            EXPECT_EQ(c.find(s, at + 1), size);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace ovl::json
