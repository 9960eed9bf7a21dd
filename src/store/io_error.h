#pragma once
// The I/O error that file-reading operations of the store layer return: either the operating
// system's error (an errno value with its text) or one of our own refusals of the content.
#include <string>
#include <system_error>

namespace qel {

struct IoError {
  enum class Kind : unsigned char {
    Os,           // the operating system refused; `code` holds the errno value
    InvalidData,  // the bytes were read but are not what the format allows
    Other,        // anything else (e.g. a store refusal passed on as an I/O error)
  };
  Kind kind = Kind::Other;
  int code = 0;         // errno for Kind::Os, else 0
  std::string message;  // the error's own text

  static IoError from_errno(int err);  // message is strerror(err)
  static IoError invalid_data(std::string message) { return {Kind::InvalidData, 0, std::move(message)}; }
  static IoError other(std::string message) { return {Kind::Other, 0, std::move(message)}; }
  std::error_code error_code() const {
    return kind == Kind::Os ? std::error_code(code, std::generic_category()) : std::error_code();
  }
};

// The error's own text ("No such file or directory", "line 3 has no tab separator", ...).
inline const std::string& io_error_text(const IoError& e) { return e.message; }

}  // namespace qel
