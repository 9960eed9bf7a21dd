#include "store/io_error.h"

#include <cstring>

namespace qel {

IoError IoError::from_errno(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly not in buf).
  const char* text = strerror_r(err, buf, sizeof buf);
  return {Kind::Os, err, std::string(text)};
}

}  // namespace qel
