/*
 * Turns the risk bracket JSON into a RiskBracketTable and refuses it with the first problem found.
 * Each tier's seq and leverage limits are read as 32-bit whole numbers and its four amounts become
 * 1e-9 counts. The root's symbol, fetched_utc and source fall back to "unknown", and
 * validate_risk_tiers then checks the tier list as a chain. A single bad field or tier therefore
 * refuses the whole table. The path-taking entry point adds only the file read and a message that
 * names the path.
 */
#include "analysis/risk/brackets.h"

#include <limits>

#include <fmt/format.h>

#include "core/decimal.h"
#include "json/number.h"
#include "json/writer.h"
#include "store/file_io.h"

namespace qel::risk {
namespace {

// Wraps a field name in double quotes for the error texts.
std::string quoted(std::string_view field) { return fmt::format("\"{}\"", field); }

// A JSON integer from 0 to 4 294 967 295 (a fraction, an exponent or a sign refuses it).
Expected<std::uint32_t, std::string> read_whole(const Json& tier, std::string_view field) {
  auto refuse = [&] { return unexpected(fmt::format("field {} is not a whole number", quoted(field))); };
  if (!tier.is_object()) return refuse();
  auto it = tier.find(std::string(field));
  // A missing field, a non-object tier and a negative or fractional value all give the same "not a
  // whole number" text.
  if (it == tier.end() || !it->is_number_unsigned()) return refuse();
  auto v = it->get<std::uint64_t>();
  // For example, 4294967296 is a valid unsigned JSON number but is refused here.
  if (v > std::numeric_limits<std::uint32_t>::max()) return refuse();
  return static_cast<std::uint32_t>(v);
}

std::string root_text(const Json& root, const char* key) {
  auto it = root.find(key);
  // A missing or non-string key yields "unknown", the same value RiskBracketTable starts with.
  if (it == root.end() || !it->is_string()) return "unknown";
  return it->get<std::string>();
}

}  // namespace

std::filesystem::path locate_risk_brackets(const std::filesystem::path& base) {
  return base / "reference" / "binance-brackets.json";
}

Expected<i128, std::string> read_bracket_decimal(const Json& tier, std::string_view field) {
  if (!tier.is_object()) return unexpected(fmt::format("missing field {}", quoted(field)));
  auto it = tier.find(std::string(field));
  if (it == tier.end()) return unexpected(fmt::format("missing field {}", quoted(field)));
  if (!it->is_number()) {
    return unexpected(fmt::format("field {} is {}, not a number", quoted(field), to_json_text(*it)));
  }
  std::string text;
  // Integers are converted exactly. Doubles go through their shortest decimal text, so 0.004 is
  // parsed from "0.004" as 4'000'000 instead of from its binary expansion.
  if (it->is_number_unsigned()) {
    text = std::to_string(it->get<std::uint64_t>());
  } else if (it->is_number_integer()) {
    text = std::to_string(it->get<std::int64_t>());
  } else {
    text = format_double(it->get<double>(), ExponentStyle::Short);
  }
  auto d = parse_decimal_1e9(text);
  // The parser's refusal, such as a value finer than 1e-9 or too large, is reported together with
  // the text it was given.
  if (!d) return unexpected(fmt::format("field {} = {}: {}", quoted(field), text, decimal_error_text(d.error())));
  return static_cast<i128>(d->units);
}

std::optional<std::string> validate_risk_tiers(const std::vector<RiskTier>& tiers) {
  if (tiers.empty()) return "no tiers";
  if (tiers.front().notional_floor != 0) return "the first tier does not start at notional 0";
  if (tiers.front().cum_maintenance_amount != 0) return "the first tier has a non-zero maintenance amount";
  // Starting prev_cap at 0 makes the first tier's floor check agree with the check above. Starting
  // prev_rate at -1 lets any positive first rate count as a raise.
  i128 prev_cap = 0;
  i128 prev_rate = -1;
  for (const RiskTier& t : tiers) {
    // Tiers must chain exactly: for example, [0, 50000) followed by a floor of 60000 reports a
    // gap. A floor below the previous cap is refused by the same test.
    if (t.notional_floor != prev_cap) {
      return fmt::format("tier {} leaves a gap: floor {} does not continue from {}", t.seq,
                         format_decimal_wide(t.notional_floor), format_decimal_wide(prev_cap));
    }
    if (!(t.notional_floor < t.notional_cap)) return fmt::format("tier {} is empty", t.seq);
    // The rate must lie strictly between 0 and kDecimalScale in 1e-9 units.
    if (t.maintenance_margin_rate < 1 || t.maintenance_margin_rate > kDecimalScale - 1) {
      return fmt::format("tier {} has an implausible maintenance margin rate", t.seq);
    }
    // Rates must rise strictly from tier to tier, so two tiers with equal rates are refused.
    if (!(t.maintenance_margin_rate > prev_rate)) {
      return fmt::format("tier {} does not raise the maintenance margin rate", t.seq);
    }
    if (t.max_open_leverage == 0) return fmt::format("tier {} permits no leverage at all", t.seq);
    prev_cap = t.notional_cap;
    prev_rate = t.maintenance_margin_rate;
  }
  return std::nullopt;
}

Expected<RiskBracketTable, std::string> parse_risk_brackets_text(std::string_view text) {
  auto root = read_json(text);
  if (!root) return unexpected(root.error().text());
  const Json& doc = *root;
  if (!doc.is_object()) return unexpected(std::string("no `tiers` array"));
  auto tiers = doc.find("tiers");
  if (tiers == doc.end() || !tiers->is_array()) return unexpected(std::string("no `tiers` array"));

  RiskBracketTable table;
  table.tiers.reserve(tiers->size());
  for (const Json& el : *tiers) {
    RiskTier t;
    auto seq = read_whole(el, "seq");
    if (!seq) return unexpected(std::move(seq).error());
    t.seq = *seq;
    struct Field {
      const char* name;
      i128 RiskTier::*member;
    };
    // Fields are read in this order, so a tier missing several of them is reported by the first
    // one.
    static constexpr Field kDecimals[] = {
        {"notional_floor", &RiskTier::notional_floor},
        {"notional_cap", &RiskTier::notional_cap},
        {"maintenance_margin_rate", &RiskTier::maintenance_margin_rate},
        {"cum_maintenance_amount", &RiskTier::cum_maintenance_amount},
    };
    for (const Field& f : kDecimals) {
      auto v = read_bracket_decimal(el, f.name);
      if (!v) return unexpected(std::move(v).error());
      // Writes through a member pointer, so one loop fills all four i128 amounts.
      t.*f.member = *v;
    }
    auto min_lev = read_whole(el, "min_open_leverage");
    if (!min_lev) return unexpected(std::move(min_lev).error());
    auto max_lev = read_whole(el, "max_open_leverage");
    if (!max_lev) return unexpected(std::move(max_lev).error());
    t.min_open_leverage = *min_lev;
    t.max_open_leverage = *max_lev;
    table.tiers.push_back(t);
  }
  table.symbol = root_text(doc, "symbol");
  table.fetched_utc = root_text(doc, "fetched_utc");
  table.source = root_text(doc, "source");
  // Validation runs only after every tier has parsed. Parse errors therefore take precedence over
  // chain errors.
  if (auto bad = validate_risk_tiers(table.tiers)) return unexpected(std::move(*bad));
  return table;
}

Expected<RiskBracketTable, std::string> parse_risk_brackets(const std::filesystem::path& path) {
  auto text = store_detail::read_whole_file(path);
  // On a read failure, the message carries the path and the I/O error text; no parsing is
  // attempted.
  if (!text) {
    return unexpected(fmt::format("{} could not be read ({}). Run `python scripts/fetch-binance-brackets.py`.",
                                  path.string(), io_error_text(text.error())));
  }
  return parse_risk_brackets_text(*text);
}

}  // namespace qel::risk
