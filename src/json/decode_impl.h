/*
 * Supplies the template half of the decoder. read picks a reader for each type at compile time,
 * and a json_decode hook comes before every built-in rule. The vector, map and record readers
 * recurse through read and push a Segment around each element, entry or member so faults carry a
 * path. Records are read from an object by matching keys against the member tuple, or from an
 * array by giving elements to members in declaration order. decode_json_value converts the value
 * to text and decodes that text.
 */
#pragma once
// Template part of decode.h; include decode.h, not this file.
#include <string>

#include "json/writer.h"

namespace qel {

namespace json_detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

// The name follows the size of the type. Example: std::uint16_t gives "u16", and anything wider
// than 4 bytes names i64 or u64.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "i8";
      case 2: return "i16";
      case 4: return "i32";
      default: return "i64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "u8";
      case 2: return "u16";
      case 4: return "u32";
      default: return "u64";
    }
  }
}

}  // namespace json_detail

template <class T>
std::string json_expected_text() {
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (std::is_same_v<T, double>) {
    return "f64";
  } else if constexpr (std::is_same_v<T, float>) {
    return "f32";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(json_detail::integer_name<T>());
  } else if constexpr (json_detail::IsOptional<T>::value) {
    // An optional names its inner type, so a wrong kind for std::optional<int> reads "expected
    // i32".
    return json_expected_text<typename T::value_type>();
  } else if constexpr (json_detail::IsVector<T>::value) {
    return "a sequence";
  } else if constexpr (json_detail::IsStringMap<T>::value) {
    return "a map";
  } else if constexpr (std::is_same_v<T, Json>) {
    return "any valid JSON value";
  } else if constexpr (JsonRecordType<T>) {
    return "struct " + std::string(json_record(JsonType<T>{}).name);
  } else {
    return "a value";
  }
}

template <class T>
bool JsonDecoder::read(T& out) {
  if constexpr (JsonCustomDecode<T>) {
    return json_decode(*this, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return read_bool(out);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(out);
  } else if constexpr (std::is_floating_point_v<T>) {
    // Every floating type is read as a double and then narrowed to T.
    double d = 0;
    if (!read_double(d, json_expected_text<T>())) return false;
    out = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    std::int64_t v = 0;
    // The target type's own bounds are passed in. For std::int16_t, 40000 is refused against max
    // 32767 even though it fits in 64 bits.
    if (!read_signed(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                     json_detail::integer_name<T>())) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    std::uint64_t v = 0;
    if (!read_unsigned(v, std::numeric_limits<T>::max(), json_detail::integer_name<T>())) {
      return false;
    }
    out = static_cast<T>(v);
    return true;
  } else if constexpr (json_detail::IsOptional<T>::value) {
    // Null resets the optional. Any other value is read into a fresh inner value that is moved
    // into out only on success, so a failed read leaves out as it was.
    if (cursor_.peek() == 'n') {
      if (!cursor_.read_literal("null")) return false;
      out.reset();
      return true;
    }
    typename T::value_type v{};
    if (!read(v)) return false;
    out = std::move(v);
    return true;
  } else if constexpr (json_detail::IsVector<T>::value) {
    return read_vector(out);
  } else if constexpr (json_detail::IsStringMap<T>::value) {
    return read_map(out);
  } else if constexpr (std::is_same_v<T, Json>) {
    return read_json(out);
  } else if constexpr (JsonRecordType<T>) {
    return read_record(out);
  } else {
    // The condition depends on T and is never true, so the assertion fires only when this branch
    // is instantiated for an unsupported type.
    static_assert(sizeof(T) == 0,
                  "no JSON decoding for this type: declare json_record(JsonType<T>) or "
                  "json_decode(JsonDecoder&, T&) in the same namespace as T (an unnamed "
                  "namespace counts), so that argument-dependent lookup finds it");
    return false;
  }
}

template <class T>
bool JsonDecoder::read_vector(std::vector<T>& out) {
  if (cursor_.peek() != '[') return invalid_type("a sequence");
  if (!cursor_.begin_array()) return false;
  // Clearing happens only after '[' is accepted, so a value of another kind leaves the old
  // contents in place. Each item is pushed only after it has been fully read.
  out.clear();
  bool more = false;
  for (std::size_t i = 0;; ++i) {
    if (!cursor_.next_element(i == 0, more)) return false;
    if (!more) return true;
    // The index stays on the path only while its element is being read, because the segment ends
    // with each pass of the loop.
    Segment seg(*this, i);
    T item{};
    if (!read(item)) return false;
    out.push_back(std::move(item));
  }
}

template <class M>
bool JsonDecoder::read_map(M& out) {
  if (cursor_.peek() != '{') return invalid_type("a map");
  if (!cursor_.begin_object()) return false;
  out.clear();
  bool more = false;
  std::string_view key;
  for (bool first = true;; first = false) {
    if (!cursor_.next_key(first, more, key, key_scratch_)) return false;
    if (!more) return true;
    std::string k(key);
    // The key is copied because reading the value may overwrite key_scratch_, which the view can
    // point into. A duplicate is refused before its segment is pushed, so the path names the map
    // itself.
    if (out.count(k) != 0) return fail("duplicate key `" + k + "`");
    if (!cursor_.expect_colon()) return false;
    Segment seg(*this, k);
    typename M::mapped_type item{};
    if (!read(item)) return false;
    out.emplace(std::move(k), std::move(item));
  }
}

template <class T>
bool JsonDecoder::read_record(T& out) {
  constexpr auto spec = json_record(JsonType<T>{});
  constexpr std::size_t n = std::tuple_size_v<decltype(spec.members)>;
  int c = cursor_.peek();
  // Either form is taken, chosen by the first byte; anything else is refused as "struct Name".
  if (c == '{') return read_record_object(out, spec, std::make_index_sequence<n>{});
  if (c == '[') return read_record_array(out, spec, std::make_index_sequence<n>{});
  return invalid_type(json_expected_text<T>());
}

template <class T, class Member>
bool JsonDecoder::read_member(T& out, const Member& m) {
  Segment seg(*this, m.name);
  // Only Optional members treat null as absent. Required and Defaulted members hand null to read,
  // which accepts it only for a std::optional type.
  if (m.presence == JsonPresence::Optional && cursor_.peek() == 'n') {
    // null is the same as an absent optional member
    if (!cursor_.read_literal("null")) return false;
    if constexpr (json_detail::IsOptional<typename Member::Type>::value) (out.*(m.ptr)).reset();
    return true;
  }
  return read(out.*(m.ptr));
}

template <class T, class Spec, std::size_t... I>
bool JsonDecoder::read_record_object(T& out, const Spec& spec, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  // The array size is never zero, so a record without members still has a valid array. seen marks
  // members given so far, which lets duplicates and missing required members be found.
  std::array<bool, n == 0 ? 1 : n> seen{};
  if (!cursor_.begin_object()) return false;
  bool more = false;
  std::string_view key;
  for (bool first = true;; first = false) {
    if (!cursor_.next_key(first, more, key, key_scratch_)) return false;
    if (!more) break;
    bool matched = false;
    bool ok = true;
    auto try_member = [&](auto index) {
      constexpr std::size_t i = decltype(index)::value;
      const auto& m = std::get<i>(spec.members);
      if (matched || m.name.size() != key.size()) return;
      // Comparing the length and then the first byte rejects most members before the full
      // comparison. Once a member has matched, matched makes the remaining calls in the fold
      // return at once.
      if (!key.empty() && (m.name[0] != key[0] || m.name != key)) return;
      matched = true;
      if (seen[i]) {
        ok = fail("duplicate field `" + std::string(m.name) + "`");
        return;
      }
      seen[i] = true;
      ok = cursor_.expect_colon() && read_member(out, m);
    };
    (try_member(std::integral_constant<std::size_t, I>{}), ...);
    // The value of an unmatched key is skipped after being checked, under that key's path.
    if (!matched) ok = skip_unknown(key);
    if (!ok) return false;
  }
  // The && fold stops at the first missing Required member in declaration order, so only that
  // member is reported. Example: required a and b both absent gives "missing field `a`".
  bool missing_ok = true;
  (void)((missing_ok = (std::get<I>(spec.members).presence != JsonPresence::Required || seen[I])
                           ? true
                           : fail("missing field `" + std::string(std::get<I>(spec.members).name) + "`"),
          missing_ok) &&
         ...);
  return missing_ok;
}

template <class T, class Spec, std::size_t... I>
bool JsonDecoder::read_record_array(T& out, const Spec& spec, std::index_sequence<I...>) {
  constexpr std::size_t n = sizeof...(I);
  if (!cursor_.begin_array()) return false;
  std::size_t found = 0;
  bool ended = false;
  bool ok = true;
  // Each member in declaration order takes the next element while there is one.
  (void)((ok = [&](const auto& m) {
            // After the array has ended, Optional and Defaulted members keep their defaults and a
            // Required member fails. Example: [1] for struct P with three members, the second
            // required, gives "invalid length 1, expected struct P with 3 elements".
            if (ended) {
              if (m.presence != JsonPresence::Required) return true;
              return fail("invalid length " + std::to_string(found) + ", expected struct " +
                          std::string(spec.name) + " with " + std::to_string(n) + " elements");
            }
            bool more = false;
            // found == 0 tells next_element that no comma may come before this element.
            if (!cursor_.next_element(found == 0, more)) return false;
            if (!more) {
              ended = true;
              if (m.presence != JsonPresence::Required) return true;
              return fail("invalid length " + std::to_string(found) + ", expected struct " +
                          std::string(spec.name) + " with " + std::to_string(n) + " elements");
            }
            // The path shows the element's position in the array, not the member's name.
            Segment seg(*this, found);
            ++found;
            // Handles null as read_member does: only an Optional member treats it as absent.
            if (m.presence == JsonPresence::Optional && cursor_.peek() == 'n') {
              if (!cursor_.read_literal("null")) return false;
              if constexpr (json_detail::IsOptional<
                                typename std::decay_t<decltype(m)>::Type>::value) {
                (out.*(m.ptr)).reset();
              }
              return true;
            }
            return read(out.*(m.ptr));
          }(std::get<I>(spec.members)),
          ok) &&
         ...);
  if (!ok) return false;
  // When ended is set, next_element has already read ']' and left the depth. Otherwise every
  // member took an element, and end_record_array must find the bracket.
  if (ended) return true;
  return end_record_array();
}

template <class T>
Expected<T, JsonError> decode_json_value(const Json& value) {
  // The value makes a round trip through text, and the position is dropped because offsets would
  // point into the generated text.
  std::string text = to_json_text(value);
  auto r = decode_json<T>(text);
  if (!r) {
    JsonError e = std::move(r.error());
    e.positioned = false;
    return unexpected(std::move(e));
  }
  return r;
}

}  // namespace qel
