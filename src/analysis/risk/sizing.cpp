/*
 * Answers a sizing request in a fixed order: it loads the bracket table, parses entry, notional
 * and side, checks the stop limit, and runs liquidation_price. It then optionally judges a stop
 * and writes every figure into one JSON object. The first failing step returns its text, so an
 * unusable table is reported before any problem in the request itself. Amounts are written as
 * decimal texts of 1e-9 counts.
 */
#include "analysis/risk/sizing.h"

#include <fmt/format.h>

#include "core/decimal.h"
#include "core/text.h"
#include "json/plain_number.h"
#include "json/writer.h"

namespace qel::risk {
namespace {

std::string wide(i128 v) { return format_decimal_wide(v); }

}  // namespace

Expected<i128, std::string> check_sizing_limit(double limit) {
  // The double is first formatted as plain text, so 0.7 becomes 700'000'000 rather than its binary
  // value.
  auto d = parse_decimal_1e9(format_plain_double(limit));
  if (!d) return unexpected("max_stop_fraction_to_liquidation: " + decimal_error_text(d.error()));
  // For example, 0 and 1.5 are both refused, while 1 itself is accepted.
  if (d->units < 1 || d->units > kDecimalScale) {
    return unexpected(std::string("sizing.max_stop_fraction_to_liquidation must be in (0, 1]"));
  }
  return static_cast<i128>(d->units);
}

Expected<std::string, std::string> size_position(const std::filesystem::path& brackets_path,
                                                 const SizeRequest& req, double limit) {
  auto table = parse_risk_brackets(brackets_path);
  if (!table) {
    // Wrapping the error as TableUnusable gives the parser's text the common "risk bracket table
    // unusable" prefix.
    LiquidationError e;
    e.kind = LiquidationError::Kind::TableUnusable;
    e.text = std::move(table).error();
    return unexpected(describe_liquidation_error(e));
  }
  auto entry = parse_decimal_1e9(trim_white_space(req.entry));
  if (!entry) {
    // The error quotes the untrimmed text as the client sent it.
    return unexpected(fmt::format("entry price {}: {}", debug_quote(req.entry), decimal_error_text(entry.error())));
  }
  auto notional = parse_decimal_1e9(trim_white_space(req.notional));
  if (!notional) {
    return unexpected(
        fmt::format("position size {}: {}", debug_quote(req.notional), decimal_error_text(notional.error())));
  }
  Side side;
  // Only the exact lowercase words are accepted; "Long" is refused.
  if (req.side == "long") {
    side = Side::Long;
  } else if (req.side == "short") {
    side = Side::Short;
  } else {
    return unexpected(fmt::format("The side must be \"long\" or \"short\". {} is not allowed.", debug_quote(req.side)));
  }
  auto fraction = check_sizing_limit(limit);
  if (!fraction) return unexpected(std::move(fraction).error());

  // The notional is widened to 128 bits, as liquidation_price expects.
  SizingPosition pos{static_cast<i128>(notional->units), *entry, req.leverage, side};
  auto figures = liquidation_price(pos, *table, *fraction);
  if (!figures) return unexpected(describe_liquidation_error(figures.error()));
  const SizingFigures& f = *figures;

  std::optional<StopCheck> check;
  if (req.stop) {
    std::string_view stop_text = trim_white_space(*req.stop);
    // A blank stop means no check. A stop that fails to parse refuses the whole request, even
    // though the figures were already computed.
    if (!stop_text.empty()) {
      auto stop = parse_decimal_1e9(stop_text);
      if (!stop) {
        return unexpected(fmt::format("stop price {}: {}", debug_quote(stop_text), decimal_error_text(stop.error())));
      }
      check = stop_distance_fraction(f, *entry, side, *stop);
    }
  }

  std::string out;
  out.reserve(900);
  JsonWriter w(out);
  w.begin_object();
  w.key("table");
  w.begin_object();
  w.field("symbol", table->symbol);
  w.field("fetched_utc", table->fetched_utc);
  w.field("source", table->source);
  w.end_object();
  w.field("tier", f.tier_seq);
  // Rates are 1e-9 counts, so multiplying by 100 gives a percentage in the same units; for
  // example, 4'000'000 becomes 400'000'000, written as 0.4.
  w.field("maintenance_margin_rate_pct", wide(f.maintenance_rate * 100));
  w.field("venue_max_leverage", f.tier_max_leverage);
  w.field("notional", wide(f.notional));
  w.field("margin", wide(f.margin));
  w.field("quantity", wide(f.quantity));
  w.field("liquidation", wide(f.liquidation_price.units));
  w.field("liquidation_distance", wide(f.liquidation_distance.units));
  w.field("liquidation_distance_pct", wide(f.liquidation_distance_pct));
  w.field("max_stop", wide(f.max_stop_price.units));
  w.field("max_stop_distance", wide(f.max_stop_distance.units));
  w.field("max_stop_distance_pct", wide(f.max_stop_distance_pct));
  w.field("risk_at_max_stop", wide(f.risk_at_max_stop));
  w.field("risk_as_pct_of_margin", wide(f.risk_pct_of_margin));
  w.field("max_stop_fraction_pct", wide(*fraction * 100));
  w.field("assumptions", kSizingAssumptions);
  // The "stop" object appears only when a non-blank stop was given. A WrongSide result carries no
  // fraction, because the check returns before computing one.
  if (check) {
    w.key("stop");
    w.begin_object();
    switch (check->kind) {
      case StopCheck::Kind::Within:
        w.field("allowed", true);
        w.field("fraction_pct", wide(check->fraction_pct));
        break;
      case StopCheck::Kind::WrongSide:
        w.field("allowed", false);
        w.field("reason", side == Side::Long
                              ? "A long's stop must be below the entry. This one would fill immediately."
                              : "A short's stop must be above the entry. This one would fill immediately.");
        break;
      case StopCheck::Kind::BeyondLimit:
        w.field("allowed", false);
        w.field("fraction_pct", wide(check->fraction_pct));
        w.field("limit", wide(check->max_stop.units));
        // Both percentages are rounded to two places; for example, a fraction of 83'456'000'000
        // reads "83.46%".
        w.field("reason", fmt::format("That stop sits {}% of the way to liquidation, which is past the {}% limit.",
                                      format_two_decimals(check->fraction_pct), format_two_decimals(*fraction * 100)));
        break;
    }
    w.end_object();
  }
  w.end_object();
  return out;
}

}  // namespace qel::risk
