#pragma once
// One-minute candle files ("klines/<symbol>.bin": a 32-byte header beginning "ZAROZO01", then
// 64-byte little-endian records) and the store that turns them into bars of any timeframe.
// The store only reads the files; every read opens the file afresh. Operations never fail:
// trouble with a file gives fewer candles (and a warning when the file exists but is unusable).
#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "core/guarded.h"
#include "core/timeframe.h"

namespace qel::history {

inline constexpr std::size_t kCandleHeaderSize = 32;
inline constexpr std::size_t kCandleRecordSize = 64;
inline constexpr std::string_view kCandleMagic = "ZAROZO01";

struct Candle {
  std::int64_t t = 0;  // open time (ms); for a bar, its bucket start
  double open = 0, high = 0, low = 0, close = 0, volume = 0, delta = 0;
  std::uint64_t trades = 0;
};

// An open candle file and its whole-record count. Closed when dropped.
class CandleFile {
 public:
  CandleFile() = default;
  CandleFile(int fd, std::uint64_t count, struct stat meta);
  CandleFile(CandleFile&& o) noexcept;
  CandleFile& operator=(CandleFile&& o) noexcept;
  CandleFile(const CandleFile&) = delete;
  CandleFile& operator=(const CandleFile&) = delete;
  ~CandleFile();

  int fd() const { return fd_; }
  std::uint64_t count() const { return count_; }
  std::uint64_t device() const { return dev_; }
  std::uint64_t inode() const { return ino_; }

 private:
  int fd_ = -1;
  std::uint64_t count_ = 0;
  std::uint64_t dev_ = 0;
  std::uint64_t ino_ = 0;
};

// An I/O failure as text ("failed to fill whole buffer", "No such file or directory (os error 2)").
struct CandleIoError {
  std::string text;
  bool not_found = false;  // the file does not exist
};

std::filesystem::path candle_file_path(const std::filesystem::path& data_dir, std::string_view symbol);
Expected<CandleFile, CandleIoError> open_candle_file(const std::filesystem::path& path);
// At most n records from `index` on (both clamped to the file's count).
Expected<std::vector<Candle>, CandleIoError> read_candles(const CandleFile& file, std::uint64_t index,
                                                          std::uint64_t n);
// open_candle_file of the symbol's file; a file that exists but cannot be used logs WARN
// "candle store unreadable" (path, err) and gives none; a missing file gives none silently.
std::optional<CandleFile> try_open_candle_file(const std::filesystem::path& data_dir, std::string_view symbol);

// The cached hourly rollup and what it was built from.
struct RollupCacheEntry {
  std::string symbol;
  std::shared_ptr<std::vector<Candle>> rollup;  // handed out as const; never changed while shared
  std::uint64_t count = 0;              // record count when the key was taken (0: no file)
  std::optional<__int128> modified;  // last-write time (ns), absent when unreadable

  // What a refresh after an append needs to re-read only the newest hour.
  struct Growth {
    std::uint64_t device = 0, inode = 0;
    std::uint64_t records = 0;     // records the rollup was built from
    std::uint64_t last_start = 0;  // index of the first record of the newest bar
    std::array<unsigned char, kCandleRecordSize> first{}, last{};  // records 0 and records - 1
  };
  std::optional<Growth> growth;  // absent when the file was out of order or unread
};

class CandleStore {
 public:
  explicit CandleStore(std::filesystem::path data_dir) : data_dir_(std::move(data_dir)) {}
  const std::filesystem::path& data_dir() const { return data_dir_; }
  Guarded<std::optional<RollupCacheEntry>>& rollup_cache() const { return rollup_cache_; }

 private:
  std::filesystem::path data_dir_;
  mutable Guarded<std::optional<RollupCacheEntry>> rollup_cache_;
};

std::shared_ptr<CandleStore> new_candle_store(std::filesystem::path data_dir);

// The last n records opening before before_ms, in file order; empty on any failure.
std::vector<Candle> minute_candles_before(const CandleStore& store, std::string_view symbol,
                                          std::int64_t before_ms, std::uint64_t n);
// Open times of the first and last records.
std::optional<std::pair<std::int64_t, std::int64_t>> candle_store_span(const CandleStore& store,
                                                                       std::string_view symbol);
// The shared hourly rollup of the whole file, rebuilt only when the file changed; logs INFO
// "hourly rollup built" (symbol, minutes, hours) on every rebuild.
std::shared_ptr<const std::vector<Candle>> hourly_rollup(const CandleStore& store, std::string_view symbol);
// One bar per bucket of `tf`, ascending; "1m" gives the input unchanged.
std::vector<Candle> aggregate_candles(const std::vector<Candle>& candles, const Timeframe& tf);
// At most n bars of `tf` built from candles opening before before_ms; the newest n. With from_ms,
// for a caller that only wants the bars opening at or after it: those come as without it, the
// bars before it may be partial or left out (their candles are not aggregated, and not read
// where the file is searched for them as it is for before_ms).
std::vector<Candle> load_candle_bars(const CandleStore& store, std::string_view symbol, std::int64_t before_ms,
                                     const Timeframe& tf, std::uint64_t n,
                                     std::int64_t from_ms = std::numeric_limits<std::int64_t>::min());
// The warm-up thread's body: builds the rollup of "BTCUSDT" once.
void rollup_warmup_task(const CandleStore& store);

}  // namespace qel::history
