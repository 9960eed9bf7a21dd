/*
 * Streams JSON text into a caller's string, compact or indented. write_json_string copies runs of
 * bytes that need no change in one append each and emits escapes only where the escape table or
 * the UTF-8 check demands. JsonWriter keeps one flag per open container to decide where commas and
 * line breaks go, and an after-key flag so a value that follows key() adds nothing before itself.
 * value(const Json&) walks a document without recursion and drives the same begin, key and value
 * calls a caller would make. Callers must pair begin/end and call key() before each object
 * member's value.
 */
#include "json/writer.h"

#include <charconv>
#include <vector>

#include "core/text.h"

namespace qel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Which bytes need escaping: 0 none, otherwise the letter after the backslash ('u' for \u00xx).
struct EscapeTable {
  char code[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[static_cast<unsigned char>('\b')] = 'b';
    code[static_cast<unsigned char>('\f')] = 'f';
    code[static_cast<unsigned char>('\n')] = 'n';
    code[static_cast<unsigned char>('\r')] = 'r';
    code[static_cast<unsigned char>('\t')] = 't';
    code[static_cast<unsigned char>('"')] = '"';
    code[static_cast<unsigned char>('\\')] = '\\';
  }
};
constexpr EscapeTable kEscape;


}  // namespace

void write_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  // Bytes that need no change are not copied one by one. Only the pending stretch [run, i) is
  // appended when an escape or the end is reached. Example: a"b appends "a", then \", and sets run
  // to 2; the final append copies "b".
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      char code = kEscape.code[c];
      if (code == 0) {
        ++i;
        continue;
      }
      out.append(s.data() + run, i - run);
      out.push_back('\\');
      out.push_back(code);
      if (code == 'u') {
        out.append("00", 2);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
      run = ++i;
      continue;
    }
    // A length of 0 means the byte does not start a valid UTF-8 sequence. Only that one byte is
    // replaced, and scanning resumes at the next byte. A valid sequence is skipped whole and stays
    // in the pending run.
    std::size_t len = utf8_char_length(s, i);
    if (len == 0) {
      out.append(s.data() + run, i - run);
      out.append("\xEF\xBF\xBD", 3);  // U+FFFD for a byte that is not UTF-8
      run = ++i;
      continue;
    }
    i += len;
  }
  out.append(s.data() + run, n - run);
  out.push_back('"');
}

JsonWriter::JsonWriter(std::string& out, JsonWriterOptions options)
    : out_(out), options_(options) {
  // Sixteen nesting levels fit without reallocating; deeper nesting still works because the vector
  // grows.
  has_items_.reserve(16);
}

void JsonWriter::newline(std::size_t level) {
  out_.push_back('\n');
  out_.append(level * static_cast<std::size_t>(options_.indent), ' ');
}

// After a key, key() has already written the comma and indentation. With no open container,
// nothing goes before the value. Otherwise a comma precedes every item but the first, and the
// indent depth is the number of open containers. Example: with indent 2, an element of an array
// inside an object starts on a new line with 4 spaces.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (options_.indent > 0) newline(has_items_.size());
}

void JsonWriter::key(std::string_view k) {
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (options_.indent > 0) newline(has_items_.size());
  }
  write_json_string(out_, k);
  if (options_.indent > 0) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  // Tells the next before_value() to add no separator.
  after_key_ = true;
}

void JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

// Needs a matching begin_object(). The closing brace goes on its own line at the parent's depth
// only when the object got a member, so an empty one prints as {}.
void JsonWriter::end_object() {
  bool any = has_items_.back();
  has_items_.pop_back();
  if (any && options_.indent > 0) newline(has_items_.size());
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void JsonWriter::end_array() {
  bool any = has_items_.back();
  has_items_.pop_back();
  if (any && options_.indent > 0) newline(has_items_.size());
  out_.push_back(']');
}

void JsonWriter::null() {
  before_value();
  out_.append("null", 4);
}

void JsonWriter::value(bool b) {
  before_value();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void JsonWriter::value(double d) {
  before_value();
  write_double(out_, d, options_.exponent);
}

void JsonWriter::value(std::string_view s) {
  before_value();
  write_json_string(out_, s);
}

void JsonWriter::write_int(std::int64_t i) {
  before_value();
  // 24 bytes hold the longest 64-bit integer, -9223372036854775808 (20 characters). to_chars
  // writes no terminator, so the length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr - buf);
}

void JsonWriter::write_uint(std::uint64_t u) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr - buf);
}

void JsonWriter::raw_value(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

// Each pass writes current. A container pushes a frame, and the inner loop then finds the next
// child. Exhausted frames are closed and popped, and current stays null once the stack empties.
// Deep documents therefore never deepen the call stack.
void JsonWriter::value(const Json& root) {
  // Without recursion: a stack of (container, its next child).
  struct Frame {
    const Json* node;
    Json::const_iterator it;
  };
  std::vector<Frame> stack;
  const Json* current = &root;
  for (;;) {
    switch (current->type()) {
      case Json::value_t::object:
        begin_object();
        stack.push_back(Frame{current, current->cbegin()});
        break;
      case Json::value_t::array:
        begin_array();
        stack.push_back(Frame{current, current->cbegin()});
        break;
      case Json::value_t::string:
        value(std::string_view(current->get_ref<const Json::string_t&>()));
        break;
      case Json::value_t::boolean:
        value(current->get<bool>());
        break;
      case Json::value_t::number_integer:
        write_int(current->get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        write_uint(current->get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        value(current->get<double>());
        break;
      case Json::value_t::null:
      // Kinds that have no JSON text are written as null.
      case Json::value_t::discarded:
      case Json::value_t::binary:
        null();
        break;
    }
    current = nullptr;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.it == f.node->cend()) {
        if (f.node->is_object()) {
          end_object();
        } else {
          end_array();
        }
        stack.pop_back();
        continue;
      }
      // The key is written before the child's value, so that value picks up after_key_.
      if (f.node->is_object()) key(f.it.key());
      current = &*f.it;
      ++f.it;
      break;
    }
    if (current == nullptr) return;
  }
}

void write_json(std::string& out, const Json& j, JsonWriterOptions options) {
  JsonWriter w(out, options);
  w.value(j);
}

std::string to_json_text(const Json& j, ExponentStyle exponent) {
  std::string out;
  // Indent 0 gives compact text; to_indented_json passes 2.
  write_json(out, j, JsonWriterOptions{exponent, 0});
  return out;
}

std::string to_indented_json(const Json& j, ExponentStyle exponent) {
  std::string out;
  write_json(out, j, JsonWriterOptions{exponent, 2});
  return out;
}

}  // namespace qel
