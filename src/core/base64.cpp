/*
 * Encodes bytes to Base64 text in the standard and URL alphabets, decodes such text back strictly,
 * and also produces lower-case hex. Both decoders go through decode_unpadded. It checks every byte
 * against a 256-entry lookup table built at compile time, then checks the length, then turns each
 * four characters into three bytes and validates the unused bits of a short last group.
 * decode_base64 strips up to two '=' before that call and checks padding only afterwards, so a bad
 * byte is reported before a padding error. One encoder serves both alphabets and differs only in
 * whether it appends '='.
 */
#include "core/base64.h"

#include <array>

namespace qel {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte outside the alphabet maps to -1, so one sign test rejects it, '=' included; the 64
// alphabet bytes map to their index, 0 to 63.
constexpr std::array<signed char, 256> make_table(const char* alphabet) {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  return t;
}
constexpr auto kUrlTable = make_table(kUrl);
constexpr auto kStandardTable = make_table(kStandard);

// Decodes unpadded text over `table`: every byte in the alphabet, no lone 6-bit remainder, zero
// unused bits in the last character.
Expected<std::string, Base64Error> decode_unpadded(std::string_view text, const std::array<signed char, 256>& table) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto b = static_cast<unsigned char>(text[i]);
    if (table[b] < 0) return unexpected(Base64Error{Base64Error::Kind::InvalidByte, i, b});
  }
  // This runs after the byte scan, so a bad byte is reported before a bad length. A remainder of
  // one character holds only 6 bits, less than a byte, so a 5-character text fails here.
  if (text.size() % 4 == 1) return unexpected(Base64Error{Base64Error::Kind::InvalidLength, 0, 0});

  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  auto val = [&](std::size_t k) { return static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[k])]); };
  std::size_t i = 0;
  // Each full group of four 6-bit values forms 24 bits, which are split into three bytes from the
  // high end.
  for (; i + 4 <= text.size(); i += 4) {
    std::uint32_t v = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6) | val(i + 3);
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
  }
  const std::size_t rest = text.size() - i;
  if (rest == 2) {
    // 12 bits: one byte and 4 unused bits that must be zero.
    if ((val(i + 1) & 0x0F) != 0) {
      return unexpected(Base64Error{Base64Error::Kind::InvalidLastSymbol, i + 1,
                                    static_cast<unsigned char>(text[i + 1])});
    }
    // Worked: values 19 and 16 give (19 << 2) | (16 >> 4) = 77; with 17 in place of 16 the low 4
    // bits are 1 and the check above refuses it.
    out.push_back(static_cast<char>((val(i) << 2) | (val(i + 1) >> 4)));
  } else if (rest == 3) {
    // 18 bits: two bytes and 2 unused bits that must be zero.
    if ((val(i + 2) & 0x03) != 0) {
      return unexpected(Base64Error{Base64Error::Kind::InvalidLastSymbol, i + 2,
                                    static_cast<unsigned char>(text[i + 2])});
    }
    // The 18 bits are shifted right by 10 and by 2, and each char cast keeps the low 8 bits; the 2
    // bits dropped are zero by the check above.
    std::uint32_t v = (val(i) << 12) | (val(i + 1) << 6) | val(i + 2);
    out.push_back(static_cast<char>(v >> 10));
    out.push_back(static_cast<char>(v >> 2));
  }
  return out;
}

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // The reserve is exact for the padded form, where 4 bytes become 8 characters; without padding
  // the text is shorter (6 characters for 4 bytes).
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte gives two characters (its 8 bits plus 4 zero bits) and two pads; two
  // leftover bytes give three characters and one pad.
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

}  // namespace

std::string base64_error_text(const Base64Error& error) {
  switch (error.kind) {
    case Base64Error::Kind::InvalidByte:
      return "Invalid byte " + std::to_string(error.byte) + ", offset " + std::to_string(error.offset) + ".";
    case Base64Error::Kind::InvalidLength:
      return "Encoded text cannot have a 6-bit remainder.";
    case Base64Error::Kind::InvalidLastSymbol:
      return "Invalid last symbol " + std::to_string(error.byte) + ", offset " + std::to_string(error.offset) + ".";
    case Base64Error::Kind::InvalidPadding:
      return "Invalid padding";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "Invalid input";
}

Expected<std::string, Base64Error> decode_base64url(std::string_view text) {
  return decode_unpadded(text, kUrlTable);
}

Expected<std::string, Base64Error> decode_base64(std::string_view text) {
  // Padding: only at the end, only to complete the last group of four.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // At most two '=' are removed. A third '=' from the end stays in the body and is refused there
  // as an invalid byte: "A===" fails with byte 61 at offset 1. Because the body is a prefix of the
  // text, offsets in the body are also offsets in the text.
  const std::string_view body = text.substr(0, text.size() - pad);
  auto decoded = decode_unpadded(body, kStandardTable);
  if (!decoded) return decoded;
  // Padding is required: the whole text, '=' included, must be whole groups of four. So "AA" and
  // "AA=" fail here, while "AA==" passes.
  if (text.size() % 4 != 0 || (pad != 0 && body.size() % 4 == 0)) {
    return unexpected(Base64Error{Base64Error::Kind::InvalidPadding, 0, 0});
  }
  return decoded;
}

std::string encode_base64url(std::string_view bytes) { return encode(bytes, kUrl, false); }
std::string encode_base64(std::string_view bytes) { return encode(bytes, kStandard, true); }

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    // The high nibble comes first, so byte 0xA5 becomes "a5".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

}  // namespace qel
