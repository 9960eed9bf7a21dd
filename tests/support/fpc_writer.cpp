/*
 * Builds archived footprint day files for tests: the raw layout is assembled little-endian,
 * wrapped in one zlib gzip member, then written to disk with its folders created.
 */
#include "support/fpc_writer.h"

#include <fstream>
#include <stdexcept>

#include <zlib.h>

namespace qel::testing {
namespace {

template <class T>
void put_le(std::string& out, T v) {
  // Shifting an unsigned copy keeps negative values well defined: int32 -2 becomes bytes fe ff ff
  // ff.
  auto u = static_cast<std::make_unsigned_t<T>>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

}  // namespace

std::string fpc_day_bytes(const FpcDayFixture& day) {
  std::string out = "DUVERU01";
  put_le<std::uint32_t>(out, day.row_height);
  // When cell_count is set it is written instead of the real count, so a file can claim more or
  // fewer cells than follow.
  put_le<std::uint32_t>(out, day.cell_count.value_or(static_cast<std::uint32_t>(day.cells.size())));
  for (const auto& c : day.cells) {
    put_le<std::uint16_t>(out, c.minute);
    put_le<std::int32_t>(out, c.row);
    put_le<std::int64_t>(out, c.ask);
    put_le<std::int64_t>(out, c.bid);
  }
  put_le<std::uint32_t>(out, day.bar_records);
  out.append(static_cast<std::size_t>(day.bar_records) * 38, '\0');
  return out;
}

std::string gzip_member(std::string_view raw) {
  z_stream zs{};
  // 15 + 16 asks zlib for a gzip header and trailer around the deflate data.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  // The buffer is deflateBound plus slack so one Z_FINISH call can finish. Any other result throws
  // below.
  std::string out(deflateBound(&zs, raw.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  return out;
}

void write_file_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

void write_fpc_day(const std::filesystem::path& path, const FpcDayFixture& day) {
  write_file_bytes(path, gzip_member(fpc_day_bytes(day)));
}

}  // namespace qel::testing
