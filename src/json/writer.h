#pragma once
// The JSON writer: streams JSON text into a caller's buffer, compact or indented by two spaces,
// with the system's double printer (number.h). It writes document-model values and lets typed
// structs be written field by field without building a document first.
//
//   std::string out;
//   JsonWriter w(out);
//   w.begin_object();
//   w.key("t"); w.value(bar.open_s);
//   w.field("volume", 1.5);          // key + value
//   w.end_object();
//
// A type with a `void write_json(JsonWriter&, const T&)` found by argument-dependent lookup can
// be passed to value() and field() directly. The writer trusts its caller to pair begin/end
// and to give a key before each object member.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/number.h"

namespace qel {

using Json = nlohmann::ordered_json;

struct JsonWriterOptions {
  ExponentStyle exponent = ExponentStyle::Short;
  // 0: compact (no blanks at all). Otherwise each member or element on its own line indented
  // by this many spaces per level, ": " between a key and its value, "{}" and "[]" when empty,
  // no line end after the last bracket.
  int indent = 0;
};

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonWriterOptions options = {});

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void value(bool b);
  void value(double d);
  void value(float f) { value(static_cast<double>(f)); }
  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(const Json& j);
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
  void value(I i) {
    if constexpr (std::is_signed_v<I>) {
      write_int(static_cast<std::int64_t>(i));
    } else {
      write_uint(static_cast<std::uint64_t>(i));
    }
  }
  // An absent optional is written as null.
  template <class T>
  void value(const std::optional<T>& o) {
    if (o) {
      value(*o);
    } else {
      null();
    }
  }
  template <class T>
  void value(const std::vector<T>& items) {
    begin_array();
    for (const auto& item : items) value(item);
    end_array();
  }
  // Types with their own write_json(JsonWriter&, const T&).
  template <class T>
    requires requires(JsonWriter& w, const T& t) { write_json(w, t); }
  void value(const T& t) {
    write_json(*this, t);
  }

  template <class T>
  void field(std::string_view k, const T& v) {
    key(k);
    value(v);
  }
  // Writes the member only when the optional holds a value.
  template <class T>
  void field_if(std::string_view k, const std::optional<T>& v) {
    if (v) field(k, *v);
  }

  // Inserts already written JSON text as one value (the caller vouches for it).
  void raw_value(std::string_view json_text);

  ExponentStyle exponent_style() const { return options_.exponent; }
  std::string& buffer() { return out_; }

 private:
  void before_value();
  void newline(std::size_t level);
  void write_int(std::int64_t i);
  void write_uint(std::uint64_t u);

  std::string& out_;
  JsonWriterOptions options_;
  // One entry per open container: whether it has a member or element yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// JSON string escaping: \" \\ \b \f \n \r \t, other controls as \u00xx (lower-case hex), every
// other character as its UTF-8 bytes. Bytes that are not valid UTF-8 become U+FFFD.
void write_json_string(std::string& out, std::string_view s);

// A whole document-model value as text.
void write_json(std::string& out, const Json& j, JsonWriterOptions options = {});
std::string to_json_text(const Json& j, ExponentStyle exponent = ExponentStyle::Short);
// Indented by two spaces, as stored documents are written.
std::string to_indented_json(const Json& j, ExponentStyle exponent = ExponentStyle::Short);

}  // namespace qel
