/*
 * Holds a footprint JSON document so it can be read, edited and written back with its member order
 * kept. FootprintDoc stores the top-level members as ordered key/value pairs and the bars array
 * apart, each bar parsed into an FpBar when it has the exact expected layout and kept as raw Json
 * otherwise; bars_at_ records where bars sits among the members. to_json, write_json and
 * write_footprint each walk the members in order and splice the bars back in. The decimal helpers
 * turn doubles, integers and number text into 1e-9 Decimal units only when the conversion is
 * exact, and build_footprint_export turns live bars into such a document with marks, point of
 * control and value area.
 */
#include "analysis/footprint/doc.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "analysis/footprint/live_export.h"
#include "core/wide.h"
#include "json/number.h"
#include "json/reader.h"

namespace qel {
namespace {

constexpr std::string_view kBarKeys[] = {"t", "o", "h", "l", "c", "trades", "volume", "delta", "levels"};

std::optional<FpLevel> level_from_json(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  FpLevel level;
  std::size_t i = 0;
  bool stacked_seen = false;
  // Accepts only p, b and a in that order as floats, then optionally imb and, right after it, a
  // true stacked; any other key, order, type or extra member rejects the level, so its bar stays
  // raw Json.
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (i < 3) {
      // substr(i, 1) picks the expected key letter for each index; a float is required, so an
      // integer-typed value such as 5 rejects the level.
      if (k != std::string_view("pba").substr(i, 1) || !v.is_number_float()) return std::nullopt;
      FpNumber& n = i == 0 ? level.p : i == 1 ? level.b : level.a;
      n = FpNumber::of_double(v.get<double>());
    } else if (i == 3 && k == "imb" && v.is_string() && (v == "buy" || v == "sell")) {
      level.mark = ImbalanceMark{v == "buy" ? ImbalanceSide::Buy : ImbalanceSide::Sell, false};
    } else if (i == 4 && !stacked_seen && k == "stacked" && v.is_boolean() && v.get<bool>()) {
      level.mark->stacked = true;
      stacked_seen = true;
    } else {
      return std::nullopt;
    }
  }
  // Fewer than three members means p, b or a is missing.
  if (i < 3) return std::nullopt;
  return level;
}

std::optional<FpBar> bar_from_json(const Json& j) {
  // A bar needs the nine fixed keys first, in kBarKeys order; members after them go to tail, poc,
  // val and vah floats as numbers and everything else as raw Json.
  if (!j.is_object() || j.size() < 9) return std::nullopt;
  FpBar bar;
  std::size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) {
    const std::string& k = it.key();
    const Json& v = it.value();
    if (i >= 9) {
      if ((k == "poc" || k == "val" || k == "vah") && v.is_number_float())
        bar.tail.push_back(FpMember{k, FpNumber::of_double(v.get<double>())});
      else
        bar.tail.push_back(FpMember{k, v});
      continue;
    }
    if (k != kBarKeys[i]) return std::nullopt;
    switch (i) {
      case 0: {
        // t must read as a 64-bit integer through json_as_i64, or the bar stays raw.
        auto t = json_as_i64(v);
        if (!t) return std::nullopt;
        bar.t = *t;
        break;
      }
      case 5:
        // trades takes any non-negative integer, stored unsigned; a float or a negative value
        // rejects the bar.
        if (v.is_number_unsigned())
          bar.trades = v.get<std::uint64_t>();
        else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
          bar.trades = static_cast<std::uint64_t>(v.get<std::int64_t>());
        else
          return std::nullopt;
        break;
      case 8:
        if (!v.is_array()) return std::nullopt;
        bar.levels.reserve(v.size());
        for (const Json& l : v) {
          auto level = level_from_json(l);
          if (!level) return std::nullopt;
          bar.levels.push_back(*level);
        }
        break;
      default: {
        if (!v.is_number_float()) return std::nullopt;
        // Slots 1-4 and 6-7 are the float fields; indices 0, 5 and 8 are handled above and never
        // reach this table.
        FpNumber* fields[] = {nullptr, &bar.o, &bar.h, &bar.l, &bar.c, nullptr, &bar.volume, &bar.delta};
        *fields[i] = FpNumber::of_double(v.get<double>());
      }
    }
  }
  return bar;
}

// Sets the members in the order level_from_json reads them, with imb and stacked only when there
// is a mark.
Json level_to_json(const FpLevel& l) {
  Json j = Json::object();
  j["p"] = l.p.value;
  j["b"] = l.b.value;
  j["a"] = l.a.value;
  if (l.mark) {
    j["imb"] = l.mark->side == ImbalanceSide::Buy ? "buy" : "sell";
    if (l.mark->stacked) j["stacked"] = true;
  }
  return j;
}

Json bar_to_json(const FpBar& b) {
  Json j = Json::object();
  j["t"] = b.t;
  j["o"] = b.o.value;
  j["h"] = b.h.value;
  j["l"] = b.l.value;
  j["c"] = b.c.value;
  // trades goes before or after volume and delta as trades_after_delta says; bar_from_json reads
  // it only in the earlier slot and never sets the flag.
  if (!b.trades_after_delta) j["trades"] = b.trades;
  j["volume"] = b.volume.value;
  j["delta"] = b.delta.value;
  if (b.trades_after_delta) j["trades"] = b.trades;
  Json levels = Json::array();
  for (const auto& l : b.levels) levels.push_back(level_to_json(l));
  j["levels"] = std::move(levels);
  // Tail members follow in stored order, numbers by their double value.
  for (const auto& m : b.tail) {
    if (const auto* n = std::get_if<FpNumber>(&m.value))
      j[m.key] = n->value;
    else
      j[m.key] = std::get<Json>(m.value);
  }
  return j;
}

// Streams the same members in the same order as level_to_json, without building a Json tree.
void write_level(JsonWriter& w, const FpLevel& l) {
  w.begin_object();
  w.field("p", l.p.value);
  w.field("b", l.b.value);
  w.field("a", l.a.value);
  if (l.mark) {
    w.field("imb", l.mark->side == ImbalanceSide::Buy ? "buy" : "sell");
    if (l.mark->stacked) w.field("stacked", true);
  }
  w.end_object();
}

// The streamed twin of bar_to_json, with the same member order and the same choice of trades
// position.
void write_bar(JsonWriter& w, const FpBar& b) {
  w.begin_object();
  w.field("t", b.t);
  w.field("o", b.o.value);
  w.field("h", b.h.value);
  w.field("l", b.l.value);
  w.field("c", b.c.value);
  if (!b.trades_after_delta) w.field("trades", b.trades);
  w.field("volume", b.volume.value);
  w.field("delta", b.delta.value);
  if (b.trades_after_delta) w.field("trades", b.trades);
  w.key("levels");
  w.begin_array();
  for (const auto& l : b.levels) write_level(w, l);
  w.end_array();
  for (const auto& m : b.tail) {
    w.key(m.key);
    if (const auto* n = std::get_if<FpNumber>(&m.value))
      w.value(n->value);
    else
      w.value(std::get<Json>(m.value));
  }
  w.end_object();
}

}  // namespace

// value is units / 1e9, e.g. 1,500,000,000 units gives 1.5; exact keeps the Decimal so fp_decimal
// can skip the double.
FpNumber FpNumber::of(Decimal d) { return FpNumber{static_cast<double>(d.units) / 1e9, d}; }

// exact is set only when the 128-bit count fits in int64; otherwise only the double remains.
FpNumber FpNumber::of_wide(__int128 units) {
  FpNumber n{static_cast<double>(units) / 1e9, std::nullopt};
  if (auto v = narrow_i64(units)) n.exact = Decimal{*v};
  return n;
}

// Linear search over the tail; the first member with the key wins.
const FpMember* FpBar::find(std::string_view key) const {
  for (const auto& m : tail)
    if (m.key == key) return &m;
  return nullptr;
}

FpMember* FpBar::find(std::string_view key) {
  for (auto& m : tail)
    if (m.key == key) return &m;
  return nullptr;
}

// Replaces the first match in place, keeping its position, or appends a new member.
void FpBar::set(std::string_view key, std::variant<FpNumber, Json> value) {
  if (FpMember* m = find(key))
    m->value = std::move(value);
  else
    tail.push_back(FpMember{std::string(key), std::move(value)});
}

// Removes every member with that key, not just the first.
void FpBar::erase(std::string_view key) {
  std::erase_if(tail, [&](const FpMember& m) { return m.key == key; });
}

FootprintDoc FootprintDoc::from_json(const Json& j) {
  FootprintDoc doc;
  // A non-object document is kept whole and written back unchanged by to_json and write_json.
  if (!j.is_object()) {
    doc.non_object_ = j;
    return doc;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A bars array leaves an empty placeholder member, so its place in the key order is kept while
    // the bars live in bars_; a bars member that is not an array stays an ordinary member.
    if (it.key() == "bars" && it.value().is_array()) {
      doc.bars_at_ = doc.members_.size();
      doc.members_.emplace_back("bars", Json());
      doc.bars_.reserve(it.value().size());
      for (const Json& b : it.value()) {
        // A bar that bar_from_json rejects is kept verbatim as Json, so unknown layouts pass
        // through.
        if (auto bar = bar_from_json(b))
          doc.bars_.emplace_back(std::move(*bar));
        else
          doc.bars_.emplace_back(b);
      }
    } else {
      doc.members_.emplace_back(it.key(), it.value());
    }
  }
  return doc;
}

Json FootprintDoc::to_json() const {
  if (non_object_) return *non_object_;
  Json j = Json::object();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    // At the placeholder index the array is rebuilt from bars_.
    if (bars_at_ && *bars_at_ == i) {
      Json arr = Json::array();
      for (const auto& slot : bars_) {
        if (const auto* b = std::get_if<FpBar>(&slot))
          arr.push_back(bar_to_json(*b));
        else
          arr.push_back(std::get<Json>(slot));
      }
      j["bars"] = std::move(arr);
    } else {
      j[members_[i].first] = members_[i].second;
    }
  }
  return j;
}

void FootprintDoc::set_bars(std::vector<FpBarSlot> bars) {
  // Setting bars on a non-object document makes it an object holding only bars.
  non_object_.reset();
  bars_ = std::move(bars);
  // An existing placeholder is reused; otherwise a non-array bars member is taken over in place,
  // or bars goes last.
  if (bars_at_) return;
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].first == "bars") {
      members_[i].second = Json();
      bars_at_ = i;
      return;
    }
  }
  bars_at_ = members_.size();
  members_.emplace_back("bars", Json());
}

// Copies everything but the bars into a new document, leaving this one untouched.
FootprintDoc FootprintDoc::with_bars(std::vector<FpBarSlot> bars) const {
  FootprintDoc out;
  out.non_object_ = non_object_;
  out.members_ = members_;
  out.bars_at_ = bars_at_;
  out.set_bars(std::move(bars));
  return out;
}

// The bars placeholder is hidden here, so get("bars") finds nothing while the bars are held apart,
// though contains still reports the key.
const Json* FootprintDoc::get(std::string_view key) const {
  for (std::size_t i = 0; i < members_.size(); ++i)
    if (members_[i].first == key && !(bars_at_ && *bars_at_ == i)) return &members_[i].second;
  return nullptr;
}

bool FootprintDoc::contains(std::string_view key) const {
  for (const auto& m : members_)
    if (m.first == key) return true;
  return false;
}

void FootprintDoc::set(std::string_view key, Json value) {
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (members_[i].first == key) {
      // Setting bars to a plain value drops the held bars, making the member ordinary again.
      if (bars_at_ && *bars_at_ == i) {
        bars_at_.reset();
        bars_.clear();
      }
      members_[i].second = std::move(value);
      return;
    }
  }
  // A new key goes after every existing member, bars included.
  members_.emplace_back(std::string(key), std::move(value));
}

void write_json(JsonWriter& w, const FootprintDoc& doc) {
  // The same walk as to_json, streamed: members in stored order, with the bars spliced in at
  // bars_at_.
  if (doc.non_object_) {
    w.value(*doc.non_object_);
    return;
  }
  w.begin_object();
  for (std::size_t i = 0; i < doc.members_.size(); ++i) {
    w.key(doc.members_[i].first);
    if (doc.bars_at_ && *doc.bars_at_ == i) {
      w.begin_array();
      for (const auto& slot : doc.bars_) {
        if (const auto* b = std::get_if<FpBar>(&slot))
          write_bar(w, *b);
        else
          w.value(std::get<Json>(slot));
      }
      w.end_array();
    } else {
      w.value(doc.members_[i].second);
    }
  }
  w.end_object();
}

namespace {
// A little more than the text of a document usually takes (about 140 bytes a bar, 38 a level and
// 25 a mark written): the text is written into one buffer, not copied through every doubling.
std::size_t text_size_hint(const FootprintDoc& doc) {
  // A base of 1024 bytes, plus 150 per bar, 40 per parsed level and 25 per mark, or 45 per entry
  // of a raw bar's levels array; e.g. one parsed bar with 10 levels and 2 marks gives 1024 + 150 +
  // 400 + 50 = 1624.
  std::size_t bytes = 1024;
  if (!doc.has_bars()) return bytes;
  for (const FpBarSlot& slot : doc.bars()) {
    bytes += 150;
    if (const auto* b = std::get_if<FpBar>(&slot)) {
      bytes += 40 * b->levels.size();
      for (const FpLevel& l : b->levels)
        if (l.mark) bytes += 25;
    } else if (const Json& j = std::get<Json>(slot); j.is_object()) {
      if (auto it = j.find("levels"); it != j.end() && it->is_array()) bytes += 45 * it->size();
    }
  }
  return bytes;
}
}  // namespace

void write_footprint(std::string& out, const FootprintDoc& doc) {
  // The hint is added to out's current size, so text already in out keeps its room.
  out.reserve(out.size() + text_size_hint(doc));
  JsonWriter w(out, JsonWriterOptions{ExponentStyle::Short, 0});
  write_json(w, doc);
}

std::string footprint_text(const FootprintDoc& doc) {
  std::string out;
  write_footprint(out, doc);
  return out;
}

std::optional<Decimal> decimal_from_number_text(std::string_view text) {
  // Plain decimal text goes through parse_decimal_1e9 first; the exponent form is tried only when
  // that fails.
  if (auto d = parse_decimal_1e9(text)) return *d;
  // Exponent form: [-]digits[.digits]e[+|-]digits, exact only when it is a whole count of 1e-9.
  std::size_t pos = 0;
  bool negative = false;
  if (pos < text.size() && text[pos] == '-') {
    negative = true;
    ++pos;
  }
  unsigned __int128 mantissa = 0;
  int frac_digits = 0, digits = 0;
  bool in_frac = false;
  // The mantissa loop stops at the exponent marker; a second '.' or any other non-digit rejects.
  for (; pos < text.size() && text[pos] != 'e' && text[pos] != 'E'; ++pos) {
    const char ch = text[pos];
    if (ch == '.' && !in_frac) {
      in_frac = true;
      continue;
    }
    if (ch < '0' || ch > '9') return std::nullopt;
    // Thirty digits fit easily in unsigned 128 bits, whose maximum is about 3.4e38.
    if (++digits > 30) return std::nullopt;
    mantissa = mantissa * 10 + static_cast<unsigned>(ch - '0');
    if (in_frac) ++frac_digits;
  }
  // No digits, or no exponent marker at all, rejects: text without an e that was not plain decimal
  // has no other reading.
  if (digits == 0 || pos >= text.size()) return std::nullopt;
  ++pos;  // the 'e'
  bool exp_negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) exp_negative = text[pos++] == '-';
  int exponent = 0;
  const char* first = text.data() + pos;
  const char* last = text.data() + text.size();
  // The exponent must start with a digit after at most one sign, so "1e+-5" and "1e" reject; an
  // exponent too big for int makes from_chars fail.
  if (first == last || *first < '0' || *first > '9') return std::nullopt;  // one sign at most
  auto [ptr, ec] = std::from_chars(first, last, exponent);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  // shift is the power of ten from the mantissa to 1e-9 units; e.g. "1.5e-3": mantissa 15, one
  // fraction digit, exponent -3, shift -3 - 1 + 9 = 5, giving 1,500,000 units.
  const long shift = (exp_negative ? -static_cast<long>(exponent) : exponent) - frac_digits + 9;
  unsigned __int128 count = mantissa;
  if (count == 0) return Decimal{0};  // whatever the exponent (no loop over a huge one)
  // A negative shift may drop only trailing zeros; e.g. "1e-10" (mantissa 1, shift -1) is finer
  // than 1e-9 and rejects. With a nonzero count this ends within a few dozen steps.
  if (shift < 0) {
    for (long k = 0; k < -shift; ++k) {
      if (count % 10 != 0) return std::nullopt;
      count /= 10;
    }
  } else {
    for (long k = 0; k < shift; ++k) {
      count *= 10;
      // Stopping just past 2^63 keeps count from wrapping, so a huge exponent ends the loop within
      // about twenty steps.
      if (count > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1)
        return std::nullopt;
    }
  }
  const unsigned __int128 limit = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  if (count > limit) return std::nullopt;  // the smallest count is never produced, as for plain text
  const auto v = static_cast<std::int64_t>(count);
  return Decimal{negative ? -v : v};
}

std::optional<Decimal> decimal_of_double(double v) {
  // A double that is some count of at most 2^52 divided by 1e9 prints as that count (fp_decimal's
  // rule): found without printing, as is zero of either sign ("0.0" and "-0.0" are 0). Larger
  // and inexact values go through the text.
  constexpr std::int64_t kExactLimit = std::int64_t{1} << 52;
  // Zero of either sign compares equal to 0.
  if (v == 0) return Decimal{0};
  // Below 4.6e6, v * 1e9 stays far inside int64 range, so llround is well defined; the bound and
  // the round trip then accept only counts that divide back to exactly v.
  if (std::fabs(v) < 4.6e6) {
    const auto units = static_cast<std::int64_t>(std::llround(v * 1e9));
    if (units <= kExactLimit && units >= -kExactLimit && static_cast<double>(units) / 1e9 == v) return Decimal{units};
  }
  std::string text;
  text.reserve(kMaxDoubleText);
  // Otherwise v is printed and the text parsed, so only a value that reads as a whole count of
  // 1e-9 yields a Decimal.
  write_double(text, v, ExponentStyle::Short);
  return decimal_from_number_text(text);
}

std::optional<Decimal> fp_decimal(const FpNumber& n) {
  constexpr std::int64_t kExactLimit = std::int64_t{1} << 52;
  // exact is used as is only within ±2^52; a larger count is derived again from the double, the
  // same path decimal_of_double takes.
  if (n.exact && n.exact->units <= kExactLimit && n.exact->units >= -kExactLimit) return n.exact;
  return decimal_of_double(n.value);
}

std::optional<Decimal> json_decimal_field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return json_number_decimal(*it);
}

std::optional<Decimal> json_number_decimal(const Json& v) {
  // Floats follow the double rules; integers go through the text of their digits, the same path as
  // any other number text.
  if (v.is_number_float()) return decimal_of_double(v.get<double>());
  if (v.is_number_unsigned() || v.is_number_integer()) {
    // Integers print as their digits.
    if (v.is_number_unsigned()) return decimal_from_number_text(std::to_string(v.get<std::uint64_t>()));
    return decimal_from_number_text(std::to_string(v.get<std::int64_t>()));
  }
  return std::nullopt;
}

// A raw bar gives a time only when it is an object with a t that json_as_i64 accepts.
std::optional<std::int64_t> bar_time(const FpBarSlot& bar) {
  if (const auto* b = std::get_if<FpBar>(&bar)) return b->t;
  const Json& j = std::get<Json>(bar);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("t");
  if (it == j.end()) return std::nullopt;
  return json_as_i64(*it);
}

void mark_price_level(FpLevel& level, const std::optional<ImbalanceMark>& mark) {
  if (!mark) return;
  // A level's first mark is taken whole.
  if (!level.mark) {
    level.mark = mark;
    return;
  }
  // Setting "imb" again keeps its place; "stacked" is only ever set, never cleared.
  level.mark->side = mark->side;
  if (mark->stacked) level.mark->stacked = true;
}

void mark_price_level(Json& level, const std::optional<ImbalanceMark>& mark) {
  if (!mark || !level.is_object()) return;
  // The Json form overwrites imb and adds stacked only when set, never removing an existing
  // stacked: true.
  level["imb"] = mark->side == ImbalanceSide::Buy ? "buy" : "sell";
  if (mark->stacked) level["stacked"] = true;
}

FootprintDoc build_footprint_export(const std::vector<const LiveBar*>& bars, std::uint32_t rows) {
  const std::uint32_t n = live_export_rows(rows);
  // Row height in Decimal units is n native ticks; imbalances compare rows exactly this far apart.
  const Decimal height{static_cast<std::int64_t>(n) * kLiveNativeTick.units};
  std::vector<FpBarSlot> out;
  out.reserve(bars.size());
  // One scratch bar is reused across the loop; only its levels are filled, which is all the mark,
  // total, point-of-control and value-area helpers read.
  LiveBar regrouped;
  for (const LiveBar* bar : bars) {
    regrouped.levels = regroup_levels(*bar, kLiveNativeTick, n);
    const ImbalanceMarks marks = imbalance_marks(regrouped, kDefaultImbalanceRatioMilli,
                                                 kDefaultImbalanceMinVolume, height, kDefaultImbalanceStack);
    FpBar fb;
    // Open time in whole seconds, truncated toward zero.
    fb.t = bar->open_ns / 1'000'000'000;
    fb.o = FpNumber::of(bar->open);
    fb.h = FpNumber::of(bar->high);
    fb.l = FpNumber::of(bar->low);
    fb.c = FpNumber::of(bar->close);
    fb.trades = bar->trades;
    // Volume and delta come from the regrouped rows in 128 bits; of_wide drops the exact Decimal
    // when a result exceeds int64.
    const __int128 buy = ask_total(regrouped), sell = bid_total(regrouped);
    fb.volume = FpNumber::of_wide(buy + sell);
    fb.delta = FpNumber::of_wide(buy - sell);
    fb.levels.reserve(regrouped.levels.size());
    auto mark_it = marks.begin();
    for (const auto& row : regrouped.levels) {
      FpLevel level{FpNumber::of(row.price), FpNumber::of(row.level.bid_volume),
                    FpNumber::of(row.level.ask_volume), std::nullopt};
      while (mark_it != marks.end() && mark_it->first < row.price) ++mark_it;
      if (mark_it != marks.end() && mark_it->first == row.price) mark_price_level(level, mark_it->second);
      fb.levels.push_back(std::move(level));
    }
    // poc, then val and vah, go into the tail after levels, in that order.
    if (auto poc = point_of_control(regrouped)) fb.tail.push_back(FpMember{"poc", FpNumber::of(*poc)});
    if (auto va = value_area(regrouped, kDefaultValueAreaPermille)) {
      fb.tail.push_back(FpMember{"val", FpNumber::of(va->first)});
      fb.tail.push_back(FpMember{"vah", FpNumber::of(va->second)});
    }
    out.emplace_back(std::move(fb));
  }
  // The first bar's instrument names the document; an empty list is named unknown.
  return live_export_document(bars.empty() ? nullptr : bars.front(), rows, std::move(out));
}

double live_export_display_tick(std::uint32_t rows) {
  // The same row height build_footprint_export uses, as a double.
  return FpNumber::of(Decimal{static_cast<std::int64_t>(live_export_rows(rows)) * kLiveNativeTick.units}).value;
}

FootprintDoc live_export_document(const LiveBar* first, std::uint32_t rows, std::vector<FpBarSlot> bars) {
  // Members are set in a fixed order, instrument first and bars last, which is the order they are
  // written.
  FootprintDoc doc;
  if (!first) {
    doc.set("instrument", "unknown");
  } else {
    const Instrument& ins = first->instrument;
    std::string name(display_venue(ins.venue));
    name += ':';
    name += display_symbol(ins.symbol);
    doc.set("instrument", std::move(name));
  }
  doc.set("native_tick", 0.1);
  doc.set("display_tick", live_export_display_tick(rows));
  doc.set("aggregation", live_export_rows(rows));
  doc.set("source", "live");
  doc.set_bars(std::move(bars));
  return doc;
}


FootprintDoc build_footprint_export(const std::vector<LiveBar>& bars, std::uint32_t rows) {
  // Only pointers are collected; the pointer overload reads the bars in place without copying
  // them.
  std::vector<const LiveBar*> refs;
  refs.reserve(bars.size());
  for (const auto& b : bars) refs.push_back(&b);
  return build_footprint_export(refs, rows);
}

}  // namespace qel
