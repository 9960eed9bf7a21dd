/*
 * Holds the non-template half of the typed decoder: the path stack, the scalar readers and the
 * messages for refusals. Each key or index is pushed on the path stack as its value is read and
 * popped afterwards. The first pop after a fault turns the stack into the text path that
 * take_error puts on the error. Refusals read the offending value through describe_found so the
 * message can name it, then record a Data fault. A syntax fault met while reading that value comes
 * first and stays, because the cursor keeps only its first fault.
 */
#include "json/decode.h"

#include "core/text.h"
#include "json/number.h"

namespace qel {

void JsonDecoder::push_key(std::string_view key) {
  PathPart& part = path_.emplace_back();
  // A key that lives in key_scratch_ had escapes and is copied, because the next escaped string
  // read overwrites that buffer. Keys pointing into the text or naming a record member stay as
  // views.
  if (!key.empty() && key.data() == key_scratch_.data()) {
    part.owned.assign(key);
    part.is_owned = true;
  } else {
    part.key = key;
  }
}

void JsonDecoder::push_index(std::size_t index) {
  PathPart& part = path_.emplace_back();
  part.index = index;
  part.is_index = true;
}

void JsonDecoder::pop() {
  // Capturing on the first pop after a fault keeps the failing segment on the path. The pops that
  // follow while unwinding leave the recorded path as it is, because path_captured_ is already
  // set.
  if (cursor_.failed() && !path_captured_) capture_path();
  path_.pop_back();
}

void JsonDecoder::capture_path() {
  path_captured_ = true;
  error_path_.clear();
  // A dot goes only between keys, while an index attaches directly. Example: key "shapes", index
  // 2, key "anchors" give "shapes[2].anchors".
  for (const PathPart& part : path_) {
    if (part.is_index) {
      error_path_.push_back('[');
      error_path_.append(std::to_string(part.index));
      error_path_.push_back(']');
    } else {
      if (!error_path_.empty()) error_path_.push_back('.');
      error_path_.append(part.is_owned ? std::string_view(part.owned) : part.key);
    }
  }
}

JsonError JsonDecoder::take_error() {
  // A fault raised with no pop after it, such as one at the top level or in finish, has no
  // captured path yet, so the path still open is used.
  if (!path_captured_) capture_path();
  JsonError e = cursor_.take_error();
  e.path = error_path_;
  return e;
}

bool JsonDecoder::finish() {
  if (cursor_.failed()) return false;
  return cursor_.finish();
}

bool JsonDecoder::fail(std::string message) {
  return cursor_.fail(JsonErrorKind::Data, std::move(message));
}

std::string JsonDecoder::describe_found() {
  // Consumes the value so the message can quote it, except that '[' and '{' are named without
  // being read. An empty result means the value was malformed and the cursor already holds a
  // syntax fault.
  int c = cursor_.peek();
  switch (c) {
    case '[': return "sequence";
    case '{': return "map";
    case 'n':
      if (!cursor_.read_literal("null")) return {};
      return "null";
    case 't':
      if (!cursor_.read_literal("true")) return {};
      return "boolean `true`";
    case 'f':
      if (!cursor_.read_literal("false")) return {};
      return "boolean `false`";
    case '"': {
      std::string_view v;
      if (!cursor_.read_string(v, key_scratch_)) return {};
      return "string " + debug_quote(v);
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (!cursor_.read_number(n)) return {};
        switch (n.kind) {
          case JsonNumber::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
          case JsonNumber::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
          case JsonNumber::Kind::Float: return "floating point `" + format_double(n.f) + "`";
        }
      }
      // Reached only when the byte cannot start a value, since each number kind returns above.
      if (c < 0) {
        cursor_.fail_at_peek(JsonErrorKind::Syntax, "EOF while parsing a value");
      } else {
        cursor_.fail_at_peek(JsonErrorKind::Syntax, "expected value");
      }
      return {};
  }
}

bool JsonDecoder::invalid_type(std::string_view expected) {
  std::string found = describe_found();
  if (cursor_.failed()) return false;  // the value itself was not well-formed
  return fail("invalid type: " + found + ", expected " + std::string(expected));
}

bool JsonDecoder::read_bool(bool& out) {
  int c = cursor_.peek();
  if (c == 't') {
    out = true;
    return cursor_.read_literal("true");
  }
  if (c == 'f') {
    out = false;
    return cursor_.read_literal("false");
  }
  return invalid_type("a boolean");
}

bool JsonDecoder::read_string(std::string& out, std::string_view expected) {
  if (cursor_.peek() != '"') return invalid_type(expected);
  std::string_view v;
  // key_scratch_ also serves for string values; the view is copied into out before anything else
  // can reuse the buffer.
  if (!cursor_.read_string(v, key_scratch_)) return false;
  out.assign(v);
  return true;
}

bool JsonDecoder::read_choice(std::size_t& index, std::initializer_list<std::string_view> choices,
                              std::string_view expected) {
  if (cursor_.peek() != '"') return invalid_type(expected);
  std::string_view v;
  if (!cursor_.read_string(v, key_scratch_)) return false;
  // Matching is exact and the first equal choice wins; index is its position in the list.
  std::size_t i = 0;
  for (std::string_view choice : choices) {
    if (choice == v) {
      index = i;
      return true;
    }
    ++i;
  }
  auto tick = [](std::string& out, std::string_view text) {
    out.push_back('`');
    out.append(text);
    out.push_back('`');
  };
  std::string message = "unknown variant ";
  tick(message, v);
  message.append(", expected ");
  // With two choices the message reads "unknown variant `x`, expected `a` or `b`", and with three
  // or more "expected one of `a`, `b`, `c`".
  if (choices.size() == 0) {
    message.append("nothing");
  } else if (choices.size() == 1) {
    tick(message, *choices.begin());
  } else if (choices.size() == 2) {
    tick(message, *choices.begin());
    message.append(" or ");
    tick(message, *(choices.begin() + 1));
  } else {
    message.append("one of ");
    bool first = true;
    for (std::string_view choice : choices) {
      if (!first) message.append(", ");
      first = false;
      tick(message, choice);
    }
  }
  return fail(std::move(message));
}

bool JsonDecoder::read_number(JsonNumber& out, std::string_view expected) {
  int c = cursor_.peek();
  // Only '-' or a digit starts a number, so a quoted number is refused as an invalid type.
  if (c == '-' || (c >= '0' && c <= '9')) return cursor_.read_number(out);
  return invalid_type(expected);
}

bool JsonDecoder::read_double(double& out, std::string_view expected) {
  JsonNumber n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Unsigned: out = static_cast<double>(n.u); break;
    case JsonNumber::Kind::Signed: out = static_cast<double>(n.i); break;
    case JsonNumber::Kind::Float: out = n.f; break;
  }
  return true;
}

bool JsonDecoder::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max,
                              std::string_view expected) {
  JsonNumber n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Float:
      return fail("invalid type: floating point `" + format_double(n.f) + "`, expected " +
                  std::string(expected));
    case JsonNumber::Kind::Unsigned:
      // The cursor makes non-negative integers Unsigned and negative ones Signed, so each kind can
      // break only one bound. For i8, 200 fails against max 127 and -129 fails against min -128.
      if (n.u > static_cast<std::uint64_t>(max)) {
        return fail("invalid value: integer `" + std::to_string(n.u) + "`, expected " +
                    std::string(expected));
      }
      out = static_cast<std::int64_t>(n.u);
      return true;
    case JsonNumber::Kind::Signed:
      if (n.i < min) {
        return fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " +
                    std::string(expected));
      }
      out = n.i;
      return true;
  }
  return false;
}

bool JsonDecoder::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  JsonNumber n;
  if (!read_number(n, expected)) return false;
  switch (n.kind) {
    case JsonNumber::Kind::Float:
      return fail("invalid type: floating point `" + format_double(n.f) + "`, expected " +
                  std::string(expected));
    case JsonNumber::Kind::Signed:
      // A negative integer is refused as a wrong value, not a wrong type: "invalid value: integer
      // `-1`, expected u32".
      return fail("invalid value: integer `" + std::to_string(n.i) + "`, expected " +
                  std::string(expected));
    case JsonNumber::Kind::Unsigned:
      if (n.u > max) {
        return fail("invalid value: integer `" + std::to_string(n.u) + "`, expected " +
                    std::string(expected));
      }
      out = n.u;
      return true;
  }
  return false;
}

bool JsonDecoder::read_json(Json& out) { return read_json_value(cursor_, out); }

bool JsonDecoder::skip_unknown(std::string_view key) {
  // The segment puts the unknown key on the path, so a malformed skipped value is reported under
  // it. The value is checked but not stored.
  Segment seg(*this, key);
  return cursor_.expect_colon() && cursor_.skip_value();
}

bool JsonDecoder::end_record_array() {
  // Every member took an element: the array must end here.
  int c = cursor_.peek();
  if (c == ']') {
    cursor_.bump();
    cursor_.leave();
    return true;
  }
  if (c < 0) return cursor_.fail_at_peek(JsonErrorKind::Syntax, "EOF while parsing a list");
  if (c == ',') {
    cursor_.bump();
    // For a two-member record, "[1,2,]" gives "trailing comma" and "[1,2,3]" gives "trailing
    // characters", both placed at the byte after the comma.
    if (cursor_.peek() == ']') return cursor_.fail_at_peek(JsonErrorKind::Syntax, "trailing comma");
  }
  return cursor_.fail_at_peek(JsonErrorKind::Syntax, "trailing characters");
}

}  // namespace qel
