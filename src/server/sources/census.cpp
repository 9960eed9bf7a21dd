/*
 * Builds the venue census summary from the newest recorder files and renders it as the venues
 * answer. latest_census takes the last line of the newest census file of a kind. read_venue_census
 * decodes the derivatives census as the source of rows and joins three optional side censuses to
 * it by normalised venue name: trust scores from the spot census, and coverage from the perpetual
 * list resolved through the exchange list. Rows are sorted by open interest and totalled, and
 * venues_answer writes either those totals and rows or the failure reason as JSON.
 */
#include "server/sources/census.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "json/decode.h"
#include "json/reader.h"
#include "json/writer.h"
#include "store/raw_file.h"

namespace qel::sources {

namespace fs = std::filesystem;

CensusDirs census_dirs(const fs::path& data_dir) {
  return CensusDirs{.coingecko = data_dir / "raw" / "coingecko", .coinalyze = data_dir / "raw" / "coinalyze"};
}

namespace {

// The entries of a folder; nothing when it cannot be listed, and an entry that cannot be read
// ends the listing where it stands.
std::vector<fs::path> list_folder(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

bool ends_with_census_suffix(const fs::path& p) {
  constexpr std::string_view kSuffix = ".jsonl.gz";
  const std::string& s = p.native();
  // Compares the raw native bytes, so "x.jsonl.gz" matches while "x.jsonl" and "x.JSONL.GZ" do
  // not, and a name that is just ".jsonl.gz" also matches.
  return s.size() >= kSuffix.size() && std::string_view(s).substr(s.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

std::optional<std::string> latest_census(const fs::path& census_dir, std::string_view kind) {
  std::vector<fs::path> files;
  // Only two levels are searched: each entry of instruments is listed again, so files lying
  // directly in instruments or deeper than one folder are never picked up, and listing a plain
  // file as a folder fails and adds nothing.
  for (const fs::path& entry : list_folder(census_dir / std::string(kind) / "instruments")) {
    for (const fs::path& inner : list_folder(entry)) {
      if (ends_with_census_suffix(inner)) files.push_back(inner);
    }
  }
  // Path order compares component by component; the newest file with a line wins, so reading
  // from the end and stopping at the first such file gives the same payload.
  std::sort(files.begin(), files.end());
  // Example: with a/2.jsonl.gz and b/1.jsonl.gz, b/1 is tried first because folder b sorts after
  // a; if it is unreadable or holds no line, a/2 is used.
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    auto raw = read_raw_file(*it);
    if (!raw || raw->lines.empty()) continue;
    return std::string(raw->lines.back().payload);
  }
  return std::nullopt;
}

namespace {

// Every non-overlapping occurrence of `word` removed, left to right in one pass.
std::string remove_all(const std::string& text, std::string_view word) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t hit = text.find(word, at);
    if (hit == std::string::npos) break;
    out.append(text, at, hit - at);
    // Scanning resumes after each match and removed text is never rescanned, so "futuresfutures"
    // loses both copies and becomes empty.
    at = hit + word.size();
  }
  out.append(text, at, std::string::npos);
  return out;
}

}  // namespace

std::string normalise_venue_name(std::string_view name) {
  // Both words are removed before punctuation and spaces are dropped, so "Acme Futures" and
  // "Acme-Derivatives" both become "acme"; non-ASCII characters are then discarded.
  const std::string lower = remove_all(remove_all(to_lower_full(name), "futures"), "derivatives");
  std::string key;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key.push_back(c);
  }
  if (key == "htx") return "huobi";
  if (key == "gate") return "gateio";
  return key;
}

namespace {

std::optional<std::vector<Json>> census_array(const std::optional<std::string>& payload) {
  // A side census that is absent or does not decode as an array yields nullopt, so its data is
  // left out rather than failing the whole summary.
  if (!payload) return std::nullopt;
  auto parsed = decode_json<std::vector<Json>>(*payload);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const Json* member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

std::optional<std::int64_t> int_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v ? json_as_i64(*v) : std::nullopt;
}

double number_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

bool true_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The number a text spells as a float ("12.5", "+3", "1e4", "inf"), else 0.
double spelled_number(const std::string& text) {
  std::string_view s = text;
  // from_chars rejects a leading '+', so one plus is stripped first; "+-3" and "++3" keep it and
  // therefore read as 0.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Trailing text ("12abc"), an empty string and out-of-range values all give 0.0.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0.0;
  return v;
}

}  // namespace

Expected<CensusSummary, std::string> read_venue_census(const CensusDirs& dirs) {
  auto derivatives_payload = latest_census(dirs.coingecko, "DERIVATIVES");
  // Only the derivatives census is required; the other three merely enrich rows and may be
  // missing.
  if (!derivatives_payload) return unexpected(std::string("No venue census has been recorded yet. qel-venues writes one at startup."));
  auto derivatives = decode_json<std::vector<Json>>(*derivatives_payload);
  if (!derivatives) {
    return unexpected("The derivatives census could not be read (" + derivatives.error().text() + ").");
  }

  std::map<std::string, std::int64_t, std::less<>> trust;
  if (auto spot = census_array(latest_census(dirs.coingecko, "SPOT"))) {
    for (const Json& e : *spot) {
      const std::string* name = text_member(e, "name");
      auto score = int_member(e, "trust_score");
      // Keys are normalised names, so a spot entry matches its derivatives counterpart; a later
      // entry with the same key overwrites an earlier score.
      if (name && score) trust[normalise_venue_name(*name)] = *score;
    }
  }
  std::map<std::string, std::string, std::less<>> exchange_names;
  if (auto exchanges = census_array(latest_census(dirs.coinalyze, "EXCHANGES"))) {
    for (const Json& e : *exchanges) {
      const std::string* code = text_member(e, "code");
      const std::string* name = text_member(e, "name");
      if (code && name) exchange_names[*code] = *name;
    }
  }
  std::set<std::string, std::less<>> covered;
  if (auto perps = census_array(latest_census(dirs.coinalyze, "BTC-PERPS"))) {
    for (const Json& e : *perps) {
      const std::string* base = text_member(e, "base_asset");
      // A perpetual counts only when it is on BTC, marked perpetual and reports buy/sell volume;
      // its exchange code must also appear in the exchange list, or the venue stays uncovered.
      if (!base || *base != "BTC" || !true_member(e, "is_perpetual") || !true_member(e, "has_buy_sell_data")) continue;
      const std::string* exchange = text_member(e, "exchange");
      if (!exchange) continue;
      if (auto it = exchange_names.find(*exchange); it != exchange_names.end()) {
        covered.insert(normalise_venue_name(it->second));
      }
    }
  }

  CensusSummary s;
  s.venues.reserve(derivatives->size());
  for (const Json& e : *derivatives) {
    VenueRow row;
    const std::string* name = text_member(e, "name");
    row.name = name ? *name : std::string("(unnamed)");
    const std::string key = normalise_venue_name(row.name);
    row.open_interest_btc = number_member(e, "open_interest_btc");
    if (const Json* v = member(e, "trade_volume_24h_btc")) {
      if (v->is_number()) {
        row.volume_24h_btc = v->get<double>();
      } else if (v->is_string()) {
        row.volume_24h_btc = spelled_number(v->get_ref<const std::string&>());
      }
    }
    // Example: volume 300 and OI 100 give turnover 3.0, inside [0.15, 6.0]; volume 10 gives 0.1
    // and marks the row implausible. With OI 0 there is no turnover and the row is never
    // implausible.
    if (row.open_interest_btc > 0) {
      row.turnover = row.volume_24h_btc / row.open_interest_btc;
      row.implausible = *row.turnover < kMinTurnover || *row.turnover > kMaxTurnover;
    }
    if (auto it = trust.find(key); it != trust.end()) {
      row.trust_score = it->second;
      row.low_trust = it->second < kLowTrustBelow;
    }
    row.covered = covered.contains(key);
    row.perpetual_pairs = int_member(e, "number_of_perpetual_pairs").value_or(0);
    if (const std::string* country = text_member(e, "country")) row.country = *country;
    s.venues.push_back(std::move(row));
  }
  std::stable_sort(s.venues.begin(), s.venues.end(), [](const VenueRow& a, const VenueRow& b) {
    // strong_order gives a total order even for NaN, so the sort stays well defined; stable_sort
    // keeps rows of equal open interest in census order.
    return std::strong_order(a.open_interest_btc, b.open_interest_btc) > 0;
  });
  for (const VenueRow& r : s.venues) {
    ++s.listed;
    s.listed_oi_btc += r.open_interest_btc;
    if (!r.implausible) {
      ++s.credible;
      s.credible_oi_btc += r.open_interest_btc;
    }
    if (r.covered) {
      ++s.covered;
      // Implausible rows still raise the covered count, but their open interest is left out, so
      // covered_oi_btc only adds rows that credible_oi_btc also holds.
      if (!r.implausible) s.covered_oi_btc += r.open_interest_btc;
    }
  }
  // Example: credible OI 1000 and covered OI 600 give 0.6; with no credible OI the ratio is 0
  // instead of a division by zero.
  s.coverage_of_credible = s.credible_oi_btc > 0 ? s.covered_oi_btc / s.credible_oi_btc : 0.0;
  return s;
}

std::string venues_answer(const Expected<CensusSummary, std::string>& census) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  if (!census) {
    // The failure answer carries only the flag and the reason, with no census object.
    w.field("available", false);
    w.field("reason", census.error());
    w.end_object();
    return out;
  }
  const CensusSummary& s = *census;
  w.field("available", true);
  w.key("census");
  w.begin_object();
  w.field("listed", s.listed);
  w.field("credible", s.credible);
  w.field("covered", s.covered);
  w.field("listed_oi_btc", s.listed_oi_btc);
  w.field("credible_oi_btc", s.credible_oi_btc);
  w.field("covered_oi_btc", s.covered_oi_btc);
  w.field("coverage_of_credible", s.coverage_of_credible);
  w.field("min_turnover", kMinTurnover);
  w.field("max_turnover", kMaxTurnover);
  w.field("low_trust_below", kLowTrustBelow);
  w.key("venues");
  w.begin_array();
  for (const VenueRow& r : s.venues) {
    w.begin_object();
    w.field("name", r.name);
    w.field("open_interest_btc", r.open_interest_btc);
    w.field("volume_24h_btc", r.volume_24h_btc);
    w.field("turnover", r.turnover);
    w.field("trust_score", r.trust_score);
    w.field("low_trust", r.low_trust);
    w.field("implausible", r.implausible);
    w.field("covered", r.covered);
    w.field("perpetual_pairs", r.perpetual_pairs);
    w.field("country", r.country);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
  return out;
}

}  // namespace qel::sources
