#pragma once
// Writer of archived footprint day files (DUVERU01) for tests: the decompressed layout, gzip
// members of any bytes, and whole files.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::testing {

struct FpcCell {
  std::uint16_t minute = 0;
  std::int32_t row = 0;
  std::int64_t ask = 0;  // 1e-8 BTC
  std::int64_t bid = 0;
};

struct FpcDayFixture {
  std::uint32_t row_height = 10;
  std::vector<FpcCell> cells;
  std::uint32_t bar_records = 0;               // zero-filled 38-byte records after the cells
  std::optional<std::uint32_t> cell_count;     // the count written, when not cells.size()
};

// The decompressed bytes: magic, row height, cell count, cells, bar count, bar records.
std::string fpc_day_bytes(const FpcDayFixture& day);
// One gzip member holding `raw`.
std::string gzip_member(std::string_view raw);
// Writes bytes to a file, creating its parent directories.
void write_file_bytes(const std::filesystem::path& path, std::string_view bytes);
// gzip(fpc_day_bytes(day)) written to `path`.
void write_fpc_day(const std::filesystem::path& path, const FpcDayFixture& day);

}  // namespace qel::testing
