/*
 * Checks the decompressed text and splits it into RawLines. LineParser handles an undamaged file:
 * it scans each chunk of whole lines for UTF-8 before splitting it, and it keeps the first UTF-8
 * fault and the first bad line as text until fault() reports them. member_lines handles salvage
 * under stricter rules: any bad line, an empty one included, rejects the whole member and removes
 * the lines it appended.
 */
#include "store/raw_lines.h"

#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "store/utf8_scan.h"

namespace qel::store_detail {

bool parse_timestamp(const char* p, std::size_t n, std::int64_t& out) {
  std::size_t i = 0;
  bool neg = false;
  if (n > 0 && (p[0] == '+' || p[0] == '-')) {
    neg = p[0] == '-';
    i = 1;
  }
  if (i == n) return false;
  std::uint64_t v = 0;
  // The negative limit is one larger so that INT64_MIN parses. The check keeps v*10+d within the
  // limit. For "9223372036854775808", the last step has v = 922337203685477580 > (limit - 8) / 10
  // = 922337203685477579, so the value is refused; with a leading minus sign it passes.
  const std::uint64_t limit = neg ? 9223372036854775808ULL : 9223372036854775807ULL;
  for (; i < n; ++i) {
    // A byte below '0' wraps to a large unsigned value, so this one comparison rejects every
    // non-digit.
    unsigned d = static_cast<unsigned char>(p[i]) - '0';
    if (d > 9) return false;
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

namespace {

enum class LineVerdict { Ok, Empty, NoTab, BadTimestamp };

// One line without its line feed (a carriage return before the feed already removed).
inline LineVerdict split_line(const char* p, std::size_t n, RawLine& out, std::size_t& tab) {
  if (n == 0) return LineVerdict::Empty;
  const void* t = std::memchr(p, '\t', n);
  if (!t) return LineVerdict::NoTab;
  tab = static_cast<std::size_t>(static_cast<const char*>(t) - p);
  if (!parse_timestamp(p, tab, out.timestamp)) return LineVerdict::BadTimestamp;
  out.payload = std::string_view(p + tab + 1, n - tab - 1);
  return LineVerdict::Ok;
}

// Calls f(line start, length without the line feed and a carriage return before it) for every
// line of [p, p+n), which ends with a line feed; stops when f returns false.
template <class F>
bool for_each_line(const char* p, std::size_t n, F&& f) {
  const char* end = p + n;
  while (p < end) {
    // This is never null, because the caller's text ends with a line feed.
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
    std::size_t len = static_cast<std::size_t>(lf - p);
    if (len > 0 && p[len - 1] == '\r') --len;
    if (!f(p, len)) return false;
    p = lf + 1;
  }
  return true;
}

}  // namespace

void LineParser::complete_lines(const char* p, std::size_t n) {
  if (utf8_error_) return;
  Utf8Fault fault;
  if (!scan_utf8(p, n, fault)) {
    utf8_error_ = utf8_fault_text(fault, text_offset_);
    return;
  }
  // text_offset_ is the position of the next chunk in the whole text; utf8_fault_text receives it
  // along with a fault.
  text_offset_ += n;
  for_each_line(p, n, [this](const char* line, std::size_t len) {
    one_line(line, len);
    return true;
  });
}

void LineParser::final_line(const char* p, std::size_t n) {
  if (utf8_error_) return;
  Utf8Fault fault;
  if (!scan_utf8(p, n, fault)) {
    utf8_error_ = utf8_fault_text(fault, text_offset_);
    return;
  }
  text_offset_ += n;
  one_line(p, n);
}

std::optional<IoError> LineParser::fault() const {
  if (utf8_error_) return IoError::invalid_data(*utf8_error_);
  if (line_error_) return IoError::invalid_data(*line_error_);
  return std::nullopt;
}

void LineParser::one_line(const char* p, std::size_t n) {
  std::uint64_t index = line_index_++;
  if (line_error_) return;  // the read fails anyway
  RawLine line;
  std::size_t tab = 0;
  switch (split_line(p, n, line, tab)) {
    case LineVerdict::Ok:
      out_.lines.push_back(line);
      return;
    case LineVerdict::Empty:
      return;
    case LineVerdict::NoTab:
      line_error_ = fmt::format("{}: line {} has no tab separator", path_, index);
      return;
    case LineVerdict::BadTimestamp:
      line_error_ = fmt::format("{}: line {} bad timestamp {}", path_, index, debug_quote(std::string_view(p, tab)));
      return;
  }
}

bool member_lines(const char* p, std::size_t n, std::vector<RawLine>& lines) {
  Utf8Fault fault;
  if (n == 0 || !scan_utf8(p, n, fault)) return false;
  std::size_t first = lines.size();
  bool ok = for_each_line(p, n, [&](const char* line, std::size_t len) {
    RawLine parsed;
    std::size_t tab = 0;
    if (split_line(line, len, parsed, tab) != LineVerdict::Ok) return false;
    lines.push_back(parsed);
    return true;
  });
  // A rejected member leaves `lines` as it was before the call.
  if (!ok) lines.resize(first);
  return ok;
}

}  // namespace qel::store_detail
