/*
 * Finds RSI and cumulative-delta divergences in footprint bars. Bars arrive as raw Json objects or
 * typed FpBar slots and become DivergenceBar values with millisecond times; bars that cannot be
 * read are skipped. detect_divergences turns candle bodies and closes into 1e-9 decimals and runs
 * find_divergences over a 14-period Wilder RSI. When every bar carries a delta, it also runs
 * find_divergences over the running delta sum. Each pair found is named through
 * divergence_narrative, and the results are ordered by time.
 */
#include "analysis/signals/divergences.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/wide.h"
#include "json/reader.h"

namespace qel {
namespace {

std::optional<double> json_number(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing or non-numeric field reads as absent, and integers come back as doubles.
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

struct Common {
  std::int64_t t_ms;
  double h, l, c;
  std::optional<double> delta;
};

// Requires an object with an integer "t" in seconds and numeric "h", "l" and "c"; "delta" stays
// optional.
std::optional<Common> read_common(const Json& e) {
  if (!e.is_object()) return std::nullopt;
  auto t_it = e.find("t");
  if (t_it == e.end()) return std::nullopt;
  auto t = json_as_i64(*t_it);
  if (!t) return std::nullopt;
  auto h = json_number(e, "h"), l = json_number(e, "l"), c = json_number(e, "c");
  if (!h || !l || !c) return std::nullopt;
  // The time becomes milliseconds, saturating instead of overflowing.
  return Common{saturating_mul(*t, 1000), *h, *l, *c, json_number(e, "delta")};
}

}  // namespace

// NaN gives 0. The result is rounded to the nearest 1e-9, so 1.5 gives 1'500'000'000.
Decimal decimal_from_float(double x) {
  if (std::isnan(x)) return Decimal{0};
  const double scaled = std::round(x * 1e9);
  // 2^63 is the first double past the 64-bit range, so anything at or beyond it, infinities
  // included, saturates before the cast.
  if (scaled >= 9223372036854775808.0) return Decimal{std::numeric_limits<std::int64_t>::max()};
  if (scaled <= -9223372036854775808.0) return Decimal{std::numeric_limits<std::int64_t>::min()};
  return Decimal{static_cast<std::int64_t>(scaled)};
}

std::optional<DivergenceBar> read_divergence_bar(const Json& e) {
  auto c = read_common(e);
  if (!c) return std::nullopt;
  auto o = json_number(e, "o");
  // "o" is required only here; read_bar_row accepts bars without it.
  if (!o) return std::nullopt;
  return DivergenceBar{c->t_ms, *o, c->h, c->l, c->c, c->delta};
}

std::optional<BarRow> read_bar_row(const Json& e) {
  auto c = read_common(e);
  if (!c) return std::nullopt;
  // A missing "volume" reads as 0.
  return BarRow{c->t_ms, decimal_from_float(c->h), decimal_from_float(c->l), decimal_from_float(c->c),
                json_number(e, "volume").value_or(0.0), c->delta};
}

// A typed bar always has an integer "t" and numbers for every field.
std::optional<DivergenceBar> read_divergence_bar(const FpBarSlot& slot) {
  if (const Json* j = std::get_if<Json>(&slot)) return read_divergence_bar(*j);
  const FpBar& b = std::get<FpBar>(slot);
  return DivergenceBar{saturating_mul(b.t, 1000), b.o.value, b.h.value, b.l.value, b.c.value, b.delta.value};
}

std::optional<BarRow> read_bar_row(const FpBarSlot& slot) {
  if (const Json* j = std::get_if<Json>(&slot)) return read_bar_row(*j);
  const FpBar& b = std::get<FpBar>(slot);
  return BarRow{saturating_mul(b.t, 1000), decimal_from_float(b.h.value), decimal_from_float(b.l.value),
                decimal_from_float(b.c.value), b.volume.value, b.delta.value};
}

std::vector<Divergence> detect_divergences(const std::vector<DivergenceBar>& bars, std::string_view timeframe,
                                           std::string_view source, const DivergenceSettings& settings) {
  std::vector<Divergence> out;
  // 15 is one more than the RSI period used below.
  if (bars.size() < 15) return out;
  std::vector<Decimal> top, bottom, close;
  std::vector<NarrativeBar> times;
  top.reserve(bars.size());
  bottom.reserve(bars.size());
  close.reserve(bars.size());
  times.reserve(bars.size());
  bool every_delta = true;
  for (const DivergenceBar& b : bars) {
    // fmax/fmin take the other side when one is NaN.
    top.push_back(decimal_from_float(std::fmax(b.o, b.c)));
    bottom.push_back(decimal_from_float(std::fmin(b.o, b.c)));
    close.push_back(decimal_from_float(b.c));
    times.push_back(NarrativeBar{b.t_ms});
    // A single bar without a delta disables the whole CVD pass.
    if (!b.delta) every_delta = false;
  }

  const auto rsi = wilder_rsi(close, 14);
  for (const DivergencePair& p : find_divergences(top, bottom, close, rsi, settings)) {
    const char* key = p.kind == DivergenceKind::Regular  ? "rsi_divergence.regular"
                      : p.kind == DivergenceKind::Hidden ? "rsi_divergence.hidden"
                                                         : "rsi_divergence.exaggerated";
    if (auto d = divergence_narrative(times, p, key, "RSI", timeframe, source)) out.push_back(std::move(*d));
  }

  if (every_delta) {
    std::vector<std::optional<double>> cvd;
    cvd.reserve(bars.size());
    double run = 0, abs_sum = 0;
    for (const DivergenceBar& b : bars) {
      // cvd is the running sum of deltas; abs_sum feeds the mean absolute delta used below.
      run += *b.delta;
      abs_sum += std::fabs(*b.delta);
      cvd.emplace_back(run);
    }
    DivergenceSettings pass = settings;
    // The CVD pass drops the zone filters and sets its equal band to flow_equal_bars times the
    // mean absolute delta. For example, deltas 10, -30 and 20 with flow_equal_bars 0.5 give a band
    // of 10.
    pass.zone_filters = false;
    pass.oscillator_equal_band_pct = settings.flow_equal_bars * (abs_sum / static_cast<double>(bars.size()));
    for (const DivergencePair& p : find_divergences(top, bottom, close, cvd, pass)) {
      // Exaggerated pairs are reported only for RSI.
      if (p.kind == DivergenceKind::Exaggerated) continue;
      const char* key = p.kind == DivergenceKind::Regular ? "cvd_divergence.regular_time_based"
                                                          : "cvd_divergence.hidden_time_based";
      if (auto d = divergence_narrative(times, p, key, "CVD", timeframe, source)) out.push_back(std::move(*d));
    }
  }

  // The stable sort keeps RSI findings ahead of CVD ones when both share a time.
  std::stable_sort(out.begin(), out.end(),
                   [](const Divergence& a, const Divergence& b) { return a.at_ms < b.at_ms; });
  return out;
}

std::vector<Divergence> detect_footprint_divergences(const Json& document, std::string_view timeframe,
                                                     std::string_view source, const DivergenceSettings& settings) {
  if (!document.is_object()) return {};
  auto it = document.find("bars");
  if (it == document.end() || !it->is_array()) return {};
  std::vector<DivergenceBar> bars;
  bars.reserve(it->size());
  for (const Json& e : *it)
    if (auto b = read_divergence_bar(e)) bars.push_back(*b);
  return detect_divergences(bars, timeframe, source, settings);
}

std::vector<Divergence> detect_footprint_divergences(const FootprintDoc& document, std::string_view timeframe,
                                                     std::string_view source, const DivergenceSettings& settings) {
  // The same flow as the Json overload, over typed or raw slots.
  if (!document.is_object() || !document.has_bars()) return {};
  std::vector<DivergenceBar> bars;
  bars.reserve(document.bars().size());
  for (const FpBarSlot& e : document.bars())
    if (auto b = read_divergence_bar(e)) bars.push_back(*b);
  return detect_divergences(bars, timeframe, source, settings);
}

}  // namespace qel
