/*
 * Gives the names, identifiers and debug text of the shared order records: a fixed string for each
 * enum value, the client-id filter, and a debug notation built by visiting each variant. Each enum
 * mapping falls back to one fixed name (paper, bitunix, last) for any value it does not test.
 * field and Overload are local helpers for the two debug printers.
 */
#include "account/records.h"

#include "core/text.h"

namespace qel::account {

std::string_view safety_mode_name(SafetyMode mode) {
  switch (mode) {
    case SafetyMode::Testnet: return "testnet";
    case SafetyMode::Live: return "live";
    // Paper and any value outside the enum both fall through to "paper".
    case SafetyMode::Paper: break;
  }
  return "paper";
}

std::string_view venue_id(TradingVenue venue) { return venue == TradingVenue::Blofin ? "blofin" : "bitunix"; }
std::string_view venue_label(TradingVenue venue) { return venue == TradingVenue::Blofin ? "Blofin" : "Bitunix"; }
std::string debug_trading_venue(TradingVenue venue) { return std::string(venue_label(venue)); }
std::string_view venue_instrument(TradingVenue venue) {
  return venue == TradingVenue::Blofin ? "BTC-USDT" : "BTCUSDT";
}
std::string_view venue_size_unit(TradingVenue venue) { return venue == TradingVenue::Blofin ? "contracts" : "BTC"; }

std::string venue_client_id(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Stops once 32 characters have been kept, not after 32 input characters. For example,
    // "ab-cd_12" gives "abcd12". Every byte of a non-ASCII character falls outside the ranges and
    // is dropped.
    if (out.size() == 32) break;
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) out.push_back(c);
  }
  return out;
}

namespace {

void field(std::string& out, std::string_view name, std::string_view text, bool first = false) {
  if (!first) out += ", ";
  out += name;
  out += ": ";
  // Every value is quoted by append_debug_quote. Only the first field omits the leading comma.
  append_debug_quote(out, text);
}

// Merges the lambdas into one visitor, so std::visit picks the overload by alternative type. The
// deduction guide lets Overload{...} be written without template arguments.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string debug_order_outcome(const OrderOutcome& outcome) {
  std::string out;
  std::visit(Overload{
                 [&](const OrderOutcome::Accepted& a) {
                   out += "Accepted { ";
                   field(out, "order_id", a.order_id, true);
                   field(out, "client_id", a.client_id);
                 },
                 [&](const OrderOutcome::Refused& r) {
                   out += "Refused { ";
                   field(out, "code", r.code, true);
                   field(out, "message", r.message);
                 },
                 [&](const OrderOutcome::Unknown& u) {
                   out += "Unknown { ";
                   field(out, "detail", u.detail, true);
                 },
                 [&](const OrderOutcome::Blocked& b) {
                   out += "Blocked { ";
                   field(out, "reason", b.reason, true);
                 },
             },
             outcome.v);
  // Added once here, because every alternative opens a brace.
  out += " }";
  return out;
}

std::string debug_execution_outcome(const ExecutionOutcome& outcome) {
  std::string out;
  std::visit(Overload{
                 [&](const ExecutionOutcome::Idle&) { out += "Idle"; },
                 [&](const ExecutionOutcome::Blocked& b) {
                   out += "Blocked { ";
                   field(out, "reason", b.reason, true);
                   out += " }";
                 },
                 [&](const ExecutionOutcome::Skipped& s) {
                   out += "Skipped { ";
                   field(out, "reason", s.reason, true);
                   out += " }";
                 },
                 [&](const ExecutionOutcome::Sent& s) {
                   out += "Sent { ";
                   field(out, "venue", s.venue, true);
                   out += ", exec: ";
                   // The venue of execution is written as its bare label, unquoted, unlike the
                   // venue text.
                   out += venue_label(s.exec);
                   out += ", rungs: [";
                   for (std::size_t i = 0; i < s.rungs.size(); ++i) {
                     if (i) out += ", ";
                     // Each rung reuses the order notation, so nested outcomes read the same as
                     // standalone ones.
                     out += debug_order_outcome(s.rungs[i]);
                   }
                   out += "] }";
                 },
             },
             outcome.v);
  return out;
}

std::string_view trigger_kind_name(TriggerKind kind) { return kind == TriggerKind::Mark ? "mark" : "last"; }

}  // namespace qel::account
