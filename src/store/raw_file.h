#pragma once
// Reader of the recorder's raw files: a sequence of gzip members whose concatenated text is
// UTF-8 lines "<timestamp>\t<payload>\n". Tolerates a cut-off last member (the file is still
// being written) and salvages what it can from a file damaged in the middle.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "store/io_error.h"

namespace qel {

namespace raw_detail {
// Frees one storage block (large blocks are mapped directly, small ones come from the heap).
struct BlockFree {
  std::size_t bytes = 0;
  void operator()(char* p) const noexcept;
};
}  // namespace raw_detail
using RawBlock = std::unique_ptr<char, raw_detail::BlockFree>;

struct RawLine {
  std::int64_t timestamp = 0;
  std::string_view payload;  // points into the owning RawFile's storage
};

// The lines of one file. Payloads are views into storage owned by this object, so a RawFile
// is move-only and its payloads live exactly as long as it does.
class RawFile {
 public:
  RawFile() = default;
  RawFile(RawFile&&) noexcept = default;
  RawFile& operator=(RawFile&&) noexcept = default;
  RawFile(const RawFile&) = delete;
  RawFile& operator=(const RawFile&) = delete;

  std::vector<RawLine> lines;   // in file order
  std::uint64_t salvaged = 0;   // 0: no damage; else the count of members salvaged (at least 1)
  std::uint64_t skipped = 0;    // lines dropped for a missing tab or a bad timestamp (salvaged files only)
  bool truncated = false;       // decompression ended in a cut-off member

  // Storage blocks the payloads point into (implementation detail of the reader).
  std::vector<RawBlock> storage;
};

// Reads and decodes one file. The error is the system's (the file cannot be read) or
// IoError::Kind::InvalidData: invalid UTF-8 ("invalid utf-8 sequence of 1 bytes from index 5"),
// "<path>: line <i> has no tab separator", "<path>: line <i> bad timestamp \"<text>\"" (lines
// counted from 0; the line errors only for a file that needed no salvage).
Expected<RawFile, IoError> read_raw_file(const std::filesystem::path& path);
// The same on bytes already in memory; `path` is only used in messages.
Expected<RawFile, IoError> decode_raw_bytes(std::string_view bytes, std::string_view path);

}  // namespace qel
