#pragma once
// The venue's published risk brackets ("binance-brackets.json"): maintenance-margin tiers by
// position notional. Read from disk on every call and validated whole; a table with one bad
// tier is refused with a text that names the tier.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/wide.h"
#include "json/reader.h"

namespace qel::risk {

// One tier; amounts are counts of 1e-9 widened to 128 bits.
struct RiskTier {
  std::uint32_t seq = 0;
  i128 notional_floor = 0;           // inclusive
  i128 notional_cap = 0;             // exclusive
  i128 maintenance_margin_rate = 0;  // 0.004 is 4 000 000
  i128 cum_maintenance_amount = 0;
  std::uint32_t min_open_leverage = 0;
  std::uint32_t max_open_leverage = 0;
};

struct RiskBracketTable {
  std::string symbol = "unknown";
  std::string fetched_utc = "unknown";
  std::string source = "unknown";
  std::vector<RiskTier> tiers;  // file order
};

// The file's path below a base directory: base/reference/binance-brackets.json.
std::filesystem::path locate_risk_brackets(const std::filesystem::path& base);

// Reads, parses and validates the file; the refusal is the text the sizing route shows inside
// "risk bracket table unusable: {}".
Expected<RiskBracketTable, std::string> parse_risk_brackets(const std::filesystem::path& path);
// The same over text already read.
Expected<RiskBracketTable, std::string> parse_risk_brackets_text(std::string_view text);

// The table's checks, first failure wins ("no tiers", "tier 2 leaves a gap: ...", ...).
std::optional<std::string> validate_risk_tiers(const std::vector<RiskTier>& tiers);

// A tier's number field read through its shortest decimal text at 1e-9 ("missing field
// \"x\"", "field \"x\" is \"0.004\", not a number", "field \"x\" = 1e-10: ...").
Expected<i128, std::string> read_bracket_decimal(const Json& tier, std::string_view field);

}  // namespace qel::risk
