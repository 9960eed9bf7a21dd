/*
 * Keeps the trading plan as one document in the installation's local store and renders its JSON.
 * save_plan checks each shape's kind, prices and share before anything is written, so a refused
 * plan leaves the stored one as it was. load_plan decodes the stored bytes and returns nothing on
 * any read or decode failure. take_profit_shapes and planned_share_pct read a loaded plan without
 * copying its shapes, and shape_error_text turns a refusal into a sentence for the page.
 */
#include "server/chart_docs/plan.h"

#include <array>
#include <cmath>
#include <string_view>

#include "core/text.h"
#include "json/plain_number.h"

namespace qel::chart_docs {

namespace {

// Kinds match exactly and case-sensitively against these eight names.
constexpr std::array<std::string_view, 8> kKinds = {"tp",    "stop",   "entry",    "hline",
                                                    "sweep", "vlevel", "longzone", "shortzone"};

void write_json(JsonWriter& w, const PlanShape& s) {
  w.begin_object();
  w.field("id", s.id);
  w.field("kind", s.kind);
  w.field("low", s.low);
  w.field("high", s.high);
  w.field("rungs", s.rungs);
  w.field_if("share_pct", s.share_pct);
  w.field("locked", s.locked);
  w.field_if("level_type", s.level_type);
  w.end_object();
}

std::optional<PlanSaveError> check_shape(const PlanShape& s) {
  bool known = false;
  // The checks run in the order kind, prices, share, so a shape with several faults reports only
  // the first.
  for (std::string_view k : kKinds) known = known || s.kind == k;
  if (!known) return UnknownKind{s.id, s.kind};
  // high only needs to be finite; it is never compared with low, so a high below low passes.
  if (!(std::isfinite(s.low) && s.low > 0 && std::isfinite(s.high))) return NoPrices{s.id};
  // An absent share passes; 100.5 is refused and carried in the error so the message can show it.
  if (s.share_pct && !(std::isfinite(*s.share_pct) && *s.share_pct >= 0 && *s.share_pct <= 100)) {
    return ShareNotPercentage{s.id, *s.share_pct};
  }
  return std::nullopt;
}

}  // namespace

void write_json(JsonWriter& w, const Plan& plan) {
  w.begin_object();
  w.field("at_ms", plan.at_ms);
  w.field("instrument", plan.instrument);
  w.key("shapes");
  w.begin_array();
  for (const PlanShape& s : plan.shapes) write_json(w, s);
  w.end_array();
  w.end_object();
}

std::string render_plan(const Plan& plan) {
  std::string out;
  JsonWriter w(out, JsonWriterOptions{.indent = 2});
  write_json(w, plan);
  return out;
}

std::string shape_error_text(const PlanSaveError& error) {
  struct Text {
    std::string operator()(const UnknownKind& e) const {
      return "Shape " + e.id + " has kind " + debug_quote(e.kind) + ", which the system does not read.";
    }
    std::string operator()(const NoPrices& e) const { return "Shape " + e.id + " has no prices."; }
    std::string operator()(const ShareNotPercentage& e) const {
      return "Shape " + e.id + " has a share of " + format_plain_double(e.share) + ", which is not a percentage.";
    }
    std::string operator()(const NotSaved& e) const { return e.text; }
  };
  return std::visit(Text{}, error);
}

DocHandle open_plan_store(const std::filesystem::path& data_dir) {
  TenantStore ts = open_local_tenant(data_dir);
  std::filesystem::path path = doc_file_path(ts, data_dir, StateKey{StateKey::Plan{}});
  return DocHandle{std::move(ts), std::move(path)};
}

std::optional<Plan> load_plan(const DocHandle& doc) {
  auto stored = doc_read(doc.store, StateKey{StateKey::Plan{}});
  if (!stored || !*stored) return std::nullopt;
  auto plan = decode_json<Plan>((*stored)->bytes);
  // A decode error is dropped, not reported, so a corrupt file looks the same as no plan.
  if (!plan) return std::nullopt;
  return std::move(*plan);
}

Expected<void, PlanSaveError> save_plan(const DocHandle& doc, const Plan& plan) {
  for (const PlanShape& s : plan.shapes) {
    if (auto refused = check_shape(s)) return unexpected(std::move(*refused));
  }
  auto written = doc_write(doc.store, StateKey{StateKey::Plan{}}, render_plan(plan));
  // The store's error becomes text here, so callers see NotSaved like any other refusal.
  if (!written) return unexpected(PlanSaveError(NotSaved{"storing the plan: " + store_error_text(written.error())}));
  return {};
}

// The references point into plan.shapes, so the plan must outlive the result and its shapes must
// not be added or removed meanwhile.
std::vector<std::reference_wrapper<const PlanShape>> take_profit_shapes(const Plan& plan) {
  std::vector<std::reference_wrapper<const PlanShape>> out;
  for (const PlanShape& s : plan.shapes) {
    if (s.kind == "tp") out.emplace_back(s);
  }
  return out;
}

// The sum is not capped at 100: two take-profit shares of 60 give 120. Shapes of other kinds are
// ignored even when they carry a share.
double planned_share_pct(const Plan& plan) {
  double sum = 0;
  for (const PlanShape& s : take_profit_shapes(plan)) {
    if (s.share_pct) sum += *s.share_pct;
  }
  return sum;
}

}  // namespace qel::chart_docs
