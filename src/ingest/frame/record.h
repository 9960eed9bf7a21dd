#pragma once
// Records read by field tables: each record lists its keys in declared order with their kind and
// whether they are required, optional (null or absent give none), defaulted (absent gives the
// default; null fails) or both. A record is a JSON object, or a JSON array that holds the values
// in declared order, where only defaulted fields may be left off at its end.
//
// Keys a record does not list are skipped (but checked); a listed key given twice fails; keys
// compare byte for byte after unescaping. Nested records and lists are read by the caller's
// callback while the reader stands on their value, so nothing is buffered or copied.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "ingest/frame/reader.h"

namespace qel::frame {

enum class FieldKind : std::uint8_t {
  Text,       // string without escapes, as a view into the frame
  OwnedText,  // any string
  I64,
  U64,
  U8,
  F64,
  Bool,
  Nested,     // read by the record's callback
};

enum class Presence : std::uint8_t { Required, Optional, Defaulted, OptionalDefaulted };

struct Field {
  std::string_view key;
  FieldKind kind;
  Presence presence;
};

// A key with its closing quote as sixteen little-endian bytes and the mask of the bytes that
// count, so that a key is recognised by two loads and compares where it stands in the frame. A
// key too long or holding bytes a plain string cannot is never matched so: its pattern keeps no
// byte and asks for a one.
struct KeyPattern {
  std::uint64_t bytes[2]{};
  std::uint64_t mask[2]{};
};

struct Record {
  std::string_view name;  // for failure texts ("Row")
  const Field* fields;
  std::uint8_t count;     // at most 32
  // For each first byte of a key, the fields whose key starts with it (bit i: field i).
  std::array<std::uint32_t, 256> by_first{};
  std::array<KeyPattern, 32> patterns{};
  std::uint32_t required = 0;  // bit i: field i is Required
  std::uint32_t all = 0;       // bit i for each field
};

constexpr KeyPattern make_key_pattern(std::string_view key) {
  KeyPattern k;
  KeyPattern never;
  never.bytes[0] = 1;
  if (key.size() > 15) return never;
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x80 || c == '"' || c == '\\') return never;
  }
  for (std::size_t i = 0; i <= key.size(); ++i) {
    std::uint64_t byte = i < key.size() ? static_cast<unsigned char>(key[i]) : std::uint64_t{'"'};
    k.bytes[i / 8] |= byte << (8 * (i % 8));
    k.mask[i / 8] |= std::uint64_t{0xFF} << (8 * (i % 8));
  }
  return k;
}

template <std::size_t N>
constexpr Record make_record(std::string_view name, const Field (&fields)[N]) {
  static_assert(N <= 32);
  Record r{name, fields, static_cast<std::uint8_t>(N)};
  for (std::size_t i = 0; i < N; ++i) {
    if (!fields[i].key.empty()) r.by_first[static_cast<unsigned char>(fields[i].key[0])] |= 1u << i;
    r.patterns[i] = make_key_pattern(fields[i].key);
    if (fields[i].presence == Presence::Required) r.required |= 1u << i;
    r.all |= 1u << i;
  }
  return r;
}

// One field's value after reading. `present` is false when the field was absent or an optional
// null; the value members are set only for a present field of their kind.
struct Slot {
  bool present = false;
  std::string_view text;
  union {
    std::int64_t i64;
    std::uint64_t u64;
    double f64;
    bool boolean;
  };
  std::int64_t nano_units;  // a float's exact count of 1e-9, as Reader::read_f64 gives it
  Slot() noexcept : u64(0) {}
};

using NestedFn = bool (*)(void* context, Reader& reader, std::size_t field);

bool read_record_with(Reader& reader, const Record& record, Slot* slots, NestedFn nested,
                      void* context) noexcept;

// Reads one record into `slots` (record.count of them). `nested(reader, index)` must read the
// value of a Nested field completely; it is not called for an absent field or an optional null.
template <class F>
bool read_record(Reader& reader, const Record& record, Slot* slots, F&& nested) noexcept {
  return read_record_with(
      reader, record, slots,
      [](void* c, Reader& r, std::size_t i) { return (*static_cast<std::remove_reference_t<F>*>(c))(r, i); },
      &nested);
}

inline bool read_record(Reader& reader, const Record& record, Slot* slots) noexcept {
  return read_record_with(reader, record, slots, nullptr, nullptr);
}

// Reads a JSON array, calling `element(reader)` on each value, which must read it completely.
template <class F>
bool read_list(Reader& reader, F&& element) noexcept {
  bool more = false;
  if (!reader.enter_array(more)) return false;
  while (more) {
    if (!element(reader)) return false;
    if (!reader.array_next(more)) return false;
  }
  return true;
}

}  // namespace qel::frame
