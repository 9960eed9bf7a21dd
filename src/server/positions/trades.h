#pragma once
// The trading record: the manual orders of the decision log and the last seven days joined with
// the closed positions of the book.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/identity.h"
#include "server/positions/book.h"
#include "server/positions/decisions.h"
#include "store/doc_store.h"

namespace qel::positions {

inline constexpr std::int64_t kTradeWeekMs = 604'800'000;

struct OrderRow {
  std::int64_t at_ms = 0;
  std::string side = "?";  // ASCII lower case
  std::optional<double> price;
  std::optional<double> notional;
  bool reduce_only = false;
  bool sent = false;
  std::string outcome;
};

struct ClosedTrade {
  std::string id;
  std::string direction;
  std::int64_t opened_ms = 0;
  std::int64_t closed_ms = 0;
  double average_entry = 0;
  double realised = 0;
  bool real = false;
};

struct WeekSummary {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  std::uint64_t orders_placed = 0;
  std::uint64_t orders_sent = 0;
  std::uint64_t orders_refused = 0;
  std::uint64_t longs = 0;
  std::uint64_t shorts = 0;
  double notional_sent = 0;
  std::uint64_t closed_real = 0;
  std::uint64_t wins = 0;
  std::uint64_t losses = 0;
  std::uint64_t breakeven = 0;
  double realised_pnl = 0;
  std::optional<double> best;
  std::optional<double> worst;
  std::uint64_t closed_simulated = 0;
  double simulated_pnl = 0;
  std::uint64_t open_now = 0;
  std::vector<ClosedTrade> closed;  // most recently closed first
};

// The row of a "manual-order" decision (kind compared exactly), else nothing.
std::optional<OrderRow> order_row_from_decision(const Decision& d);
// Rows of every manual order, newest first (stable).
std::vector<OrderRow> collect_order_rows(const std::vector<Decision>& decisions);
// The rows of every manual order of the tenant's log (stamps from 0 on), newest first.
std::vector<OrderRow> read_order_rows(const TenantStore& ts);
WeekSummary summarise_trade_week(const std::vector<OrderRow>& rows, const std::vector<BookPosition>& positions,
                                 std::int64_t to_ms);

// The answer object of GET /api/trades as compact JSON. Blocking: reads every day file and the
// whole journal.
std::string trades_summary_job(const TenantStore& ts, const CurrentTenant& tenant, std::int64_t to_ms);

// trades_summary_job as a blocking-pool job that owns its arguments.
struct TradesJob {
  TenantStore ts;
  CurrentTenant tenant;
  std::int64_t to_ms = 0;
  std::string operator()() const { return trades_summary_job(ts, tenant, to_ms); }
};

}  // namespace qel::positions
