#include "store/settings.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "store/file_io.h"

namespace qel {

SettingsError SettingsError::from_io(IoError io) {
  SettingsError e;
  e.kind = Kind::Io;
  e.io = std::move(io);
  return e;
}

SettingsError SettingsError::invalid_toml(std::string parser_message) {
  SettingsError e;
  e.kind = Kind::InvalidToml;
  e.text = std::move(parser_message);
  return e;
}

SettingsError SettingsError::unknown_setting(std::string key) {
  SettingsError e;
  e.kind = Kind::UnknownSetting;
  e.text = std::move(key);
  return e;
}

SettingsError SettingsError::type_mismatch(std::string key, std::string found, std::string expected) {
  SettingsError e;
  e.kind = Kind::TypeMismatch;
  e.text = std::move(key);
  e.found = std::move(found);
  e.expected = std::move(expected);
  return e;
}

SettingsError SettingsError::message(std::string text) {
  SettingsError e;
  e.kind = Kind::Message;
  e.text = std::move(text);
  return e;
}

std::string settings_error_text(const SettingsError& e) {
  switch (e.kind) {
    case SettingsError::Kind::Io:
      return e.io.message;
    case SettingsError::Kind::InvalidToml:
      return "invalid TOML: " + e.text;
    case SettingsError::Kind::UnknownSetting:
      return fmt::format(
          "There is no setting called {}. It was not created, because a typo would look saved but change nothing.",
          debug_quote(e.text));
    case SettingsError::Kind::TypeMismatch:
      return fmt::format("{} is {}, not {}", debug_quote(e.text), e.found, e.expected);
    case SettingsError::Kind::Message:
      return e.text;
  }
  return e.text;
}

namespace {

// The parser and toml_to_json descend once per level of dotted key, table, array and inline
// table, so a document nested deeper than this is refused before it is parsed: a few hundred
// kilobytes of "a.a.a..." would otherwise run the stack out (4096 levels already do in a
// sanitizer build).
constexpr std::size_t kMaxSettingsDepth = 2048;

// Index just past the string that starts at `i` (basic, literal, or either multi-line form).
// An unterminated single-line string ends at its line feed, which is left for the caller.
std::size_t skip_toml_string(std::string_view s, std::size_t i) {
  const char q = s[i];
  const std::string_view three = q == '"' ? R"(""")" : "'''";
  const std::size_t n = s.size();
  if (s.compare(i, 3, three) == 0) {
    for (std::size_t j = i + 3; j < n; ++j) {
      if (q == '"' && s[j] == '\\') {
        ++j;
      } else if (s.compare(j, 3, three) == 0) {
        j += 3;
        for (int extra = 0; extra < 2 && j < n && s[j] == q; ++extra) ++j;  // quotes before the closing three
        return j;
      }
    }
    return n;
  }
  for (std::size_t j = i + 1; j < n; ++j) {
    if (s[j] == '\n') return j;
    if (q == '"' && s[j] == '\\') {
      ++j;
    } else if (s[j] == q) {
      return j + 1;
    }
  }
  return n;
}

// The deepest level of the document, counted as reading builds it: each part of a dotted key
// or a table header is one level below the table it is written in, an array of tables adds the
// array's level, and each array or inline table in a value one more. Strings and comments never
// count, nor the dot of a number. The text need not be valid TOML; what the parser refuses later
// is only counted by the same rules.
std::size_t deepest_level(std::string_view s) {
  struct Open {
    char kind;          // '[' or '{'
    std::size_t level;  // the level of the array or inline table itself
  };
  std::vector<Open> open;
  std::size_t header = 0;  // the level of the table that the last header names
  std::size_t level = 1;   // the level of the key part or value being read
  std::size_t deepest = 0;
  bool at_key = true;      // reading a key (of a line, a header, or an inline table)
  bool in_header = false;
  for (std::size_t i = 0; i < s.size();) {
    const char c = s[i];
    if (c == '#') {
      const std::size_t lf = s.find('\n', i);
      i = lf == std::string_view::npos ? s.size() : lf;
      continue;
    }
    if (c == '"' || c == '\'') {
      i = skip_toml_string(s, i);
      continue;
    }
    switch (c) {
      case '.':
        if (at_key) ++level;
        break;
      case '=':
        at_key = false;
        break;
      case '[':
        if (at_key && open.empty() && !in_header) {
          in_header = true;
          level = 1;
          if (i + 1 < s.size() && s[i + 1] == '[') {  // an array of tables: its element is one more
            ++i;
            header = 1;
          } else {
            header = 0;
          }
        } else if (!at_key) {
          open.push_back({'[', level});
          ++level;
        }
        break;
      case '{':
        if (!at_key) {
          open.push_back({'{', level});
          ++level;
          at_key = true;
        }
        break;
      case ',':
        if (!open.empty()) {
          level = open.back().level + 1;
          at_key = open.back().kind == '{';
        }
        break;
      case ']':
      case '}':
        if (in_header) {
          header += level;
          in_header = false;
          at_key = false;
        } else if (!open.empty()) {
          level = open.back().level;
          open.pop_back();
          at_key = false;
        }
        break;
      case '\n':
        if (open.empty() && !in_header) {
          at_key = true;
          level = header + 1;
        }
        break;
      default:
        break;
    }
    deepest = std::max(deepest, level);
    ++i;
  }
  return deepest;
}

}  // namespace

Expected<SettingsFile, SettingsError> parse_settings_toml(std::string_view text, std::filesystem::path path) {
  SettingsFile file;
  file.crlf = text.find("\r\n") != std::string_view::npos;
  if (deepest_level(text) > kMaxSettingsDepth) {
    return unexpected(SettingsError::invalid_toml(fmt::format(
        "dotted keys, tables and arrays are nested too deeply (the limit is {} levels)", kMaxSettingsDepth)));
  }
  try {
    file.doc = toml::parse(text);
  } catch (const toml::parse_error& err) {
    const auto& at = err.source().begin;
    return unexpected(SettingsError::invalid_toml(
        fmt::format("{} at line {}, column {}", err.description(), at.line, at.column)));
  }
  file.path = std::move(path);
  return file;
}

namespace {

Expected<SettingsFile, SettingsError> load(const std::filesystem::path& path, std::filesystem::path keep) {
  // Only a regular file is read: opening a FIFO or a device would wait on whatever writes to
  // it, and reading a directory says nothing useful.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
    return unexpected(SettingsError::from_io(IoError::other("not a regular file")));
  }
  auto text = store_detail::read_whole_file(path);
  if (!text) return unexpected(SettingsError::from_io(std::move(text).error()));
  if (!is_utf8(*text)) return unexpected(SettingsError::from_io(IoError::invalid_data("the file is not valid UTF-8")));
  return parse_settings_toml(*text, std::move(keep));
}

void append2(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void append_date(std::string& out, const toml::date& d) {
  out += fmt::format("{:04}-", d.year);
  append2(out, d.month);
  out.push_back('-');
  append2(out, d.day);
}

void append_time(std::string& out, const toml::time& t) {
  append2(out, t.hour);
  out.push_back(':');
  append2(out, t.minute);
  out.push_back(':');
  append2(out, t.second);
  if (t.nanosecond != 0) {
    std::string frac = fmt::format("{:09}", t.nanosecond);
    frac.erase(frac.find_last_not_of('0') + 1);
    out.push_back('.');
    out += frac;
  }
}

void append_offset(std::string& out, const toml::time_offset& o) {
  if (o.minutes == 0) {
    out.push_back('Z');
    return;
  }
  int m = o.minutes;
  out.push_back(m < 0 ? '-' : '+');
  m = m < 0 ? -m : m;
  append2(out, static_cast<unsigned>(m / 60));
  out.push_back(':');
  append2(out, static_cast<unsigned>(m % 60));
}

bool key_before(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line < b.line : a.column < b.column;
}

nlohmann::ordered_json table_to_json(const toml::table& table) {
  // The parser keeps members sorted by name; the keys remember where they were first written,
  // which restores the document's order.
  std::vector<std::pair<const toml::key*, const toml::node*>> members;
  members.reserve(table.size());
  for (auto&& [k, v] : table) members.emplace_back(&k, &v);
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return key_before(a.first->source().begin, b.first->source().begin); });
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [k, v] : members) out[std::string(k->str())] = toml_to_json(*v);
  return out;
}

}  // namespace

Expected<SettingsFile, SettingsError> load_settings_toml(const std::filesystem::path& path) {
  return load(path, path);
}

Expected<SettingsFile, SettingsError> load_settings_toml(std::filesystem::path&& path) {
  std::filesystem::path keep = std::move(path);
  return load(keep, keep);
}

nlohmann::ordered_json toml_to_json(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return table_to_json(*node.as_table());
    case toml::node_type::array: {
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      for (const auto& e : *node.as_array()) out.push_back(toml_to_json(e));
      return out;
    }
    case toml::node_type::string:
      return node.as_string()->get();
    case toml::node_type::integer:
      return static_cast<std::int64_t>(node.as_integer()->get());
    case toml::node_type::floating_point: {
      double d = node.as_floating_point()->get();
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case toml::node_type::boolean:
      return node.as_boolean()->get();
    case toml::node_type::date: {
      std::string s;
      append_date(s, node.as_date()->get());
      return s;
    }
    case toml::node_type::time: {
      std::string s;
      append_time(s, node.as_time()->get());
      return s;
    }
    case toml::node_type::date_time: {
      const toml::date_time& dt = node.as_date_time()->get();
      std::string s;
      append_date(s, dt.date);
      s.push_back('T');
      append_time(s, dt.time);
      if (dt.offset) append_offset(s, *dt.offset);
      return s;
    }
    case toml::node_type::none:
      break;
  }
  return nullptr;
}

nlohmann::ordered_json toml_to_json(toml::node_view<const toml::node> item) {
  if (const toml::node* n = item.node()) return toml_to_json(*n);
  return nullptr;
}

nlohmann::ordered_json toml_to_json(toml::node_view<toml::node> item) {
  if (const toml::node* n = item.node()) return toml_to_json(*n);
  return nullptr;
}

}  // namespace qel
