#pragma once
// fmt support for Decimal: "{}" prints the canonical short form; width, fill and precision
// given in the format spec are ignored. Include only where fmt is linked (spdlog, fmt::fmt).
#include <fmt/format.h>

#include <string>

#include "core/decimal.h"

template <>
struct fmt::formatter<qel::Decimal> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  template <class Context>
  auto format(const qel::Decimal& d, Context& ctx) const {
    std::string text;
    qel::format_decimal(d, text);
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
