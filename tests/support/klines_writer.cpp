/*
 * Builds candle files byte by byte for tests. kline_record_bytes lays out one record;
 * write_klines_file puts the fixed header before the records plus any trailing bytes, and
 * append_klines adds records without a header. All the writers go through write_bytes, which
 * creates parent folders and throws on a failed write, and minute_series supplies deterministic
 * record lists from a seed.
 */
#include "support/klines_writer.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace qel::test {

namespace {

template <class T>
void put(std::string& out, T v) {
  // Copies the value's bytes in host byte order, so the file's byte order follows the machine
  // running the test.
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

std::string header() {
  std::string h = "ZAROZO01";
  h.resize(32, '\x07');
  return h;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes, std::ios::openmode mode) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | mode);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string kline_record_bytes(const KlineRecord& r) {
  std::string out;
  out.reserve(64);
  // 8-byte time, six 8-byte doubles, 4-byte count and 4 spare bytes: 8 + 48 + 4 + 4 = 64 bytes per
  // record.
  put(out, r.t);
  for (double v : {r.open, r.high, r.low, r.close, r.volume, r.delta}) put(out, v);
  put(out, r.trades);
  out.append("\xAA\xBB\xCC\xDD", 4);
  return out;
}

void write_klines_file(const std::filesystem::path& path, const std::vector<KlineRecord>& records,
                       const std::string& trailing) {
  std::string bytes = header();
  for (const auto& r : records) bytes += kline_record_bytes(r);
  bytes += trailing;
  write_bytes(path, bytes, std::ios::trunc);
}

// Writes no header, so the file must already begin with one.
void append_klines(const std::filesystem::path& path, const std::vector<KlineRecord>& records) {
  std::string bytes;
  for (const auto& r : records) bytes += kline_record_bytes(r);
  write_bytes(path, bytes, std::ios::app);
}

void write_raw_file(const std::filesystem::path& path, const std::string& bytes) {
  write_bytes(path, bytes, std::ios::trunc);
}

std::vector<KlineRecord> minute_series(std::int64_t start_ms, std::size_t count, std::uint32_t seed) {
  std::vector<KlineRecord> out;
  out.reserve(count);
  std::uint32_t x = seed * 2654435761u + 1;
  double price = 60000.0;
  for (std::size_t i = 0; i < count; ++i) {
    x = x * 1664525u + 1013904223u;
    // The top byte of x (0..255) minus 128, halved, gives a step from -64 to 63.5; for example, a
    // top byte of 130 gives +1.
    const double step = static_cast<double>(static_cast<int>(x >> 24) - 128) * 0.5;
    KlineRecord r;
    r.t = start_ms + static_cast<std::int64_t>(i) * 60'000;
    r.open = price;
    r.close = price + step;
    // High sits 0..7 above the body and low 0..7 below it, so high >= max(open, close) and low <=
    // min(open, close).
    r.high = std::max(r.open, r.close) + static_cast<double>((x >> 8) & 7);
    r.low = std::min(r.open, r.close) - static_cast<double>((x >> 12) & 7);
    r.volume = static_cast<double>((x >> 4) & 255) * 0.125;
    r.delta = static_cast<double>(static_cast<int>((x >> 16) & 255) - 128) * 0.0625;
    r.trades = (x >> 20) & 1023;
    // Each candle opens at the previous close, so the series has no gaps.
    price = r.close;
    out.push_back(r);
  }
  return out;
}

}  // namespace qel::test
