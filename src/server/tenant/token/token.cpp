/*
 * Reads, installs and applies the Ed25519 key that verifies tenant tokens, and reads token claims.
 * A PEM key becomes a TokenKey that owns its EVP_PKEY. install_token_key, reached through
 * load_token_key and token_key_step, publishes the first key through an atomic pointer that
 * token_key reads without locking, while installed_holder keeps the key alive. verify_token_with
 * checks the header algorithm, then the signature, then the claims; read_token_claims only decodes
 * the middle part.
 */
#include "server/tenant/token/token.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/base64.h"
#include "core/text.h"
#include "json/decode.h"

namespace qel::tenant {

// sub, dev, iat and exp are required and aud is optional, so a payload lacking any of the four
// fails decode_json.
constexpr auto json_record(JsonType<Claims>) {
  return json_record_spec("Claims", json_required("sub", &Claims::sub), json_required("dev", &Claims::dev),
                          json_required("iat", &Claims::iat), json_required("exp", &Claims::exp),
                          json_optional("aud", &Claims::aud));
}

namespace {

struct Header {
  std::string alg;
};
constexpr auto json_record(JsonType<Header>) {
  return json_record_spec("Header", json_required("alg", &Header::alg));
}

// Takes the oldest queued OpenSSL error and clears the rest of the queue, so later calls see no
// stale error; an empty queue or an error without reason text gives the fallback.
std::string openssl_error(std::string_view fallback) {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(e);
  return reason ? std::string(reason) : std::string(fallback);
}

// install_mu serialises writers only; readers use the atomic pointer, which stays valid because
// installed_holder owns the key.
std::mutex install_mu;
std::shared_ptr<const TokenKey> installed_holder;  // keeps the key alive
std::atomic<const TokenKey*> installed{nullptr};

std::int64_t unix_now() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}

}  // namespace

// The key owns its EVP_PKEY once decoding_key_from_pem stores it there, so it is freed here.
TokenKey::~TokenKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

Expected<std::shared_ptr<const TokenKey>, std::string> decoding_key_from_pem(std::string_view pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return unexpected(openssl_error("out of memory"));
  // A block marked as encrypted gets no pass phrase: without this callback the library asks
  // for one on the terminal and start-up would wait there.
  pem_password_cb* no_pass_phrase = [](char*, int, int, void*) { return -1; };
  EVP_PKEY* pkey = PEM_read_bio_PUBKEY(bio, nullptr, no_pass_phrase, nullptr);
  BIO_free(bio);
  if (!pkey) return unexpected("invalid public key PEM: " + openssl_error("no public key block"));
  // A key of another type is freed here because no TokenKey owns it yet.
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(pkey);
    return unexpected(std::string("the public key is not an Ed25519 key"));
  }
  std::shared_ptr<TokenKey> key(new TokenKey());
  key->pkey_ = pkey;
  // If the raw export fails, raw_ stays empty while pkey_ is still set.
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(pkey, raw, &len) == 1) key->raw_.assign(reinterpret_cast<char*>(raw), len);
  return std::shared_ptr<const TokenKey>(std::move(key));
}

Expected<void, std::string> install_token_key(std::string_view pem) {
  // The PEM is parsed before the lock, so a bad key is refused even when one is already installed.
  auto key = decoding_key_from_pem(pem);
  if (!key) return unexpected(std::move(key.error()));
  std::lock_guard lk(install_mu);
  // First key wins: a later valid key is dropped and the call still succeeds.
  if (installed.load() == nullptr) {
    installed_holder = std::move(*key);
    installed.store(installed_holder.get());
  }
  return {};
}

Expected<void, std::string> load_token_key(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // errno can be 0 when the stream fails without a system error; ENOENT is reported then.
  if (!in) return unexpected(std::string(std::strerror(errno ? errno : ENOENT)) + " (os error " +
                             std::to_string(errno ? errno : ENOENT) + ")");
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return unexpected(std::string("the file could not be read"));
  std::string text = ss.str();
  if (!is_utf8(text)) return unexpected(std::string("stream did not contain valid UTF-8"));
  return install_token_key(text);
}

const TokenKey* token_key() { return installed.load(std::memory_order_acquire); }

namespace testing {
// Unlike install_token_key this replaces an existing key, and null removes it.
void set_token_key(std::shared_ptr<const TokenKey> key) {
  std::lock_guard lk(install_mu);
  installed_holder = std::move(key);
  installed.store(installed_holder.get());
}
}  // namespace testing

Expected<Claims, std::string> verify_token_with(const TokenKey& key, std::string_view token, std::int64_t now) {
  // Splits from the right: "h.p.s" gives header "h", payload "p", signature "s" and signed message
  // "h.p". ".x" (last is 0) and "a.b" (no second dot) are refused.
  size_t last = token.rfind('.');
  if (last == std::string_view::npos || last == 0) return unexpected(std::string("InvalidToken"));
  size_t middle = token.rfind('.', last - 1);
  if (middle == std::string_view::npos) return unexpected(std::string("InvalidToken"));
  std::string_view header_part = token.substr(0, middle);
  std::string_view payload_part = token.substr(middle + 1, last - middle - 1);
  std::string_view signature_part = token.substr(last + 1);
  // The signature covers header and payload as written in the token, still base64url.
  std::string_view message = token.substr(0, last);

  auto header_bytes = decode_base64url(header_part);
  if (!header_bytes) return unexpected("Base64 error: " + base64_error_text(header_bytes.error()));
  auto header = decode_json<Header>(*header_bytes);
  if (!header) return unexpected("JSON error: " + header.error().text());
  // The algorithm is checked before any signature work, so another algorithm fails as
  // InvalidAlgorithm.
  if (header->alg != "EdDSA") return unexpected(std::string("InvalidAlgorithm"));

  auto signature = decode_base64url(signature_part);
  if (!signature) return unexpected("Base64 error: " + base64_error_text(signature.error()));
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Any length other than 64 bytes fails without calling OpenSSL; null digest and one
  // EVP_DigestVerify call are how OpenSSL verifies Ed25519.
  bool good = ctx && signature->size() == 64 &&
              EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key.pkey())) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  if (!good) {
    // Errors a failed verify leaves queued are cleared so a later openssl_error cannot report
    // them.
    ERR_clear_error();
    return unexpected(std::string("InvalidSignature"));
  }

  auto payload = decode_base64url(payload_part);
  if (!payload) return unexpected("Base64 error: " + base64_error_text(payload.error()));
  auto claims = decode_json<Claims>(*payload);
  if (!claims) return unexpected("JSON error: " + claims.error().text());
  if (claims->exp < 0) return unexpected(std::string("Missing required claim: exp"));
  // At now 1000, exp 940 still passes and exp 939 fails; iat is not checked.
  if (claims->exp < now - kExpiryLeeway) return unexpected(std::string("ExpiredSignature"));
  if (claims->aud) {
    const Json& aud = *claims->aud;
    // An aud that is a string or an array holding only strings, an empty array included, refuses
    // the token.
    bool text_list = aud.is_array() && std::all_of(aud.begin(), aud.end(), [](const Json& j) { return j.is_string(); });
    if (aud.is_string() || text_list) return unexpected(std::string("InvalidAudience"));
  }
  return std::move(*claims);
}

Expected<Claims, std::string> verify_tenant_token(std::string_view token) {
  const TokenKey* key = token_key();
  if (!key) return unexpected(std::string("InvalidKeyFormat"));
  return verify_token_with(*key, token, unix_now());
}

Expected<Claims, std::string> read_token_claims(std::string_view token) {
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both refused.
  size_t first = token.find('.');
  size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return unexpected(std::string("This is not a token, because it does not have three parts."));
  auto payload = decode_base64url(token.substr(first + 1, second - first - 1));
  if (!payload)
    return unexpected("The token's payload is not base64url (" + base64_error_text(payload.error()) + ").");
  auto claims = decode_json<Claims>(*payload);
  if (!claims)
    return unexpected("The token's payload does not hold the expected claims (" + claims.error().text() + ").");
  return std::move(*claims);
}

Expected<CurrentTenant, std::string> tenant_from_claims(const Claims& claims) {
  auto id = validate_tenant_id(claims.sub);
  if (!id) return unexpected(tenant_id_error_text(id.error()));
  return CurrentTenant{std::move(*id)};
}

TokenKeyStep token_key_step(const std::function<Expected<void, std::string>(const std::string&)>& load) {
  TokenKeyStep step;
  const char* value = std::getenv("QEL_PUBLIC_KEY_PEM");
  if (!value) return step;
  step.key = value;
  // The operator asked for public mode; a value that is not text must not start the server
  // unguarded.
  if (!is_utf8(step.key)) {
    step.outcome = TokenKeyStep::Outcome::Unusable;
    step.error = "the value is not UTF-8 text, so it names no key file";
    return step;
  }
  // The variable's value is handed to load as a file path.
  auto loaded = load(step.key);
  if (!loaded) {
    step.outcome = TokenKeyStep::Outcome::Unusable;
    step.error = std::move(loaded.error());
  } else {
    step.outcome = TokenKeyStep::Outcome::Installed;
  }
  return step;
}

}  // namespace qel::tenant
