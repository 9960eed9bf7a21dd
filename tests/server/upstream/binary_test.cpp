// The server program as the operator runs it against the data server's stand-in: device
// sign-in, the saved session file, forwarding, refresh and refusal, sign-out, the body cap and
// the data server going away; and public mode with keys made by openssl and tokens minted by
// PyJWT, plus hand-made attack tokens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/base64.h"
#include "json/reader.h"
#include "json/writer.h"
#include "processes.h"
#include "server/upstream/client.h"
#include "support/token_minter.h"

namespace qel::upstream::test {
namespace {

namespace fs = std::filesystem;
using Headers = platform::HeaderList;

// Runs the built server binary in a fresh temporary directory with minimal config and UI files.
// Tests are skipped when the binary or the Python JWT packages are missing.
class Binary : public ::testing::Test {
 protected:
  void SetUp() override {
    if (server_binary().empty()) GTEST_SKIP() << "the server program has not been built";
    if (!python_jwt_available()) GTEST_SKIP() << "python3-jwt and python3-cryptography are not installed";
    // The counter keeps directory names distinct between tests in one process, where the pid
    // repeats.
    static int n = 0;
    dir = fs::temp_directory_path() / ("qel-binary-" + std::to_string(getpid()) + "-" + std::to_string(++n));
    // Clears anything left under the same name by an earlier run.
    fs::remove_all(dir);
    write("config/weights.toml", "[chart]\nserver_refresh_ms = 100\n");
    write("config/probabilities.toml", "");
    write("ui/index.html", "<p>index</p>");
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(dir);
  }
  std::string write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel, std::ios::binary) << text;
    return (dir / rel).string();
  }
  // Command line that points every config, UI, data and footprint path into dir, plus the given
  // upstream and port.
  std::vector<std::string> args(const std::string& upstream, int p) const {
    return {"--config-dir", (dir / "config").string(), "--ui-dir", (dir / "ui").string(), "--data-dir",
            (dir / "data").string(), "--footprint", (dir / "fp.json").string(), "--upstream", upstream,
            "--port", std::to_string(p)};
  }
  // Starts the server on a free port; false when it never listened.
  bool start(const std::string& upstream, std::map<std::string, std::string> env = {}) {
    // free_port's port may be taken before the server binds, so up to five ports are tried; a
    // server that never logs listening is dropped.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port = free_port();
      server.emplace(args(upstream, port), env, dir);
      if (server->wait_for_log("qel-server listening")) return true;
      server.reset();
    }
    return false;
  }
  std::string url(const std::string& target) const { return "http://127.0.0.1:" + std::to_string(port) + target; }
  fs::path account() const { return dir / "data" / "account.json"; }

  fs::path dir;
  int port = 0;
  std::optional<ServerProcess> server;
  Exchange http;
};

// Drives a client session end to end against StandIn: device login, approval through its control
// endpoint, then polling /api/account until signed_in is true.
TEST_F(Binary, SignInForwardRefreshRefusalSignOutAndFailures) {
  StandIn standin;
  ASSERT_GT(standin.port(), 0);
  ASSERT_TRUE(start(standin.base() + "/")) << server->err();

  // Sign in: the device code comes back as received; the operator approves on the stand-in.
  auto login = http("POST", url("/api/account/login"));
  ASSERT_EQ(login.status, 200) << login.body;
  auto code = read_json(login.body).value();
  std::vector<std::string> keys;
  for (auto& [k, v] : code.items()) keys.push_back(k);
  // The keys must come in this order, not merely be present.
  EXPECT_EQ(keys, (std::vector<std::string>{"user_code", "verification_uri", "expires_in"}));
  EXPECT_EQ(code["expires_in"], 600);
  ASSERT_EQ(http("POST", standin.base() + "/_ctl/approve").status, 200);
  // Polls up to 100 times at 100 ms, about ten seconds. On timeout it returns a marker string, so
  // the comparisons below fail with a readable value.
  auto signed_in = [&] {
    for (int i = 0; i < 100; ++i) {
      auto a = http("GET", url("/api/account"));
      if (a.body.find(R"("signed_in":true)") != std::string::npos) return a.body;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::string("never signed in");
  };
  std::string status = signed_in();
  auto file = slurp(account());
  auto stored = decode_stored(file);
  ASSERT_TRUE(stored) << file;
  EXPECT_EQ(status, R"({"mode":"client","upstream":")" + standin.base() +
                        R"(","signed_in":true,"tenant":"acme-1","device":"this PC","expires_at":)" +
                        std::to_string(stored->expires_at) + R"(,"pending":null})");
  // The file must be exactly what stored_file_text writes for the decoded session, so decoding and
  // writing back round-trip.
  EXPECT_EQ(file, stored_file_text(*stored));
  EXPECT_EQ(file.rfind("{\n  \"token\": \"", 0), 0u) << file;
  struct stat st{};
  ASSERT_EQ(stat(account().c_str(), &st), 0);
  // The session file holds the token, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(server->err().find("INFO signed in tenant=acme-1"), std::string::npos) << server->err();

  // Forwarding: the raw target byte for byte with the session's token, nothing of the page's own.
  auto echoed = http("GET", url("/api/news?a=1&a=2&b=&c=%2F"),
                     Headers{{"Authorization", "Bearer page"}, {"Cookie", "c=1"}, {"X-Page", "1"}});
  // StandIn echoes what it received. The target keeps repeated keys, the empty value and %2F
  // unchanged. The only headers sent are Host, User-Agent and the session's bearer token; the
  // page's Authorization, Cookie and X-Page are dropped.
  ASSERT_EQ(echoed.status, 200) << echoed.body;
  auto echo = read_json(echoed.body).value();
  EXPECT_EQ(echo["target"], "/api/news?a=1&a=2&b=&c=%2F");
  std::vector<std::string> sent;
  for (auto& h : echo["headers"]) sent.push_back(h[0].get<std::string>() + ": " + h[1].get<std::string>());
  EXPECT_EQ(sent, (std::vector<std::string>{"Host: 127.0.0.1:" + std::to_string(standin.port()),
                                            "User-Agent: TessalyTerminal/0.1", "Authorization: Bearer " + stored->token}));
  auto history = read_json(http("GET", url("/api/footprint?timeframe=1m")).body).value();
  EXPECT_EQ(history["bars"].size(), 31u);
  EXPECT_EQ(history["source"], "history");
  EXPECT_EQ(http("GET", url("/api/health")).body.find("qel-server") != std::string::npos, true);

  // A forced refresh goes out with the bearer token and keeps the installation signed in.
  auto refreshed = http("POST", url("/api/account/refresh"));
  EXPECT_NE(refreshed.body.find(R"("signed_in":true)"), std::string::npos) << refreshed.body;
  // StandIn's request log shows whether the refresh request carried the stored token.
  auto log = read_json(http("GET", standin.base() + "/_ctl/log").body).value();
  bool refresh_seen = false;
  for (auto& r : log["requests"])
    if (r["target"] == "/token/refresh")
      for (auto& h : r["headers"]) refresh_seen |= h[0] == "Authorization" && h[1] == "Bearer " + stored->token;
  EXPECT_TRUE(refresh_seen) << to_json_text(log);
  EXPECT_TRUE(decode_stored(slurp(account())));

  // The data server refuses the token: signed out, the file gone.
  http("POST", standin.base() + "/_ctl/fault?path=/token/refresh&status=401");
  // The fault makes /token/refresh answer 401; the server then signs out, deletes the file and
  // logs a warning.
  auto refused = http("POST", url("/api/account/refresh"));
  EXPECT_EQ(refused.body, R"({"mode":"client","upstream":")" + standin.base() +
                              R"(","signed_in":false,"tenant":null,"device":null,"expires_at":null,"pending":null})");
  EXPECT_FALSE(fs::exists(account()));
  EXPECT_NE(server->err().find("WARN the cloud refused the refresh; signed out"), std::string::npos);

  // Signed in again, then signed out by the page: the file goes.
  ASSERT_EQ(http("POST", url("/api/account/login"), Headers{{"Content-Type", "application/json"}},
                 R"({"device_name":"desk"})")
                .status,
            200);
  http("POST", standin.base() + "/_ctl/approve");
  EXPECT_NE(signed_in().find(R"("device":"desk")"), std::string::npos);
  EXPECT_TRUE(fs::exists(account()));
  EXPECT_EQ(http("POST", url("/api/account/logout")).body, R"({"signed_in":false})");
  EXPECT_FALSE(fs::exists(account()));

  // Without a token key a credential cannot be checked where a tenant is worked out.
  auto no_key = http("GET", url("/api/config/weights"), Headers{{"Authorization", "Bearer x"}});
  // With no QEL_PUBLIC_KEY_PEM set, an Authorization header sent to a route that resolves a tenant
  // is answered with 401, not ignored.
  EXPECT_EQ(no_key.status, 401);
  EXPECT_EQ(no_key.body,
            R"({"error":"A credential was sent and this server cannot verify it.","hint":"The local installation sends no Authorization header."})");

  // The body cap: 32 MiB go through, one byte more is refused before anything is sent.
  std::string body(std::size_t{32} << 20, 'x');
  // 32 << 20 is 33554432 bytes, which StandIn reports back as body_length; one byte more gets a
  // 400 from the server itself.
  auto at_cap = http("POST", url("/api/news"), Headers{{"Content-Type", "text/plain"}}, body);
  EXPECT_EQ(read_json(at_cap.body).value()["body_length"], 33554432);
  body.push_back('x');
  auto over = http("POST", url("/api/news"), Headers{{"Content-Type", "text/plain"}}, body);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":"The request could not be read (length limit exceeded)."})");

  // The data server gone: the unavailable reply, keys in order.
  standin.stop();
  auto down = http("GET", url("/api/funding"));
  EXPECT_EQ(down.status, 502);
  auto v = read_json(down.body).value();
  keys.clear();
  for (auto& [k, x] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"available", "error", "reason", "hint"}));
  EXPECT_EQ(v["available"], false);
  EXPECT_EQ(v["error"], "The data server cannot be reached.");
  EXPECT_FALSE(v["reason"].get<std::string>().empty());
}

// Tokens minted by PyJWT with the private key, keyed by case name.
Json pyjwt_tokens(const std::string& private_pem_path, const std::string& other_pem_path) {
  // The script reads both private keys. Claims start as sub acme-1, dev pc, iat now and exp an
  // hour ahead, and keyword arguments override them. It prints one JSON object that maps case
  // names to tokens.
  const std::string script = R"PY(
import jwt, json, sys, time
key = open(sys.argv[1]).read()
other = open(sys.argv[2]).read()
now = int(time.time())
def claims(**kw):
    c = {"sub": "acme-1", "dev": "pc", "iat": now, "exp": now + 3600}
    c.update(kw)
    return c
out = {
  "good": jwt.encode(claims(), key, algorithm="EdDSA"),
  "within leeway": jwt.encode(claims(exp=now - 50), key, algorithm="EdDSA"),
  "expired": jwt.encode(claims(exp=now - 70), key, algorithm="EdDSA"),
  "aud text": jwt.encode(claims(aud="x"), key, algorithm="EdDSA"),
  "aud list": jwt.encode(claims(aud=["x"]), key, algorithm="EdDSA"),
  "aud number": jwt.encode(claims(aud=5), key, algorithm="EdDSA"),
  "future nbf": jwt.encode(claims(nbf=now + 9999), key, algorithm="EdDSA"),
  "key headers": jwt.encode(claims(), key, algorithm="EdDSA",
                            headers={"kid": "k1", "jku": "http://127.0.0.1:1/k", "jwk": {"kty": "OKP"}}),
  "other key": jwt.encode(claims(), other, algorithm="EdDSA"),
  "sub Abc": jwt.encode(claims(sub="Abc"), key, algorithm="EdDSA"),
  "sub 65": jwt.encode(claims(sub="a" * 65), key, algorithm="EdDSA"),
  "sub anonymous": jwt.encode(claims(sub="anonymous"), key, algorithm="EdDSA"),
}
print(json.dumps(out))
)PY";
  // The script is written next to the private key, inside the test directory.
  std::ofstream(fs::path(private_pem_path).parent_path() / "mint.py") << script;
  std::string out = command_output("/usr/bin/python3 " + (fs::path(private_pem_path).parent_path() / "mint.py").string() +
                                   " " + private_pem_path + " " + other_pem_path);
  // Output that is not JSON gives an empty Json, so the caller's contains("good") check fails.
  return read_json(out).value_or(Json());
}

// Returns the header, the payload, or all text after the second dot of a three-part token.
std::string part(const std::string& token, int n) {
  size_t a = token.find('.'), b = token.find('.', a + 1);
  if (n == 0) return token.substr(0, a);
  if (n == 1) return token.substr(a + 1, b - a - 1);
  return token.substr(b + 1);
}

// Runs the server in public mode with an openssl-made Ed25519 key. Each case is sent as the
// Authorization header to a route that resolves a tenant, and the test checks the status and the
// detail of each 401 body.
TEST_F(Binary, PublicModeAttackTable) {
  const std::string priv = (dir / "key.pem").string(), other = (dir / "other.pem").string();
  const std::string pub = (dir / "pub.pem").string();
  fs::create_directories(dir);
  // Makes two private keys and the first one's public half; a non-zero exit status fails the test
  // here.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ed25519 -out " + priv + " 2>/dev/null && openssl genpkey "
                         "-algorithm ed25519 -out " + other + " 2>/dev/null && openssl pkey -in " + priv +
                         " -pubout -out " + pub + " 2>/dev/null")
                            .c_str()),
            0);
  Json minted = pyjwt_tokens(priv, other);
  ASSERT_TRUE(minted.is_object() && minted.contains("good")) << to_json_text(minted);
  auto tok = [&](const char* name) { return minted[name].get<std::string>(); };
  // A TokenMinter loaded with the same private key signs hand-built payloads, such as duplicate
  // members, that come from signer rather than PyJWT.
  qel::test::TokenMinter signer(slurp(priv));
  const std::string good = tok("good");
  const auto now = system_unix_now();
  // Claims with no exp; each case appends its own exp and any extra members.
  auto claims = [&](std::string extra) {
    return R"({"sub":"acme-1","dev":"pc","iat":)" + std::to_string(now) + extra + "}";
  };
  // Header and payload of an HS256 token. The case signs it with 32 bytes of 0x01, so only the
  // algorithm check can refuse it.
  const std::string hs_signing = encode_base64url(R"({"alg":"HS256","typ":"JWT"})") + "." + part(good, 1);

  StandIn standin;
  ASSERT_TRUE(start(standin.base(), {{"QEL_PUBLIC_KEY_PEM", pub}})) << server->err();
  // The start-up log names the key file it loaded.
  EXPECT_NE(server->err().find("key=" + pub), std::string::npos);

  struct Case {
    std::string name, authorization;
    int status;
    std::string detail;  // a prefix when it ends in ": "
  } cases[] = {
      {"PyJWT token", "Bearer " + good, 200, ""},
      {"without the Bearer prefix", good, 200, ""},
      {"exp 50 s past", "Bearer " + tok("within leeway"), 200, ""},
      {"exp 70 s past", "Bearer " + tok("expired"), 401, "ExpiredSignature"},
      {"aud text", "Bearer " + tok("aud text"), 401, "InvalidAudience"},
      {"aud list", "Bearer " + tok("aud list"), 401, "InvalidAudience"},
      {"aud number", "Bearer " + tok("aud number"), 200, ""},
      {"future nbf", "Bearer " + tok("future nbf"), 200, ""},
      {"kid jku jwk pick no key", "Bearer " + tok("key headers"), 200, ""},
      {"another key's signature", "Bearer " + tok("other key"), 401, "InvalidSignature"},
      {"payload edited after signing",
       "Bearer " + part(good, 0) + "." + encode_base64url(claims(R"(,"exp":99999999999)")) + "." + part(good, 2), 401,
       "InvalidSignature"},
      {"alg none", "Bearer " + encode_base64url(R"({"alg":"none"})") + "." + part(good, 1) + ".", 401,
       "InvalidAlgorithm"},
      {"alg HS256 keyed with the PEM text",
       "Bearer " + hs_signing + "." + encode_base64url(std::string(32, '\x01')), 401, "InvalidAlgorithm"},
      {"padding in the signature", "Bearer " + good + "=", 401, "Base64 error: "},
      {"plus in the header", "Bearer +" + good.substr(1), 401, "Base64 error: "},
      {"slash in the signature", "Bearer " + part(good, 0) + "." + part(good, 1) + "./" + part(good, 2).substr(1), 401,
       "Base64 error: "},
      {"four parts", "Bearer eyJ." + good, 401, "Base64 error: "},
      {"one dot", "Bearer abc.def", 401, "InvalidToken"},
      {"sub twice", "Bearer " + signer.token(claims(R"(,"sub":"b","exp":99999999999)")), 401, "JSON error: "},
      {"alg twice", "Bearer " + signer.token(R"({"alg":"EdDSA","alg":"EdDSA"})", claims(R"(,"exp":99999999999)")), 401,
       "JSON error: "},
      {"exp -1", "Bearer " + signer.token(claims(R"(,"exp":-1)")), 401, "Missing required claim: exp"},
      {"exp 1.7e9", "Bearer " + signer.token(claims(R"(,"exp":1.7e9)")), 401, "JSON error: "},
      {"sub Abc", "Bearer " + tok("sub Abc"), 401, "tenant id contains 'A'; only [a-z0-9-] is allowed"},
      {"sub 65 bytes", "Bearer " + tok("sub 65"), 401, "tenant id is 65 bytes; the limit is 64"},
      {"lower-case bearer", "bearer " + good, 401, "Base64 error: "},
      {"empty token", "Bearer ", 401, "InvalidToken"},
  };
  // The Bearer prefix is case-sensitive. A bare token passes, while "bearer " stays part of the
  // token and fails base64url decoding. An empty token after the prefix is InvalidToken. Tenant id
  // checks run after verification, so bad ids also answer 401.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http("GET", url("/api/config/weights"), Headers{{"Authorization", c.authorization}});
    EXPECT_EQ(r.status, c.status) << r.body;
    // Only refusals carry a body whose detail is checked.
    if (c.status != 401) continue;
    auto v = read_json(r.body).value();
    // The error text is fixed; the reason is in detail, compared whole or as a prefix.
    EXPECT_EQ(r.body.rfind(R"({"error":"invalid or expired token","detail":)", 0), 0u) << r.body;
    std::string detail = v["detail"].get<std::string>();
    if (c.detail.ends_with(": "))
      EXPECT_EQ(detail.rfind(c.detail, 0), 0u) << detail;
    else
      EXPECT_EQ(detail, c.detail);
  }
  // No header is anonymous, which the signed-in group refuses in public mode; so is a verified
  // token naming "anonymous".
  for (const Headers& h : {Headers{}, Headers{{"Authorization", "Bearer " + tok("sub anonymous")}}}) {
    auto r = http("GET", url("/api/config/weights"), h);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"not entitled","needed":"a signed-in account"})");
  }
}

// An unusable QEL_PUBLIC_KEY_PEM must stop start-up. An RSA public key, an Ed25519 private key, a
// certificate and a missing file each make the process exit with status 1. The error is logged
// with the key path, and listening never appears.
TEST_F(Binary, UnusableTokenKeyRefusesToStart) {
  fs::create_directories(dir);
  const std::string rsa = (dir / "rsa.pem").string(), priv = (dir / "ed.pem").string();
  const std::string cert = (dir / "cert.pem").string();
  // The certificate is self-signed with the Ed25519 key; any openssl failure fails the test here.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm rsa -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkey "
                         "-pubout -out " + rsa + " 2>/dev/null && openssl genpkey -algorithm ed25519 -out " + priv +
                         " 2>/dev/null && openssl req -x509 -new -key " + priv + " -subj /CN=qel -days 1 -out " + cert +
                         " 2>/dev/null")
                            .c_str()),
            0);
  for (const std::string& key : {rsa, priv, cert, (dir / "missing.pem").string()}) {
    SCOPED_TRACE(key);
    // p.wait() returns the process's exit status, and p.err() holds what it wrote to stderr.
    ServerProcess p(args("http://127.0.0.1:9", free_port()), {{"QEL_PUBLIC_KEY_PEM", key}}, dir);
    EXPECT_EQ(p.wait(), 1);
    const std::string err = p.err();
    EXPECT_NE(err.find("ERROR QEL_PUBLIC_KEY_PEM is set but unusable; refusing to start unguarded key=" + key + " e="),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("listening"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace qel::upstream::test
