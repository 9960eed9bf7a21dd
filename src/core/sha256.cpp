/*
 * Computes SHA-256 digests and HMAC-SHA256 codes through OpenSSL. Each result is returned as a
 * string holding the len raw digest bytes, which is 32 for SHA-256.
 */
#include "core/sha256.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qel {

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string hmac_sha256(std::string_view key, std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The HMAC call takes the key length as an int, so the size is cast.
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(bytes.data()),
       bytes.size(), digest, &len);
  return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace qel
