/*
 * Prepares a footprint document for sending by trimming its bars in place and recording each
 * change as extra document keys. The shapers accept either bar form, a typed FpBar or a raw Json
 * object, and leave a document that is not an object or has no bars untouched. The last function
 * reads an archive row height without changing anything.
 */
#include "analysis/footprint/shape.h"

#include <limits>

#include "core/wide.h"
#include "json/reader.h"

namespace qel {

void cap_bars(FootprintDoc& doc, std::size_t dropped_before) {
  if (!doc.is_object() || !doc.has_bars()) return;
  auto& bars = doc.bars();
  // Erasing from the front keeps the last kFootprintBarCap slots; for example, 20050 bars lose the
  // first 50, and "bars_dropped" becomes dropped_before + 50.
  const std::size_t excess = bars.size() > kFootprintBarCap ? bars.size() - kFootprintBarCap : 0;
  if (excess == 0 && dropped_before == 0) return;
  bars.erase(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(excess));
  const std::size_t dropped = dropped_before + excess;
  // This is 0 when every bar was dropped or the first kept bar has no readable time.
  const std::int64_t begins_at = bars.empty() ? 0 : bar_time(bars.front()).value_or(0);
  doc.set("bars_dropped", dropped);
  doc.set("begins_at", begins_at);
  doc.set("bar_cap", kFootprintBarCap);
}

void strip_old_levels(FootprintDoc& doc, std::int64_t days, std::int64_t now_ms) {
  if (days <= 0 || !doc.is_object() || !doc.has_bars()) return;
  // Saturating arithmetic turns a huge day count into a cutoff far in the past instead of
  // overflowing. The division gives seconds to match the bars' "t"; for example, days 1 and now_ms
  // 172'800'000 give a cutoff of 86'400.
  const std::int64_t window_ms = saturating_mul(days, 86'400'000);
  const std::int64_t cutoff = saturating_sub(now_ms, window_ms) / 1000;
  std::uint64_t emptied = 0;
  for (auto& slot : doc.bars()) {
    if (auto* b = std::get_if<FpBar>(&slot)) {
      if (b->t < cutoff && !b->levels.empty()) {
        b->levels.clear();
        // The counter stops at its maximum instead of wrapping to zero.
        if (emptied != std::numeric_limits<std::uint64_t>::max()) ++emptied;
      }
      continue;
    }
    Json& j = std::get<Json>(slot);
    if (!j.is_object()) continue;
    // A Json bar without a readable time counts as time 0, so its levels are emptied whenever the
    // cutoff is positive.
    const std::int64_t t = bar_time(slot).value_or(0);
    auto it = j.find("levels");
    if (t < cutoff && it != j.end() && it->is_array() && !it->empty()) {
      *it = Json::array();
      if (emptied != std::numeric_limits<std::uint64_t>::max()) ++emptied;
    }
  }
  doc.set("footprint_days", days);
  doc.set("bars_without_cells", emptied);
}

FootprintDoc keep_bars_since(FootprintDoc doc, std::optional<std::int64_t> since) {
  if (!since || !doc.is_object() || !doc.has_bars()) return doc;
  std::vector<FpBarSlot> kept;
  for (auto& slot : doc.bars()) {
    const auto t = bar_time(slot);
    // Bars without a readable time are dropped, whatever `since` is.
    if (t && *t >= *since) kept.push_back(std::move(slot));
  }
  doc.set_bars(std::move(kept));
  doc.set("partial", true);
  doc.set("since", *since);
  return doc;
}

std::optional<Decimal> archive_row_height(const FootprintDoc& doc) {
  const Json* archive = doc.get("archive");
  if (!archive || !archive->is_object()) return std::nullopt;
  auto it = archive->find("row_ticks");
  if (it == archive->end()) return std::nullopt;
  const std::optional<std::int64_t> read = json_as_i64(*it);
  // A negative row_ticks gives no height; a zero passes here but fails the positive check below.
  if (!read || *read < 0) return std::nullopt;
  const std::int64_t row_ticks = *read;
  const Json* tick = doc.get("native_tick");
  if (!tick || !tick->is_number()) return std::nullopt;
  const auto t = json_number_decimal(*tick);
  if (!t) return std::nullopt;
  // For example, row_ticks 4 with a native tick of 0.25 (250'000'000 units) gives 1'000'000'000, a
  // height of 1.0.
  const auto h = checked_mul(row_ticks, t->units);
  if (!h || *h <= 0) return std::nullopt;
  return Decimal{*h};
}

}  // namespace qel
