/*
 * Formats a JsonError for display: line and column when positioned, then the path in front.
 */
#include "json/error.h"

namespace qel {

std::string JsonError::text() const {
  if (!positioned) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string JsonError::detail() const {
  if (path.empty()) return text();
  return path + ": " + text();
}

}  // namespace qel
