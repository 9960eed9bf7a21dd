#pragma once
// The strict reader of JSON texts into the document model. Exactly one value with only white
// space around it; a key given twice in one object is refused; integers keep their kind
// (unsigned, signed) and anything with a fraction or exponent, or beyond 64 bits, is a float
// (1.0 is not an integer); nesting deeper than kJsonMaxDepth is refused; strings must be
// valid UTF-8. A refusal says what and where (line and column).
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/expected.h"
#include "json/cursor.h"
#include "json/error.h"

namespace qel {

// The document model: objects keep their keys in insertion order.
using Json = nlohmann::ordered_json;

struct JsonReadOptions {
  // A key given twice in one object keeps its first place and its last value, instead of
  // refusing the text.
  bool last_key_wins = false;
};

Expected<Json, JsonError> read_json(std::string_view text, JsonReadOptions options = {});

// A JSON integer, signed or unsigned, that fits 64 signed bits; anything else gives none.
inline std::optional<std::int64_t> json_as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// Reads the value at the cursor (after peek) into `out`, without recursion. Used by the typed
// decoder for members that hold free-form JSON.
bool read_json_value(JsonCursor& cursor, Json& out, JsonReadOptions options = {});

}  // namespace qel
