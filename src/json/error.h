#pragma once
// Why a JSON text was refused: the message, where reading stopped, and for typed decoding the
// path of the value being read.
#include <cstddef>
#include <string>

namespace qel {

enum class JsonErrorKind {
  Syntax,  // the text is not well-formed JSON (cut short, trailing characters, number out of range)
  Data,    // well-formed JSON that does not fit the target (missing field, invalid type, ...)
};

struct JsonError {
  JsonErrorKind kind = JsonErrorKind::Syntax;
  std::string message;     // "missing field `kind`"
  std::size_t line = 1;    // counted from 1
  std::size_t column = 0;  // bytes read on that line when reading stopped
  std::string path;        // "shapes[2].anchors[0]"; empty for the text as a whole
  bool positioned = true;  // false when decoded from a document value: no line and column

  // "missing field `kind` at line 1 column 57" (the message alone when not positioned)
  std::string text() const;
  // The path, ": " and text(); text() alone when the path is empty.
  std::string detail() const;
};

}  // namespace qel
