/*
 * Reads archived footprint days and serves windows of them. read_file loads a day file's bytes,
 * inflate_first_member unpacks the first gzip member, and decode_archive_day parses a
 * little-endian header, then cell records, then bar records, keeping whatever whole records a
 * short file holds. archive_levels maps a millisecond window onto UTC days and takes decoded days
 * from the archive's guarded cache while their size and modification time still match. When every
 * day read has ordered cells, it hands back windows into those shared days; otherwise it builds
 * grouped minute rows itself.
 */
#include "server/fpc/archive.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fmt/format.h>
#include <fmt/std.h>
#include <zlib.h>

#include "core/civil_time.h"
#include "core/wide.h"

namespace qel {
namespace {

constexpr std::string_view kMagic = "DUVERU01";
// A cell record is a 2-byte minute, a 4-byte row, an 8-byte ask and an 8-byte bid, read at offsets
// 0, 2, 6 and 14: 22 bytes in all.
constexpr std::size_t kCellBytes = 22;
// A bar record is a 2-byte minute, four 8-byte fields at offsets 2 to 33, and a 4-byte `last` at
// offset 34: 38 bytes in all.
constexpr std::size_t kBarBytes = 38;
// Far above any real day (1440 minutes of rows); a file that inflates beyond it is refused.
constexpr std::size_t kMaxInflated = std::size_t{1} << 30;

// Builds the value byte by byte, lowest first, so the result does not depend on host byte order.
// The bits are gathered in the unsigned type and then cast, so bytes FF FF read as an int16 give
// -1.
template <class T>
T load_le(const unsigned char* p) {
  std::make_unsigned_t<T> v = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i);
  return static_cast<T>(v);
}

Expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Opens in binary mode. Any open failure is reported as the strerror text for errno.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.append(buf, n);
    // A short read means either end of file or an error, and ferror tells them apart. errno is
    // saved before fclose so that closing cannot replace it.
    if (n < sizeof buf) {
      const bool failed = std::ferror(f);
      const int err = errno;
      std::fclose(f);
      if (failed) return unexpected(std::string(std::strerror(err)));
      return out;
    }
  }
}

// The first gzip member, inflated whole; bytes after it are ignored.
Expected<std::string, std::string> inflate_first_member(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer rather than a zlib
  // wrapper.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return unexpected(std::string("cannot start decompression"));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), std::numeric_limits<uInt>::max()));
  std::string out;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    // The limit is checked before each 64 KiB step, so a member that ends within the step that
    // crosses it is still accepted, at just under 1 GiB plus 64 KiB.
    if (out.size() >= kMaxInflated) {
      inflateEnd(&zs);
      return unexpected(std::string("decompressed data is too large"));
    }
    const std::size_t at = out.size();
    // Grows the string by 64 KiB, inflates into that tail, then trims it back to the bytes
    // actually written.
    out.resize(at + (1 << 16));
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
    zs.avail_out = 1 << 16;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.resize(at + (1 << 16) - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // A buffer error with no input left means the member needs bytes that the data does not have.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) {
      inflateEnd(&zs);
      return unexpected(std::string("corrupt deflate stream: the gzip member is cut off"));
    }
    // Any other error, such as bad data, is reported with zlib's own message when it gives one.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string why = zs.msg ? zs.msg : "corrupt deflate stream";
      inflateEnd(&zs);
      return unexpected(why);
    }
    // Z_OK with all input used and output room to spare means inflate stopped for lack of input:
    // the stream is cut off before its end.
    if (zs.avail_in == 0 && rc == Z_OK && zs.avail_out != 0) {
      inflateEnd(&zs);
      return unexpected(std::string("corrupt deflate stream: the gzip member is cut off"));
    }
  }
  // Bytes after the first member's end stay unread.
  inflateEnd(&zs);
  return out;
}

std::int64_t floor_div_i64(std::int64_t a, std::int64_t b) { return floor_div(a, b); }

std::int64_t sat_add(std::int64_t a, std::int64_t b) { return saturating_add(a, b); }

}  // namespace

std::shared_ptr<FootprintArchive> new_footprint_archive(std::filesystem::path data_dir) {
  return std::make_shared<FootprintArchive>(std::move(data_dir));
}

std::filesystem::path fpc_path(const std::filesystem::path& data_dir, std::string_view venue,
                               std::string_view symbol, std::string_view date_text) {
  // The layout is data_dir/archive/footprint/venue/symbol/<date text>.fpc, and it must match what
  // archive_has_days lists.
  return data_dir / "archive" / "footprint" / venue / symbol / (std::string(date_text) + ".fpc");
}

Expected<ArchiveDay, std::string> decode_archive_day(std::string_view compressed,
                                                     const std::filesystem::path& path) {
  // Decompression errors pass through as they are, without the path.
  auto inflated = inflate_first_member(compressed);
  if (!inflated) return unexpected(std::move(inflated.error()));
  const std::string& raw = *inflated;
  // Eight bytes are needed to compare the magic. A shorter or different start gets the "not a qel
  // footprint archive" message, prefixed with the path.
  if (raw.size() < 8 || std::string_view(raw).substr(0, 8) != kMagic)
    return unexpected(fmt::format("{}: not a qel footprint archive", path.string()));
  ArchiveDay day;
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t size = raw.size();
  // A header cut short after the magic is not an error. The day keeps the default row height of 10
  // and has no cells.
  if (size < 12) return day;
  day.row_height = load_le<std::uint32_t>(p + 8);
  if (size < 16) return day;
  const std::uint32_t cell_count = load_le<std::uint32_t>(p + 12);
  std::size_t at = 16;
  // Counts never size allocations: only what the remaining bytes can hold is reserved.
  day.cells.reserve(std::min<std::size_t>(cell_count, (size - at) / kCellBytes));
  // Stops at the declared count or when fewer than 22 bytes remain. For example, a count of 5 with
  // 60 bytes left yields 2 cells.
  for (std::uint32_t i = 0; i < cell_count && size - at >= kCellBytes; ++i, at += kCellBytes) {
    day.cells.push_back(ArchiveCell{load_le<std::uint16_t>(p + at), load_le<std::int32_t>(p + at + 2),
                                    load_le<std::int64_t>(p + at + 6), load_le<std::int64_t>(p + at + 14)});
  }
  // The bar count is read from the four bytes after the last cell read. Fewer than four bytes
  // means no bars.
  if (size - at < 4) return day;
  const std::uint32_t bar_count = load_le<std::uint32_t>(p + at);
  at += 4;
  // Bars are capped the same way cells are: by the bytes left, in 38-byte records.
  day.bars.reserve(std::min<std::size_t>(bar_count, (size - at) / kBarBytes));
  for (std::uint32_t i = 0; i < bar_count && size - at >= kBarBytes; ++i, at += kBarBytes) {
    ArchiveBarRecord r;
    r.minute = load_le<std::uint16_t>(p + at);
    for (int k = 0; k < 4; ++k) r.fields[k] = load_le<std::int64_t>(p + at + 2 + 8 * k);
    r.last = load_le<std::uint32_t>(p + at + 34);
    day.bars.push_back(r);
  }
  return day;
}

Expected<ArchiveDay, std::string> read_archive_day(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return unexpected(std::move(bytes.error()));
  return decode_archive_day(*bytes, path);
}

ArchiveLevels archive_levels(FootprintArchive& archive, std::string_view venue, std::string_view symbol,
                             std::int64_t from_ms, std::int64_t to_ms, std::uint32_t rows, double tick) {
  ArchiveLevels out;
  out.minutes.tick = tick;
  // A request for zero rows is treated as one tick.
  const std::uint32_t requested = rows == 0 ? 1 : rows;
  out.row_height = requested;
  // Taking the day of to_ms − 1 keeps a window that ends exactly at midnight from reading the next
  // day. For example, from 0 to 86,400,000 reads day 0 only.
  const std::int64_t first = day_of_millis(from_ms);
  const std::int64_t last = day_of_millis(saturating_sub(to_ms, 1));
  std::string key(venue);
  key += '/';
  key += symbol;
  auto in_order = [](const ArchiveCell& a, const ArchiveCell& b) {
    return a.minute != b.minute ? a.minute < b.minute : a.row < b.row;
  };
  // The days read, each with the row height used.
  struct Read {
    std::shared_ptr<const ArchiveDay> day;
    // Per day read: its day number, its start in ms, how many file rows make one row used, and the
    // row height used.
    std::int64_t d = 0, day_ms = 0, factor = 1;
    std::uint32_t used = 1;
  };
  std::vector<Read> read;
  for (std::int64_t d = first; d <= last; ++d) {
    const std::filesystem::path path = fpc_path(archive.data_dir(), venue, symbol, format_civil_date(days_to_civil(d)));
    // One metadata read per day and call: a day rewritten since it was cached is read again.
    std::error_code ec;
    // When size or modification time cannot be read, the cache is neither looked up nor filled, so
    // that day is decoded from disk on every call.
    const auto size = std::filesystem::file_size(path, ec);
    const bool have_meta = !ec;
    const auto modified = have_meta ? std::filesystem::last_write_time(path, ec) : std::filesystem::file_time_type{};
    const bool meta_ok = have_meta && !ec;
    std::shared_ptr<const ArchiveDay> day;
    {
      auto lock = archive.days().lock();
      // A broken lock is treated like a cache miss.
      if (!lock.broken() && meta_ok) {
        for (const auto& e : *lock) {
          if (e.key == key && e.day == d) {
            // At most one entry exists per key and day, because insertion erases the old one
            // first. A stale match leaves `day` null, so the file is read again.
            if (e.size == size && e.modified == modified) day = e.decoded;
            break;
          }
        }
      }
    }
    if (!day) {
      auto decoded = read_archive_day(path);
      // A day that cannot be read or decoded is simply left out of the result.
      if (!decoded) continue;  // skipped silently; tried again next call
      const auto& cells = decoded->cells;
      // Cells sorted by (minute, row) have their largest minute last, so checking back() is enough
      // to keep every minute inside the day. The flags are computed once per decode and cached
      // with the day.
      decoded->cells_in_order = std::is_sorted(cells.begin(), cells.end(), in_order) &&
                                (cells.empty() || cells.back().minute < 1440);
      auto whole = [](std::int64_t v) { return v >= 0 && v < kArchiveExactVolumeBound; };
      // Because the cells are sorted, equal places sit next to each other, so adjacent_find finds
      // any duplicate place.
      decoded->cells_plain =
          decoded->cells_in_order &&
          std::adjacent_find(cells.begin(), cells.end(),
                             [](const ArchiveCell& a, const ArchiveCell& b) {
                               return a.minute == b.minute && a.row == b.row;
                             }) == cells.end() &&
          std::all_of(cells.begin(), cells.end(), [&](const ArchiveCell& c) { return whole(c.ask) && whole(c.bid); });
      if (!cells.empty()) {
        const auto [low, high] = std::minmax_element(
            cells.begin(), cells.end(), [](const ArchiveCell& a, const ArchiveCell& b) { return a.row < b.row; });
        decoded->low_row = low->row;
        decoded->high_row = high->row;
      }
      day = std::make_shared<const ArchiveDay>(std::move(*decoded));
      // The newest read goes to the back and the oldest entries are dropped past
      // kArchiveCacheDays. Cache hits do not move an entry, so eviction follows the order of
      // reading, not of use.
      if (meta_ok) {
        auto lock = archive.days().lock();
        if (!lock.broken()) {
          std::erase_if(*lock, [&](const FootprintArchive::Entry& e) { return e.key == key && e.day == d; });
          lock->push_back(FootprintArchive::Entry{key, d, day, size, modified});
          if (lock->size() > kArchiveCacheDays)
            lock->erase(lock->begin(), lock->begin() + static_cast<std::ptrdiff_t>(lock->size() - kArchiveCacheDays));
        }
      }
    }
    // A stored row height of 0 is treated as 1.
    const std::uint32_t file_height = day->row_height == 0 ? 1 : day->row_height;
    std::int64_t factor = 1;
    std::uint32_t used = file_height;
    // Regroups only when the request is a whole multiple of the file's height. With file height
    // 10, a request of 30 gives factor 3 and height 30; a request of 25 keeps factor 1 and height
    // 10.
    if (requested >= file_height && requested % file_height == 0) {
      factor = requested / file_height;
      used = requested;
    }
    // Overwritten for each day read, so the result carries the last day's height. When no day is
    // read it stays at the requested height.
    out.row_height = used;
    read.push_back(Read{std::move(day), d, saturating_mul(d, 86'400'000), factor, used});
  }
  // The window of a day in (minute, row) order is one run of its cells.
  auto window_of = [&](const Read& r) {
    const std::vector<ArchiveCell>& all = r.day->cells;
    auto before = [&](std::int64_t bound) {
      return std::partition_point(all.begin(), all.end(), [&](const ArchiveCell& c) {
        // Needs cells ordered by minute for partition_point. For example, day 1 starts at
        // 86,400,000, so its minute 30 is at 88,200,000.
        return sat_add(r.day_ms, static_cast<std::int64_t>(c.minute) * 60'000) < bound;
      });
    };
    return std::pair{before(from_ms), before(to_ms)};
  };
  // Days in order with every minute inside the day give their rows where they lie, when read.
  if (std::all_of(read.begin(), read.end(), [](const Read& r) { return r.day->cells_in_order; })) {
    for (const Read& r : read) {
      const auto [lo, hi] = window_of(r);
      if (lo == hi) continue;
      out.minutes.days.push_back(ArchiveDayWindow{r.day, r.day_ms, r.factor, r.used,
                                                  static_cast<std::size_t>(lo - r.day->cells.begin()),
                                                  static_cast<std::size_t>(hi - r.day->cells.begin())});
    }
    return out;
  }
  // Otherwise the rows are built here. The cells of one day's window by (minute, row), stably
  // sorted so each row's volumes are summed in file order (the sums saturate); days are written
  // in that order, so the sort is mostly skipped.
  std::vector<ArchivePlacedCell> cells;
  for (const Read& r : read) {
    // Rows of `n` cells in (minute, row) order, each place's volumes summed.
    auto group = [&](std::size_t n, auto&& at) {
      // Room for the rest of the range (days like this one, 62 at most), taken once where the
      // days are alike.
      auto& rows_out = out.minutes.rows;
      // When capacity runs short, reserves this window plus this day's cell count times the days
      // still to come, at most 62. This lets similar later days append without reallocating.
      if (rows_out.capacity() - rows_out.size() < n)
        rows_out.reserve(rows_out.size() + n +
                         r.day->cells.size() * static_cast<std::size_t>(std::min<std::int64_t>(last - r.d, 62)));
      group_archive_cells(n, at, r.day_ms, r.used, [&](const ArchiveMinuteRow& row) { rows_out.push_back(row); });
    };
    const std::vector<ArchiveCell>& all = r.day->cells;
    // This covers sorted days that are not marked in order, such as days with minutes of 1440 or
    // more, or sorted days read alongside an unsorted one.
    if (std::is_sorted(all.begin(), all.end(), in_order)) {
      // The window is one run of the day's cells, already in order: grouped where they lie.
      const auto [lo, hi] = window_of(r);
      group(static_cast<std::size_t>(hi - lo), [&, lo = lo](std::size_t i) {
        const ArchiveCell& c = lo[static_cast<std::ptrdiff_t>(i)];
        return ArchivePlacedCell{c.minute, floor_div_i64(c.row, r.factor), c.ask, c.bid};
      });
      continue;
    }
    // An unsorted day is filtered to the window and placed cell by cell. The stable sort keeps
    // file order within a place, so sums follow file order.
    cells.clear();
    for (const ArchiveCell& c : all) {
      const std::int64_t t = sat_add(r.day_ms, static_cast<std::int64_t>(c.minute) * 60'000);
      if (t < from_ms || t >= to_ms) continue;
      cells.push_back(ArchivePlacedCell{c.minute, floor_div_i64(c.row, r.factor), c.ask, c.bid});
    }
    auto by_place = [](const ArchivePlacedCell& a, const ArchivePlacedCell& b) {
      return a.minute != b.minute ? a.minute < b.minute : a.row < b.row;
    };
    // The sort is skipped when the placed cells are already in order.
    if (!std::is_sorted(cells.begin(), cells.end(), by_place)) std::stable_sort(cells.begin(), cells.end(), by_place);
    group(cells.size(), [&](std::size_t i) { return cells[i]; });
  }
  // A minute number past the day's end lands in a later day's minutes: keep the rows by minute,
  // each minute's rows in the order they were read.
  auto by_time = [](const ArchiveMinuteRow& a, const ArchiveMinuteRow& b) { return a.t < b.t; };
  // The check costs one pass and spares the sort in the usual, already-ordered case.
  if (!std::is_sorted(out.minutes.rows.begin(), out.minutes.rows.end(), by_time))
    std::stable_sort(out.minutes.rows.begin(), out.minutes.rows.end(), by_time);
  return out;
}

// Covers every minute, taking both the built rows and the day windows through for_each_row. Within
// one minute, built rows come before rows from windows.
std::map<std::int64_t, std::vector<ArchiveRow>> ArchivedCells::by_minute() const {
  std::map<std::int64_t, std::vector<ArchiveRow>> out;
  for_each_row(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max(),
               [&](const ArchiveMinuteRow& r) { out[r.t].push_back(as_row(r)); });
  return out;
}

// True when the symbol's directory has any entry at all, whether or not it is a day file. A
// missing or unreadable directory gives false.
bool archive_has_days(const FootprintArchive& archive, std::string_view venue, std::string_view symbol) {
  std::error_code ec;
  std::filesystem::directory_iterator it(archive.data_dir() / "archive" / "footprint" / venue / symbol, ec);
  if (ec) return false;
  return it != std::filesystem::directory_iterator();
}

}  // namespace qel
