/*
 * Reads fixed-size one-minute candle records from a per-symbol file by positioned reads, and turns
 * them into bars of a requested timeframe. open_candle_file checks the header and takes a
 * whole-record count from the file size. scan_records, read_candles and read_raw then read records
 * by index, and first_not_before binary-searches the time-ordered records. Bars of whole hours are
 * built from one hourly rollup cached in the store under its lock; build_grown extends it after an
 * append and build_full rebuilds it otherwise. Other timeframes aggregate minute records directly,
 * and every failure gives fewer or no candles rather than an error.
 */
#include "server/history/candles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <limits>

#include "server/history/aggregate.h"
#include "server/log/log.h"
#include "store/file_io.h"

namespace qel::history {

namespace {

// scan_records and read_candles both size their buffer to the smaller of this and the records
// wanted, so a 10-record read allocates only 10 records.
constexpr std::uint64_t kChunkRecords = 1024;  // 64 KiB a read: stays in cache, reused from the heap
constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Only ENOENT is flagged as not found, which is what lets try_open_candle_file stay silent for a
// missing file.
CandleIoError os_error(int err) {
  return {std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err == ENOENT};
}

// Reported when pread reaches end of file before the buffer is full, and by read_raw for an index
// at or past the count; never flagged as not found.
CandleIoError short_read() { return {"failed to fill whole buffer", false}; }

// pread may return fewer bytes than asked, so the loop advances buffer, length and offset by each
// partial read until len reaches zero. An offset beyond off_t's range is clamped to off_t's
// maximum instead of wrapping negative.
Expected<void, CandleIoError> read_exact_at(int fd, unsigned char* buf, std::size_t len, std::uint64_t offset) {
  while (len > 0) {
    const off_t off = offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())
                          ? std::numeric_limits<off_t>::max()
                          : static_cast<off_t>(offset);
    const ssize_t got = ::pread(fd, buf, len, off);
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(os_error(errno));
    }
    // Zero bytes means end of file: the file holds fewer bytes than the count assumed, for example
    // after being truncated since it was opened.
    if (got == 0) return unexpected(short_read());
    buf += got;
    len -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Header plus index times record size, e.g. index 2 gives 32 + 128 = 160. On overflow it returns
// the all-ones value, which read_exact_at then clamps to off_t's maximum.
std::uint64_t record_offset(std::uint64_t index) {
  std::uint64_t off = 0;
  if (__builtin_mul_overflow(index, kCandleRecordSize, &off) || __builtin_add_overflow(off, kCandleHeaderSize, &off)) {
    return kU64Max;
  }
  return off;
}

// A record's bytes are laid out as a Candle, except that the trade count is 32 bits followed by
// four bytes this program does not read: records are read straight into Candles and the upper
// half of `trades` cleared.
static_assert(std::endian::native == std::endian::little);
// read_candles reads records straight into Candle storage, so these checks stop the build if
// Candle's layout ever moves a field.
static_assert(sizeof(Candle) == kCandleRecordSize && offsetof(Candle, t) == 0 && offsetof(Candle, open) == 8 &&
              offsetof(Candle, high) == 16 && offsetof(Candle, low) == 24 && offsetof(Candle, close) == 32 &&
              offsetof(Candle, volume) == 40 && offsetof(Candle, delta) == 48 && offsetof(Candle, trades) == 56);

// Field-by-field memcpy makes no alignment assumption about rec, which points into a byte buffer.
// Only 4 bytes are taken for trades, so the unread padding never reaches the count.
Candle decode_record(const unsigned char* rec) {
  Candle c;
  std::memcpy(&c.t, rec, 8);
  std::memcpy(&c.open, rec + 8, 8);
  std::memcpy(&c.high, rec + 16, 8);
  std::memcpy(&c.low, rec + 24, 8);
  std::memcpy(&c.close, rec + 32, 8);
  std::memcpy(&c.volume, rec + 40, 8);
  std::memcpy(&c.delta, rec + 48, 8);
  std::uint32_t trades = 0;
  std::memcpy(&trades, rec + 56, 4);
  c.trades = trades;
  return c;
}

// Calls f(record bytes) for the records [from, to) in order, reading a chunk at a time.
template <class F>
Expected<void, CandleIoError> scan_records(const CandleFile& file, std::uint64_t from, std::uint64_t to, F&& f) {
  // Clamping to the count keeps reads within whole records; an empty or inverted range returns
  // without allocating.
  to = std::min(to, file.count());
  if (from >= to) return {};
  // One buffer is reused for every chunk.
  std::vector<unsigned char> buf(std::min(to - from, kChunkRecords) * kCandleRecordSize);
  for (std::uint64_t at = from; at < to;) {
    const std::uint64_t n = std::min(to - at, kChunkRecords);
    auto ok = read_exact_at(file.fd(), buf.data(), n * kCandleRecordSize, record_offset(at));
    if (!ok) return ok;
    // f gets a pointer into buf that is overwritten by the next chunk, so callers that keep a
    // record (build_full, build_grown) copy its bytes.
    for (std::uint64_t i = 0; i < n; ++i) f(buf.data() + i * kCandleRecordSize);
    at += n;
  }
  return {};
}

using RawRecord = std::array<unsigned char, kCandleRecordSize>;

// The index is checked against the count first, so a past-end index fails with short_read and no
// read is made.
Expected<RawRecord, CandleIoError> read_raw(const CandleFile& file, std::uint64_t index) {
  RawRecord r{};
  if (index >= file.count()) return unexpected(short_read());
  auto ok = read_exact_at(file.fd(), r.data(), r.size(), record_offset(index));
  if (!ok) return unexpected(ok.error());
  return r;
}

// The index of the first record whose open time is not below before_ms.
Expected<std::uint64_t, CandleIoError> first_not_before(const CandleFile& file, std::int64_t before_ms) {
  // Lower-bound binary search that relies on records ascending by open time, at one record read
  // per probe. Example: times 0, 60000, 120000 and before_ms 90000 give 2. An empty file gives 0,
  // and a read failure aborts the search.
  std::uint64_t lo = 0, hi = file.count();
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    auto rec = read_raw(file, mid);
    if (!rec) return unexpected(rec.error());
    if (decode_record(rec->data()).t < before_ms) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Caps at the largest value instead of wrapping, so n × m stays a usable upper bound that later
// code narrows with min.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? kU64Max : out;
}

// Stats the path rather than an open descriptor. A failed stat, for example a missing file, gives
// none, which is still a valid part of the cache key.
std::optional<__int128> modified_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return modified_ns(st);
}

// bars always points to a list, empty by default, so callers may dereference it even when nothing
// was read; minutes is the number of records aggregated.
struct Built {
  std::shared_ptr<std::vector<Candle>> bars = std::make_shared<std::vector<Candle>>();
  std::uint64_t minutes = 0;
  std::optional<RollupCacheEntry::Growth> growth;
};

// The rollup's bucket size.
const Timeframe kHour{TimeUnit::Minutes, 60};

// Aggregates every record into hour bars and copies the raw bytes of the first and last record
// seen. A read failure or an empty file returns the empty default and drops any partial
// aggregation. Growth is recorded only when the aggregator saw ascending input, since extension
// relies on order.
Built build_full(const CandleFile& file) {
  Built out;
  CandleAggregator agg(kHour);
  RawRecord first{}, last{};
  std::uint64_t seen = 0;
  auto ok = scan_records(file, 0, file.count(), [&](const unsigned char* rec) {
    if (seen == 0) std::memcpy(first.data(), rec, kCandleRecordSize);
    std::memcpy(last.data(), rec, kCandleRecordSize);
    ++seen;
    agg.add(decode_record(rec));
  });
  if (!ok || seen == 0) return out;
  out.minutes = seen;
  if (agg.ascending()) {
    out.growth = RollupCacheEntry::Growth{file.device(), file.inode(), seen, agg.newest_bar_first_input(), first, last};
  }
  *out.bars = agg.take();
  return out;
}

// The rollup after the file only grew: the bars before the newest cached hour are kept and the
// rest is aggregated again from that hour's first record. None when anything is in doubt.
// When no caller holds the old list any more it is extended in place: the cache's reference is
// the only one, and no new one can be taken without the cache lock held here.
std::optional<Built> build_grown(const CandleFile& file, RollupCacheEntry& old) {
  // Extension needs growth data and a non-empty rollup, the same device and inode (the file was
  // not replaced), and strictly more records than before.
  if (!old.growth || !old.rollup || old.rollup->empty()) return std::nullopt;
  const auto& g = *old.growth;
  if (file.device() != g.device || file.inode() != g.inode || file.count() <= g.records) return std::nullopt;
  auto first = read_raw(file, 0);
  auto last = read_raw(file, g.records - 1);
  // The old first and last records are compared byte for byte to catch a rewrite of the content
  // already rolled up; only these two records are compared.
  if (!first || !last || *first != g.first || *last != g.last) return std::nullopt;
  CandleAggregator agg(kHour);
  RawRecord newest{};
  // Re-scanning from the newest cached hour's first record rebuilds that hour, which may have been
  // partial. Example: built from 150 records with last_start 120, now 200 records: records 120 to
  // 199 are read.
  auto ok = scan_records(file, g.last_start, file.count(), [&](const unsigned char* rec) {
    std::memcpy(newest.data(), rec, kCandleRecordSize);
    agg.add(decode_record(rec));
  });
  // The first re-aggregated bar must open at the same time as the cached last bar, which it
  // replaces; otherwise the caller falls back to a full build.
  if (!ok || !agg.ascending() || agg.bars().empty() || agg.bars().front().t != old.rollup->back().t) {
    return std::nullopt;
  }
  Built out;
  out.minutes = file.count();
  // The aggregator counts from the scan start, so its index is offset by g.last_start. The first
  // record stays the same and the last becomes the newest one copied.
  out.growth = RollupCacheEntry::Growth{g.device, g.inode, file.count(), g.last_start + agg.newest_bar_first_input(),
                                        g.first, newest};
  if (old.rollup.use_count() == 1) {
    // The last other holder may have read the list just before letting it go: see those reads
    // done before the list is changed in place.
    std::atomic_thread_fence(std::memory_order_acquire);
    out.bars = std::move(old.rollup);
    // Drops the stale newest hour, which the re-scanned bars replace.
    out.bars->pop_back();
  } else {
    // A shared list is left unchanged for its holders: all of it but the last bar is copied into
    // the fresh list.
    out.bars->reserve(old.rollup->size() + agg.bars().size());
    out.bars->assign(old.rollup->begin(), old.rollup->end() - 1);
  }
  out.bars->insert(out.bars->end(), agg.bars().begin(), agg.bars().end());
  return out;
}

}  // namespace

// Takes ownership of fd. Device and inode are kept from the stat so build_grown can tell whether a
// later open reached the same file.
CandleFile::CandleFile(int fd, std::uint64_t count, struct stat meta)
    : fd_(fd), count_(count), dev_(meta.st_dev), ino_(meta.st_ino) {}
// The source is left with -1, so only one object closes the descriptor.
CandleFile::CandleFile(CandleFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), count_(o.count_), dev_(o.dev_), ino_(o.ino_) {}
CandleFile& CandleFile::operator=(CandleFile&& o) noexcept {
  if (this != &o) {
    // The descriptor held so far is closed before the other's is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    count_ = o.count_;
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}
CandleFile::~CandleFile() {
  if (fd_ >= 0) ::close(fd_);
}

// For example data_dir/klines/BTCUSDT.bin.
std::filesystem::path candle_file_path(const std::filesystem::path& data_dir, std::string_view symbol) {
  return data_dir / "klines" / (std::string(symbol) + ".bin");
}

// Closer closes the descriptor on every early return; it is disarmed only on success, where
// ownership passes to the CandleFile.
Expected<CandleFile, CandleIoError> open_candle_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error(errno));
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  unsigned char head[kCandleHeaderSize];
  // A file shorter than the header fails here with short_read.
  auto ok = read_exact_at(fd, head, sizeof head, 0);
  if (!ok) return unexpected(ok.error());
  if (std::memcmp(head, kCandleMagic.data(), kCandleMagic.size()) != 0) {
    return unexpected(CandleIoError{path.string() + " is not a candle store", false});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(os_error(errno));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The count is fixed at open and a trailing partial record is ignored: 32 + 3 × 64 + 10 = 234
  // bytes gives (234 − 32) / 64 = 3. Records appended later are not seen through this object.
  const std::uint64_t count = size < kCandleHeaderSize ? 0 : (size - kCandleHeaderSize) / kCandleRecordSize;
  closer.fd = -1;
  return CandleFile(fd, count, st);
}

Expected<std::vector<Candle>, CandleIoError> read_candles(const CandleFile& file, std::uint64_t index,
                                                          std::uint64_t n) {
  // An index past the end clamps to the count, giving take 0 and an empty result. take never
  // exceeds the records left, so from + take cannot pass the count.
  const std::uint64_t from = std::min(index, file.count());
  const std::uint64_t take = std::min(file.count() - from, n);
  std::vector<Candle> out;
  if (take == 0) return out;
  out.reserve(take);
  // A chunk at a time into a small buffer that stays in cache, then appended: one pass over the
  // (large) result.
  std::vector<Candle> buf(std::min(take, kChunkRecords));
  for (std::uint64_t at = from; at < from + take;) {
    const std::uint64_t k = std::min(from + take - at, kChunkRecords);
    auto ok = read_exact_at(file.fd(), reinterpret_cast<unsigned char*>(buf.data()), k * kCandleRecordSize,
                            record_offset(at));
    if (!ok) return unexpected(ok.error());
    // The padding landed in the upper half of trades, so masking leaves only the 32-bit count.
    for (std::uint64_t i = 0; i < k; ++i) buf[i].trades &= 0xFFFF'FFFFu;
    // Only k entries are appended because the last chunk may be shorter than the buffer.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
    at += k;
  }
  return out;
}

std::optional<CandleFile> try_open_candle_file(const std::filesystem::path& data_dir, std::string_view symbol) {
  const auto path = candle_file_path(data_dir, symbol);
  auto file = open_candle_file(path);
  if (file) return std::move(*file);
  if (!file.error().not_found) {
    log::warn("candle store unreadable", log::field("path", path), log::field("err", file.error().text));
  }
  return std::nullopt;
}

std::shared_ptr<CandleStore> new_candle_store(std::filesystem::path data_dir) {
  return std::make_shared<CandleStore>(std::move(data_dir));
}

// idx is the number of records before before_ms, and subtracting min(idx, n) cannot underflow: idx
// 5 with n 10 gives from 0 and reads 5 records.
std::vector<Candle> minute_candles_before(const CandleStore& store, std::string_view symbol, std::int64_t before_ms,
                                          std::uint64_t n) {
  if (n == 0) return {};
  auto file = try_open_candle_file(store.data_dir(), symbol);
  if (!file) return {};
  auto idx = first_not_before(*file, before_ms);
  if (!idx) return {};
  const std::uint64_t from = *idx - std::min(*idx, n);
  auto out = read_candles(*file, from, *idx - from);
  if (!out) return {};
  return std::move(*out);
}

// Reads just the two end records, so the span is correct only for a file in time order.
std::optional<std::pair<std::int64_t, std::int64_t>> candle_store_span(const CandleStore& store,
                                                                       std::string_view symbol) {
  auto file = try_open_candle_file(store.data_dir(), symbol);
  if (!file || file->count() == 0) return std::nullopt;
  auto first = read_raw(*file, 0);
  if (!first) return std::nullopt;
  auto last = read_raw(*file, file->count() - 1);
  if (!last) return std::nullopt;
  return std::make_pair(decode_record(first->data()).t, decode_record(last->data()).t);
}

// The cache key (count and modification stamp) is taken before the lock. The file is opened only
// to count and is closed again at once; a missing file gives count 0.
std::shared_ptr<const std::vector<Candle>> hourly_rollup(const CandleStore& store, std::string_view symbol) {
  const auto path = candle_file_path(store.data_dir(), symbol);
  const std::optional<__int128> modified = modified_stamp(path);
  std::uint64_t count = 0;
  if (auto f = try_open_candle_file(store.data_dir(), symbol)) count = f->count();

  auto cache = store.rollup_cache().lock();  // a broken mark changes nothing here
  auto& entry = *cache;
  // There is a single cache entry, so asking for another symbol replaces the entry for the last
  // one.
  if (entry && entry->symbol == symbol && entry->count == count && entry->modified == modified) return entry->rollup;

  Built built;
  if (auto file = try_open_candle_file(store.data_dir(), symbol)) {
    std::optional<Built> grown;
    // Extension is tried only for the same symbol; otherwise, or when it gives none, the whole
    // file is aggregated again.
    if (entry && entry->symbol == symbol) grown = build_grown(*file, *entry);
    built = grown ? std::move(*grown) : build_full(*file);
  }
  log::info("hourly rollup built", log::field("symbol", symbol), log::field("minutes", built.minutes),
            log::field("hours", static_cast<std::uint64_t>(built.bars->size())));
  // The entry is replaced even when the file could not be opened, with an empty list. The count
  // stored is the key's, taken before the lock, not the count of the file just built from.
  entry = RollupCacheEntry{std::string(symbol), built.bars, count, modified, built.growth};
  return entry->rollup;
}

std::vector<Candle> load_candle_bars(const CandleStore& store, std::string_view symbol, std::int64_t before_ms,
                                     const Timeframe& tf, std::uint64_t n, std::int64_t from_ms) {
  if (n == 0) return {};
  std::uint64_t m = 44640;
  // Every non-minute unit gets the fixed 44640 minutes per bar, a multiple of 60, so it takes the
  // hourly path; minute counts below 1 become 1.
  if (tf.unit == TimeUnit::Minutes) m = tf.count < 1 ? 1 : static_cast<std::uint64_t>(tf.count);
  std::vector<Candle> bars;
  // For example 15 or 90 minutes take this path, while 120 minutes (2 hours) uses the rollup.
  if (m < 60 || m % 60 != 0) {
    // Minute path, streamed: the same bars as aggregating all n × m candles at once.
    auto file = try_open_candle_file(store.data_dir(), symbol);
    if (!file) return {};
    auto idx = first_not_before(*file, before_ms);
    if (!idx) return {};
    const std::uint64_t want = saturating_mul(n, m);
    // Starts at most n × m records before idx, and never before record 0.
    std::uint64_t from = *idx - std::min(*idx, want);
    // The records before from_ms are found as those before before_ms are: by a search of a file
    // in time order. They are not read.
    if (from_ms != std::numeric_limits<std::int64_t>::min()) {
      auto first = first_not_before(*file, from_ms);
      if (!first) return {};
      // The from_ms search can only move the start later, never before the n × m window and never
      // past idx.
      from = std::clamp(*first, from, *idx);
    }
    if (tf.unit == TimeUnit::Minutes && tf.count == 1) {  // one-minute bars are the records as they are
      auto read = read_candles(*file, from, *idx - from);
      return read ? std::move(*read) : std::vector<Candle>{};
    }
    CandleAggregator agg(tf);
    // A range gives at most records / m bars plus a partial bucket at each end, and no more than n
    // + 2 are kept anyway.
    agg.reserve(std::min((*idx - from) / m + 2, n + 2));
    auto ok = scan_records(*file, from, *idx, [&](const unsigned char* rec) {
      const Candle c = decode_record(rec);
      // Skips any record opening before from_ms that the search did not leave out.
      if (c.t >= from_ms) agg.add(c);
    });
    if (!ok) return {};
    bars = agg.take();
  } else {
    std::int64_t hour = 0;
    {
      std::int64_t q = before_ms / kHourMs;
      // Division truncates toward zero, so a negative non-multiple is moved down one hour to
      // floor: −1 gives q −1 and hour −3600000, while 7200001 gives 7200000.
      if (before_ms % kHourMs != 0 && before_ms < 0) --q;
      if (__builtin_mul_overflow(q, kHourMs, &hour)) hour = std::numeric_limits<std::int64_t>::min();
    }
    auto rollup = hourly_rollup(store, symbol);
    // end is the first hour bar opening at or after the hour holding before_ms; that hour is
    // rebuilt from minutes below.
    const auto end = std::partition_point(rollup->begin(), rollup->end(), [&](const Candle& c) { return c.t < hour; });
    const auto g = static_cast<std::uint64_t>(end - rollup->begin());
    // Each bar spans m / 60 hours, e.g. n = 10 four-hour bars take the last 40 hour bars.
    const std::uint64_t k = std::min(g, saturating_mul(n, m / 60));
    // A bar opening at or after from_ms is made of hours that open at or after it too.
    const auto first = std::partition_point(end - static_cast<std::ptrdiff_t>(k), end,
                                            [&](const Candle& c) { return c.t < from_ms; });
    CandleAggregator agg(tf);
    for (auto it = first; it != end; ++it) agg.add(*it);
    // When before_ms is not on an hour boundary, the current partial hour comes from the last 60
    // minute records before before_ms, keeping only those at or after the hour.
    if (before_ms > hour) {
      for (const Candle& c : minute_candles_before(store, symbol, before_ms, 60)) {
        if (c.t >= hour) agg.add(c);
      }
    }
    bars = agg.take();
  }
  // The aggregator may give more than n bars, e.g. a partial bucket at the start, so only the
  // newest n are kept.
  if (bars.size() > n) bars.erase(bars.begin(), bars.end() - static_cast<std::ptrdiff_t>(n));
  return bars;
}

void rollup_warmup_task(const CandleStore& store) { (void)hourly_rollup(store, "BTCUSDT"); }

}  // namespace qel::history
