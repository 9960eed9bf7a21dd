#pragma once
// The line rules of raw recorder files: "<timestamp>\t<payload>" with a signed 64-bit decimal
// timestamp, checked line by line as the text is decompressed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/io_error.h"
#include "store/raw_file.h"

namespace qel::store_detail {

// An optional '+' or '-', then ASCII digits only, within the signed 64-bit range.
bool parse_timestamp(const char* p, std::size_t n, std::int64_t& out);

// Turns whole lines of the text of an undamaged file into RawLines, remembering the first fault
// in the order the read reports them (invalid UTF-8 anywhere wins over a bad line).
class LineParser {
 public:
  LineParser(std::string_view path, RawFile& out) : path_(path), out_(out) {}

  // [p, p+n): whole lines, each ended by a line feed; `n` may be 0.
  void complete_lines(const char* p, std::size_t n);
  // The final line of a text that does not end with a line feed.
  void final_line(const char* p, std::size_t n);
  // The first fault, if any: the UTF-8 one first, then the first bad line.
  std::optional<IoError> fault() const;

 private:
  void one_line(const char* p, std::size_t n);

  std::string_view path_;
  RawFile& out_;
  std::uint64_t line_index_ = 0;
  std::size_t text_offset_ = 0;
  std::optional<std::string> utf8_error_;
  std::optional<std::string> line_error_;
};

// The lines of one salvaged member's kept output [p, p+n) (ending with a line feed): valid
// UTF-8, at least one line, and every line (an empty one included) a timestamp and a tab.
// Appends the lines to `lines` only when all pass.
bool member_lines(const char* p, std::size_t n, std::vector<RawLine>& lines);

}  // namespace qel::store_detail
