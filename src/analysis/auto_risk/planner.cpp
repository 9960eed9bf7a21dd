/*
 * Plans one pass of automatic risk for a position: it proposes stop moves and decides whether take
 * profit closes a share, without acting on anything itself. A prerequisite read from the resting
 * order and a shared gate (off, prerequisite, minimum favourable move) decide which of stop to
 * entry, trailing and smart runs. Each running system pushes its status row and may add a Proposal
 * that remembers that row's index. Take profit is evaluated next but its row is appended last.
 * Every proposal is then checked against the resting stop, the trigger price, the mark and
 * liquidation, and the tightest one that passes becomes the stop plan.
 */
#include "analysis/auto_risk/planner.h"

#include <algorithm>
#include <cmath>

#include "analysis/auto_risk/texts.h"
#include "analysis/swings/swings.h"
#include "core/text.h"
#include "core/wide.h"
#include "json/plain_number.h"

namespace qel::auto_risk {
namespace {

// Absolute price margins, not percentages: a proposal counts as tighter only when it beats the
// resting stop by at least 0.1 - 0.01 = 0.09 price units.
constexpr double kTighterBy = 0.1;
constexpr double kTighterSlack = 0.01;
// Minimum gap between two take-profit firings, measured from record.tp_fired_at_ms.
constexpr std::int64_t kTakeProfitGuardMs = 60'000;

bool finite(double v) { return std::isfinite(v); }
bool is_long(PositionSide s) { return s == PositionSide::Long; }

// Decimal holds price in units of 1e-9, e.g. units 65'000'000'000'000 give 65000.0.
double price_of(Decimal d) { return static_cast<double>(d.units) / 1e9; }

// p is tighter than t by the margin: above t + 0.1 - 0.01 for a long, below t - 0.1 + 0.01 for a
// short (in that order), with both finite.
bool tighter(PositionSide side, double p, double t) {
  // A NaN or infinite value fails, so no comparison with it can accept a stop.
  if (!finite(p) || !finite(t)) return false;
  // Example: a long with resting stop 100 needs p >= 100.09, and a short with resting stop 100
  // needs p <= 99.91.
  return is_long(side) ? p >= t + kTighterBy - kTighterSlack : p <= t - kTighterBy + kTighterSlack;
}

// p lies beyond 0.02 % of `price` on the protective side.
bool clear_of(PositionSide side, double p, double price) {
  if (!finite(p) || !finite(price)) return false;
  // The buffer is 0.02 % of price, e.g. 10 at a price of 50000, so a long stop must sit below
  // 49990.
  const double m = price * 0.02 / 100;
  if (!finite(m)) return false;
  return is_long(side) ? p < price - m : p > price + m;
}

std::string no_stop_text() {
  return "There is no stop resting on the venue for this position. Set a stop in the Terminal or on the exchange and "
         "this system will start.";
}

// One stop move offered by a system; `status` lets the later checks amend that system's row, and
// `reason` becomes the first sentence of the StopPlan if this proposal wins.
struct Proposal {
  std::size_t status;  // index into the statuses
  std::string system;
  double price = 0;
  std::string reason;
};

// Returns the count with its noun and verb, which callers finish with " been read."
std::string bars_read(std::size_t n) { return count_with_noun(n, "closed bar has", "closed bars have"); }

// Reduces each bar to its time and its raw high and low units, which is the input fractal_pivots
// takes.
std::vector<PivotBar> pivot_bars(const std::vector<BarRow>& bars) {
  std::vector<PivotBar> out;
  out.reserve(bars.size());
  for (const BarRow& b : bars) out.push_back(PivotBar{b.t_ms, b.h.units, b.l.units});
  return out;
}

}  // namespace

double trigger_price(const PlanPosition& position, std::optional<double> last_price, StopTrigger trigger) {
  // Falls back to the mark when the trigger is last but no last price was supplied.
  return trigger == StopTrigger::Last && last_price ? *last_price : position.mark;
}

double favourable_move_pct(const PlanPosition& position, double p) {
  const double entry = position.entry;
  // Both the price and the entry must be finite, and the entry must be positive; otherwise the
  // move is 0.
  if (!finite(p) || !finite(entry) || !(entry > 0)) return 0;
  // Positive means in the trade's favour: entry 100 and price 103 give +3 for a long and -3 for a
  // short.
  return is_long(position.side) ? (p - entry) / entry * 100 : (entry - p) / entry * 100;
}

std::optional<std::string> check_liquidation_distance(const PlanPosition& position, double limit, double p) {
  // A liquidation price that is present but not finite is treated as unpublished, so the check
  // refuses.
  const bool published = position.liquidation && finite(*position.liquidation);
  if (!published)
    return "The venue published no liquidation price, so the " + whole0(limit * 100) +
           "% limit on the distance to liquidation cannot be checked.";
  const double liq = *position.liquidation;
  const double entry = position.entry;
  // f is the furthest allowed stop, `limit` of the way from entry to liquidation: a long with
  // entry 100, liquidation 80 and limit 0.5 gives f = 90, so 91 passes and 89 is refused.
  const double f = is_long(position.side) ? entry - limit * (entry - liq) : entry + limit * (liq - entry);
  // A NaN entry or liquidation makes f non-finite, and the stop is refused.
  const bool within = finite(p) && finite(f) && finite(limit) && (is_long(position.side) ? p >= f : p <= f);
  if (within) return std::nullopt;
  return "A stop at " + price1(p) + " is further than " + whole0(limit * 100) +
         "% of the way to the liquidation price of " + price1(liq) + ". The furthest allowed stop is " + price1(f) +
         ".";
}

std::optional<std::string> check_requested_stop(const PlanPosition& position, double limit, double p) {
  // The checks run in order and the first failure's text is returned; nullopt means the stop
  // passes all three.
  if (!finite(p) || !(p > 0)) return "The stop " + format_plain_double(p) + " is not a valid price.";
  if (!clear_of(position.side, p, position.mark))
    return std::string("A stop on a ") + (is_long(position.side) ? "long position must sit below" : "short position must sit above") +
           " the mark price of " + price1(position.mark) + ".";
  return check_liquidation_distance(position, limit, p);
}

// Returns a sentence fragment that callers embed after "On the <tf> chart, ", or nullopt when
// neither pivot kind shows structure.
std::optional<std::string> find_confirmed_swing(const PlanPosition& position, const std::vector<BarRow>& bars) {
  const std::vector<Pivot> pivots = fractal_pivots(pivot_bars(bars));
  const bool long_side = is_long(position.side);
  // Lows are tried before highs, so a qualifying swing low wins even when the highs also qualify.
  for (const bool lows : {true, false}) {
    const Pivot* newest = nullptr;
    const Pivot* older = nullptr;
    // Walks back from the end of the pivot list and keeps the last two pivots of the wanted kind.
    for (auto it = pivots.rbegin(); it != pivots.rend(); ++it) {
      if (it->is_low != lows) continue;
      if (!newest) {
        newest = &*it;
      } else {
        older = &*it;
        break;
      }
    }
    // Only the newer pivot must be at or after updated_ms; the older one may come before entry.
    if (!newest || !older || newest->time < position.updated_ms) continue;
    // Compares the raw units, so equal pivots do not count: a long needs a strictly higher pivot,
    // a short a strictly lower one.
    const bool made = long_side ? newest->price > older->price : newest->price < older->price;
    if (!made) continue;
    const std::string kind = lows ? "swing low" : "swing high";
    const std::string word = std::string(long_side ? "higher" : "lower") + (lows ? " low" : " high");
    return "a confirmed " + kind + " at " + price1(price_of(Decimal{newest->price})) + " after entry made a " + word +
           " than the " + kind + " before it at " + price1(price_of(Decimal{older->price}));
  }
  return std::nullopt;
}

// Counts single prints at one bar's extreme: rows of height h stacked from its low upward (at_low)
// or from its high downward, counted until the first row that another bar within 24 bars either
// side overlaps. Example with at_low, low 100, high 110, h 2: row [100,102) is clear, row
// [102,104) is touched by a bar with low 103, so the count is 1.
std::uint64_t count_single_prints(const std::vector<BarRow>& bars, std::size_t index, bool at_low, double h) {
  // An index past the end counts nothing.
  if (index >= bars.size()) return 0;
  const std::size_t first = index >= 24 ? index - 24 : 0;
  // The window is clipped to the vector, so a bar near either end is compared with fewer
  // neighbours.
  const std::size_t last = std::min(bars.size() - 1, index + 24);
  const double high = price_of(bars[index].h);
  const double low = price_of(bars[index].l);
  std::uint64_t count = 0;
  // The count never exceeds 200.
  for (std::uint32_t i = 0; i < 200; ++i) {
    double row_low, row_high;
    if (at_low) {
      row_low = low + i * h;
      // Rows stop once they start at or past the bar's own far extreme.
      if (!(high > row_low)) break;
      row_high = row_low + h;
    } else {
      row_high = high - i * h;
      if (!(low < row_high)) break;
      row_low = row_high - h;
    }
    bool reached = false;
    for (std::size_t j = first; j <= last && !reached; ++j) {
      if (j == index) continue;
      // The overlap is strict, so a neighbour that only touches a row's edge leaves it a single
      // print.
      reached = price_of(bars[j].l) < row_high && price_of(bars[j].h) > row_low;
    }
    if (reached) break;
    ++count;
  }
  return count;
}

// Searches pivots from the end for a low (long) or high (short) with at least two single prints
// and a leg running beyond it, then places the stop `fib` of the way back from the leg's end. Only
// the first match is returned.
std::optional<SmartStop> find_smart_stop(PositionSide side, const std::vector<BarRow>& bars, double row_height,
                                         double fib) {
  // Returns nothing when the row height is zero, negative or not finite, which covers a row_height
  // of 0 for "unavailable".
  if (!finite(row_height) || !(row_height > 0) || !finite(fib)) return std::nullopt;
  const std::vector<Pivot> pivots = fractal_pivots(pivot_bars(bars));
  const bool long_side = is_long(side);
  for (auto it = pivots.rbegin(); it != pivots.rend(); ++it) {
    if (it->is_low != long_side) continue;
    // A pivot is tied to its bar by an exact time match; a pivot with no such bar is skipped.
    const auto bar = std::find_if(bars.begin(), bars.end(), [&](const BarRow& b) { return b.t_ms == it->time; });
    if (bar == bars.end()) continue;
    const auto index = static_cast<std::size_t>(bar - bars.begin());
    const std::uint64_t prints = count_single_prints(bars, index, long_side, row_height);
    if (prints < 2) continue;
    const double p = price_of(Decimal{it->price});
    // The pivot needs at least one later bar to form a leg.
    if (index + 1 >= bars.size()) continue;
    // leg_end becomes the highest high (long) or lowest low (short) of all bars after the pivot.
    double leg_end = long_side ? price_of(bars[index + 1].h) : price_of(bars[index + 1].l);
    for (std::size_t j = index + 1; j < bars.size(); ++j)
      leg_end = long_side ? std::max(leg_end, price_of(bars[j].h)) : std::min(leg_end, price_of(bars[j].l));
    // A leg that does not pass beyond the pivot gives no stop.
    if (long_side ? !(leg_end > p) : !(leg_end < p)) continue;
    // Example: a long pivot at 100, leg end 120 and fib 0.618 give 120 - 0.618 * 20 = 107.64.
    const double stop = long_side ? leg_end - fib * (leg_end - p) : leg_end + fib * (p - leg_end);
    return SmartStop{long_side ? "low" : "high", p, prints, leg_end, stop};
  }
  return std::nullopt;
}

PlanResult plan_stop_systems(const PlanContext& ctx, const AutoRiskSettings& settings, const LastActionRecord& record) {
  PlanResult out;
  // The record is copied so the take-profit latch changes reach the caller through out.record,
  // which the next pass must pass back in.
  out.record = record;
  const PlanPosition& pos = ctx.position;
  const bool long_side = is_long(pos.side);
  const double p_trigger = trigger_price(pos, ctx.last_price, settings.trigger);
  // True when trigger_price fell back to the mark, which decides whether the mark needs its own
  // check below.
  const bool trigger_is_mark = !(settings.trigger == StopTrigger::Last && ctx.last_price);
  const std::string word(trigger_text(settings.trigger));
  const double move = favourable_move_pct(pos, p_trigger);

  // The prerequisite from the resting order.
  std::optional<std::pair<std::string, std::string>> prerequisite;  // text, state
  // Any resting order other than a readable stop sets a prerequisite, and that stops every system
  // at the gate.
  switch (ctx.resting.kind) {
    case RestingStop::Kind::Stop: break;
    case RestingStop::Kind::Unreadable:
      prerequisite.emplace("The stop on the venue could not be read (" + ctx.resting.reason + ").", "blocked");
      break;
    case RestingStop::Kind::None: prerequisite.emplace(no_stop_text(), "needs_stop"); break;
    case RestingStop::Kind::TakeProfitOnly:
      prerequisite.emplace(
          "The venue holds a take-profit order for this position but no stop. Set a stop and this system will start.",
          "needs_stop");
      break;
  }

  // The common gates; false when they ended the system's evaluation.
  auto gated = [&](const char* key, bool on, double min_move) -> bool {
    if (!on) {
      out.systems.push_back(SystemStatus{key, "off", "This system is off.", std::nullopt});
      return false;
    }
    if (prerequisite) {
      out.systems.push_back(SystemStatus{key, prerequisite->second, prerequisite->first, std::nullopt});
      return false;
    }
    // Written as a negated >= so that a NaN minimum also leaves the system waiting.
    if (!(move >= min_move)) {
      out.systems.push_back(SystemStatus{key, "waiting",
                                         "Waiting for price to move " + pct2(min_move) +
                                             "% in the trade's favour. Price is " + signed2(move) + "% from entry.",
                                         std::nullopt});
      return false;
    }
    return true;
  };

  std::vector<Proposal> proposals;
  // Meaningful only for Kind::Stop; any system that gets past the gate has that kind.
  const double t = ctx.resting.stop;

  // Stop to entry.
  if (gated("stop_to_entry", settings.stop_to_entry.on, settings.stop_to_entry.min_move_pct)) {
    const std::string& tf = settings.stop_to_entry.timeframe;
    double target = pos.entry;
    // Fees move the target to the profitable side: entry 100 with 0.1 % fees gives 100.1 for a
    // long and 99.9 for a short.
    if (settings.fees_pct > 0) target = long_side ? pos.entry * (1 + settings.fees_pct / 100) : pos.entry * (1 - settings.fees_pct / 100);
    // Uses the same 0.09 margin as tighter(), so a resting stop within 0.09 of the target already
    // counts as done.
    const bool goes_on = finite(t) && finite(target) &&
                         (long_side ? t + kTighterBy - kTighterSlack <= target : t - kTighterBy + kTighterSlack >= target);
    if (!goes_on) {
      out.systems.push_back(SystemStatus{
          "stop_to_entry", "done", "The stop is already at or past entry (" + price1(target) + "). There is nothing more to do.",
          target});
    } else {
      // With no loader the bars are empty, no swing is found and the system reports watching.
      const std::vector<BarRow> bars = ctx.bar_loader ? ctx.bar_loader(tf) : std::vector<BarRow>{};
      if (auto swing = find_confirmed_swing(pos, bars)) {
        const std::string suffix = settings.fees_pct > 0 ? " plus " + pct2(settings.fees_pct) + "% fees" : "";
        // out.systems.size() is taken before the push on the next line, so it is the index of this
        // system's own row.
        proposals.push_back(Proposal{out.systems.size(), "stop_to_entry", target,
                                     "On the " + tf + " chart, " + *swing + ". The stop moves to entry" + suffix + "."});
        out.systems.push_back(SystemStatus{"stop_to_entry", "proposing",
                                           "On the " + tf + " chart, " + *swing + ". The proposed stop is " + price1(target) + ".",
                                           target});
      } else {
        out.systems.push_back(SystemStatus{
            "stop_to_entry", "watching",
            "Watching the " + tf + " closes for a confirmed " +
                (long_side ? "higher low or higher high" : "lower high or lower low") + " since entry. " +
                bars_read(bars.size()) + " been read.",
            target});
      }
    }
  }

  // Trailing stop.
  if (gated("trailing", settings.trailing.on, settings.trailing.min_move_pct)) {
    const double d = settings.trailing.distance_pct;
    // Example: distance 2 % and a trigger price of 100 give 98 for a long and 102 for a short.
    const double stop = long_side ? p_trigger * (1 - d / 100) : p_trigger * (1 + d / 100);
    proposals.push_back(Proposal{out.systems.size(), "trailing", stop,
                                 "The trailing stop is kept " + pct2(d) + "% from the " + word + " price of " +
                                     price1(p_trigger) + "."});
    out.systems.push_back(SystemStatus{"trailing", "proposing",
                                       "A stop " + pct2(d) + "% from the " + word + " price of " + price1(p_trigger) +
                                           " sits at " + price1(stop) + ".",
                                       stop});
  }

  // Smart stop.
  if (gated("smart", settings.smart.on, settings.smart.min_move_pct)) {
    const std::string tf(smart_mode_timeframe(settings.smart.mode));
    const std::string mode(smart_mode_text(settings.smart.mode));
    const std::vector<BarRow> bars = ctx.bar_loader ? ctx.bar_loader(tf) : std::vector<BarRow>{};
    // Without a TPO row height (0), find_smart_stop returns nothing and the system keeps watching.
    if (auto found = find_smart_stop(pos.side, bars, ctx.row_height, settings.smart.fib)) {
      const std::string n = count_with_noun(found->single_prints, "single print", "single prints");
      proposals.push_back(Proposal{out.systems.size(), "smart", found->stop,
                                   "On the " + tf + " chart there is a good " + found->kind + " at " + price1(found->pivot) +
                                       " with " + n + ". The leg from it runs to " + price1(found->leg_end) + ", and the " +
                                       pct2(settings.smart.fib) + " fib of that leg puts the stop at " + price1(found->stop) + "."});
      out.systems.push_back(SystemStatus{"smart", "proposing",
                                         "In " + mode + " mode, the good " + found->kind + " at " + price1(found->pivot) +
                                             " has " + n + ". The " + pct2(settings.smart.fib) + " fib of the leg from it to " +
                                             price1(found->leg_end) + " puts the stop at " + price1(found->stop) + ".",
                                         found->stop});
    } else {
      out.systems.push_back(SystemStatus{"smart", "watching",
                                         "In " + mode + " mode, there is no confirmed " + (long_side ? "good low" : "good high") +
                                             " with 2 or more single prints on the " + tf + " chart yet. " +
                                             bars_read(bars.size()) + " been read.",
                                         std::nullopt});
    }
  }

  // Take profit (its status follows the checks, in system order all the same).
  std::optional<SystemStatus> tp_status;
  const TakeProfit& tp = settings.take_profit;
  // Take profit skips the shared gate so it can clear the latch on the prerequisite and waiting
  // paths and so its row can be appended last.
  if (!tp.on) {
    tp_status = SystemStatus{"take_profit", "off", "This system is off.", std::nullopt};
  } else if (prerequisite) {
    // Clearing the latch here lets the take-profit fire again once the conditions return.
    out.record.tp_latched = false;
    tp_status = SystemStatus{"take_profit", prerequisite->second, prerequisite->first, std::nullopt};
  } else if (!(move >= tp.min_move_pct)) {
    out.record.tp_latched = false;
    tp_status = SystemStatus{"take_profit", "waiting",
                             "Waiting for price to move " + pct2(tp.min_move_pct) + "% in the trade's favour. Price is " +
                                 signed2(move) + "% from entry.",
                             std::nullopt};
  } else {
    const std::string mode(strictness_text(tp.strictness));
    const std::uint32_t required = required_confluences(tp.strictness);
    FlowReviewInput review = ctx.review;
    // Stamping the pass time into the review makes divergence ages count from now_ms.
    review.now_ms = ctx.now_ms;
    const FlowReview flow = trade_review_reasons(pos.side, tp.strictness, review);
    const std::size_t count = flow.confluences.size();
    std::string suffix;
    if (count > 0) {
      suffix = " (";
      bool first = true;
      for (const std::string& c : flow.confluences) {
        if (!first) suffix += ", ";
        suffix += c;
        first = false;
      }
      suffix += ")";
    }
    const std::string counted = count_with_noun(count, "confluence", "confluences");
    // Needs both a turn and enough confluences; Standard strictness, for example, needs 2.
    const bool met = flow.turned && count >= required;
    if (!met) {
      out.record.tp_latched = false;
      std::string detail;
      if (flow.turned)
        detail = "The flow has turned against the trade. " + flow.turn + " Only " + std::to_string(count) + " of " +
                 std::to_string(required) + " required confluences count in " + mode + " mode" + suffix + ".";
      else if (count > 0)
        detail = "The flow has not turned against the trade. " + flow.turn + " " +
                 count_with_noun(count, "confluence counts", "confluences count") + " against the trade in " + mode +
                 " mode" + suffix + ".";
      else
        detail = "The flow has not turned against the trade. " + flow.turn + " No confluence counts against the trade in " +
                 mode + " mode.";
      tp_status = SystemStatus{"take_profit", "watching", std::move(detail), std::nullopt};
    } else if (!out.record.tp_latched &&
               saturating_sub(ctx.now_ms, out.record.tp_fired_at_ms) >= kTakeProfitGuardMs) {
      // The latch keeps later passes in the done branch until some pass finds the conditions
      // unmet; the stored time also blocks a new firing within 60 s of this one.
      out.record.tp_latched = true;
      out.record.tp_fired_at_ms = ctx.now_ms;
      const std::string share = whole0(tp.share_pct);
      tp_status = SystemStatus{"take_profit", "proposing",
                               "The flow turned against the trade. " + flow.turn + " " + counted + " counted in " + mode +
                                   " mode" + suffix + ". The system is closing " + share + "% of the position.",
                               std::nullopt};
      // The share is a fraction: a share_pct of 25 closes 0.25 of the position.
      out.close_plan = ClosePlan{
          {"The orderflow turned against the " + std::string(side_text(pos.side)) + " position. " + flow.turn,
           counted + " stood behind the turn" + suffix + ". " + capitalize_first(mode) + " mode needs " +
               std::to_string(required) + ".",
           "The system closes " + share +
               "% of the position at market because that is the share set in the take-profit settings."},
          tp.share_pct / 100};
    } else {
      // Reached while latched, and also when unlatched but within 60 s of the last firing; e.g.
      // fired at 1'000'000 and met again at 1'030'000 gives 30'000 ms < 60'000 ms.
      tp_status = SystemStatus{"take_profit", "done",
                               "The take-profit fired in " + mode +
                                   " mode. It waits for the turn to clear before it can fire again.",
                               std::nullopt};
    }
  }

  // The checks of every proposal against the resting stop, the price and liquidation.
  std::optional<std::size_t> best;
  // Only a readable resting stop gives the proposals a stop price to be compared with.
  if (ctx.resting.kind == RestingStop::Kind::Stop) {
    for (std::size_t i = 0; i < proposals.size(); ++i) {
      const Proposal& prop = proposals[i];
      SystemStatus& st = out.systems[prop.status];
      // A failing proposal turns its row from proposing to watching or blocked and adds the reason
      // to its detail.
      if (!tighter(pos.side, prop.price, t)) {
        st.detail += " This is not tighter than the resting stop at " + price1(t) + ", so the resting stop stays.";
        st.state = "watching";
        continue;
      }
      if (!clear_of(pos.side, prop.price, p_trigger)) {
        st.detail += " That stop is at or through the price of " + price1(p_trigger) + ", so it is not sent.";
        st.state = "watching";
        continue;
      }
      // With a last-price trigger the stop has to clear the last price and the mark.
      if (!trigger_is_mark && !clear_of(pos.side, prop.price, pos.mark)) {
        st.detail += " That stop is at or through the price of " + price1(pos.mark) + ", so it is not sent.";
        st.state = "watching";
        continue;
      }
      if (auto refusal = check_liquidation_distance(pos, ctx.liquidation_limit, prop.price)) {
        st.detail += " " + *refusal;
        st.state = "blocked";
        continue;
      }
      // tighter() needs the 0.09 margin, so a later proposal within 0.09 of the current best does
      // not replace it and the earlier system in the order stop to entry, trailing, smart keeps
      // the win.
      if (!best || tighter(pos.side, prop.price, proposals[*best].price)) best = i;
    }
  }
  if (best) {
    const Proposal& win = proposals[*best];
    std::string suffix;
    // Lists every other proposal, including those that failed a check.
    for (std::size_t i = 0; i < proposals.size(); ++i) {
      if (i == *best) continue;
      suffix += suffix.empty() ? " The other proposals were " : ", ";
      suffix += "the " + system_display_name(proposals[i].system) + " at " + price1(proposals[i].price);
    }
    if (!suffix.empty()) suffix += ".";
    out.stop_plan = StopPlan{{win.reason, "The resting stop is at " + price1(t) + ". The " + system_display_name(win.system) +
                                              " gave the tightest proposal that passes every check." + suffix},
                             win.system, win.price};
  }
  // Every take-profit branch sets tp_status; appending it here puts take profit fourth, after the
  // three stop systems.
  out.systems.push_back(std::move(*tp_status));
  return out;
}

}  // namespace qel::auto_risk
