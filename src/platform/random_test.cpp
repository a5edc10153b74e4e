/*
 * Checks the digest, random and comparison functions through their shared header, so the same
 * expectations hold for whichever system's implementation is linked in.
 */
#include "platform/random.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Sha256Hex, KnownDigests) {
  struct Case {
    std::string data;
    const char* digest;
  };
  // The 1000-byte text spans several of SHA-256's 64-byte blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    EXPECT_EQ(sha256Hex(c.data), c.digest);
  }
}

TEST(RandomHex, LengthDigitsAndVariety) {
  const std::string first = randomHex(24);
  EXPECT_EQ(first.size(), 48u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Two draws of 24 bytes match with a chance of 1 in 2^192, so equality means a broken source.
  EXPECT_NE(randomHex(24), first);
  EXPECT_EQ(randomBytes(0).size(), 0u);
}

TEST(ConstantTimeEquals, Table) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  // Differences sit at the last byte, the first byte, in the length and behind a NUL, which needs
  // the explicit length 3.
  const Case cases[] = {
      {"", "", true},
      {"123456", "123456", true},
      {"123456", "123457", false},
      {"123456", "023456", false},
      {"123456", "12345", false},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace platform
