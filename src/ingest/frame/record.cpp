#include "ingest/frame/record.h"

#include <cstring>

namespace qel::frame {
namespace {

// Keys are short: a plain loop beats a call to memcmp.
inline bool same_key(std::string_view raw, std::string_view listed) {
  std::size_t n = raw.size();
  if (n != listed.size()) return false;
  for (std::size_t k = 1; k < n; ++k) {
    if (raw[k] != listed[k]) return false;
  }
  return true;
}

bool may_be_missing(Presence p) {
  return p == Presence::Defaulted || p == Presence::OptionalDefaulted;
}

[[gnu::always_inline]] inline bool read_field(Reader& __restrict r, const Field& f, Slot& __restrict slot, std::size_t index, NestedFn nested,
                void* context) noexcept {
  if (f.presence == Presence::Optional || f.presence == Presence::OptionalDefaulted) {
    ValueKind k = ValueKind::Null;
    if (!r.peek(k)) return false;
    if (k == ValueKind::Null) {
      slot.present = false;
      return r.skip_value();
    }
  }
  bool ok = false;
  switch (f.kind) {
    case FieldKind::Text: ok = r.read_text(slot.text); break;
    case FieldKind::OwnedText: ok = r.read_owned_text(slot.text); break;
    case FieldKind::I64: ok = r.read_i64(slot.i64); break;
    case FieldKind::U64: ok = r.read_u64(slot.u64); break;
    case FieldKind::U8:
      ok = r.read_u64(slot.u64);
      if (ok && slot.u64 > 255) ok = r.fail(ErrorCode::IntegerOutOfRange, f.key, "u8");
      break;
    case FieldKind::F64: ok = r.read_f64(slot.f64, slot.nano_units); break;
    case FieldKind::Bool: ok = r.read_bool(slot.boolean); break;
    case FieldKind::Nested:
      slot.present = true;
      return nested != nullptr ? nested(context, r, index) : r.skip_value();
  }
  slot.present = ok;
  return ok;
}

// Reads the record; `seen` gets a bit for each field whose value was read (or tried).
[[gnu::always_inline]] inline bool read_fields(Reader& __restrict r, const Record& rec,
                                               Slot* __restrict slots, NestedFn nested,
                                               void* context, std::uint32_t& seen) noexcept {
  ValueKind kind = ValueKind::Null;
  if (!r.peek(kind)) return false;
  if (kind == ValueKind::Array) {
    bool more = false;
    if (!r.enter_array(more)) return false;
    std::size_t i = 0;
    for (; i < rec.count; ++i) {
      if (!more) {
        for (std::size_t j = i; j < rec.count; ++j) {
          if (!may_be_missing(rec.fields[j].presence))
            return r.fail_length(static_cast<std::uint32_t>(i), rec.name);
        }
        return true;
      }
      seen |= 1u << i;
      if (!read_field(r, rec.fields[i], slots[i], i, nested, context)) return false;
      if (!r.array_next(more)) return false;
    }
    if (more) return r.fail_length(static_cast<std::uint32_t>(rec.count) + 1, rec.name);
    return true;
  }
  if (kind != ValueKind::Object) return r.fail_type(kind, rec.name);
  bool more = false;
  if (!r.enter_object(more)) return false;
  Reader::Key key;
  // Venues send the keys of a record in one order, mostly the declared one: the field after the
  // last one found is tried first.
  std::size_t next = 0;
  while (more) {
    std::size_t i = rec.count;
    bool have_key = false;
#if defined(__SSE2__) && defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A plain key shorter than sixteen bytes (nearly all of them) ends at the first quote of the
    // window after its opening quote; where the reader goes next depends only on that, and the
    // listed key it is, if any, is found beside it by a masked compare.
    const char* body;
    if (r.key_window(body)) {
      __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(body));
      auto matches = [&](std::size_t j) {
        const KeyPattern& k = rec.patterns[j];
        __m128i masked = _mm_and_si128(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.mask)));
        __m128i same = _mm_cmpeq_epi8(masked, _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.bytes)));
        return _mm_movemask_epi8(same) == 0xFFFF;
      };
      if (next < rec.count && matches(next)) {
        // The expected key, closing quote included: it ends where its pattern says.
        i = next;
        if (!r.take_key(body + rec.fields[i].key.size())) return false;
        have_key = true;
      } else {
        unsigned stops = detail::string_stops16(body);
        std::size_t len = static_cast<std::size_t>(__builtin_ctz(stops | 0x10000u));
        if (len < 16 && body[len] == '"') {
          std::uint32_t candidates = rec.by_first[static_cast<unsigned char>(body[0])];
          while (candidates) {
            std::size_t j = static_cast<std::size_t>(__builtin_ctz(candidates));
            candidates &= candidates - 1;
            if (matches(j)) {
              i = j;
              break;
            }
          }
          if (!r.take_key(body + len)) return false;
          have_key = true;
        }
      }
    }
#endif
    if (!have_key) {
      if (!r.read_key(key)) return false;
      if (key.escaped) {
        for (std::size_t j = 0; j < rec.count; ++j) {
          if (key.escaped_equals(rec.fields[j].key)) {
            i = j;
            break;
          }
        }
      } else if (!key.raw.empty()) {
        // Only the fields whose key starts with the same byte can match.
        std::uint32_t candidates = rec.by_first[static_cast<unsigned char>(key.raw[0])];
        while (candidates) {
          std::size_t j = static_cast<std::size_t>(__builtin_ctz(candidates));
          candidates &= candidates - 1;
          if (same_key(key.raw, rec.fields[j].key)) {
            i = j;
            break;
          }
        }
      }
    }
    if (i == rec.count) {
      if (!r.skip_unlisted()) return false;
    } else {
      if (seen & (1u << i)) return r.fail(ErrorCode::DuplicateField, rec.fields[i].key);
      seen |= 1u << i;
      next = i + 1;
      if (!read_field(r, rec.fields[i], slots[i], i, nested, context)) return false;
    }
    if (!r.object_next(more)) return false;
  }
  if ((seen & rec.required) != rec.required) {
    for (std::size_t i = 0; i < rec.count; ++i) {
      if (!(seen & (1u << i)) && rec.fields[i].presence == Presence::Required)
        return r.fail(ErrorCode::MissingField, rec.fields[i].key);
    }
  }
  return true;
}

}  // namespace

bool read_record_with(Reader& __restrict r, const Record& rec, Slot* __restrict slots, NestedFn nested,
                      void* context) noexcept {
  std::uint32_t seen = 0;
  bool ok = read_fields(r, rec, slots, nested, context, seen);
  // The fields the record did not give (or that were not reached) hold no value.
  for (std::uint32_t m = ~seen & rec.all; m != 0; m &= m - 1) slots[__builtin_ctz(m)].present = false;
  return ok;
}

}  // namespace qel::frame
