/*
 * Tests the token layer. verify_token_with checks an EdDSA token against a loaded public key at a
 * clock passed in. read_token_claims only splits and decodes. tenant_from_claims checks the
 * subject as a tenant id. decoding_key_from_pem takes only Ed25519 public keys. TokenMinter signs
 * tokens with its own key pair, and key_of turns its public PEM into the key that verification
 * uses. The InstalledKey fixture covers the process-wide key slot shared by install_token_key,
 * token_key and token_key_step, clearing it and QEL_PUBLIC_KEY_PEM around each test.
 */
#include "server/tenant/token/token.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base64.h"
#include "support/token_minter.h"

namespace qel::tenant {
namespace {

// Fixed verification clock in Unix seconds, so expiry cases do not depend on the wall clock;
// payload's default exp is one hour after it, 1800003600.
constexpr std::int64_t kNow = 1'800'000'000;

// Builds the claims JSON in a fixed key order; extra is spliced in verbatim after exp and must
// start with a comma, e.g. payload(R"(,"aud":5)") ends with "exp":1800003600,"aud":5}.
std::string payload(std::string_view extra = "", long long exp = kNow + 3600, std::string_view sub = "acme-1") {
  return R"({"sub":")" + std::string(sub) + R"(","dev":"pc","iat":1700000000,"exp":)" + std::to_string(exp) +
         std::string(extra) + "}";
}

// Sets the lowest unused bit of the last base64url character.
std::string with_unused_bit(std::string b64) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  // find returns npos for a character outside the alphabet, so the input must end in a valid
  // base64url character.
  auto i = alphabet.find(b64.back());
  // OR-ing 1 into the index sets the lowest of the six bits the character carries, e.g. 'A' (0)
  // becomes 'B' (1); an index that is already odd comes back unchanged.
  b64.back() = alphabet[i | 1];
  return b64;
}

// Returns segment n of a three-part token: 0 the header, 1 the payload, anything else all text
// after the second dot.
std::string part(const std::string& token, int n) {
  size_t a = token.find('.'), b = token.find('.', a + 1);
  if (n == 0) return token.substr(0, a);
  if (n == 1) return token.substr(a + 1, b - a - 1);
  return token.substr(b + 1);
}

// value() throws when the PEM is refused, so a minter whose key fails to load ends the test with
// an exception.
std::shared_ptr<const TokenKey> key_of(const test::TokenMinter& m) { return decoding_key_from_pem(m.public_pem()).value(); }

// The table pins the verifier's rules. exp has 60 s of leeway: 60 s past passes, 61 s fails. aud
// as text or a list is refused, while a number passes. nbf, unknown claims and kid/jku/jwk headers
// are ignored. Duplicate JSON members are refused, and a negative exp is reported as missing.
TEST(VerifyToken, AttackTable) {
  // other has its own key pair, giving well-formed tokens that must fail the signature check.
  test::TokenMinter minter, other;
  auto key = key_of(minter);
  const std::string good = minter.token(payload());
  // HMAC-SHA256 over an HS256 header and the normal payload, keyed with the public PEM text; the
  // verifier must refuse this by algorithm, not try it as a shared secret.
  std::string hs_sig(32, '\0');
  {
    std::string pem = minter.public_pem();
    std::string signing = encode_base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + encode_base64url(payload());
    // HMAC writes the output length here; SHA-256 gives 32 bytes, matching hs_sig's size.
    unsigned int len = 32;
    HMAC(EVP_sha256(), pem.data(), static_cast<int>(pem.size()), reinterpret_cast<const unsigned char*>(signing.data()),
         signing.size(), reinterpret_cast<unsigned char*>(hs_sig.data()), &len);
  }
  // This header is 22 bytes, so 22 = 7*3 + 1 leaves one byte in the last group. Its final
  // base64url character then carries 2 data bits and 4 bits that must be zero. with_unused_bit
  // sets one of those bits.
  const std::string odd_header = minter.token(R"({"alg":"EdDSA","x":12})", payload());
  struct Case {
    // A detail ending in a space is a prefix of the error rather than the whole text.
    std::string name, token, detail;  // empty detail: accepted
  } cases[] = {
      {"good", good, ""},
      {"alg none", encode_base64url(R"({"alg":"none"})") + "." + part(good, 1) + ".", "InvalidAlgorithm"},
      {"alg HS256 keyed with the PEM",
       encode_base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + encode_base64url(payload()) + "." +
           encode_base64url(hs_sig),
       "InvalidAlgorithm"},
      {"HS256 with an empty signature", encode_base64url(R"({"alg":"HS256"})") + "." + part(good, 1) + ".",
       "InvalidAlgorithm"},
      {"another key's signature", other.token(payload()), "InvalidSignature"},
      {"payload edited after signing",
       part(good, 0) + "." + encode_base64url(payload("", kNow + 3600, "other")) + "." + part(good, 2),
       "InvalidSignature"},
      {"padding in the header", part(good, 0) + "=." + part(good, 1) + "." + part(good, 2), "Base64 error: "},
      {"plus in the signature", part(good, 0) + "." + part(good, 1) + ".+" + part(good, 2).substr(1), "Base64 error: "},
      {"slash in the signature", part(good, 0) + "." + part(good, 1) + "./" + part(good, 2).substr(1),
       "Base64 error: "},
      {"unused bits in the header",
       with_unused_bit(part(odd_header, 0)) + "." + part(odd_header, 1) + "." + part(odd_header, 2), "Base64 error: "},
      {"four parts", "eyJ." + good, "Base64 error: "},
      {"one dot", "abc.def", "InvalidToken"},
      {"no dot", "abcdef", "InvalidToken"},
      {"sub twice", minter.token(R"({"sub":"a","sub":"b","dev":"pc","iat":1,"exp":)" + std::to_string(kNow) + "}"),
       "JSON error: "},
      {"alg twice", minter.token(R"({"alg":"EdDSA","alg":"EdDSA"})", payload()), "JSON error: "},
      {"exp 60 s past", minter.token(payload("", kNow - 60)), ""},
      {"exp 61 s past", minter.token(payload("", kNow - 61)), "ExpiredSignature"},
      {"negative exp", minter.token(payload("", -1)), "Missing required claim: exp"},
      {"exp as a float", minter.token(R"({"sub":"a","dev":"pc","iat":1,"exp":1.7e9})"), "JSON error: "},
      {"iat as a float", minter.token(R"({"sub":"a","dev":"pc","iat":1.7e9,"exp":)" + std::to_string(kNow) + "}"),
       "JSON error: "},
      {"no dev", minter.token(R"({"sub":"a","iat":1,"exp":)" + std::to_string(kNow) + "}"), "JSON error: "},
      {"aud text", minter.token(payload(R"(,"aud":"x")")), "InvalidAudience"},
      {"aud list", minter.token(payload(R"(,"aud":["x"])")), "InvalidAudience"},
      {"aud number", minter.token(payload(R"(,"aud":5)")), ""},
      {"future nbf", minter.token(payload(R"(,"nbf":)" + std::to_string(kNow + 9999))), ""},
      {"unknown claim", minter.token(payload(R"(,"zzz":{"a":[1]})")), ""},
      {"kid jku jwk in the header",
       minter.token(R"({"alg":"EdDSA","kid":"k1","jku":"http://127.0.0.1:1/k","jwk":{"kty":"OKP"}})", payload()), ""},
  };
  // Every case uses the same key and kNow, so only the token decides the outcome.
  for (const auto& c : cases) {
    auto r = verify_token_with(*key, c.token, kNow);
    if (c.detail.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << (r ? "" : r.error());
    } else {
      ASSERT_FALSE(r) << c.name;
      // rfind(detail, 0) can only match at position 0, so the error must begin with the prefix,
      // e.g. "JSON error: " followed by the parser's message.
      if (c.detail.back() == ' ')
        EXPECT_EQ(r.error().rfind(c.detail, 0), 0u) << c.name << ": " << r.error();
      else
        EXPECT_EQ(r.error(), c.detail) << c.name;
    }
  }
}

// A fixed key and a token whose signature verifies; the first result shows verification gets past
// the signature and fails on the payload as JSON.
TEST(VerifyToken, PublishedExampleSignaturePassesThenTheClaimsFail) {
  const std::string pem =
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n-----END PUBLIC KEY-----\n";
  auto key = decoding_key_from_pem(pem).value();
  std::string token =
      "eyJhbGciOiJFZERTQSJ9.RXhhbXBsZSBvZiBFZDI1NTE5IHNpZ25pbmc."
      "hgyY0il_MGCjP0JzlnLWG1PPOt7-09PGcvMg3AIbQR6dWbhijcNR4ki4iylGjg5BhVsPt9g7sVvpAr_MuM0KAg";
  auto r = verify_token_with(*key, token, kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("JSON error: ", 0), 0u) << r.error();
  // Swaps one signature character between 'A' and 'B'. The result is still valid base64url, but
  // the signature no longer matches, so the error becomes InvalidSignature.
  token[token.size() - 5] = token[token.size() - 5] == 'A' ? 'B' : 'A';
  EXPECT_EQ(verify_token_with(*key, token, kNow).error(), "InvalidSignature");
}

// read_token_claims checks neither signature nor expiry. The part check counts dots, so two parts,
// four parts and a trailing dot all get the same message. ".." has three empty parts and so
// reaches the JSON step.
TEST(ReadClaims, SplitsDecodesAndChecksNothingElse) {
  test::TokenMinter minter, other;
  const std::string good = minter.token(payload("", 5));  // long expired
  auto claims = read_token_claims(other.token(payload("", 5)));
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->sub, "acme-1");
  EXPECT_EQ(claims->exp, 5);
  const std::string three = "This is not a token, because it does not have three parts.";
  struct Case {
    std::string token, error_prefix;
  } cases[] = {
      {"abc.def", three},
      {good + ".", three},
      {"a.b.c.d", three},
      {part(good, 0) + "." + part(good, 1) + "=." + part(good, 2), "The token's payload is not base64url ("},
      {"..", "The token's payload does not hold the expected claims ("},
      {"x." + encode_base64url(R"({"sub":"a","dev":"d","iat":1,"exp":2,"exp":3})") + ".y",
       "The token's payload does not hold the expected claims ("},
  };
  for (const auto& c : cases) {
    auto r = read_token_claims(c.token);
    ASSERT_FALSE(r) << c.token;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.token << " -> " << r.error();
  }
}

// Only sub is read. The first disallowed character is named in the error, 65 bytes exceeds the
// 64-byte limit, and local and anonymous pass this check.
TEST(TenantFromClaims, ChecksTheSubjectAsATenantId) {
  Claims c;
  c.sub = "Abc";
  EXPECT_EQ(tenant_from_claims(c).error(), "tenant id contains 'A'; only [a-z0-9-] is allowed");
  c.sub = std::string(65, 'a');
  EXPECT_EQ(tenant_from_claims(c).error(), "tenant id is 65 bytes; the limit is 64");
  for (std::string sub : {"local", "anonymous", "abc-1"}) {
    c.sub = sub;
    EXPECT_EQ(tenant_from_claims(c).value().id, sub);
  }
}

// Writes an OpenSSL key as PEM into a memory BIO: the private-key form when priv is set, else the
// public-key form. The buffer is copied into the string before BIO_free releases it.
std::string pem_of(EVP_PKEY* k, bool priv) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (priv) PEM_write_bio_PrivateKey(bio, k, nullptr, nullptr, 0, nullptr, nullptr);
  else PEM_write_bio_PUBKEY(bio, k);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// Only Ed25519 public keys load. RSA and P-256 public keys, the minter's private key, a
// certificate block, non-PEM text and the empty string must each be refused with a non-empty
// message.
TEST(TokenKeyPem, OnlyEd25519PublicKeysLoad) {
  test::TokenMinter minter;
  EXPECT_TRUE(decoding_key_from_pem(minter.public_pem()));
  EXPECT_TRUE(decoding_key_from_pem(
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----\n"));
  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  EVP_PKEY* ec = EVP_EC_gen("P-256");
  std::string refused[] = {
      pem_of(rsa, false),
      pem_of(ec, false),
      minter.private_pem(),
      "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUb3RoZXI=\n-----END CERTIFICATE-----\n",
      "not pem at all",
      "",
  };
  // The PEM strings were already built, so the keys can be freed before the loop.
  EVP_PKEY_free(rsa);
  EVP_PKEY_free(ec);
  for (const auto& pem : refused) {
    auto k = decoding_key_from_pem(pem);
    ASSERT_FALSE(k) << pem;
    EXPECT_FALSE(k.error().empty());
  }

  // A block marked as encrypted is refused at once: no pass phrase is asked for on the
  // terminal (start-up would wait there) and none is read from the standard input.
  const std::string encrypted =
      "-----BEGIN PUBLIC KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n"
      "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=\n-----END PUBLIC KEY-----\n";
  ::testing::internal::CaptureStderr();
  // stderr is captured around the call, so any prompt or library message written there fails the
  // empty check below.
  auto k = decoding_key_from_pem(encrypted);
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(k);
  EXPECT_EQ(said, "");
}

// Clears the process-wide token key before and after each test, so a key installed by one test
// cannot reach another.
struct InstalledKey : ::testing::Test {
  void SetUp() override { testing::set_token_key(nullptr); }
  void TearDown() override {
    testing::set_token_key(nullptr);
    unsetenv("QEL_PUBLIC_KEY_PEM");
  }
  // One directory per process id. write puts files here, and StartUpStepFromTheEnvironment removes
  // it at its end.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qel-token-" + std::to_string(getpid()));
  std::string write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir);
    // The temporary ofstream is flushed and closed at the end of this statement, before the path
    // is returned.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  }
};

// The first install wins: the second call reports success but keeps the first key, so the second
// minter's token fails with InvalidSignature.
TEST_F(InstalledKey, FirstKeyStaysAndVerifiesRequests) {
  test::TokenMinter first, second;
  EXPECT_EQ(token_key(), nullptr);
  ASSERT_TRUE(install_token_key(first.public_pem()));
  ASSERT_TRUE(install_token_key(second.public_pem()));  // discarded, still success
  // verify_tenant_token takes no clock argument, so exp is set 100 s after the current wall-clock
  // time.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_TRUE(verify_tenant_token(first.claims_token("acme-1", now + 100)));
  EXPECT_EQ(verify_tenant_token(second.claims_token("acme-1", now + 100)).error(), "InvalidSignature");
}

// An unset variable gives NoKey. A missing file, an RSA public key, a private key or non-UTF-8
// content gives Unusable, with key echoing the path, a non-empty error and no key installed. A
// readable Ed25519 public key gives Installed.
TEST_F(InstalledKey, StartUpStepFromTheEnvironment) {
  test::TokenMinter minter;
  unsetenv("QEL_PUBLIC_KEY_PEM");
  EXPECT_EQ(token_key_step().outcome, TokenKeyStep::Outcome::NoKey);

  EVP_PKEY* rsa = EVP_RSA_gen(1024);
  std::string rsa_path = write("rsa.pem", pem_of(rsa, false));
  EVP_PKEY_free(rsa);
  for (const std::string& path : {(dir / "missing.pem").string(), rsa_path, write("priv.pem", minter.private_pem()),
                                  write("latin1.pem", "\xff\xfe")}) {
    setenv("QEL_PUBLIC_KEY_PEM", path.c_str(), 1);
    auto step = token_key_step();
    EXPECT_EQ(step.outcome, TokenKeyStep::Outcome::Unusable) << path;
    EXPECT_EQ(step.key, path);
    EXPECT_FALSE(step.error.empty());
    EXPECT_EQ(token_key(), nullptr);
  }
  // A value that is set but not UTF-8 still asks for public mode: refused, never read as unset.
  setenv("QEL_PUBLIC_KEY_PEM", (dir / "key-\xff.pem").c_str(), 1);
  auto latin1_name = token_key_step();
  EXPECT_EQ(latin1_name.outcome, TokenKeyStep::Outcome::Unusable);
  EXPECT_EQ(latin1_name.error, "the value is not UTF-8 text, so it names no key file");
  EXPECT_EQ(token_key(), nullptr);

  setenv("QEL_PUBLIC_KEY_PEM", write("good.pem", minter.public_pem()).c_str(), 1);
  EXPECT_EQ(token_key_step().outcome, TokenKeyStep::Outcome::Installed);
  EXPECT_NE(token_key(), nullptr);
  // Removes the directory the fixture's write created; TearDown does not.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qel::tenant
