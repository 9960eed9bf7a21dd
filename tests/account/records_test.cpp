/*
 * Checks the text helpers for account records against exact strings: how outcomes print in debug
 * form, how client ids are cut down for a venue, and the fixed ids, labels, units and instruments
 * tied to each venue and safety mode. Each test compares the whole rendered string, so any change
 * to quoting, escaping or field order fails.
 */
#include "account/records.h"

#include <gtest/gtest.h>

namespace qel::account {
namespace {

TEST(DebugNotation, OutcomesQuoteTextsAndNameTheVenueBare) {
  EXPECT_EQ(debug_execution_outcome(ExecutionOutcome::idle()), "Idle");
  EXPECT_EQ(debug_execution_outcome(ExecutionOutcome::blocked("x")), R"(Blocked { reason: "x" })");
  EXPECT_EQ(debug_execution_outcome(ExecutionOutcome::skipped("a\"b\nc")), R"(Skipped { reason: "a\"b\nc" })");
  const auto sent = ExecutionOutcome::sent("Blofin live (https://x)", TradingVenue::Blofin,
                                           {OrderOutcome::accepted("1", "c1"), OrderOutcome::unknown("t\\")});
  // The custom z delimiter is needed because the expected text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(debug_execution_outcome(sent),
            R"z(Sent { venue: "Blofin live (https://x)", exec: Blofin, rungs: [Accepted { order_id: "1", client_id: "c1" }, Unknown { detail: "t\\" }] })z");
  EXPECT_EQ(debug_order_outcome(OrderOutcome::refused("152002", "too big")),
            R"(Refused { code: "152002", message: "too big" })");
  // Building the string with length 4 keeps the embedded NUL. The expected text shows NUL and tab
  // as short escapes and byte 1 in braced unicode form.
  EXPECT_EQ(debug_order_outcome(OrderOutcome::blocked(std::string("n\0\t\x01", 4))),
            R"(Blocked { reason: "n\0\t\u{1}" })");
  EXPECT_EQ(debug_execution_outcome(ExecutionOutcome::sent("v", TradingVenue::Bitunix, {})),
            R"(Sent { venue: "v", exec: Bitunix, rungs: [] })");
}

TEST(VenueClientId, KeepsUpToThirtyTwoLettersAndDigits) {
  EXPECT_EQ(venue_client_id("tp-1 #2"), "tp12");
  EXPECT_EQ(venue_client_id(std::string(40, 'a')), std::string(32, 'a'));
  EXPECT_EQ(venue_client_id("-_#!"), "");
  // Splitting the literal keeps the hex escape from taking in the 9. Separators and both bytes of
  // the non-ASCII letter are dropped, so only ASCII letters and digits remain.
  EXPECT_EQ(venue_client_id("a-b_c\xc3\xa9" "9"), "abc9");
}

TEST(VenueNames, IdsLabelsAndUnits) {
  EXPECT_EQ(venue_id(TradingVenue::Blofin), "blofin");
  EXPECT_EQ(venue_label(TradingVenue::Bitunix), "Bitunix");
  EXPECT_EQ(debug_trading_venue(TradingVenue::Blofin), "Blofin");
  EXPECT_EQ(safety_mode_name(SafetyMode::Testnet), "testnet");
  EXPECT_EQ(venue_size_unit(TradingVenue::Blofin), "contracts");
  EXPECT_EQ(venue_instrument(TradingVenue::Bitunix), "BTCUSDT");
}

}  // namespace
}  // namespace qel::account
