#pragma once
// Makes Ed25519 keys and signs hand-made token texts, for tests of the tenant-token readers.
// Header-only: only the test executables that include it link OpenSSL.
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base64.h"

namespace qel::test {

class TokenMinter {
 public:
  TokenMinter() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key_) != 1)
      throw std::runtime_error("ed25519 keygen");
    EVP_PKEY_CTX_free(ctx);
  }
  // Signs with the Ed25519 private key of a PEM text (as `openssl genpkey` writes it).
  explicit TokenMinter(const std::string& private_pem) {
    BIO* bio = BIO_new_mem_buf(private_pem.data(), static_cast<int>(private_pem.size()));
    key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (!key_) throw std::runtime_error("not a private key PEM");
  }
  ~TokenMinter() { EVP_PKEY_free(key_); }
  TokenMinter(const TokenMinter&) = delete;
  TokenMinter& operator=(const TokenMinter&) = delete;

  std::string public_pem() const { return pem(false); }
  std::string private_pem() const { return pem(true); }

  // Ed25519 signature of the bytes.
  std::string sign_bytes(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    unsigned char sig[64];
    size_t len = sizeof sig;
    if (EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) != 1 ||
        EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
      throw std::runtime_error("ed25519 sign");
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(sig), len);
  }

  // header.payload.signature with the given JSON texts.
  std::string token(std::string_view header_json, std::string_view payload_json) const {
    std::string signing = encode_base64url(header_json) + "." + encode_base64url(payload_json);
    return signing + "." + encode_base64url(sign_bytes(signing));
  }
  std::string token(std::string_view payload_json) const {
    return token(R"({"alg":"EdDSA","typ":"JWT"})", payload_json);
  }
  // A token with the usual claims for `sub` expiring at `exp`.
  std::string claims_token(std::string_view sub, long long exp) const {
    return token(R"({"sub":")" + std::string(sub) + R"(","dev":"pc","iat":1700000000,"exp":)" +
                 std::to_string(exp) + "}");
  }

 private:
  std::string pem(bool priv) const {
    BIO* bio = BIO_new(BIO_s_mem());
    if (priv) PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
    else PEM_write_bio_PUBKEY(bio, key_);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }
  EVP_PKEY* key_ = nullptr;
};

}  // namespace qel::test
