/*
 * Checks SHA-256 and hex encoding against known values, and the random source for differing output
 * and a refused oversized request.
 */
#include "platform/sha256.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "platform/random.h"

namespace ovl::crypto {
namespace {

TEST(Sha256Test, DigestsAndHexMatchKnownValues) {
  struct Case {
    std::string input, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    auto hex = Sha256Hex(c.input);
    ASSERT_TRUE(hex) << hex.error().message();
    EXPECT_EQ(*hex, c.hex) << c.input;
  }
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once.
  // 0x0f must keep its leading zero digit.
  EXPECT_EQ(encoding::Hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

TEST(Sha256Test, RandomBytesFillTheBufferAndRefuseTooMany) {
  std::array<unsigned char, 32> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two equal 32-byte results would be a 1 in 2^256 chance.
  EXPECT_NE(a, b);
  std::array<unsigned char, 257> large{};
  EXPECT_FALSE(RandomBytes(large));
}

}  // namespace
}  // namespace ovl::crypto
