#pragma once
// Base64 in both alphabets, and lower-case hex.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/expected.h"

namespace qel {

struct Base64Error {
  enum class Kind : unsigned char { InvalidByte, InvalidLength, InvalidLastSymbol, InvalidPadding } kind =
      Kind::InvalidByte;
  std::size_t offset = 0;   // InvalidByte / InvalidLastSymbol: position in the input
  unsigned char byte = 0;   // InvalidByte / InvalidLastSymbol: the byte there
  friend bool operator==(const Base64Error&, const Base64Error&) = default;
};

// "Invalid byte 61, offset 4.", "Encoded text cannot have a 6-bit remainder.",
// "Invalid last symbol 66, offset 5.", "Invalid padding"
std::string base64_error_text(const Base64Error& error);

// Strict base64url without padding (RFC 4648 section 5): only A-Z a-z 0-9 - _, no '=' anywhere,
// a length that leaves no lone 6-bit remainder, and zero unused bits in the last character.
Expected<std::string, Base64Error> decode_base64url(std::string_view text);

// Standard Base64 with '=' padding to a whole number of 4-character groups (strict: no white
// space, no missing or extra padding, zero unused bits).
Expected<std::string, Base64Error> decode_base64(std::string_view text);

// base64url without padding.
std::string encode_base64url(std::string_view bytes);
// Standard Base64 (A-Z a-z 0-9 + /) with '=' padding.
std::string encode_base64(std::string_view bytes);
// Lower-case hex, two digits a byte.
std::string hex_lower(std::string_view bytes);

}  // namespace qel
