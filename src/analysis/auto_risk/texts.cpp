/*
 * Spells numbers for the automatic risk sentences through format_fixed at a fixed count of
 * decimals, names the risk systems for display, and pairs a count with its noun.
 */
#include "analysis/auto_risk/texts.h"

#include <cmath>

#include "json/plain_number.h"

namespace qel::auto_risk {

std::string price1(double v) { return format_fixed(v, 1); }
std::string pct2(double v) { return format_fixed(v, 2); }
std::string whole0(double v) { return format_fixed(v, 0); }

std::string signed2(double v) {
  std::string text = format_fixed(v, 2);
  // signbit, not v >= 0, decides the plus: -0.0 gets no '+' prepended, so its text is whatever
  // format_fixed gives it.
  if (!std::signbit(v)) text.insert(text.begin(), '+');
  return text;
}

std::string system_display_name(std::string_view key) {
  if (key == "stop_to_entry") return "stop-to-entry system";
  if (key == "trailing") return "trailing stop";
  if (key == "smart") return "smart stop";
  if (key == "take_profit") return "take-profit system";
  return std::string(key);
}

std::string count_with_noun(std::uint64_t n, std::string_view singular, std::string_view plural) {
  std::string text = std::to_string(n);
  text += ' ';
  // Chooses on the count itself, so 0 and every count above 1 take the plural.
  text += n == 1 ? singular : plural;
  return text;
}

}  // namespace qel::auto_risk
