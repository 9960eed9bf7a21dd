#pragma once
// Loader of the operator's TOML settings files and their JSON form.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "core/expected.h"
#include "store/io_error.h"

namespace qel {

// One loaded settings document with where it came from.
struct SettingsFile {
  toml::table doc;             // the parsed document
  std::filesystem::path path;  // the path it was read from
  bool crlf = false;           // the text holds a carriage return + line feed somewhere
};

struct SettingsError {
  enum class Kind : unsigned char { Io, InvalidToml, UnknownSetting, TypeMismatch, Message };
  Kind kind = Kind::Message;
  IoError io;            // Io
  std::string text;      // InvalidToml: the parser's message; UnknownSetting/TypeMismatch: the key;
                         // Message: the text
  std::string found;     // TypeMismatch: the type found ("string")
  std::string expected;  // TypeMismatch: the type expected ("integer")

  static SettingsError from_io(IoError io);
  static SettingsError invalid_toml(std::string parser_message);
  static SettingsError unknown_setting(std::string key);
  static SettingsError type_mismatch(std::string key, std::string found, std::string expected);
  static SettingsError message(std::string text);
};

// Io: the I/O error's text; InvalidToml: "invalid TOML: {}"; UnknownSetting: "There is no
// setting called {}. It was not created, because a typo would look saved but change nothing.";
// TypeMismatch: "{} is {}, not {}"; Message: the text. Keys in their quoted debug form.
std::string settings_error_text(const SettingsError& e);

// Reads the whole file (Io for any read failure, invalid UTF-8 included), records the line-end
// style and parses it (InvalidToml with the parser's text: what, line and column). No caching.
Expected<SettingsFile, SettingsError> load_settings_toml(const std::filesystem::path& path);
Expected<SettingsFile, SettingsError> load_settings_toml(std::filesystem::path&& path);
// The same on text already in memory (path only recorded).
Expected<SettingsFile, SettingsError> parse_settings_toml(std::string_view text, std::filesystem::path path);

// JSON form of a parsed item: tables (root, sections, implicit, dotted, inline) become objects
// with members in document order, arrays of tables arrays of objects, strings/integers/booleans
// themselves, non-finite floats null, dates and times their TOML text. Never fails.
nlohmann::ordered_json toml_to_json(const toml::node& node);
// A looked-up item: null when the document does not have it.
nlohmann::ordered_json toml_to_json(toml::node_view<const toml::node> item);
nlohmann::ordered_json toml_to_json(toml::node_view<toml::node> item);

}  // namespace qel
