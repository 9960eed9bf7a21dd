#include "store/raw_file.h"

namespace qel {

Expected<RawFile, IoError> decode_raw_bytes(std::string_view, std::string_view) {
  return unexpected(IoError::other("not built yet"));
}
Expected<RawFile, IoError> read_raw_file(const std::filesystem::path&) {
  return unexpected(IoError::other("not built yet"));
}

}  // namespace qel
