/*
 * Reads a venue's raw answer text and its parsed JSON. It skips leading white space, spots an HTML
 * page and builds a bounded error detail. It also pulls a float, a string or a result code out of
 * an object's members. Each member reader returns none or null rather than throwing when the value
 * is not an object, the member is absent or its type does not fit, so callers can turn any
 * unexpected shape into an Unknown outcome.
 */
#include "account/blofin/answers.h"

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace qel::account {

// Steps one decoded UTF-8 character at a time, so multi-byte white space is skipped too. The scan
// stops at the first byte that does not decode or is not white space, so an answer of only white
// space gives an empty view.
std::string_view answer_after_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const auto c = decode_utf8(text, next);
    if (!c || !is_white_space(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

bool is_html_answer(std::string_view text) {
  const std::string_view rest = answer_after_space(text);
  return !rest.empty() && rest.front() == '<';
}

std::string unreadable_detail(std::string_view text) {
  const std::string_view rest = answer_after_space(text);
  std::string out = "unreadable response: ";
  std::size_t pos = 0;
  // The cap counts characters, not bytes. Each undecodable byte counts as one and is replaced by a
  // three-byte marker, so 120 bad bytes grow the detail by 360 bytes after the prefix.
  for (int n = 0; n < 120 && pos < rest.size(); ++n) {
    std::size_t next = pos;
    if (auto c = decode_utf8(rest, next)) {
      out.append(rest.substr(pos, next - pos));
      pos = next;
    } else {
      out += "\xEF\xBF\xBD";
      ++pos;
    }
  }
  return out;
}

std::optional<double> json_f64(const Json& value, std::string_view member) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(member);
  if (it == value.end()) return std::nullopt;
  if (it->is_number()) return it->get<double>();
  if (!it->is_string()) return std::nullopt;
  const std::string_view text = trim_white_space(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  // A float text as the venues write it: an optional sign, digits with an optional point and
  // exponent, or inf / nan spelt out.
  std::string_view body = text;
  // from_chars takes a leading minus but not a plus, so a lone plus sign is dropped. "+-5" keeps
  // its plus and then fails to parse.
  if (body.size() > 1 && body.front() == '+' && body[1] != '-') body.remove_prefix(1);
  double v = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  // Trailing text makes the whole member unreadable: "1.5x" gives none, not 1.5.
  if (ptr != body.data() + body.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Too large: the infinity of its sign; too small: zero.
    const bool neg = body.front() == '-';
    const auto e = body.find_first_of("eE");
    // With no exponent or a positive one the value overflowed. For example, "1e400" gives infinity
    // and "-1e-400" gives negative zero.
    const bool big = e == std::string_view::npos || body[e + 1] != '-';
    return big ? (neg ? -HUGE_VAL : HUGE_VAL) : (neg ? -0.0 : 0.0);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

const std::string* json_string(const Json& value, std::string_view member) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(member);
  if (it == value.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::string json_message(const Json& value, std::string_view member) {
  const std::string* s = json_string(value, member);
  return s ? *s : std::string(kNoMessage);
}

// An integer code is written in decimal so that numeric 0 and the string "0" compare equal at the
// callers. Anything json_as_i64 rejects gives none.
std::optional<std::string> result_code(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find("code");
  if (it == value.end()) return std::nullopt;
  if (it->is_string()) {
    const std::string& s = it->get_ref<const std::string&>();
    // An empty string counts as no code, so callers never see an empty result code.
    if (s.empty()) return std::nullopt;
    return s;
  }
  if (auto i = json_as_i64(*it)) return std::to_string(*i);
  return std::nullopt;
}

}  // namespace qel::account
