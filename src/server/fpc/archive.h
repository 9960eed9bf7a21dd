#pragma once
// Archived footprint days: one gzip-compressed ".fpc" file per UTC day written by the archiver
// tool, with the bid and ask volume of every price row in every minute. The archive reads them
// through a small cache of decoded days.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "core/guarded.h"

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
};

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

// The archived rows of a window, ascending by minute (each minute's rows ascending by row).
struct ArchivedCells {
  std::vector<ArchiveMinuteRow> rows;
  double tick = 0;
  // A row as floats: price = row x height x tick, volumes in BTC.
  ArchiveRow as_row(const ArchiveMinuteRow& r) const {
    return ArchiveRow{static_cast<double>(r.row) * static_cast<double>(r.height) * tick,
                      static_cast<double>(r.ask) / 1e8, static_cast<double>(r.bid) / 1e8};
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
