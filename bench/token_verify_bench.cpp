// Verifying a tenant token as every request carrying one pays for it: split, decode, algorithm,
// Ed25519 signature, claims and expiry. The floor is a bare OpenSSL Ed25519 verification of the
// same message and signature with the same key (same run).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>

#include "core/base64.h"
#include "server/tenant/token/token.h"
#include "support/token_minter.h"

namespace qel::tenant {
namespace {

struct Fixture {
  test::TokenMinter minter;
  std::shared_ptr<const TokenKey> key;
  std::string token;
  std::string message;
  std::string signature;

  Fixture() {
    key = decoding_key_from_pem(minter.public_pem()).value();
    testing::set_token_key(key);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    token = minter.claims_token("acme-desk-1", now + 86'400);
    auto last = token.rfind('.');
    message = token.substr(0, last);
    signature = decode_base64url(token.substr(last + 1)).value();
  }
};

Fixture& fx() {
  static Fixture f;
  return f;
}

void BM_FloorBareEd25519Verify(benchmark::State& state) {
  auto& f = fx();
  auto* pkey = static_cast<EVP_PKEY*>(f.key->pkey());
  for (auto _ : state) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    int ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
             EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size(),
                              reinterpret_cast<const unsigned char*>(f.message.data()), f.message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) state.SkipWithError("bare verify failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_FloorBareEd25519Verify)->Unit(benchmark::kMicrosecond);

void BM_VerifyTenantToken(benchmark::State& state) {
  auto& f = fx();
  for (auto _ : state) {
    auto claims = verify_tenant_token(f.token);
    if (!claims) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(claims);
  }
}
BENCHMARK(BM_VerifyTenantToken)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace qel::tenant
