/*
 * Reads JSON into the ordered document model without recursion: read_json_value keeps an explicit
 * stack of open containers and writes each value through `target`, the slot its parent just made.
 * After each value an inner loop asks the innermost container for its next member or element,
 * closing finished containers, until a new slot is made or the stack empties. Repeated keys are
 * caught here, since members are appended to the ordered map's vector directly; read_json then
 * requires the cursor to finish.
 */
#include "json/reader.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace qel {
namespace {

// Objects up to this many members are checked for a repeated key by a linear scan; larger
// ones keep a hash set so that a huge object stays linear to read.
constexpr std::size_t kLinearKeyCheck = 16;

// node points into the parent's vector, which is only appended to after this frame is popped, so
// it stays valid while the frame is open; keys stays null until the object grows large.
struct Frame {
  Json* node;
  bool is_object;
  std::unique_ptr<std::unordered_set<std::string>> keys;
};

using ObjectVector = std::vector<std::pair<const std::string, Json>>;

ObjectVector& members_of(Json& object) {
  // ordered_map is a vector of pairs; appending through the vector skips its linear lookup,
  // the repeated-key check having been made here already.
  return static_cast<ObjectVector&>(object.get_ref<Json::object_t&>());
}

bool has_key(Frame& frame, std::string_view key) {
  ObjectVector& members = members_of(*frame.node);
  if (!frame.keys) {
    for (const auto& m : members) {
      if (m.first == key) return true;
    }
    // With 15 members present and a 16th key arriving, 15 + 1 >= 16 builds the set from the
    // existing keys; the caller adds the new key when it inserts.
    if (members.size() + 1 >= kLinearKeyCheck) {
      frame.keys = std::make_unique<std::unordered_set<std::string>>();
      for (const auto& m : members) frame.keys->insert(m.first);
    }
    return false;
  }
  return frame.keys->count(std::string(key)) != 0;
}

// Reads a scalar at the cursor into `out`; containers are opened by the caller.
bool read_scalar(JsonCursor& cursor, int c, Json& out, std::string& scratch) {
  switch (c) {
    case '"': {
      std::string_view v;
      if (!cursor.read_string(v, scratch)) return false;
      // The view may point into scratch, which the next string overwrites, so it is copied.
      out = std::string(v);
      return true;
    }
    case 'n':
      out = nullptr;
      return cursor.read_literal("null");
    case 't':
      out = true;
      return cursor.read_literal("true");
    case 'f':
      out = false;
      return cursor.read_literal("false");
    case -1:
      return cursor.fail_at_peek(JsonErrorKind::Syntax, "EOF while parsing a value");
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        JsonNumber n;
        if (!cursor.read_number(n)) return false;
        switch (n.kind) {
          case JsonNumber::Kind::Unsigned: out = n.u; break;
          case JsonNumber::Kind::Signed: out = n.i; break;
          case JsonNumber::Kind::Float: out = n.f; break;
        }
        return true;
      }
      return cursor.fail_at_peek(JsonErrorKind::Syntax, "expected value");
  }
}

}  // namespace

bool read_json_value(JsonCursor& cursor, Json& out, JsonReadOptions options) {
  std::vector<Frame> stack;
  std::string scratch;
  Json* target = &out;
  for (;;) {
    int c = cursor.peek();
    bool first = false;
    // first tells the cursor that no comma precedes the container's first member or element.
    if (c == '{') {
      if (!cursor.begin_object()) return false;
      *target = Json::object();
      stack.push_back(Frame{target, true, nullptr});
      first = true;
    } else if (c == '[') {
      if (!cursor.begin_array()) return false;
      *target = Json::array();
      stack.push_back(Frame{target, false, nullptr});
      first = true;
    } else if (!read_scalar(cursor, c, *target, scratch)) {
      return false;
    }
    // Find where the next value goes, closing finished containers.
    for (;;) {
      // An empty stack means the outermost value is complete.
      if (stack.empty()) return true;
      Frame& frame = stack.back();
      bool more = false;
      if (frame.is_object) {
        std::string_view key;
        if (!cursor.next_key(first, more, key, scratch)) return false;
        if (more) {
          ObjectVector& members = members_of(*frame.node);
          if (has_key(frame, key)) {
            if (!options.last_key_wins) {
              return cursor.fail(JsonErrorKind::Syntax, "duplicate key `" + std::string(key) + "`");
            }
            // The earlier slot keeps its place and is reset, so the later value replaces it.
            auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == key; });
            target = &it->second;
            *target = Json();
          } else {
            if (frame.keys) frame.keys->insert(std::string(key));
            members.emplace_back(std::string(key), Json());
            target = &members.back().second;
          }
          if (!cursor.expect_colon()) return false;
        }
      } else {
        if (!cursor.next_element(first, more)) return false;
        if (more) {
          auto& items = frame.node->get_ref<Json::array_t&>();
          items.emplace_back();
          target = &items.back();
        }
      }
      if (more) break;
      // No more means the container's closing bracket was read; its parent continues with first
      // false, expecting a comma or its own close.
      stack.pop_back();
      first = false;
    }
  }
}

Expected<Json, JsonError> read_json(std::string_view text, JsonReadOptions options) {
  JsonCursor cursor(text);
  Json out;
  if (!read_json_value(cursor, out, options) || !cursor.finish()) return unexpected(cursor.take_error());
  return out;
}

}  // namespace qel
