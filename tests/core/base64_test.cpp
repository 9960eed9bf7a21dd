/*
 * Tests for the base64 helpers. Each encoder is checked against fixed vectors, and each decoder
 * must invert its encoder on those vectors and on random bytes. The standard decoder requires
 * exact padding and the URL-safe decoder refuses any padding. Both decoders reject bytes from the
 * other alphabet and final symbols that have unused bits set, and base64_error_text reports the
 * byte and its offset. hex_lower is checked for lowercase two-digit output.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qel {
namespace {

TEST(Base64, Rfc4648Vectors) {
  struct Case {
    const char* in;
    const char* standard;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  // The URL-safe forms are the standard ones with the padding dropped and '+' and '/' swapped for
  // '-' and '_', so one table drives all four directions.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_base64(c.in), c.standard);
    EXPECT_EQ(encode_base64url(c.in), c.url);
    auto back = decode_base64url(c.url);
    ASSERT_TRUE(back) << c.url;
    EXPECT_EQ(*back, c.in);
    auto standard = decode_base64(c.standard);
    ASSERT_TRUE(standard) << c.standard;
    EXPECT_EQ(*standard, c.in);
  }
}

TEST(Base64, UrlDecodeIsStrict) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"Zg==", "Invalid byte 61, offset 2."},     // padding refused
      {"Zm9v=", "Invalid byte 61, offset 4."},
      {"=", "Invalid byte 61, offset 0."},
      {"+/+/", "Invalid byte 43, offset 0."},     // standard alphabet refused
      {"ab/c", "Invalid byte 47, offset 2."},
      {"ab c", "Invalid byte 32, offset 2."},
      {"ab\ncd", "Invalid byte 10, offset 2."},
      {"Z", "Encoded text cannot have a 6-bit remainder."},
      {"Zm9vY", "Encoded text cannot have a 6-bit remainder."},
      {"Zh", "Invalid last symbol 104, offset 1."},   // unused bits set
      {"Zm9", "Invalid last symbol 57, offset 2."},
      {"Zm-", "Invalid last symbol 45, offset 2."},
  };
  // A failed decode still carries an error value, and base64_error_text turns it into the exact
  // message compared here.
  for (const auto& c : cases) {
    auto r = decode_base64url(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(base64_error_text(r.error()), c.message) << c.text;
  }
  // Without padding, three symbols are a valid two-byte tail, so "Zm9" above is refused for its
  // low bits, not for its length.
  EXPECT_EQ(*decode_base64url("Zm8"), "fo");
}

// Padding must make the length a multiple of four, so both too little and too much give "Invalid
// padding" before any symbol is checked.
TEST(Base64, StandardDecodeIsStrict) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"Zg", "Invalid padding"},                   // padding missing
      {"Zg=", "Invalid padding"},
      {"Zm8==", "Invalid padding"},                // one too many
      {"Zm9v=", "Invalid padding"},
      {"=", "Invalid padding"},
      {"Zm9v====", "Invalid byte 61, offset 4."},  // padding inside
      {"Zg==Zg==", "Invalid byte 61, offset 2."},
      {"-_-_", "Invalid byte 45, offset 0."},      // url alphabet refused
      {"Zm9v\n", "Invalid byte 10, offset 4."},
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(base64_error_text(r.error()), c.message) << c.text;
  }
}

// Lengths 0 to 199 cover every remainder modulo 3 many times, and the fixed seed keeps any failure
// reproducible.
TEST(Base64, RoundTripOfRandomBytes) {
  std::mt19937 rng(7);
  for (int n = 0; n < 200; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto back = decode_base64url(encode_base64url(bytes));
    ASSERT_TRUE(back) << n;
    ASSERT_EQ(*back, bytes);
    auto standard = decode_base64(encode_base64(bytes));
    ASSERT_TRUE(standard) << n;
    ASSERT_EQ(*standard, bytes);
  }
}

TEST(Hex, LowerCase) {
  EXPECT_EQ(hex_lower(""), "");
  // The explicit length keeps the leading zero byte, which the char-pointer constructor would take
  // as the end of the string.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

}  // namespace
}  // namespace qel
