#pragma once
// Whole-file reads with the system's error, shared by the store's readers.
#include <filesystem>
#include <string>

#include "core/expected.h"
#include "store/io_error.h"

namespace qel::store_detail {

// The file's whole content; a read interrupted by a signal is resumed.
Expected<std::string, IoError> read_whole_file(const std::filesystem::path& path);

}  // namespace qel::store_detail
