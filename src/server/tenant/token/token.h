#pragma once
// Tenant tokens: three base64url parts (header, claims, Ed25519 signature) joined by ".".
// Verification checks the algorithm, the signature with the one installed token key, the claims'
// shape and the expiry (60 s of leeway); the unverified read only splits and decodes the claims.
// Both end in tenant_from_claims, which checks the subject as a tenant id.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/expected.h"
#include "core/identity.h"
#include "json/reader.h"

namespace qel::tenant {

struct Claims {
  std::string sub;  // the tenant id
  std::string dev;  // the device the token was issued to
  std::int64_t iat = 0;
  std::int64_t exp = 0;
  std::optional<Json> aud;  // kept only so the verifier can refuse an audience
};

// An Ed25519 public key ready to verify with.
class TokenKey {
 public:
  ~TokenKey();
  TokenKey(const TokenKey&) = delete;
  TokenKey& operator=(const TokenKey&) = delete;
  // Raw 32-byte public key.
  const std::string& raw() const { return raw_; }
  void* pkey() const { return pkey_; }  // EVP_PKEY*

 private:
  friend Expected<std::shared_ptr<const TokenKey>, std::string> decoding_key_from_pem(std::string_view pem);
  TokenKey() = default;
  void* pkey_ = nullptr;
  std::string raw_;
};

// A PEM "PUBLIC KEY" block (SubjectPublicKeyInfo) holding an Ed25519 key; anything else (a
// private key, a certificate, an RSA or EC key, text that is not PEM) is refused with the
// parser's text.
Expected<std::shared_ptr<const TokenKey>, std::string> decoding_key_from_pem(std::string_view pem);

// Installs the process's token key once; a second key is discarded (still success).
Expected<void, std::string> install_token_key(std::string_view pem);
// Reads the file (as UTF-8 text) and installs the key in it.
Expected<void, std::string> load_token_key(const std::string& path);
// The installed key, or null. Installed keys live until the process ends.
const TokenKey* token_key();

// Seconds of leeway on "exp".
inline constexpr std::int64_t kExpiryLeeway = 60;

// Verifies with the installed key (which the caller has checked exists) at the system clock.
// The refusal is the detail text ("InvalidSignature", "Base64 error: ...", ...).
Expected<Claims, std::string> verify_tenant_token(std::string_view token);
// The same against a given key and clock (unix seconds).
Expected<Claims, std::string> verify_token_with(const TokenKey& key, std::string_view token, std::int64_t now);

// The claims without any check of signature, algorithm or time.
Expected<Claims, std::string> read_token_claims(std::string_view token);

// The subject as a tenant, or the tenant-id refusal text.
Expected<CurrentTenant, std::string> tenant_from_claims(const Claims& claims);

// The start-up step for QEL_PUBLIC_KEY_PEM: what it decided, for start-up to log.
struct TokenKeyStep {
  enum class Outcome { NoKey, Installed, Unusable } outcome = Outcome::NoKey;
  std::string key;    // the variable's value
  std::string error;  // Unusable: the reason
};
// Reads QEL_PUBLIC_KEY_PEM from the process environment (unset: no key; set to a value that is
// not UTF-8: unusable) and installs the key it names through `load` (load_token_key unless a
// test gives another). Start-up logs ERROR "QEL_PUBLIC_KEY_PEM is set but unusable; refusing to
// start unguarded" (key, e) and exits 1 on Unusable, INFO on Installed.
TokenKeyStep token_key_step(
    const std::function<Expected<void, std::string>(const std::string&)>& load = load_token_key);

namespace testing {
// Tests only: replaces (or removes, with null) the installed key.
void set_token_key(std::shared_ptr<const TokenKey> key);
}  // namespace testing

}  // namespace qel::tenant
