// Random positions, resting stops, settings and bars: whatever the planner proposes is a stop
// that may be sent, and whatever it closes is a share of the position.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include "analysis/auto_risk/planner.h"
#include "fixture.h"

namespace qel::auto_risk {
namespace {

using namespace test;

// This seed is used when the environment gives none. Case n runs with this seed plus n.
constexpr std::uint64_t kDefaultSeed = 20261212;

std::uint64_t base_seed() {
  // A set, non-empty variable overrides the default. strtoull yields 0 for text that has no
  // leading digits.
  if (const char* s = std::getenv("QEL_AUTO_RISK_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
  return kDefaultSeed;
}

// Wraps a 64-bit Mersenne Twister so that every draw in a case comes from one seeded stream. A
// failing case can therefore be replayed from its seed alone.
class Random {
 public:
  explicit Random(std::uint64_t seed) : g_(seed) {}
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(g_); }
  // The bounds are inclusive, so pick(4) returns 0 to 3.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(g_); }
  bool coin() { return pick(2) == 0; }

  // A price, or now and then one that is not a number or infinite.
  double odd_or(double v) {
    // Three of thirty draws, about 10%, give NaN, +inf or -inf, so non-finite inputs reach the
    // planner regularly.
    switch (pick(30)) {
      case 0: return std::numeric_limits<double>::quiet_NaN();
      case 1: return std::numeric_limits<double>::infinity();
      case 2: return -std::numeric_limits<double>::infinity();
      default: return v;
    }
  }

 private:
  std::mt19937_64 g_;
};

// Each bar moves up to 0.4% from the previous price and widens its range by up to 0.2%. The high
// therefore lies at or above both ends and the low at or below them.
std::vector<BarRow> random_walk(Random& r, std::int64_t t0, std::int64_t step, double start, int n) {
  std::vector<BarRow> out;
  double price = start;
  for (int i = 0; i < n; ++i) {
    const double next = price * (1 + r.uniform(-0.004, 0.004));
    const double high = std::max(price, next) * (1 + r.uniform(0, 0.002));
    const double low = std::min(price, next) * (1 - r.uniform(0, 0.002));
    out.push_back(bar(t0 + i * step, high, low));
    price = next;
  }
  return out;
}

TEST(PlannerInvariant, EveryPlanMaySafelyBeSent) {
  const std::uint64_t seed = base_seed();
  int plans = 0;
  for (std::uint64_t n = 0; n < 8000; ++n) {
    // Reseeding each case from seed plus n, instead of drawing from one shared stream, lets a
    // single failing case replay on its own.
    Random r(seed + n);
    // Rerunning with seed+n and case 0 repeats exactly this case, because case 0 uses base_seed()
    // plus 0.
    SCOPED_TRACE("seed " + std::to_string(seed) + " case " + std::to_string(n) +
                 " (rerun with QEL_AUTO_RISK_SEED=" + std::to_string(seed + n) + " and case 0)");
    const bool is_long = r.coin();
    PlanPosition pos;
    pos.side = is_long ? PositionSide::Long : PositionSide::Short;
    const double entry = r.uniform(20000, 120000);
    pos.entry = r.odd_or(entry);
    pos.mark = r.odd_or(entry * (1 + r.uniform(-0.05, 0.05)));
    switch (r.pick(4)) {
      case 0: pos.liquidation = std::nullopt; break;
      case 1: pos.liquidation = r.odd_or(std::numeric_limits<double>::quiet_NaN()); break;
      default:  // mostly beyond the stop side, now and then on the wrong side of entry
        // The factor is 1 minus an offset in -0.05..0.3. For a long at entry 100000 this puts
        // liquidation between 70000 and 105000, so about one draw in seven lands on the wrong side
        // of entry.
        pos.liquidation = r.odd_or(entry * (1 - (is_long ? 1 : -1) * r.uniform(-0.05, 0.3)));
        break;
    }
    const std::int64_t now = 2'000'000'000'000;
    // updated_ms falls up to 40 hours before now. The bars start 20 minutes before it.
    pos.updated_ms = now - static_cast<std::int64_t>(r.uniform(0, 40 * 3600'000.0));

    RestingStop resting;
    const int k = r.pick(6);
    // k of 0 and 1 give None and Unreadable. The other four values, two thirds of the draws, give
    // Stop.
    resting.kind = k == 0 ? RestingStop::Kind::None : k == 1 ? RestingStop::Kind::Unreadable : RestingStop::Kind::Stop;
    // For a long, the resting stop sits between 10% below and 2% above entry, mirrored for a
    // short. Some stops therefore start on the profit side.
    resting.stop = r.odd_or(entry * (1 + (is_long ? -1 : 1) * r.uniform(-0.02, 0.1)));

    AutoRiskSettings s;
    s.trigger = r.coin() ? StopTrigger::Mark : StopTrigger::Last;
    s.fees_pct = r.uniform(0, 2);
    s.stop_to_entry.on = r.coin();
    s.stop_to_entry.min_move_pct = r.uniform(0, 3);
    s.trailing.on = r.coin();
    s.trailing.distance_pct = r.uniform(0.05, 10);
    s.trailing.min_move_pct = r.uniform(0, 3);
    s.smart.on = r.coin();
    s.smart.mode = static_cast<SmartMode>(r.pick(3));
    s.smart.fib = r.uniform(0.5, 1.5);
    s.smart.min_move_pct = r.uniform(0, 3);
    s.take_profit.on = r.coin();
    s.take_profit.share_pct = r.uniform(1, 100);
    s.take_profit.min_move_pct = r.uniform(0, 3);

    PlanContext c;
    c.position = pos;
    c.resting = resting;
    if (r.coin()) c.last_price = r.odd_or(entry * (1 + r.uniform(-0.05, 0.05)));
    c.now_ms = now;
    // One draw in ten uses the full limit of 1.0. Otherwise the limit is a fraction just above
    // zero up to 1.
    c.liquidation_limit = r.pick(10) == 0 ? 1.0 : r.uniform(1e-9, 1.0);
    // A quarter of the cases have zero row height, which the smart-stop tests show yields no
    // single prints.
    c.row_height = r.pick(4) == 0 ? 0.0 : r.uniform(0.1, 50);
    const auto bars = random_walk(r, pos.updated_ms - 20 * 60'000, 60'000, entry, 20 + r.pick(200));
    // Every timeframe gets the same random-walk series.
    c.bar_loader = [&bars](std::string_view) { return bars; };
    c.review.counted_kinds.emplace();
    c.review.counted_kinds->insert("cvd_divergence.regular_time_based");
    // One counted divergence against the position's side, dated now, gives the take-profit system
    // a turn to act on in every case.
    c.review.divergences.push_back({"cvd_divergence.regular_time_based", is_long ? "bear" : "bull", "5m", now});
    LastActionRecord record;
    record.tp_latched = r.coin();
    // A zero fire time, or one up to two minutes old, exercises both sides of the one-minute
    // refire wait.
    record.tp_fired_at_ms = r.coin() ? 0 : now - r.pick(120'000);

    const PlanResult plan = plan_stop_systems(c, s, record);
    // Four statuses come back whatever the inputs.
    ASSERT_EQ(plan.systems.size(), 4u);
    if (plan.close_plan) {
      EXPECT_GT(plan.close_plan->share, 0);
      EXPECT_LE(plan.close_plan->share, 1);
    }
    // Cases without a stop plan check only the close share.
    if (!plan.stop_plan) continue;
    ++plans;
    const double p = plan.stop_plan->price;
    // A plan may exist only with a Stop resting order, a finite proposal and stop, and a finite
    // liquidation price. These asserts make any breach a hard failure.
    ASSERT_EQ(resting.kind, RestingStop::Kind::Stop);
    ASSERT_TRUE(std::isfinite(p));
    ASSERT_TRUE(std::isfinite(resting.stop));
    const double trigger = trigger_price(pos, c.last_price, s.trigger);
    ASSERT_TRUE(pos.liquidation && std::isfinite(*pos.liquidation));
    const double liq = *pos.liquidation;
    // f is the furthest allowed stop. For entry 100000, liquidation 90000 and limit 0.7 it is
    // 93000.
    const double f = is_long ? pos.entry - c.liquidation_limit * (pos.entry - liq)
                             : pos.entry + c.liquidation_limit * (liq - pos.entry);
    ASSERT_TRUE(std::isfinite(f));
    if (is_long) {
      // A proposal must beat the resting stop by at least 0.09, with 1e-6 allowed for rounding.
      // The planner tests show that 0.05 fails and 0.1 passes.
      EXPECT_GE(p - resting.stop, 0.09 - 1e-6);
      // The stop must sit more than 0.02% below both the trigger price and the mark. At mark
      // 101000 that means under 100979.8.
      EXPECT_LT(p, trigger - trigger * 0.0002);
      EXPECT_LT(p, pos.mark - pos.mark * 0.0002);
      EXPECT_GE(p, f);
    } else {
      EXPECT_GE(resting.stop - p, 0.09 - 1e-6);
      EXPECT_GT(p, trigger + trigger * 0.0002);
      EXPECT_GT(p, pos.mark + pos.mark * 0.0002);
      EXPECT_LE(p, f);
    }
  }
  // The cases reach the checks often enough to mean something.
  EXPECT_GT(plans, 100) << "seed " << seed;
}

}  // namespace
}  // namespace qel::auto_risk
