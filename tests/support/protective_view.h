#pragma once
// A protective order read as one line, for comparing venue answers in tables.
#include <optional>
#include <string>

#include "account/records.h"

namespace qel::test {

inline std::string protective_view(const account::ProtectiveOrderRead& r) {
  if (r.is_none()) return "none";
  if (auto u = r.unreadable_if()) return "unreadable: " + u->detail;
  const account::ProtectiveOrder& o = *r.order_if();
  auto num = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return "order " + o.order_id + " sl " + num(o.stop) + " tp " + num(o.take_profit) + " size " + num(o.size) + " " +
         std::string(account::trigger_kind_name(o.stop_trigger)) + "/" +
         std::string(account::trigger_kind_name(o.take_profit_trigger));
}

}  // namespace qel::test
