#pragma once
// The number spellings of the automatic risk sentences: prices with one decimal, percentages
// and fibs with two, shares with none, each the exact binary value rounded with ties to even.
#include <cstdint>
#include <string>
#include <string_view>

namespace qel::auto_risk {

std::string price1(double v);   // "{:.1}"
std::string pct2(double v);     // "{:.2}"
std::string signed2(double v);  // "{:+.2}": "+0.50", "-1.25", "+0.00"
std::string whole0(double v);   // "{:.0}": 12.5 -> "12"

// "stop-to-entry system", "trailing stop", "smart stop", "take-profit system"; any other key
// unchanged.
std::string system_display_name(std::string_view key);

// "1 closed bar has", "0 closed bars have": the singular only when the count's text is "1".
std::string count_with_noun(std::uint64_t n, std::string_view singular, std::string_view plural);

}  // namespace qel::auto_risk
