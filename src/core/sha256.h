#pragma once
// SHA-256 and HMAC-SHA256 (OpenSSL), as raw 32-byte digests; hex_lower and encode_base64
// (base64.h) write them out.
#include <string>
#include <string_view>

namespace qel {

std::string sha256(std::string_view bytes);
std::string hmac_sha256(std::string_view key, std::string_view bytes);

}  // namespace qel
