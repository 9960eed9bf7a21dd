#pragma once
// Incremental reading of a capture segment: the recorder appends whole gzip members, so a file
// that only grew can be read from the end of the last complete member seen before. The lines
// follow the raw-file line rules exactly; anything unusual is left to the whole-file reader.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "store/raw_file.h"

namespace qel {

// Where the next read of a segment may start.
struct SegmentResume {
  std::uint64_t offset = 0;           // just after the last complete member read
  std::uint64_t lines_at_offset = 0;  // lines in the members before `offset`
  std::array<unsigned char, 8> trailer{};  // the 8 bytes before `offset` (that member's CRC and size)
  bool valid = false;                 // the text before `offset` ends with a line feed
};

struct SegmentTail {
  std::string text;             // inflated text the lines point into
  std::vector<RawLine> lines;   // the lines from the start offset on
  SegmentResume resume;         // for the next read
};

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  __int128 mtime_ns = 0;
  bool regular = true;  // a plain file (a pipe or a device under a segment's name is never read)
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

std::optional<FileIdentity> identify_file(const std::filesystem::path& path);

// The lines of the members from `from.offset` on (0 and an invalid `from`: the whole file), or
// none when anything calls for the whole-file reader: the 8 bytes before the offset differ, a
// member is damaged, a line breaks the line rules, or the text of a complete file does not end
// with a line feed. A member cut off at the end gives its complete lines.
std::optional<SegmentTail> read_segment_tail(const std::filesystem::path& path, const SegmentResume& from);

}  // namespace qel
