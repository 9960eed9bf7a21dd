#pragma once
// One validating pass over a JSON text that keeps where things stand instead of building a
// document: the members of a top-level object (key, byte span of the value, kind) in order
// and, for one named array member, each element's byte span and its time "t" (a JSON integer
// in the signed 64-bit range, else none). It is built on JsonCursor and accepts and refuses
// exactly what read_json does: repeated keys at any depth, nesting deeper than kJsonMaxDepth,
// numbers out of range, invalid UTF-8, anything after the value.
//
// Spans are byte offsets into the text, so they stay valid when the text's buffer is moved.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"
#include "json/error.h"

namespace qel {

enum class JsonKind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

// [begin, begin + size) of the text.
struct JsonSpan {
  std::size_t begin = 0;
  std::size_t size = 0;
  std::string_view in(std::string_view text) const { return text.substr(begin, size); }
};

struct JsonMemberSpan {
  std::string key;  // decoded
  JsonSpan value;   // the value as written
  JsonKind kind = JsonKind::Null;
};

struct JsonElementSpan {
  JsonSpan text;
  std::int64_t t = 0;  // meaningful when has_t
  bool has_t = false;
  std::optional<std::int64_t> time() const { return has_t ? std::optional<std::int64_t>(t) : std::nullopt; }
};

struct JsonSpans {
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  JsonKind kind = JsonKind::Null;       // of the whole value
  std::vector<JsonMemberSpan> members;  // when an object: its members in order
  std::size_t element_member = npos;    // the index of the named member when it is an array
  std::vector<JsonElementSpan> elements;  // the elements of that array

  const JsonMemberSpan* member(std::string_view key) const;
};

// Reads `text` as one JSON value; when it is an object whose member `array_key` is an array,
// that array's elements are listed too.
Expected<JsonSpans, JsonError> read_json_spans(std::string_view text, std::string_view array_key);

// A stretch of an array's elements read on its own, ahead of the reading of the whole text:
// from `begin` (an element's first byte) exactly up to the separator at `limit`, with `depth`
// containers open around it.
struct JsonArrayPart {
  std::size_t begin = 0;
  std::size_t limit = 0;
  std::size_t depth = 0;
  bool ok = false;
  std::vector<JsonElementSpan> elements;
};

// Where an element written `,{"t":` at or after `from` begins (its '{'), or npos. In a valid
// text those bytes cannot stand inside a string, so this is the start of an element of some
// array.
std::size_t next_element_cut(std::string_view text, std::size_t from);
// Reads `part`'s elements; `text` needs to hold the bytes up to and with part.limit only.
void read_json_array_part(std::string_view text, JsonArrayPart& part);

// Parts are at least this long by default: below it, handing the work out costs more than it
// saves.
inline constexpr std::size_t kJsonMinPartBytes = std::size_t{1} << 20;

// Runs every job it is handed, on any threads, and returns once all of them have run.
using JsonPartRunner = std::function<void(std::vector<std::function<void()>>& jobs)>;

// The same reading with a long array's elements read in up to `parts` parts side by side
// (through `run`). The answer is read_json_spans's in every case, faults included: the array is
// cut only before an element written `,{"t":` (in a valid text those bytes cannot stand inside
// a string, so such a cut lies between two elements of some array); parts that do not meet
// end to end, or any fault in a part, send the reading back to one pass.
// `ahead`: parts of the named array already read (in order), used where they meet end to end
// inside it at its depth.
Expected<JsonSpans, JsonError> read_json_spans(std::string_view text, std::string_view array_key, std::size_t parts,
                                               const JsonPartRunner& run,
                                               std::size_t min_part_bytes = kJsonMinPartBytes,
                                               const std::vector<JsonArrayPart>& ahead = {});

// The decoded text of a JSON string as written (quotes included), read by the cursor's rules;
// none when it is not one well-formed string.
std::optional<std::string> json_string_value(std::string_view written);
// Whether a JSON string as written (quotes included) decodes to exactly `value`.
bool json_string_equals(std::string_view written, std::string_view value);

// Appends a JSON text that has been read without fault, with the white space outside strings
// removed; every other byte is copied as it stands.
void append_compact_json(std::string& out, std::string_view json_text);
// The same as a whole text; one with no white space at all is given back as it is, uncopied.
std::string compact_json(std::string json_text);

}  // namespace qel
