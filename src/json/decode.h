#pragma once
// Typed decoding of a JSON text straight into structs, in one pass and without a document
// first. On a fault it reports the path of the value being read (keys joined by ".", indexes in
// brackets: "shapes[2].anchors[0].handles"), the message and where reading stopped.
//
// A record type lists its members once, next to the type, found by argument-dependent lookup:
//
//   struct Handles { double in_time = 0; std::optional<std::string> note; bool closed = false; };
//   constexpr auto json_record(qel::JsonType<Handles>) {
//     return qel::json_record_spec("Handles",
//                                  qel::json_required("inTime", &Handles::in_time),
//                                  qel::json_optional("note", &Handles::note),
//                                  qel::json_optional("closed", &Handles::closed));
//   }
//   auto h = qel::decode_json<Handles>(body);   // Expected<Handles, JsonError>
//
// Record rules: keys compare exactly; unknown keys are skipped with their values (only checked
// to be well-formed, at any depth); a member given twice is "duplicate field `x`"; the first
// missing required member, in declaration order, is "missing field `x`"; an optional member
// that is absent or null keeps the value the default-constructed struct holds; a defaulted
// member (json_defaulted) that is absent keeps it too, but null is read as its type reads
// null (a wrong kind for anything but std::optional). A record may
// also come as an array of its members' values in declaration order (optional members may be
// left off the end); a defaulted member given null in the array form is read the same way.
//
// Value rules: bool, std::string, double/float (any number), integer types (only integers in
// range: "invalid type: floating point `2.0`, expected u32", "invalid value: integer `-1`,
// expected u32"), std::optional<T> (null is none), std::vector<T>, std::map<std::string, T>
// (a key given twice is refused), Json (any value), records,
// and any type with `bool json_decode(qel::JsonDecoder&, T&)` found by argument-dependent
// lookup (see read_choice for texts that name a choice).
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/expected.h"
#include "json/cursor.h"
#include "json/error.h"
#include "json/reader.h"

namespace qel {

template <class T>
struct JsonType {};

// Required: must be given. Optional: absent or null keeps the default. Defaulted: absent keeps
// the default, but null is read as a value of the member's type (so a non-optional member
// refuses it as a wrong kind: "invalid type: null, expected a boolean").
enum class JsonPresence { Required, Optional, Defaulted };

template <class C, class M>
struct JsonMember {
  using Class = C;
  using Type = M;
  std::string_view name;
  M C::*ptr;
  JsonPresence presence;
};

template <class C, class M>
constexpr JsonMember<C, M> json_required(std::string_view name, M C::*ptr) {
  return {name, ptr, JsonPresence::Required};
}
template <class C, class M>
constexpr JsonMember<C, M> json_optional(std::string_view name, M C::*ptr) {
  return {name, ptr, JsonPresence::Optional};
}

template <class C, class M>
constexpr JsonMember<C, M> json_defaulted(std::string_view name, M C::*ptr) {
  return {name, ptr, JsonPresence::Defaulted};
}

template <class... Ms>
struct JsonRecordSpec {
  std::string_view name;  // "Canvas": the expected text is "struct Canvas"
  std::tuple<Ms...> members;
};

template <class... Ms>
constexpr JsonRecordSpec<Ms...> json_record_spec(std::string_view name, Ms... members) {
  return {name, std::tuple<Ms...>(members...)};
}

template <class T>
concept JsonRecordType = requires { json_record(JsonType<T>{}); };

class JsonDecoder;

template <class T>
concept JsonCustomDecode = requires(JsonDecoder& d, T& t) {
  { json_decode(d, t) } -> std::same_as<bool>;
};

class JsonDecoder {
 public:
  explicit JsonDecoder(std::string_view text) : cursor_(text) {}

  // Reads one value of type T at the current position. False after a fault (see error()).
  template <class T>
  bool read(T& out);

  // The whole text as one T, with nothing but white space after it.
  template <class T>
  bool read_document(T& out) {
    return read(out) && finish();
  }
  bool finish();

  // Helpers for json_decode hooks. Each reads one value; a value of another kind is refused
  // with "invalid type: <found>, expected <expected>".
  int peek() { return cursor_.peek(); }
  bool read_string(std::string& out, std::string_view expected = "a string");
  bool read_number(JsonNumber& out, std::string_view expected);
  // A string that must be one of `choices`: "unknown variant `x`, expected one of `a`, `b`".
  bool read_choice(std::size_t& index, std::initializer_list<std::string_view> choices,
                   std::string_view expected = "a string");
  // Reads the value at the cursor to tell what was found, then fails with
  // "invalid type: <found>, expected <expected>".
  bool invalid_type(std::string_view expected);
  // A data fault about the value just read ("invalid value: ...", or the hook's own sentence).
  bool fail(std::string message);

  bool failed() const { return cursor_.failed(); }
  // The first fault, with the path of the value being read when it happened.
  JsonError take_error();
  JsonCursor& cursor() { return cursor_; }

  // The path segments of the value being read; pushed and popped by Segment.
  class Segment {
   public:
    Segment(JsonDecoder& d, std::string_view key) : d_(d) { d_.push_key(key); }
    Segment(JsonDecoder& d, std::size_t index) : d_(d) { d_.push_index(index); }
    ~Segment() { d_.pop(); }
    Segment(const Segment&) = delete;
    Segment& operator=(const Segment&) = delete;

   private:
    JsonDecoder& d_;
  };

 private:
  struct PathPart {
    std::string_view key;  // a member name or a key in the text
    std::string owned;     // a key that had escapes (the scratch buffer is reused)
    std::size_t index = 0;
    bool is_index = false;
    bool is_owned = false;
  };

  void push_key(std::string_view key);
  void push_index(std::size_t index);
  void pop();
  void capture_path();
  std::string describe_found();

  bool read_bool(bool& out);
  bool read_double(double& out, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_json(Json& out);
  bool skip_unknown(std::string_view key);
  bool end_record_array();

  template <class T>
  bool read_vector(std::vector<T>& out);
  template <class M>
  bool read_map(M& out);
  template <class T>
  bool read_record(T& out);
  template <class T, class Spec, std::size_t... I>
  bool read_record_object(T& out, const Spec& spec, std::index_sequence<I...>);
  template <class T, class Spec, std::size_t... I>
  bool read_record_array(T& out, const Spec& spec, std::index_sequence<I...>);
  template <class T, class Member>
  bool read_member(T& out, const Member& m);

  JsonCursor cursor_;
  std::vector<PathPart> path_;
  bool path_captured_ = false;
  std::string error_path_;
  std::string key_scratch_;
};

// The text "struct Canvas", "u32", "f64", "a string", ... that a refusal names as expected.
template <class T>
std::string json_expected_text();

template <class T>
Expected<void, JsonError> decode_json_into(std::string_view text, T& out) {
  JsonDecoder d(text);
  if (!d.read_document(out)) return unexpected(d.take_error());
  return {};
}

template <class T>
Expected<T, JsonError> decode_json(std::string_view text) {
  T out{};
  JsonDecoder d(text);
  if (!d.read_document(out)) return unexpected(d.take_error());
  return out;
}

// Decodes a document-model value (already read) with the same rules; the error carries the
// path and message but no position.
template <class T>
Expected<T, JsonError> decode_json_value(const Json& value);

}  // namespace qel

#include "json/decode_impl.h"
