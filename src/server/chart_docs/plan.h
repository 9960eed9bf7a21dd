#pragma once
// The trading plan: the price levels the operator draws on the chart (take-profit levels with
// an optional share, and seven other kinds the page draws), one document of the installation.
// Every level is checked before the plan is stored; the plan shares the canvas's JSON rules.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/expected.h"
#include "json/decode.h"
#include "json/writer.h"
#include "store/doc_store.h"

namespace qel::chart_docs {

struct PlanShape {
  std::string id;
  std::string kind;
  double low = 0;
  double high = 0;
  std::uint32_t rungs = 0;
  std::optional<double> share_pct;
  bool locked = false;
  std::optional<std::string> level_type;
  bool operator==(const PlanShape&) const = default;
};

struct Plan {
  std::int64_t at_ms = 0;
  std::string instrument;
  std::vector<PlanShape> shapes;
  bool operator==(const Plan&) const = default;
};

// Null stands for absent only for `share_pct` and `level_type`.
constexpr auto json_record(JsonType<PlanShape>) {
  return json_record_spec("Shape", json_required("id", &PlanShape::id), json_required("kind", &PlanShape::kind),
                          json_required("low", &PlanShape::low), json_required("high", &PlanShape::high),
                          json_defaulted("rungs", &PlanShape::rungs),
                          json_optional("share_pct", &PlanShape::share_pct),
                          json_defaulted("locked", &PlanShape::locked),
                          json_optional("level_type", &PlanShape::level_type));
}
constexpr auto json_record(JsonType<Plan>) {
  return json_record_spec("Plan", json_required("at_ms", &Plan::at_ms), json_required("instrument", &Plan::instrument),
                          json_required("shapes", &Plan::shapes));
}

// The plan's members into a writer (stored with two-space indentation, embedded compactly in
// the answers): every member always, `share_pct` and `level_type` only when present.
void write_json(JsonWriter& w, const Plan& plan);
std::string render_plan(const Plan& plan);

// Why a save was refused or failed.
struct UnknownKind {
  std::string id;
  std::string kind;
};
struct NoPrices {
  std::string id;
};
struct ShareNotPercentage {
  std::string id;
  double share = 0;
};
struct NotSaved {
  std::string text;
};
using PlanSaveError = std::variant<UnknownKind, NoPrices, ShareNotPercentage, NotSaved>;

// "Shape a has kind \"TP\", which the system does not read.", "Shape a has no prices.",
// "Shape a has a share of 100.5, which is not a percentage.", or the NotSaved text.
std::string shape_error_text(const PlanSaveError& error);

// The installation's own store (a store of its own) with the plan's resolved path.
DocHandle open_plan_store(const std::filesystem::path& data_dir);
// The stored plan; absent when the file is missing, unreadable or does not decode.
std::optional<Plan> load_plan(const DocHandle& doc);
// Checks every shape in order (kind, prices, share), then replaces the document whole. The
// first failing shape ends the save and nothing is written.
Expected<void, PlanSaveError> save_plan(const DocHandle& doc, const Plan& plan);

// The shapes of kind "tp", in document order.
std::vector<std::reference_wrapper<const PlanShape>> take_profit_shapes(const Plan& plan);
// The sum of the take-profit shares that are given (0 when none); not finite when the sum is not.
double planned_share_pct(const Plan& plan);

}  // namespace qel::chart_docs
