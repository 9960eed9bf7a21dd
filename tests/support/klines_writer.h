#pragma once
// Writes one-minute candle files as the archiver does: the 32-byte header beginning
// "ZAROZO01" and 64-byte little-endian records (open time, six floats, a 32-bit trade count and
// four spare bytes).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qel::test {

struct KlineRecord {
  std::int64_t t = 0;  // open time, ms
  double open = 0, high = 0, low = 0, close = 0, volume = 0, delta = 0;
  std::uint32_t trades = 0;
};

// The bytes of one record.
std::string kline_record_bytes(const KlineRecord& r);
// Header and records, then `trailing` raw bytes (a record still being written).
void write_klines_file(const std::filesystem::path& path, const std::vector<KlineRecord>& records,
                       const std::string& trailing = {});
// Appends whole records to an existing file.
void append_klines(const std::filesystem::path& path, const std::vector<KlineRecord>& records);
// Writes `bytes` as the whole file (odd headers, short files).
void write_raw_file(const std::filesystem::path& path, const std::string& bytes);
// `count` one-minute records from `start_ms`, with prices that move a little each minute.
std::vector<KlineRecord> minute_series(std::int64_t start_ms, std::size_t count, std::uint32_t seed = 1);

}  // namespace qel::test
