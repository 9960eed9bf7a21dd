/*
 * Fills in the analysis of archived footprint bars and re-derives imbalance marks for a requested
 * view. Each bar slot is either a typed FpBar or raw Json, and every helper handles both forms.
 * analyse_archived_bars reads the levels of each archived bar without a "poc" and looks them up in
 * a memo keyed by a seeded FNV-1a hash. On a miss it builds a LiveBar to compute the point of
 * control, value area and marks before writing them back. apply_imbalance_view re-marks bars that
 * already carry a "poc" and records its settings under "imbalance_view".
 */
#include "server/analysis/archived.h"

#include <random>

#include "analysis/footprint/shape.h"
#include "core/fnv.h"

namespace qel {
namespace {

struct LevelValues {
  Decimal p, b, a;
};

// Only a boolean true counts; a string "true" or the number 1 does not.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

bool is_archived(const FpBarSlot& slot) {
  if (const auto* b = std::get_if<FpBar>(&slot)) {
    const FpMember* m = b->find("archived");
    return m && std::holds_alternative<Json>(m->value) && is_true(std::get<Json>(m->value));
  }
  const Json& j = std::get<Json>(slot);
  auto it = j.find("archived");
  return it != j.end() && is_true(*it);
}

bool has_poc(const FpBarSlot& slot) {
  if (const auto* b = std::get_if<FpBar>(&slot)) return b->find("poc") != nullptr;
  return std::get<Json>(slot).contains("poc");
}

// The levels' p, b, a; none when a level does not read. `present` is false without levels.
std::optional<std::vector<LevelValues>> read_levels(const FpBarSlot& slot, bool& present) {
  std::vector<LevelValues> out;
  if (const auto* b = std::get_if<FpBar>(&slot)) {
    // `present` is set before any level is read, so a bar whose levels fail to read is still known
    // to have levels and can be counted as unreadable.
    present = !b->levels.empty();
    out.reserve(b->levels.size());
    for (const FpLevel& l : b->levels) {
      auto p = fp_decimal(l.p), bid = fp_decimal(l.b), ask = fp_decimal(l.a);
      if (!p || !bid || !ask) return std::nullopt;
      out.push_back({*p, *bid, *ask});
    }
    return out;
  }
  const Json& j = std::get<Json>(slot);
  auto it = j.find("levels");
  // A missing, non-array or empty "levels" gives an empty list with `present` false.
  present = it != j.end() && it->is_array() && !it->empty();
  if (!present) return out;
  for (const Json& l : *it) {
    auto p = read_level_number(l, "p"), bid = read_level_number(l, "b"), ask = read_level_number(l, "a");
    if (!p || !bid || !ask) return std::nullopt;
    out.push_back({*p, *bid, *ask});
  }
  return out;
}

LiveBar bar_of_levels(const std::vector<LevelValues>& levels) {
  LiveBar bar;
  for (const auto& l : levels) {
    // Levels at the same price sum into one row, e.g. two levels at p 100 with b 1 and b 2 give a
    // bid volume of 3.
    FootprintLevel& row = bar.levels.at_or_insert(l.p);
    row.bid_volume = add_saturating(row.bid_volume, l.b);
    row.ask_volume = add_saturating(row.ask_volume, l.a);
  }
  return bar;
}

std::optional<ImbalanceMark> mark_at(const ImbalanceMarks& marks, Decimal p) {
  auto it = marks.find(p);
  if (it == marks.end()) return std::nullopt;
  return it->second;
}

// Replaces the marks of every level with those of `marks` (levels without one lose theirs).
void remark_levels(FpBarSlot& slot, const ImbalanceMarks& marks, bool clear_first) {
  if (auto* b = std::get_if<FpBar>(&slot)) {
    for (FpLevel& l : b->levels) {
      if (clear_first) l.mark.reset();
      if (auto p = fp_decimal(l.p)) mark_price_level(l, mark_at(marks, *p));
    }
    return;
  }
  Json& j = std::get<Json>(slot);
  for (Json& l : j["levels"]) {
    // Json levels drop "imb" and "stacked" before being marked again.
    if (clear_first && l.is_object()) {
      l.erase("imb");
      l.erase("stacked");
    }
    if (auto p = read_level_number(l, "p")) mark_price_level(l, mark_at(marks, *p));
  }
}

void set_bar_number(FpBarSlot& slot, std::string_view key, Decimal value) {
  if (auto* b = std::get_if<FpBar>(&slot))
    b->set(key, FpNumber::of(value));
  else
    std::get<Json>(slot)[std::string(key)] = FpNumber::of(value).value;
}

std::uint64_t memo_key(std::uint64_t seed, Decimal step, const std::vector<LevelValues>& levels) {
  // The seed goes in first, so keys differ between memos. The step and the level count go in
  // before the levels, so the same levels at another row height, or a prefix of a list, hash
  // differently.
  std::uint64_t h = fnv1a64_update(kFnv64Offset, std::string_view(reinterpret_cast<const char*>(&seed), sizeof seed));
  auto add = [&](std::int64_t v) {
    h = fnv1a64_update(h, std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
  };
  add(step.units);
  add(static_cast<std::int64_t>(levels.size()));
  for (const auto& l : levels) {
    add(l.p.units);
    add(l.b.units);
    add(l.a.units);
  }
  return h;
}

// A check beside the hash: a memo entry is used only when both its level count and this sum match.
__int128 content_sum(const std::vector<LevelValues>& levels) {
  __int128 s = 0;
  for (const auto& l : levels) {
    s = add_saturating_i128(s, l.p.units);
    s = add_saturating_i128(s, l.b.units);
    s = add_saturating_i128(s, l.a.units);
  }
  return s;
}

// Counts stop at UINT64_MAX instead of wrapping to 0.
std::uint64_t inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace

// The seed is drawn once per memo from two random_device values and is then fixed for its keys.
MarksMemo::MarksMemo() : seed_(std::random_device{}() * 0x9E3779B97F4A7C15ULL ^ std::random_device{}()) {}

std::optional<Decimal> read_level_number(const Json& object, std::string_view key) {
  return json_decimal_field(object, key);
}

ArchivedAnalysisCounts analyse_archived_bars(FootprintDoc& answer, MarksMemo& memo) {
  ArchivedAnalysisCounts counts;
  const auto step = archive_row_height(answer);
  // Without a row height or without bars, nothing is analysed and every count stays 0.
  if (!step || !answer.has_bars()) return counts;
  for (FpBarSlot& slot : answer.bars()) {
    if (const auto* j = std::get_if<Json>(&slot); j && !j->is_object()) continue;
    // Only archived bars without a "poc" are analysed, so a bar handled in an earlier pass is left
    // as it is.
    if (!is_archived(slot) || has_poc(slot)) continue;
    bool present = false;
    auto levels = read_levels(slot, present);
    // A bar without levels is skipped silently, while one whose levels do not read counts as
    // unreadable.
    if (levels && !present) continue;
    if (!levels) {
      if (present) counts.unreadable = inc(counts.unreadable);
      continue;
    }
    const std::uint64_t key = memo_key(memo.seed(), *step, *levels);
    const __int128 sum = content_sum(*levels);
    std::shared_ptr<const ArchivedAnalysis> analysis;
    {
      auto lock = memo.map().lock();
      // When the lock is broken the memo is neither read nor written, and the bar is analysed
      // afresh.
      if (!lock.broken()) {
        auto it = lock->find(key);
        if (it != lock->end()) analysis = it->second;
      }
    }
    const bool hit = analysis && analysis->level_count == levels->size() && analysis->content_sum == sum;
    if (!hit) {
      const LiveBar bar = bar_of_levels(*levels);
      auto fresh = std::make_shared<ArchivedAnalysis>();
      fresh->level_count = levels->size();
      fresh->content_sum = sum;
      fresh->point_of_control = point_of_control(bar);
      fresh->value_area = value_area(bar, kDefaultValueAreaPermille);
      fresh->marks = imbalance_marks(bar, kDefaultImbalanceRatioMilli, kDefaultImbalanceMinVolume, *step,
                                     kDefaultImbalanceStack);
      analysis = fresh;
      auto lock = memo.map().lock();
      if (!lock.broken()) {
        // A full memo is cleared whole rather than losing one entry, so it holds at most
        // kMarksMemoLimit entries.
        if (lock->size() >= kMarksMemoLimit) lock->clear();
        (*lock)[key] = analysis;
      }
    }
    // Marks already on levels are kept and only overwritten where `remark_levels` sets them; the
    // view below clears them first.
    remark_levels(slot, analysis->marks, false);
    if (analysis->point_of_control) set_bar_number(slot, "poc", *analysis->point_of_control);
    if (analysis->value_area) {
      set_bar_number(slot, "val", analysis->value_area->first);
      set_bar_number(slot, "vah", analysis->value_area->second);
    }
    counts.analysed = inc(counts.analysed);
    if (hit) counts.memo_hits = inc(counts.memo_hits);
  }
  return counts;
}

void apply_imbalance_view(const ImbalanceRequest& request, FootprintDoc& answer, const ImbalanceConfig& config) {
  // With no overrides in the request and a config at the defaults, nothing is re-marked and no
  // "imbalance_view" member is added.
  if (!request.ratio_milli && !request.min_volume && !request.stack &&
      config.ratio_milli == kDefaultImbalanceRatioMilli && config.min_volume == kDefaultImbalanceMinVolume &&
      config.stack == kDefaultImbalanceStack)
    return;
  const std::uint64_t ratio = request.ratio_milli.value_or(config.ratio_milli);
  const Decimal min_volume = request.min_volume.value_or(config.min_volume);
  const std::uint64_t stack = request.stack.value_or(config.stack);
  Json from_config = Json::array();
  if (!request.ratio_milli) from_config.push_back("ratio_milli");
  if (!request.min_volume) from_config.push_back("min_volume");
  if (!request.stack) from_config.push_back("stack");
  const Json* tick_json = answer.get("display_tick");
  const auto display_tick = tick_json ? json_number_decimal(*tick_json) : std::nullopt;
  // Without a readable "display_tick" no bar is re-marked, but the view is still added with
  // "applied" false.
  const bool applied = display_tick.has_value();
  std::uint64_t reread = 0, unreadable = 0;
  if (applied && answer.has_bars()) {
    // Archived bars are marked at the archive row height, falling back to the display tick; other
    // bars are marked at the display tick.
    const Decimal archive_step = archive_row_height(answer).value_or(*display_tick);
    for (FpBarSlot& slot : answer.bars()) {
      if (const auto* j = std::get_if<Json>(&slot); j && !j->is_object()) continue;
      if (!has_poc(slot)) continue;
      bool present = false;
      auto levels = read_levels(slot, present);
      if (levels && !present) continue;
      if (!levels) {
        if (present) unreadable = inc(unreadable);
        continue;
      }
      const Decimal step = is_archived(slot) ? archive_step : *display_tick;
      const ImbalanceMarks marks = imbalance_marks(bar_of_levels(*levels), ratio, min_volume, step, stack);
      remark_levels(slot, marks, true);
      reread = inc(reread);
    }
  }
  // A non-object answer gets no view member, though its bars may already have been re-marked.
  if (!answer.is_object()) return;
  Json view = Json::object();
  view["ratio_milli"] = ratio;
  view["min_volume"] = format_decimal(min_volume);
  view["stack"] = stack;
  view["from_config"] = std::move(from_config);
  view["applied"] = applied;
  view["bars_reread"] = reread;
  view["bars_unreadable"] = unreadable;
  answer.set("imbalance_view", std::move(view));
}

}  // namespace qel
