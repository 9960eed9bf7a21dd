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
// kilobytes of "a.a.a..." would otherwise run the stack out.
constexpr std::size_t kMaxSettingsDepth = 4096;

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

// True when the document may nest deeper than kMaxSettingsDepth. Every level below the root is
// a key part after a '.', a '[' or a '{'. Outside strings and comments, a dotted key or a header
// is one run of dots between separators (= , [ ] { } line feed) and a number holds at most one
// dot, so a node lies at most (open brackets + 2) * (longest run of dots + 2) levels deep.
bool nests_too_deep(std::string_view s) {
  std::size_t open = 0, max_open = 0, dots = 0, max_dots = 0;
  for (std::size_t i = 0; i < s.size();) {
    switch (s[i]) {
      case '#': {
        const std::size_t lf = s.find('\n', i);
        i = lf == std::string_view::npos ? s.size() : lf;
        continue;
      }
      case '"':
      case '\'':
        i = skip_toml_string(s, i);
        continue;
      case '.':
        max_dots = std::max(max_dots, ++dots);
        break;
      case '[':
      case '{':
        max_open = std::max(max_open, ++open);
        dots = 0;
        break;
      case ']':
      case '}':
        if (open > 0) --open;
        dots = 0;
        break;
      case '=':
      case ',':
      case '\n':
        dots = 0;
        break;
      default:
        break;
    }
    ++i;
  }
  return max_dots + 2 > kMaxSettingsDepth / (max_open + 2);
}

}  // namespace

Expected<SettingsFile, SettingsError> parse_settings_toml(std::string_view text, std::filesystem::path path) {
  SettingsFile file;
  file.crlf = text.find("\r\n") != std::string_view::npos;
  if (nests_too_deep(text)) {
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
