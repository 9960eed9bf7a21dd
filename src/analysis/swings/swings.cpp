/*
 * Computes bar-series indicators over Decimal prices, whose `units` are read as counts of 1e-9.
 * find_divergences calls atr_swings, which builds on wilder_atr, and then pairs consecutive swings
 * of the same kind against an oscillator series, such as the one wilder_rsi produces.
 * divergence_narrative turns one pair into a Divergence record with its sentence and its
 * signal_label. fractal_pivots, lookup_weight and signal_label stand apart from this chain. No
 * state is shared between calls.
 */
#include "analysis/swings/swings.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace qel {
namespace {

// Counts above 2^53 are rounded when widened to a double.
double as_float(Decimal d) { return static_cast<double>(d.units); }

// The exact difference a - b of two counts as a float.
double diff(Decimal a, Decimal b) {
  // Subtracting in 128 bits keeps two extreme int64 counts from overflowing before the difference
  // is rounded to a double.
  return static_cast<double>(static_cast<__int128>(a.units) - b.units);
}

// Zero average loss gives 100 when there is any gain and 50 when there is none. Otherwise, for
// example, avg_gain 2 and avg_loss 1 give 100 - 100/3 = 66.67.
double rsi_of(double avg_gain, double avg_loss) {
  if (avg_loss <= 0) return avg_gain <= 0 ? 50.0 : 100.0;
  return 100.0 - 100.0 / (avg_gain / avg_loss + 1.0);
}

// NaN gives 0. Values at or beyond ±2^63 saturate, and anything else truncates toward zero.
std::int64_t truncate_saturating(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

// The output has one slot per close, and slots before `period` stay empty. Index n is seeded from
// the plain mean of the first n changes, and later slots use Wilder smoothing, avg = (avg·(n-1) +
// x)/n. With period 14 and 15 closes, only out[14] is set. A period of 0, or one not below the
// number of closes, leaves every slot empty.
std::vector<std::optional<double>> wilder_rsi(const std::vector<Decimal>& closes, std::size_t period) {
  const std::size_t n = period;
  std::vector<std::optional<double>> out(closes.size());
  if (n == 0 || n >= closes.size()) return out;
  auto change = [&](std::size_t i) { return as_float(closes[i]) / 1e9 - as_float(closes[i - 1]) / 1e9; };
  double gain = 0, loss = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    const double d = change(i);
    if (d > 0)
      gain += d;
    else
      loss += -d;
  }
  const double nf = static_cast<double>(n);
  double avg_gain = gain / nf, avg_loss = loss / nf;
  out[n] = rsi_of(avg_gain, avg_loss);
  for (std::size_t i = n + 1; i < closes.size(); ++i) {
    const double d = change(i);
    // fma forms avg·(n-1) + gain with a single rounding before the divide.
    avg_gain = std::fma(avg_gain, nf - 1, std::max(d, 0.0)) / nf;
    avg_loss = std::fma(avg_loss, nf - 1, std::max(-d, 0.0)) / nf;
    out[i] = rsi_of(avg_gain, avg_loss);
  }
  return out;
}

// Works over the shortest of the three series and returns true-range averages in raw counts,
// truncated to int64. Bar 0 never contributes, because each true range needs the previous close.
// With period 3, out[3] is the mean of the true ranges at bars 1 to 3.
std::vector<std::optional<std::int64_t>> wilder_atr(const std::vector<Decimal>& highs,
                                                    const std::vector<Decimal>& lows,
                                                    const std::vector<Decimal>& closes,
                                                    std::uint64_t period) {
  const std::size_t m = std::min({highs.size(), lows.size(), closes.size()});
  std::vector<std::optional<std::int64_t>> out(m);
  if (period == 0 || period >= m) return out;
  const std::size_t n = static_cast<std::size_t>(period);
  auto tr = [&](std::size_t i) {
    const double h = as_float(highs[i]), l = as_float(lows[i]), pc = as_float(closes[i - 1]);
    // The true range is the largest of high - low, |high - previous close| and |low - previous
    // close|.
    return std::fmax(std::fmax(h - l, std::fabs(h - pc)), std::fabs(l - pc));
  };
  double sum = 0;
  for (std::size_t i = 1; i <= n; ++i) sum += tr(i);
  const double nf = static_cast<double>(n);
  double atr = sum / nf;
  out[n] = truncate_saturating(atr);
  for (std::size_t i = n + 1; i < m; ++i) {
    atr = (tr(i) + atr * (nf - 1)) / nf;
    out[i] = truncate_saturating(atr);
  }
  return out;
}

// Starts at the first bar that has an ATR and tracks a running extreme. Only after price turns
// away from that extreme by at least the threshold is the extreme's bar pushed as a swing. Pushed
// swings therefore alternate between High and Low, and the extreme still being tracked at the end
// is never output.
std::vector<Swing> atr_swings(const std::vector<Decimal>& highs, const std::vector<Decimal>& lows,
                              const std::vector<Decimal>& closes, std::uint64_t atr_period,
                              double min_swing_atr) {
  std::vector<Swing> out;
  const auto atr = wilder_atr(highs, lows, closes, atr_period);
  std::size_t s = 0;
  while (s < atr.size() && !atr[s]) ++s;
  if (s >= atr.size()) return out;
  const std::size_t end = std::min({highs.size(), lows.size(), closes.size()});
  enum class Track { Unknown, High, Low } dir = Track::Unknown;
  std::size_t c = s;
  Decimal H = highs[s], L = lows[s];
  for (std::size_t i = s; i < end; ++i) {
    // The threshold is ATR × min_swing_atr in counts: an ATR of 2e9 (2.0) with multiplier 2.0
    // needs a 4.0 move. A bar whose threshold is not positive, including a NaN multiplier, is
    // skipped outright and does not update the extremes.
    const double threshold = atr[i] ? static_cast<double>(*atr[i]) * min_swing_atr : 0.0;
    if (!(threshold > 0)) continue;
    switch (dir) {
      case Track::Unknown:
        H = std::max(H, highs[i]);
        L = std::min(L, lows[i]);
        // The drop from the highest high is tested first, so a bar that moves the threshold both
        // ways starts a down leg.
        if (diff(H, lows[i]) >= threshold) {
          dir = Track::Low;
          c = i;
          L = lows[i];
        } else if (diff(highs[i], L) >= threshold) {
          dir = Track::High;
          c = i;
          H = highs[i];
        }
        break;
      case Track::High:
        // Because the test is >=, an equal high moves the candidate to the later bar; lows use <=
        // in the same way.
        if (highs[i] >= H) {
          H = highs[i];
          c = i;
        } else if (diff(H, lows[i]) >= threshold) {
          // The swing is recorded at candidate c, and the reversal bar i becomes the first low
          // candidate.
          out.push_back(Swing{c, H, SwingKind::High});
          dir = Track::Low;
          c = i;
          L = lows[i];
        }
        break;
      case Track::Low:
        if (lows[i] <= L) {
          L = lows[i];
          c = i;
        } else if (diff(highs[i], L) >= threshold) {
          out.push_back(Swing{c, L, SwingKind::Low});
          dir = Track::High;
          c = i;
          H = highs[i];
        }
        break;
    }
  }
  return out;
}

// Pairs each swing only with the previous swing of the same kind, running lows first and highs
// second. A skipped pair still advances `prev`. For example, with max_span 100, swings at 20 and
// 130 are not paired, but 130 still pairs with the next one. The result is ordered by the index of
// the second swing.
std::vector<DivergencePair> find_divergences(const std::vector<Decimal>& highs,
                                             const std::vector<Decimal>& lows,
                                             const std::vector<Decimal>& closes,
                                             const std::vector<std::optional<double>>& oscillator,
                                             const DivergenceSettings& settings) {
  const auto swings = atr_swings(highs, lows, closes, settings.atr_period, settings.min_swing_atr);
  std::vector<DivergencePair> out;
  // Any index past the end of the oscillator series reads as empty, so that pair is dropped.
  auto osc = [&](std::size_t i) -> std::optional<double> {
    return i < oscillator.size() ? oscillator[i] : std::nullopt;
  };
  for (SwingKind kind : {SwingKind::Low, SwingKind::High}) {
    const bool lows_kind = kind == SwingKind::Low;
    const Swing* prev = nullptr;
    for (const Swing& g : swings) {
      if (g.kind != kind) continue;
      const Swing* f = prev;
      prev = &g;
      if (!f) continue;
      const std::size_t span = g.index > f->index ? g.index - f->index : 0;
      if (span > settings.max_span) continue;
      const auto oa = osc(f->index), ob = osc(g.index);
      if (!oa || !ob) continue;
      // The band is a percentage of the first swing's price, in counts. At a price of 50,000 with
      // 0.02%, the band is 10.0 in price, and moves within it count as Equal.
      const double band = std::fabs(settings.price_equal_band_pct * as_float(f->price) / 100.0);
      enum class Rel { Equal, Lower, Higher } rel;
      if (std::fabs(diff(g.price, f->price)) <= band)
        rel = Rel::Equal;
      else
        rel = g.price <= f->price ? Rel::Lower : Rel::Higher;
      const double a = *oa, b = *ob;
      // Oscillator changes within the band (2.0 by default) drop the pair, so an Equal-price pair
      // needs a clear oscillator move to count as Exaggerated.
      if (std::fabs(b - a) <= settings.oscillator_equal_band_pct) continue;
      std::optional<DivergenceKind> dk;
      // For lows, a lower price with a higher oscillator is Regular, a higher price with a lower
      // one is Hidden, and an equal price with a higher one is Exaggerated. The highs branch
      // mirrors this.
      if (lows_kind) {
        if (rel == Rel::Lower && b > a) dk = DivergenceKind::Regular;
        if (rel == Rel::Higher && b < a) dk = DivergenceKind::Hidden;
        if (rel == Rel::Equal && b > a) dk = DivergenceKind::Exaggerated;
      } else {
        if (rel == Rel::Higher && b < a) dk = DivergenceKind::Regular;
        if (rel == Rel::Lower && b > a) dk = DivergenceKind::Hidden;
        if (rel == Rel::Equal && b < a) dk = DivergenceKind::Exaggerated;
      }
      if (!dk) continue;
      if (settings.zone_filters) {
        // Written as "must reach the limit" so that a limit that is not a number admits nothing.
        const bool hidden = *dk == DivergenceKind::Hidden;
        // For lows, the smaller oscillator value must reach the oversold limit, or hidden_bull_max
        // when the kind is Hidden; Exaggerated uses the Regular limits. For example, a Regular
        // pair at RSI 30 and 42 passes, since 30 ≤ 35.
        if (lows_kind) {
          const double lo = std::min(a, b);
          if (!(lo <= (hidden ? settings.hidden_bull_max : settings.regular_oversold))) continue;
        } else {
          const double hi = std::max(a, b);
          if (!(hi >= (hidden ? settings.hidden_bear_min : settings.regular_overbought))) continue;
        }
      }
      out.push_back(DivergencePair{a, b, *f, g, *dk,
                                   lows_kind ? DivergenceDirection::Bullish : DivergenceDirection::Bearish});
    }
  }
  // The sort is stable, so on equal indexes a pair from the lows pass stays ahead of one from the
  // highs pass.
  std::stable_sort(out.begin(), out.end(), [](const DivergencePair& x, const DivergencePair& y) {
    return x.second.index < y.second.index;
  });
  return out;
}

// The sentence is picked by kind and by the first swing's side, and every "OSC" in it is replaced
// by oscillator_name. Prices are given as counts divided by 1e9. The text reads like "Bullish RSI
// divergence across 12 bars between two confirmed swings. … (28.4 to 36.1), which reads as
// exhaustion."
std::optional<Divergence> divergence_narrative(const std::vector<NarrativeBar>& bars,
                                               const DivergencePair& pair, std::string_view kind_key,
                                               std::string_view oscillator_name,
                                               std::string_view timeframe, std::string_view source) {
  if (pair.first.index >= bars.size() || pair.second.index >= bars.size()) return std::nullopt;
  const bool lows = pair.first.kind == SwingKind::Low;
  std::string_view sentence, reading;
  switch (pair.kind) {
    case DivergenceKind::Regular:
      sentence = lows ? "Price made a lower low while OSC made a higher low"
                      : "Price made a higher high while OSC made a lower high";
      reading = "exhaustion";
      break;
    case DivergenceKind::Hidden:
      sentence = lows ? "Price made a higher low while OSC made a lower low"
                      : "Price made a lower high while OSC made a higher high";
      reading = "absorption";
      break;
    case DivergenceKind::Exaggerated:
      sentence = lows ? "Price made an equal low while OSC made a higher low"
                      : "Price made an equal high while OSC made a lower high";
      reading = "momentum failing across a double extreme";
      break;
  }
  std::string filled;
  // The text is scanned one character at a time so that each occurrence of "OSC" is replaced, not
  // just the first.
  for (std::size_t i = 0; i < sentence.size();) {
    if (sentence.substr(i, 3) == "OSC") {
      filled += oscillator_name;
      i += 3;
    } else {
      filled += sentence[i++];
    }
  }
  const bool bull = pair.direction == DivergenceDirection::Bullish;
  const std::size_t span =
      pair.second.index > pair.first.index ? pair.second.index - pair.first.index : 0;
  Divergence d;
  d.kind = std::string(kind_key);
  d.label = signal_label(kind_key);
  d.side = bull ? "bull" : "bear";
  d.timeframe = std::string(timeframe);
  d.source = std::string(source);
  d.text = fmt::format(
      "{} {} divergence across {} bars between two confirmed swings. {} ({:.1f} to {:.1f}), "
      "which reads as {}.",
      capitalize_first(bull ? "bullish" : "bearish"), oscillator_name, span, filled,
      pair.osc_first, pair.osc_second, reading);
  d.at_ms = bars[pair.second.index].t_ms;
  d.price = as_float(pair.second.price) / 1e9;
  d.from_ms = bars[pair.first.index].t_ms;
  d.from_price = as_float(pair.first.price) / 1e9;
  return d;
}

// Bar k is a pivot high when its high is strictly above the two bars on each side, and a pivot low
// likewise; when both hold, the high wins. An equal neighbour rules a bar out. The first two and
// last two bars are never tested, and fewer than five bars give nothing.
std::vector<Pivot> fractal_pivots(const std::vector<PivotBar>& bars) {
  std::vector<Pivot> out;
  if (bars.size() < 5) return out;
  for (std::size_t k = 2; k + 3 <= bars.size(); ++k) {
    const std::size_t nb[] = {k - 2, k - 1, k + 1, k + 2};
    bool high = true, low = true;
    for (std::size_t j : nb) {
      if (!(bars[k].high > bars[j].high)) high = false;
      if (!(bars[k].low < bars[j].low)) low = false;
    }
    if (high)
      out.push_back(Pivot{bars[k].time, bars[k].high, false});
    else if (low)
      out.push_back(Pivot{bars[k].time, bars[k].low, true});
  }
  return out;
}

double lookup_weight(const toml::table& weights, std::vector<std::string>& bad_settings,
                     std::string_view section, std::string_view key, double fallback) {
  // A missing section, a missing key, a non-number, a non-finite value and a negative value all
  // fall through to the fallback and are recorded.
  if (const toml::table* sec = weights[section].as_table()) {
    const toml::node* v = sec->get(key);
    std::optional<double> got;
    if (v) {
      if (auto i = v->as_integer())
        got = static_cast<double>(i->get());
      else if (auto f = v->as_floating_point())
        got = f->get();
    }
    // -0.0 passes the >= 0 test, and the equality test returns it as +0.0.
    if (got && std::isfinite(*got) && *got >= 0) return *got == 0 ? 0.0 : *got;
  }
  bad_settings.push_back(fmt::format("{}.{}", section, key));
  return fallback;
}

// Only the text after the last dot is looked up. For a key not in the table, underscores become
// spaces, so "x.bar_baz" gives "bar baz".
std::string signal_label(std::string_view kind_key) {
  const std::size_t dot = kind_key.rfind('.');
  const std::string_view part = dot == std::string_view::npos ? kind_key : kind_key.substr(dot + 1);
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"regular", "RSI div (regular)"},
      {"hidden", "RSI div (hidden)"},
      {"exaggerated", "RSI div (exaggerated)"},
      {"regular_time_based", "CVD div (regular)"},
      {"hidden_time_based", "CVD div (hidden)"},
      {"tpo_poc", "TPO POC"},
      {"tpo_vah", "TPO VAH"},
      {"tpo_val", "TPO VAL"},
      {"volume_poc", "volume POC"},
      {"volume_vah", "volume VAH"},
      {"volume_val", "volume VAL"},
      {"naked_poc", "naked POC"},
      {"anchored_vwap", "session VWAP"},
      {"fib_786_886", "fib 0.786-0.886"},
      {"oi_delta", "OI delta"},
      {"oi_squeeze", "OI squeeze"},
      {"oi_divergence", "OI divergence"},
      {"oi_top_longing", "OI top-longing"},
      {"oi_bottom_shorting", "OI bottom-shorting"},
      {"stacked_imbalance", "Stacked imbalance"},
      {"imbalance_support", "Imbalance support"},
      {"liquidation_flush", "Liquidation flush"},
  };
  for (const auto& [k, label] : kLabels)
    if (k == part) return std::string(label);
  std::string out(part);
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

}  // namespace qel
