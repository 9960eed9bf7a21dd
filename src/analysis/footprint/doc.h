#pragma once
// The footprint document: the one JSON shape of every footprint answer and of the static export
// file, held typed rather than as a document model (answers reach tens of megabytes).
//
// Top-level members keep their order; "bars", when it is an array, is held as typed bars. A bar
// with the known layout ("t", "o", "h", "l", "c", "trades", "volume", "delta", "levels", then any
// further members such as "poc", "val", "vah", "archived") is a FpBar; any other element stays a
// JSON value and is read by the JSON rules. Numbers keep the double the JSON carries and, when
// this program made them, the exact Decimal they came from.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "analysis/footprint/bar.h"
#include "core/decimal.h"
#include "json/writer.h"

namespace qel {

struct FpNumber {
  double value = 0;
  std::optional<Decimal> exact;  // the count this program wrote the number from

  static FpNumber of(Decimal d);
  // A 128-bit count of 1e-9, divided (never multiplied by 1e-9) into a double.
  static FpNumber of_wide(__int128 units);
  static FpNumber of_double(double v) { return FpNumber{v, std::nullopt}; }
  friend bool operator==(const FpNumber&, const FpNumber&) = default;
};

struct FpLevel {
  FpNumber p, b, a;
  std::optional<ImbalanceMark> mark;  // "imb", and "stacked" only when stacked
  friend bool operator==(const FpLevel&, const FpLevel&) = default;
};

// A member after "levels": a typed number ("poc", "val", "vah") or any JSON value.
struct FpMember {
  std::string key;
  std::variant<FpNumber, Json> value;
  friend bool operator==(const FpMember&, const FpMember&) = default;
};

struct FpBar {
  std::int64_t t = 0;  // open time, whole seconds
  FpNumber o, h, l, c;
  std::uint64_t trades = 0;
  FpNumber volume, delta;
  std::vector<FpLevel> levels;
  std::vector<FpMember> tail;  // in order
  // Bars made from candles spell "volume" and "delta" before "trades".
  bool trades_after_delta = false;

  const FpMember* find(std::string_view key) const;
  FpMember* find(std::string_view key);
  // Sets a member after "levels": replaced in place when present, appended otherwise.
  void set(std::string_view key, std::variant<FpNumber, Json> value);
  void erase(std::string_view key);
  friend bool operator==(const FpBar&, const FpBar&) = default;
};

using FpBarSlot = std::variant<FpBar, Json>;

class FootprintDoc {
 public:
  FootprintDoc() = default;  // an empty object

  // From a document-model value (the static export, a test fixture).
  static FootprintDoc from_json(const Json& j);
  // The equivalent document-model value.
  Json to_json() const;

  bool is_object() const { return !non_object_; }
  // Whether "bars" is present and an array.
  bool has_bars() const { return bars_at_.has_value(); }
  std::vector<FpBarSlot>& bars() { return bars_; }
  const std::vector<FpBarSlot>& bars() const { return bars_; }
  // Sets "bars" to the given array: in place when the key exists, appended otherwise.
  void set_bars(std::vector<FpBarSlot> bars);
  // A copy of the other members with these bars in the place of "bars".
  FootprintDoc with_bars(std::vector<FpBarSlot> bars) const;

  // A member other than an array "bars"; null when absent.
  const Json* get(std::string_view key) const;
  bool contains(std::string_view key) const;
  // Sets a member (in place when present, appended otherwise). Not for "bars".
  void set(std::string_view key, Json value);
  // A non-object document (kept as it is).
  const Json* non_object() const { return non_object_ ? &*non_object_ : nullptr; }

  friend void write_json(JsonWriter& w, const FootprintDoc& doc);

 private:
  std::optional<Json> non_object_;
  std::vector<std::pair<std::string, Json>> members_;  // the bars slot holds null
  std::optional<std::size_t> bars_at_;
  std::vector<FpBarSlot> bars_;
};

// The document as compact JSON text, numbers in the footprint spelling ("2.5e16", "1e-6").
void write_footprint(std::string& out, const FootprintDoc& doc);
std::string footprint_text(const FootprintDoc& doc);

// ---- Reading numbers back into Decimal.

// A plain decimal text, or an exponent form ("1e-6") that is a whole number of 1e-9 in range.
std::optional<Decimal> decimal_from_number_text(std::string_view text);
// The double as printed by the writer, read back as above.
std::optional<Decimal> decimal_of_double(double v);
// The exact count when it provably equals the printed number's reading (|count| <= 2^52),
// else the printed number read back.
std::optional<Decimal> fp_decimal(const FpNumber& n);
// A number member of an object read back through its printed text; none when the value is not
// an object, lacks the key, or holds no number, or the text does not read.
std::optional<Decimal> json_decimal_field(const Json& obj, std::string_view key);
// The same for a value itself (a number, else none).
std::optional<Decimal> json_number_decimal(const Json& v);

// The "t" of a bar element: a typed bar's, or a JSON integer within the signed 64-bit range.
std::optional<std::int64_t> bar_time(const FpBarSlot& bar);

// Sets (or leaves) the marks of one price row: "imb" = "buy"/"sell", then "stacked": true.
void mark_price_level(FpLevel& level, const std::optional<ImbalanceMark>& mark);
void mark_price_level(Json& level, const std::optional<ImbalanceMark>& mark);

// The footprint document of in-memory bars at a row height of rows x 0.1 (rows 0 counts as 1).
FootprintDoc build_footprint_export(const std::vector<const LiveBar*>& bars, std::uint32_t rows);
FootprintDoc build_footprint_export(const std::vector<LiveBar>& bars, std::uint32_t rows);

}  // namespace qel
