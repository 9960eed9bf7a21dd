#pragma once
// Archived footprint days: one gzip-compressed ".fpc" file per UTC day written by the archiver
// tool, with the bid and ask volume of every price row in every minute. The archive reads them
// through a small cache of decoded days.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/guarded.h"
#include "core/wide.h"

namespace qel {

struct ArchiveCell {
  std::uint16_t minute = 0;  // minute of the UTC day
  std::int32_t row = 0;      // price row index: price = row x row height x tick
  std::int64_t ask = 0;      // buy-aggressor volume, 1e-8 BTC
  std::int64_t bid = 0;      // sell-aggressor volume, 1e-8 BTC
  friend bool operator==(const ArchiveCell&, const ArchiveCell&) = default;
};

// A bar record of the file, kept with the day but not interpreted here.
struct ArchiveBarRecord {
  std::uint16_t minute = 0;
  std::int64_t fields[4] = {0, 0, 0, 0};
  std::uint32_t last = 0;
  friend bool operator==(const ArchiveBarRecord&, const ArchiveBarRecord&) = default;
};

struct ArchiveDay {
  std::vector<ArchiveCell> cells;
  std::vector<ArchiveBarRecord> bars;
  std::uint32_t row_height = 10;
  // Set by the archive's cache when the cells are ascending by (minute, row) with every minute
  // inside the day; false when not known.
  bool cells_in_order = false;
  // Set with it when, besides, no two cells share a place and every volume is in [0, 2^40).
  bool cells_plain = false;
  // Set with them: the lowest and highest row of the cells (0 without cells).
  std::int32_t low_row = 0, high_row = 0;
};

// Volumes below this (1e-8 BTC) read back exactly from their float form.
inline constexpr std::int64_t kArchiveExactVolumeBound = std::int64_t{1} << 40;

struct ArchiveRow {
  double price = 0;
  double ask = 0;  // BTC
  double bid = 0;  // BTC
  friend bool operator==(const ArchiveRow&, const ArchiveRow&) = default;
};

// One price row of one archived minute in whole counts: the volumes of the file's cells at that
// place, summed (saturating) in file order.
struct ArchiveMinuteRow {
  std::int64_t t = 0;       // minute start, ms since 1970
  std::int64_t ask = 0;     // 1e-8 BTC
  std::int64_t bid = 0;     // 1e-8 BTC
  std::int32_t row = 0;     // row index in rows of `height` ticks
  std::uint32_t height = 1;  // row height of the day, in ticks
  friend bool operator==(const ArchiveMinuteRow&, const ArchiveMinuteRow&) = default;
};

// A cell of a day at its place in rows of the height used: the row index divided by the file
// rows a row holds.
struct ArchivePlacedCell {
  std::uint16_t minute = 0;
  std::int64_t row = 0, ask = 0, bid = 0;
};

// Calls f(ArchiveMinuteRow) for each run of cells at one (minute, row) of cells [0, n) of one day
// (`at(i)` gives cell i as an ArchivePlacedCell), their volumes summed (saturating) in order.
template <class At, class F>
void group_archive_cells(std::size_t n, At&& at, std::int64_t day_ms, std::uint32_t height, F&& f) {
  for (std::size_t i = 0; i < n;) {
    const ArchivePlacedCell head = at(i);
    std::int64_t ask = head.ask, bid = head.bid;
    std::size_t j = i + 1;
    for (; j < n; ++j) {
      const ArchivePlacedCell next = at(j);
      if (next.minute != head.minute || next.row != head.row) break;
      ask = saturating_add(ask, next.ask);
      bid = saturating_add(bid, next.bid);
    }
    const std::int64_t t = saturating_add(day_ms, static_cast<std::int64_t>(head.minute) * 60'000);
    f(ArchiveMinuteRow{t, ask, bid, static_cast<std::int32_t>(head.row), height});
    i = j;
  }
}

// The cells of one cached day inside a window, in (minute, row) order with every minute inside
// the day: its rows are grouped where they lie, as they are read.
struct ArchiveDayWindow {
  std::shared_ptr<const ArchiveDay> day;
  std::int64_t day_ms = 0;
  std::int64_t factor = 1;         // file rows in one row used
  std::uint32_t height = 1;        // row height used, in ticks
  std::size_t begin = 0, end = 0;  // the window's cells of the day

  // The cells of the minutes in [from_ms, to_ms), as [lo, hi) of the day's cells.
  std::pair<const ArchiveCell*, const ArchiveCell*> cells_within(std::int64_t from_ms, std::int64_t to_ms) const {
    const ArchiveCell* first = day->cells.data() + begin;
    const ArchiveCell* last = day->cells.data() + end;
    auto time_of = [this](const ArchiveCell& c) {
      return saturating_add(day_ms, static_cast<std::int64_t>(c.minute) * 60'000);
    };
    // Most bars lie wholly before, after or around the window: no search.
    if (first == last || to_ms <= time_of(*first) || from_ms > time_of(*(last - 1))) return {first, first};
    auto before = [&](std::int64_t bound) { return [&, bound](const ArchiveCell& c) { return time_of(c) < bound; }; };
    const ArchiveCell* lo = from_ms <= time_of(*first) ? first : std::partition_point(first, last, before(from_ms));
    const ArchiveCell* hi = to_ms > time_of(*(last - 1)) ? last : std::partition_point(lo, last, before(to_ms));
    return {lo, hi};
  }
};

// The archived rows of a window, ascending by minute (each minute's rows ascending by row): either
// the rows themselves, or the days whose cells give them (then `rows` is empty).
struct ArchivedCells {
  std::vector<ArchiveMinuteRow> rows;
  double tick = 0;
  std::vector<ArchiveDayWindow> days;
  // A row as floats: price = row x height x tick, volumes in BTC.
  ArchiveRow as_row(const ArchiveMinuteRow& r) const {
    return ArchiveRow{static_cast<double>(r.row) * static_cast<double>(r.height) * tick,
                      static_cast<double>(r.ask) / 1e8, static_cast<double>(r.bid) / 1e8};
  }
  // Calls f(const ArchiveMinuteRow&) for the rows of the minutes in [from_ms, to_ms), in order.
  template <class F>
  void for_each_row(std::int64_t from_ms, std::int64_t to_ms, F&& f) const {
    auto before = [](std::int64_t bound) { return [bound](const ArchiveMinuteRow& r) { return r.t < bound; }; };
    const auto first = std::partition_point(rows.begin(), rows.end(), before(from_ms));
    const auto last = std::partition_point(first, rows.end(), before(to_ms));
    for (auto it = first; it != last; ++it) f(*it);
    for (const ArchiveDayWindow& w : days) {
      const auto [lo, hi] = w.cells_within(from_ms, to_ms);
      group_archive_cells(
          static_cast<std::size_t>(hi - lo),
          [lo, factor = w.factor](std::size_t i) {
            const ArchiveCell& c = lo[i];
            const std::int64_t row = factor == 1 ? c.row : floor_div<std::int64_t>(c.row, factor);
            return ArchivePlacedCell{c.minute, row, c.ask, c.bid};
          },
          w.day_ms, w.height, f);
    }
  }
  // Every row as floats, by minute time (ms).
  std::map<std::int64_t, std::vector<ArchiveRow>> by_minute() const;
};

struct ArchiveLevels {
  ArchivedCells minutes;         // the window's rows
  std::uint32_t row_height = 0;  // row height used, in ticks
};

inline constexpr std::size_t kArchiveCacheDays = 8;

class FootprintArchive {
 public:
  explicit FootprintArchive(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  const std::filesystem::path& data_dir() const { return data_dir_; }

  struct Entry {
    std::string key;  // venue "/" symbol
    std::int64_t day = 0;
    std::shared_ptr<const ArchiveDay> decoded;
    // The file as it was when it was read: a rewritten file is read again.
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
  };
  Guarded<std::vector<Entry>>& days() { return days_; }

 private:
  std::filesystem::path data_dir_;
  Guarded<std::vector<Entry>> days_;
};

std::shared_ptr<FootprintArchive> new_footprint_archive(std::filesystem::path data_dir);

std::filesystem::path fpc_path(const std::filesystem::path& data_dir, std::string_view venue,
                               std::string_view symbol, std::string_view date_text);

// Decodes one day file: an I/O error's text, or "{path}: not a qel footprint archive".
Expected<ArchiveDay, std::string> read_archive_day(const std::filesystem::path& path);
// The same on the file's bytes (still compressed); `path` only names it in messages.
Expected<ArchiveDay, std::string> decode_archive_day(std::string_view compressed, const std::filesystem::path& path);

// Rows of the minutes in [from_ms, to_ms), regrouped to `rows` ticks where the file's row
// height allows, with the row height used (that of the last day read; `rows` when none).
ArchiveLevels archive_levels(FootprintArchive& archive, std::string_view venue, std::string_view symbol,
                             std::int64_t from_ms, std::int64_t to_ms, std::uint32_t rows, double tick);

bool archive_has_days(const FootprintArchive& archive, std::string_view venue, std::string_view symbol);

}  // namespace qel
