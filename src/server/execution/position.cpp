/*
 * Turns a position read into the two forms shown outside it: an operator sentence, built by
 * visiting whichever alternative the read's variant holds, and a JSON object for a known position.
 * A non-finite number is written as JSON null, never as a number. A missing liquidation price is
 * named as missing in the sentence and written as null in the JSON.
 */
#include "server/execution/position.h"

#include <cmath>

#include "core/text.h"
#include "json/plain_number.h"

namespace qel::execution {
namespace {

// NaN and infinity fail isfinite and become null, because JSON has no number for them.
Json number_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Merges the lambdas into one callable, so std::visit calls the one whose parameter matches the
// held alternative; the deduction guide below lets it be built from a braced list without naming
// the lambda types.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string describe_position_read(const PositionRead& read) {
  return std::visit(
      Overload{
          [](const VenuePosition& p) {
            // Size is written plain, entry and mark to one decimal, leverage as a whole number and
            // unrealised profit to two decimals.
            std::string s = std::string(p.side == PositionSide::Long ? "long" : "short") + " " +
                            format_plain_double(p.size) + " " + p.size_unit + " at " + format_fixed(p.entry, 1) +
                            ", mark " + format_fixed(p.mark, 1) + ", " + format_fixed(p.leverage, 0) +
                            "x \xE2\x80\x94 unrealised " + format_fixed(p.unrealised, 2);
            if (p.liquidation) {
              s += ", liquidation " + format_fixed(*p.liquidation, 1);
            } else {
              s += ", no liquidation price published";
            }
            return s;
          },
          [](const PositionRead::NoPosition&) { return std::string("the venue reports no open position"); },
          [](const PositionRead::NoCredentials& n) {
            // Lists each unset key name, so the operator knows exactly what to add.
            return "No venue credentials are set up (" + join_texts(n.missing) +
                   " unset), so the account's position is unknown. Unknown is not the same as flat.";
          },
          [](const PositionRead::Refused& r) {
            return "The venue refused the request (" + r.code + " " + r.message + ").";
          },
          [](const PositionRead::Unreachable& u) { return "The venue could not be reached (" + u.detail + ")."; },
          [](const PositionRead::Unreadable& u) {
            return "The venue answered with something that could not be read (" + u.detail +
                   "). That is an integration fault and not a credential problem.";
          },
      },
      read.v);
}

Json position_view(const VenuePosition& p) {
  Json o = Json::object();
  o["instrument"] = p.instrument;
  o["side"] = p.side == PositionSide::Long ? "long" : "short";
  o["size"] = number_or_null(p.size);
  o["size_unit"] = p.size_unit;
  o["entry"] = number_or_null(p.entry);
  o["mark"] = number_or_null(p.mark);
  o["leverage"] = number_or_null(p.leverage);
  // An absent liquidation price and a non-finite one both come out as null.
  o["liquidation"] = p.liquidation ? number_or_null(*p.liquidation) : Json(nullptr);
  o["unrealised"] = number_or_null(p.unrealised);
  o["margin"] = number_or_null(p.margin);
  o["updated_ms"] = p.updated_ms;
  // Unlike liquidation, this key is left out entirely when the venue gave no id.
  if (p.venue_position_id) o["venue_position_id"] = *p.venue_position_id;
  return o;
}

}  // namespace qel::execution
