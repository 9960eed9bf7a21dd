/*
 * Turns a side, a price and a notional into a limit rung sized in the venue's own unit, and sends
 * a ladder of rungs through the venue-specific placer after checking the safety mode and the
 * opt-in again. Outcomes come back one per rung. The describe functions turn an execution or order
 * outcome into a sentence, adding a venue-specific explanation for known refusal codes.
 */
#include "server/execution/ladders.h"

#include <cmath>

#include "account/bitunix/bitunix.h"
#include "account/blofin/blofin.h"
#include "account/lots.h"
#include "core/text.h"
#include "json/plain_number.h"

namespace qel::execution {

using boost::asio::awaitable;

std::optional<OrderRung> build_venue_order(TradingVenue venue, OrderSide side, double price, double notional,
                                           std::string_view client_id, bool reduce_only) {
  if (!std::isfinite(price) || !(price > 0) || !std::isfinite(notional) || !(notional > 0)) return std::nullopt;
  // The notional becomes a BTC amount, which venue_lot_size turns into the venue's size text. For
  // example, 1000 at a price of 50000 is 0.02 BTC.
  const double btc = notional / price;
  auto size = account::venue_lot_size(venue, btc);
  if (!size) return std::nullopt;
  OrderRung r;
  r.symbol = std::string(account::venue_instrument(venue));
  r.side = side;
  // The price is sent with one decimal place.
  r.price = format_fixed(price, 1);
  r.size = std::move(*size);
  r.size_unit = std::string(account::venue_size_unit(venue));
  r.client_id = account::venue_client_id(client_id);
  r.reduce_only = reduce_only;
  // Every rung is a resting limit order, never immediate-or-cancel.
  r.ioc = false;
  return r;
}

awaitable<std::vector<OrderOutcome>> place_orders(std::vector<OrderRung> rungs, std::string base_url, std::int64_t now,
                                                  const ExecutionConfig& config, VenueCredentials credentials,
                                                  bool opt_in, SafetyMode mode, TradingVenue venue) {
  // An empty ladder returns at once without any request.
  if (rungs.empty()) co_return std::vector<OrderOutcome>{};
  // Repeating the gate here means that a caller passing a paper or unarmed target still sends
  // nothing, and the one-outcome-per-rung rule still holds.
  if (mode == SafetyMode::Paper)
    co_return std::vector<OrderOutcome>(rungs.size(), OrderOutcome::blocked(std::string(kPaperRefusal)));
  if (mode == SafetyMode::Live && !opt_in)
    co_return std::vector<OrderOutcome>(rungs.size(), OrderOutcome::blocked(std::string(kNoOptInRefusal)));
  if (venue == TradingVenue::Blofin)
    co_return co_await account::blofin_place_batch(config.client, std::move(base_url), std::move(credentials),
                                                   std::move(rungs), now);
  co_return co_await account::bitunix_place_ladder(config.client, std::move(base_url), std::move(credentials),
                                                   std::move(rungs), now);
}

std::string sent_venue_text(TradingVenue venue, SafetyMode mode, std::string_view base_url) {
  return std::string(account::venue_label(venue)) + " " + std::string(account::safety_mode_name(mode)) + " (" +
         std::string(base_url) + ")";
}

ExecutionOutcome sent_outcome(const ExecutionTarget& target, TradingVenue venue, std::vector<OrderOutcome> rungs) {
  return ExecutionOutcome::sent(sent_venue_text(venue, target.mode, target.base_url), venue, std::move(rungs));
}

// Codes are compared as exact strings, and each venue has its own table, so a code listed under
// the other venue, or an unknown code, gives an empty view.
std::string_view refusal_explanation(TradingVenue exec, std::string_view code) {
  if (exec == TradingVenue::Blofin) {
    if (code == "152409" || code == "152012" || code == "152013")
      return "this usually means the API key may not trade. Blofin gates the              transaction API permission "
             "behind KYC, and a read-only or              broker-bound key is refused here with a message that does "
             "not say              so. Check the key's permissions on the venue before looking for a              "
             "fault in this code.";
    if (code == "152002") return "the size is outside the venue's limits for this instrument";
    if (code == "103003") return "not enough free margin for this size";
    return {};
  }
  if (code == "2" || code == "10002")
    return "A parameter was missing or malformed. In hedge mode `tradeSide` is required and its absence is reported "
           "exactly like this.";
  if (code == "500040")
    return "The limit price is outside the venue's band around the mark. This is a price rule and has nothing to do "
           "with size or credentials.";
  if (code == "10007")
    return "The signature was rejected. Bitunix signs the query as key+value with no separators, and hashes the "
           "secret into a second SHA-256 round instead of keying an HMAC.";
  if (code == "20011" || code == "30001") return "not enough free margin for this size";
  return {};
}

// Checks Blocked first, then Skipped, then Sent; an outcome that is none of these is described as
// having no trade.
std::string describe_execution_outcome(const ExecutionOutcome& outcome) {
  if (const auto* b = outcome.blocked_if()) return "Execution was blocked. " + capitalize_first(b->reason);
  if (const auto* s = outcome.skipped_if()) return "Execution was skipped. " + capitalize_first(s->reason);
  const auto* sent = outcome.sent_if();
  if (!sent) return "There is no trade to place.";
  std::size_t accepted = 0, unknown = 0;
  const OrderOutcome::Refused* first_refused = nullptr;
  for (const OrderOutcome& r : sent->rungs) {
    if (r.is_accepted()) ++accepted;
    if (r.is_unknown()) ++unknown;
    // refused_if is null for rungs that were not refused, so this keeps the first refused rung in
    // ladder order, and only that one is explained.
    if (!first_refused) first_refused = r.refused_if();
  }
  std::string refusal;
  if (first_refused) {
    const std::string_view why = refusal_explanation(sent->exec, first_refused->code);
    refusal = " (" + first_refused->code + ": " + first_refused->message +
              (why.empty() ? std::string() : ". " + std::string(why)) + ")";
  }
  std::string note;
  if (unknown) note = " " + std::to_string(unknown) + " rung(s) have an UNKNOWN outcome, so check the venue.";
  // For three rungs with two accepted and one refused, this reads "2 of 3 rungs were accepted on
  // {venue} (code: message. explanation)."
  return std::to_string(accepted) + " of " + std::to_string(sent->rungs.size()) + " rungs were accepted on " +
         sent->venue + refusal + "." + note;
}

std::string describe_order_outcome(const OrderOutcome& outcome) {
  if (const auto* a = outcome.accepted_if()) return "The venue accepted the order (order " + a->order_id + ").";
  if (const auto* r = outcome.refused_if()) return "The venue refused the order (" + r->code + ": " + r->message + ").";
  if (const auto* u = outcome.unknown_if()) return "The venue gave no verdict, so check the venue (" + u->detail + ").";
  // Any outcome that is not accepted, refused or unknown is treated as Blocked.
  return "The order was not sent (" + outcome.blocked_if()->reason + ").";
}

}  // namespace qel::execution
