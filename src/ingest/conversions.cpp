#include "ingest/conversions.h"

#include "ingest/frame/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace qel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a signed decimal integer piece ("+"/"-" then digits only) within i64.
std::optional<std::int64_t> read_piece(std::string_view s) {
  return read_i64_text(s);
}

// Splits off the text before the first `sep`; `rest` keeps what follows it.
std::string_view take_until(std::string_view& rest, char sep, bool& found) {
  std::size_t at = rest.find(sep);
  found = at != std::string_view::npos;
  std::string_view head = rest.substr(0, found ? at : rest.size());
  rest = found ? rest.substr(at + 1) : std::string_view{};
  return head;
}

// The first three pieces of `text` split at every `sep`, each a signed integer.
bool three_pieces(std::string_view text, char sep, std::int64_t (&out)[3]) {
  std::string_view rest = text;
  for (int i = 0; i < 3; ++i) {
    bool found;
    std::string_view piece = take_until(rest, sep, found);
    auto v = read_piece(piece);
    if (!v) return false;
    out[i] = *v;
    if (!found && i < 2) return false;
  }
  return true;
}

bool mul(std::int64_t a, std::int64_t b, std::int64_t& r) { return !__builtin_mul_overflow(a, b, &r); }
bool add(std::int64_t a, std::int64_t b, std::int64_t& r) { return !__builtin_add_overflow(a, b, &r); }

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Day number of a civil date (proleptic Gregorian, March-based year), checked.
std::optional<std::int64_t> civil_days(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 3 && !add(y, -1, y)) return std::nullopt;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;  // 0..399
  std::int64_t mp;
  if (!add(m, m < 3 ? 9 : -3, mp)) return std::nullopt;
  std::int64_t doy;
  if (!mul(153, mp, doy) || !add(doy, 2, doy)) return std::nullopt;
  doy = doy / 5;
  if (!add(doy, d, doy) || !add(doy, -1, doy)) return std::nullopt;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100;
  if (!add(doe, doy, doe)) return std::nullopt;
  std::int64_t days;
  if (!mul(era, 146097, days) || !add(days, doe, days) || !add(days, -719468, days))
    return std::nullopt;
  return days;
}

}  // namespace

Side parse_side(std::string_view text) noexcept {
  if (text.size() > 4 || text.empty()) return Side::Unknown;
  // The word lower-cased (ASCII A-Z only) into one little number, byte i at bits 8i.
  std::uint32_t w = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    w |= std::uint32_t{c} << (8 * i);
  }
  constexpr auto word = [](std::string_view s) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < s.size(); ++i) v |= std::uint32_t{static_cast<unsigned char>(s[i])} << (8 * i);
    return v;
  };
  // The length is part of the test: no listed word holds a zero byte, so "b\0" is not "b".
  switch (text.size()) {
    case 1:
      if (w == word("b")) return Side::Buy;
      if (w == word("s")) return Side::Sell;
      break;
    case 3:
      if (w == word("buy") || w == word("bid")) return Side::Buy;
      if (w == word("ask")) return Side::Sell;
      break;
    case 4:
      if (w == word("sell")) return Side::Sell;
      break;
  }
  return Side::Unknown;
}

bool read_float_text(std::string_view text, double& out) noexcept {
  const char* first = text.data();
  const char* last = first + text.size();
  if (first == last) return false;
  bool plus = *first == '+';
  if (plus) {
    ++first;
    if (first == last || *first == '-') return false;
  }
  // The short plain texts venues send read in one pass; every text that route takes also passes
  // the check below, which would give the same value.
  if (frame::detail::short_decimal_to_double(first, last, out)) return true;
  // Only digits, one point and an exponent: no "inf", "nan" or hex forms.
  const char* p = first;
  if (p < last && *p == '-') ++p;
  bool digits = false;
  while (p < last && is_digit(*p)) { ++p; digits = true; }
  if (p < last && *p == '.') {
    ++p;
    while (p < last && is_digit(*p)) { ++p; digits = true; }
  }
  if (!digits) return false;
  if (p < last && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < last && (*p == '+' || *p == '-')) ++p;
    if (p == last || !is_digit(*p)) return false;
    while (p < last && is_digit(*p)) ++p;
  }
  if (p != last) return false;
  if (frame::detail::short_decimal_to_double(first, last, out)) return true;
  auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
  if (ec == std::errc() && ptr == last) return true;
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: decide overflow (infinity) or underflow (zero) from the leading digit's place.
  const char* q = first;
  bool neg = *q == '-';
  if (neg) ++q;
  long long lead = 0;
  bool seen = false;
  while (q < last && is_digit(*q)) {
    if (seen || *q != '0') { seen = true; if (lead < 1'000'000'000) ++lead; }
    ++q;
  }
  if (q < last && *q == '.') {
    ++q;
    while (q < last && is_digit(*q)) {
      if (!seen) {
        if (*q != '0') seen = true;
        else if (lead > -1'000'000'000) --lead;
      }
      ++q;
    }
  }
  long long exp = 0;
  if (q < last && (*q == 'e' || *q == 'E')) {
    ++q;
    bool eneg = false;
    if (q < last && (*q == '+' || *q == '-')) eneg = *q++ == '-';
    while (q < last && is_digit(*q)) {
      if (exp < 1'000'000'000) exp = exp * 10 + (*q - '0');
      ++q;
    }
    if (eneg) exp = -exp;
  }
  double mag = lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  out = neg ? -mag : mag;
  return true;
}

namespace {

// The value of a text of at most nineteen ASCII digits (which never overflows 64 bits), eight at a
// time while it can; false at the first byte that is not a digit.
inline bool short_digit_run(std::string_view digits, std::uint64_t& value) noexcept {
  std::uint64_t v = 0;
  std::size_t i = 0;
  std::uint64_t eight;
  while (digits.size() - i >= 8 && frame::detail::eight_digits(digits.data() + i, eight)) {
    v = v * 100'000'000 + eight;
    i += 8;
  }
  for (; i < digits.size(); ++i) {
    auto d = static_cast<std::uint64_t>(static_cast<unsigned char>(digits[i]) - '0');
    if (d > 9) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

}  // namespace

std::optional<std::int64_t> read_i64_text(std::string_view s) noexcept {
  std::size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  std::uint64_t mag = 0;
  if (s.size() - i <= 18) {
    // Eighteen digits never overflow: no bound to check on the way.
    if (!short_digit_run(s.substr(i), mag)) return std::nullopt;
  } else {
    const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    for (; i < s.size(); ++i) {
      if (!is_digit(s[i])) return std::nullopt;
      std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
      if (mag > (limit - d) / 10) return std::nullopt;
      mag = mag * 10 + d;
    }
  }
  return neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
}

std::int64_t saturating_trunc_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

std::uint64_t saturating_trunc_u64(double v) noexcept {
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::int64_t round_saturating_i64(double v) noexcept {
  // Below 2^52 the fraction v - trunc(v) is exact, so the half is decided without a library call;
  // from there on every float is a whole number already.
  if (std::fabs(v) < 4503599627370496.0) {
    auto t = static_cast<std::int64_t>(v);
    double f = v - static_cast<double>(t);
    if (f >= 0.5) ++t;
    else if (f <= -0.5) --t;
    return t;
  }
  return saturating_trunc_i64(v);
}

Expected<Decimal, VenueDecodeError> scaled_size_from_text(std::string_view field,
                                                          std::string_view text,
                                                          double contract_size) noexcept {
  double v;
  if (!read_float_text(text, v) || !std::isfinite(v)) return unexpected(bad_field(field, text));
  return Decimal{round_saturating_i64((v * contract_size) * 1e9)};
}

namespace {

// The checked sum of an ISO-8601 time's pieces, in ms since 1970 UTC.
std::optional<std::int64_t> iso_ms(const std::int64_t (&ymd)[3], const std::int64_t (&hms)[3],
                                   std::int64_t millis, std::int64_t offset_ms) {
  auto days = civil_days(ymd[0], ymd[1], ymd[2]);
  if (!days) return std::nullopt;
  std::int64_t secs, part, ms;
  if (!mul(*days, 86400, secs)) return std::nullopt;
  if (!mul(hms[0], 3600, part) || !add(secs, part, secs)) return std::nullopt;
  if (!mul(hms[1], 60, part) || !add(secs, part, secs)) return std::nullopt;
  if (!add(secs, hms[2], secs)) return std::nullopt;
  if (!mul(secs, 1000, ms) || !add(ms, millis, ms)) return std::nullopt;
  if (!add(ms, -offset_ms, ms)) return std::nullopt;
  return ms;
}

// The shapes venues send, "YYYY-MM-DDTHH:MM:SS.fffZ" and "YYYY-MM-DDTHH:MM:SS.fff+HH:MM" (or
// "-HH:MM"), read by position; false for any other text, which the general reading takes.
bool iso_fixed_shape(std::string_view s, std::int64_t (&ymd)[3], std::int64_t (&hms)[3],
                     std::int64_t& millis, std::int64_t& offset_ms) {
  if (s.size() != 24 && s.size() != 29) return false;
  auto num = [&](std::size_t at, std::size_t n, std::int64_t& v) {
    v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      unsigned d = static_cast<unsigned char>(s[i]) - 0x30u;
      if (d > 9) return false;
      v = v * 10 + d;
    }
    return true;
  };
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' || s[19] != '.')
    return false;
  if (!num(0, 4, ymd[0]) || !num(5, 2, ymd[1]) || !num(8, 2, ymd[2]) || !num(11, 2, hms[0]) ||
      !num(14, 2, hms[1]) || !num(17, 2, hms[2]) || !num(20, 3, millis))
    return false;
  offset_ms = 0;
  if (s.size() == 24) return s[23] == 'Z';
  std::int64_t hh, mm;
  if ((s[23] != '+' && s[23] != '-') || s[26] != ':' || !num(24, 2, hh) || !num(27, 2, mm) ||
      hh > 23 || mm > 59)
    return false;
  offset_ms = (hh * 60 + mm) * 60'000;
  if (s[23] == '-') offset_ms = -offset_ms;
  return true;
}

}  // namespace

std::optional<std::int64_t> parse_iso8601_ms(std::string_view text) noexcept {
  {
    std::int64_t ymd[3], hms[3], millis, offset_ms;
    if (iso_fixed_shape(text, ymd, hms, millis, offset_ms)) return iso_ms(ymd, hms, millis, offset_ms);
  }
  std::size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t);
  std::string_view time = text.substr(t + 1);
  std::int64_t ymd[3];
  if (!three_pieces(date, '-', ymd)) return std::nullopt;
  while (!time.empty() && time.back() == 'Z') time.remove_suffix(1);
  std::size_t dot = time.find('.');
  std::string_view clock = time.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : time.substr(dot + 1);
  std::int64_t hms[3];
  if (!three_pieces(clock, ':', hms)) return std::nullopt;
  std::int64_t millis = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    millis *= 10;
    if (i < fraction.size() && is_digit(fraction[i])) millis += fraction[i] - '0';
  }
  // A UTC offset after the fraction's digits: UTC = local time - offset.
  std::int64_t offset_ms = 0;
  std::size_t run = 0;
  while (run < fraction.size() && is_digit(fraction[run])) ++run;
  if (run < fraction.size() && (fraction[run] == '+' || fraction[run] == '-')) {
    std::string_view off = fraction.substr(run + 1);
    if (off.size() != 5 || !is_digit(off[0]) || !is_digit(off[1]) || off[2] != ':' ||
        !is_digit(off[3]) || !is_digit(off[4]))
      return std::nullopt;
    int hh = (off[0] - '0') * 10 + (off[1] - '0');
    int mm = (off[3] - '0') * 10 + (off[4] - '0');
    if (hh > 23 || mm > 59) return std::nullopt;
    offset_ms = (hh * 60 + mm) * 60'000LL;
    if (fraction[run] == '-') offset_ms = -offset_ms;
  }
  return iso_ms(ymd, hms, millis, offset_ms);
}

Expected<std::int64_t, VenueDecodeError> ms_to_ns(std::string_view field, std::int64_t ms) noexcept {
  std::int64_t ns;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns))
    return unexpected(time_out_of_range(field, ms));
  return ns;
}

namespace {

constexpr double kPow10d[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
constexpr std::int64_t kPow10i[] = {1, 10, 100, 1'000, 10'000, 100'000, 1'000'000, 10'000'000,
                                    100'000'000, 1'000'000'000};

// The float as n / 10^k with the fewest fractional digits k (at most 9) whose text reads back to
// exactly this float, while |n| < 2^52. That text is then the shortest round-trip text: a shorter
// one would have fewer fractional digits, and the nearest such decimal was tried first. Most venue
// prices and sizes take this path, which needs no digit generation.
//
// Rounding to the nearest integer (ties to even, as nearbyint in the default mode) is done by
// adding and taking away 2^52, which is exact below 2^52 and needs no library call.
bool short_decimal(double v, std::int64_t& n, int& k) {
  constexpr double kTwo52 = 4503599627370496.0;
  if (!(std::fabs(v) < kTwo52)) return false;
  for (int i = 0; i <= 9; ++i) {
    double scaled = v * kPow10d[i];
    double mag = std::fabs(scaled);
    if (!(mag < kTwo52)) return false;
    double lifted = mag + kTwo52;
    double r = std::copysign(lifted - kTwo52, scaled);
    if (r / kPow10d[i] == v) {
      n = static_cast<std::int64_t>(r);
      k = i;
      return true;
    }
  }
  return false;
}

}  // namespace

std::size_t write_plain_float(double value, char* buf) noexcept {
  std::int64_t n;
  int k;
  if (short_decimal(value, n, k) && !(n == 0 && std::signbit(value))) {
    char* out = buf;
    std::uint64_t mag = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    if (n < 0) *out++ = '-';
    std::uint64_t whole = mag / static_cast<std::uint64_t>(kPow10i[k]);
    std::uint64_t frac = mag % static_cast<std::uint64_t>(kPow10i[k]);
    out = std::to_chars(out, out + 24, whole).ptr;
    if (k > 0) {
      *out++ = '.';
      for (int i = k - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
      }
      out += k;
    }
    return static_cast<std::size_t>(out - buf);
  }
  if (!std::isfinite(value)) {
    auto r = std::to_chars(buf, buf + kPlainFloatMax, value);
    return static_cast<std::size_t>(r.ptr - buf);
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx.
  char sci[64];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* p = sci;
  const char* end = r.ptr;
  char* out = buf;
  if (*p == '-') *out++ = *p++;
  char digits[24];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  // value = 0.d1d2... x 10^(exp+1): `point` digits stand before the decimal point.
  int point = exp + 1;
  if (point <= 0) {
    *out++ = '0';
    *out++ = '.';
    for (int i = 0; i < -point; ++i) *out++ = '0';
    std::memcpy(out, digits, static_cast<std::size_t>(nd));
    out += nd;
  } else if (point >= nd) {
    std::memcpy(out, digits, static_cast<std::size_t>(nd));
    out += nd;
    for (int i = nd; i < point; ++i) *out++ = '0';
  } else {
    std::memcpy(out, digits, static_cast<std::size_t>(point));
    out += point;
    *out++ = '.';
    std::memcpy(out, digits + point, static_cast<std::size_t>(nd - point));
    out += nd - point;
  }
  return static_cast<std::size_t>(out - buf);
}

Expected<Decimal, VenueDecodeError> decimal_from_float(std::string_view field, double value) noexcept {
  // Fast routes straight to the count of 1e-9; anything they do not take goes through the text,
  // which also gives the refusal.
  std::int64_t n;
  int k;
  if (short_decimal(value, n, k)) {
    std::int64_t units;
    if (!__builtin_mul_overflow(n, kPow10i[9 - k], &units)) return Decimal{units};
  }
  if (std::isfinite(value)) {
    char sci[64];
    auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    bool neg = *p == '-';
    if (neg) ++p;
    std::uint64_t digits = 0;
    int nd = 0;
    while (p < r.ptr && *p != 'e') {
      if (*p != '.') {
        digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
        ++nd;
      }
      ++p;
    }
    int exp = 0;
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
    int frac = nd - 1 - exp;  // fractional digits of the plain text (may be negative)
    if (frac <= 9) {
      int scale = 9 - frac;  // power of ten to reach 1e-9 units
      if (scale <= 18) {
        static constexpr std::uint64_t kPow10[] = {1ULL, 10ULL, 100ULL, 1000ULL, 10000ULL,
            100000ULL, 1000000ULL, 10000000ULL, 100000000ULL, 1000000000ULL,
            10000000000ULL, 100000000000ULL, 1000000000000ULL, 10000000000000ULL,
            100000000000000ULL, 1000000000000000ULL, 10000000000000000ULL,
            100000000000000000ULL, 1000000000000000000ULL};
        unsigned __int128 units = static_cast<unsigned __int128>(digits) * kPow10[scale];
        if (units <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
          std::int64_t u = static_cast<std::int64_t>(units);
          return Decimal{neg ? -u : u};
        }
      }
    }
  }
  char buf[kPlainFloatMax];
  std::size_t len = write_plain_float(value, buf);
  auto d = parse_decimal_1e9(std::string_view(buf, len));
  if (!d) return unexpected(bad_decimal(field, std::move(d.error())));
  return *d;
}

std::uint64_t trade_id_from_text(std::string_view text) noexcept {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return hash_trade_id(text);
  std::uint64_t v = 0;
  if (digits.size() <= 19) {
    // Nineteen digits never overflow 64 bits: no bound to check on the way.
    return short_digit_run(digits, v) ? v : hash_trade_id(text);
  }
  for (char c : digits) {
    if (!is_digit(c)) return hash_trade_id(text);
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return hash_trade_id(text);
    v = v * 10 + d;
  }
  return v;
}

namespace detail {
std::uint64_t id_part(std::uint64_t h, std::int64_t v) noexcept {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return fnv1a64_update(h, std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}
std::uint64_t id_part(std::uint64_t h, double v) noexcept {
  char buf[kPlainFloatMax];
  return fnv1a64_update(h, std::string_view(buf, write_plain_float(v, buf)));
}
}  // namespace detail

void drop_late_trades(std::vector<Trade>& out, std::size_t first) noexcept {
  std::size_t w = first;
  for (std::size_t i = first; i < out.size(); ++i) {
    if (trade_lag_ns(out[i].receive_ns, out[i].exchange_ns) <= MAX_TRADE_LAG_NS) {
      if (w != i) out[w] = out[i];
      ++w;
    }
  }
  out.resize(w);
}

}  // namespace qel
