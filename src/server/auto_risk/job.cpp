/*
 * Gathers the inputs of one auto-risk planning pass and runs the planner on them.
 * evaluate_risk_systems_task reads the sizing limit, the last one-minute close, the TPO row height
 * from weights.toml and the recent divergences across timeframes. Only the sizing limit stops the
 * pass; every other gap becomes a note, and the plan then goes without that input. The PlanContext
 * it builds carries a bar loader that later calls load_closed_bars for each timeframe. The bar
 * helpers turn a timeframe into a bar length, choose a window and drop the bars still open at now.
 */
#include "server/auto_risk/job.h"

#include <algorithm>
#include <cmath>

#include "analysis/footprint/bar.h"
#include "analysis/signals/divergences.h"
#include "analysis/signals/settings.h"
#include "core/wide.h"
#include "json/plain_number.h"
#include "server/positions/sizing_limit.h"
#include "store/settings.h"

namespace qel::auto_risk {
namespace {

// Ordered shortest first; timeframes shorter than the strictness's shortest divergence timeframe
// are skipped.
constexpr const char* kDivergenceTimeframes[] = {"1m", "3m", "5m", "15m", "30m", "1h", "2h", "4h"};

// ms rounded up to whole seconds.
std::int64_t ceil_seconds(std::int64_t ms) {
  // For example, 1500 ms gives q 1 and remainder 500, so 2 s, while 2000 gives 2; a negative value
  // such as -1500 truncates to -1, which is already its ceiling.
  const std::int64_t q = ms / 1000;
  return (ms % 1000 > 0) ? q + 1 : q;
}

std::optional<std::uint32_t> whole_u32(const toml::node* node) {
  if (!node) return std::nullopt;
  // value_exact rejects floats, and the range check keeps 0 to 2^32-1, so -1 and 4294967296 both
  // give none.
  const auto v = node->value_exact<std::int64_t>();
  if (!v || *v < 0 || *v > 0xFFFF'FFFFll) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<double> number_of(const toml::node* node) {
  if (!node) return std::nullopt;
  // Integers count too, so value_area_pct = 70 reads as 70.0.
  if (const auto* i = node->as_integer()) return static_cast<double>(i->get());
  if (const auto* f = node->as_floating_point()) return f->get();
  return std::nullopt;
}

std::optional<double> last_close(const FootprintDoc& doc) {
  if (!doc.has_bars() || doc.bars().empty()) return std::nullopt;
  const FpBarSlot& last = doc.bars().back();
  // A slot holds either a decoded bar or raw JSON, whose "c" must be a number.
  if (const auto* b = std::get_if<FpBar>(&last)) return b->c.value;
  const Json& j = std::get<Json>(last);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("c");
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

std::optional<std::int64_t> bar_length_ms(std::string_view timeframe) {
  if (timeframe == "10s") return 10'000;
  if (timeframe == "30s") return 30'000;
  const auto minutes = timeframe_minutes(timeframe);
  // An unknown timeframe, or one of zero minutes, has no bar length, and callers then load no
  // bars.
  if (!minutes || *minutes == 0) return std::nullopt;
  return static_cast<std::int64_t>(*minutes) * 60'000;
}

std::optional<std::int64_t> closed_bars_start_ms(std::string_view timeframe, std::int64_t now, std::int64_t updated) {
  const auto len = bar_length_ms(timeframe);
  if (!len) return std::nullopt;
  // For 1m bars (60000 ms), a is 200 bars back (now - 12,000,000), b is 10 bars before the last
  // update and c is 5000 bars back (now - 300,000,000). The earlier of a and b wins, but never
  // before c: an update 3 h ago gives b = now - 11,400,000, so a is used; one 10 days ago falls
  // before c, so c is used. Saturating arithmetic keeps long lengths from overflowing.
  const std::int64_t a = saturating_sub(now, saturating_mul(200, *len));
  const std::int64_t b = saturating_sub(updated, saturating_mul(10, *len));
  const std::int64_t c = saturating_sub(now, saturating_mul(5000, *len));
  return std::max(c, std::min(a, b));
}

std::vector<BarRow> load_closed_bars(const FootprintReader& read, std::string_view timeframe, std::int64_t now_ms,
                                     std::int64_t updated_ms) {
  const auto start = closed_bars_start_ms(timeframe, now_ms, updated_ms);
  if (!start) return {};
  return drop_unclosed_bars(footprint_bar_rows(read, timeframe, *start), timeframe, now_ms);
}

std::vector<BarRow> footprint_bar_rows(const FootprintReader& read, std::string_view timeframe, std::int64_t since_ms) {
  if (!read) return {};
  // Rounding up means the window starts at or after since_ms.
  auto doc = read(timeframe, ceil_seconds(since_ms), std::nullopt);
  if (!doc || !doc->has_bars()) return {};
  std::vector<BarRow> out;
  out.reserve(doc->bars().size());
  for (const FpBarSlot& slot : doc->bars())
    if (auto row = read_bar_row(slot)) out.push_back(*row);
  return out;
}

std::vector<BarRow> drop_unclosed_bars(std::vector<BarRow> bars, std::string_view timeframe, std::int64_t now_ms) {
  const auto len = bar_length_ms(timeframe);
  if (!len) return {};
  // A 1m bar opening at 60000 is dropped at now 119999 and kept from now 120000.
  std::erase_if(bars, [&](const BarRow& b) { return saturating_add(b.t_ms, *len) > now_ms; });
  return bars;
}

Expected<std::uint32_t, std::string> read_tpo_period_minutes(const toml::table& tpo) {
  auto v = whole_u32(tpo.get("period_minutes"));
  if (!v) return unexpected(std::string("The TPO setting period_minutes is missing or is not a whole number."));
  return *v;
}

Expected<TpoSettings, std::string> read_tpo_settings(const toml::table& document) {
  const toml::table* tpo = document.get_as<toml::table>("tpo");
  if (!tpo) return unexpected(std::string("Your settings have no TPO section."));
  TpoSettings out;
  auto ticks = whole_u32(tpo->get("row_height_ticks"));
  if (!ticks) return unexpected(std::string("The TPO setting row_height_ticks is missing or is not a whole number."));
  out.row_height_ticks = *ticks;
  // ticks x 0.1 as a count of 1e-9: at most (2^32 - 1) x 10^8, which a signed 64-bit count holds.
  if (static_cast<unsigned __int128>(*ticks) * 100'000'000u > static_cast<unsigned __int128>(INT64_MAX))
    return unexpected(std::string("The TPO row height (row_height_ticks) is too large."));
  auto va = number_of(tpo->get("value_area_pct"));
  if (!va) return unexpected(std::string("The TPO value area percentage (value_area_pct) is missing."));
  // Written negated so that NaN also fails.
  if (!(*va >= 0 && *va <= 100))
    return unexpected("The TPO value area percentage must be from 0 to 100, but it is " + format_plain_double(*va) + ".");
  auto thousandths = parse_value_area_percent(*va);
  if (!thousandths) return unexpected(thousandths.error());
  out.value_area_thousandths = *thousandths;
  auto period = read_tpo_period_minutes(*tpo);
  if (!period) return unexpected(period.error());
  out.period_minutes = *period;
  const toml::array* sessions = tpo->get_as<toml::array>("sessions");
  if (!sessions) return unexpected(std::string("Your settings define no TPO sessions."));
  // Each session needs a table with a string id; the first bad session ends the read with its
  // text.
  for (const toml::node& node : *sessions) {
    const toml::table* t = node.as_table();
    const auto id = t ? t->get_as<std::string>("id") : nullptr;
    if (!id) return unexpected(std::string("A TPO session in your settings has no id."));
    TpoSession s;
    s.id = id->get();
    auto start = whole_u32(t->get("day_start_utc_minutes"));
    if (!start) return unexpected("The TPO session " + s.id + " has no day start (day_start_utc_minutes).");
    if (*start > 1439)
      return unexpected("The TPO session " + s.id + " starts its day at minute " + std::to_string(*start) +
                        ", but the day start must be under 1440.");
    s.day_start_utc_minutes = *start;
    const auto label = t->get_as<std::string>("label");
    // The label falls back to the id; colour and enabled keep their defaults when missing or of
    // another type.
    s.label = label ? label->get() : s.id;
    if (const auto colour = t->get_as<std::string>("colour")) s.colour = colour->get();
    if (const auto enabled = t->get_as<bool>("enabled")) s.enabled = enabled->get();
    out.sessions.push_back(std::move(s));
  }
  return out;
}

RiskPassOutcome evaluate_risk_systems_task(const RiskJobInput& in) {
  // The only failure that stops the pass.
  auto limit = positions::read_sizing_limit_checked(in.config_dir);
  if (!limit) return unexpected(std::move(limit).error());

  std::vector<std::string> notes;
  std::optional<double> last_price;
  if (in.read_footprint) {
    // Reads the last ten minutes of one-minute bars, with the window start rounded up to whole
    // seconds.
    if (auto doc = in.read_footprint("1m", ceil_seconds(saturating_sub(in.now_ms, 600'000)), std::nullopt))
      last_price = last_close(*doc);
  }
  if (!last_price) notes.emplace_back("The footprint has no last price, so the mark price is used instead.");

  double row_height = 0;
  auto weights = load_settings_toml(in.config_dir / "weights.toml");
  if (!weights) {
    notes.push_back("Smart stops cannot count single prints because the TPO row height is unavailable (" +
                    settings_error_text(weights.error()) + ").");
  } else if (auto tpo = read_tpo_settings(weights->doc); !tpo) {
    notes.push_back("Smart stops cannot count single prints because the TPO row height is unavailable (" + tpo.error() +
                    ").");
  } else if (!tpo->sessions.empty()) {
    // Ticks times 10^8 in units of 1e-9, then divided by 1e9, so ticks times 0.1: 25 ticks give
    // 2.5. read_tpo_settings has already checked that the product fits in an int64.
    row_height = static_cast<double>(static_cast<std::int64_t>(tpo->row_height_ticks) * 100'000'000) / 1e9;
  }

  notes.emplace_back("Lightning is not part of this build, so take profit counts one fewer confluence.");
  auto divergence = load_divergence_settings(in.config_dir);
  if (divergence.warning) notes.push_back(*divergence.warning);

  FlowReviewInput review;
  if (in.settings.take_profit.on) {
    const std::uint32_t shortest = shortest_divergence_minutes(in.settings.take_profit.strictness);
    for (const char* tf : kDivergenceTimeframes) {
      const std::uint32_t minutes = timeframe_minutes(tf).value_or(0);
      if (minutes < shortest || !in.read_footprint) continue;
      // Reaches back 300 bars of the timeframe: for 15m, 15 x 18,000,000 = 270,000,000 ms, about
      // 75 hours.
      const std::int64_t since = saturating_sub(in.now_ms, saturating_mul(static_cast<std::int64_t>(minutes), 60'000 * 300));
      auto doc = in.read_footprint(tf, ceil_seconds(since), std::nullopt);
      if (!doc) continue;
      for (const Divergence& d : detect_footprint_divergences(*doc, tf, "aggregate", divergence.settings))
        review.divergences.push_back(RecentDivergence{d.kind, d.side, d.timeframe, d.at_ms});
    }
  }
  notes.emplace_back("The Edge Identifier could not be read, so no confluence counts.");
  review.now_ms = in.now_ms;
  // The hook runs last, so it can replace what was gathered above.
  if (in.review_inputs) in.review_inputs(review);

  PlanContext ctx;
  ctx.position = in.position;
  ctx.resting = in.resting;
  ctx.last_price = last_price;
  // Captures copies of the reader and the times, so the planner can load bars for any timeframe it
  // asks for after this function returns.
  ctx.bar_loader = [read = in.read_footprint, now = in.now_ms, updated = in.position.updated_ms](std::string_view tf) {
    return load_closed_bars(read, tf, now, updated);
  };
  ctx.now_ms = in.now_ms;
  ctx.liquidation_limit = *limit;
  ctx.row_height = row_height;
  ctx.review = std::move(review);

  PlannedPass out;
  out.plan = plan_stop_systems(ctx, in.settings, in.record);
  out.notes = std::move(notes);
  out.reference = trigger_price(in.position, last_price, in.settings.trigger);
  out.move_pct = favourable_move_pct(in.position, out.reference);
  out.slippage_pct = 0.05;
  if (weights) {
    // Needs only weights.toml to have loaded, even when its TPO section failed; values that are
    // not finite or lie outside 0 to 1 keep 0.05.
    if (auto s = number_of(weights->doc.at_path("entry.market_slippage_pct").node()); s && std::isfinite(*s) && *s >= 0 && *s <= 1)
      out.slippage_pct = *s;
  }
  return out;
}

}  // namespace qel::auto_risk
