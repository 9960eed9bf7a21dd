#pragma once
// A loopback stand-in for the two execution venues' signed REST interfaces, in process: good
// answers by default for every Blofin and Bitunix path the clients use, one-off scripted
// answers per path (faults), a request log, and signature checks of its own written straight on
// OpenSSL (not on the system's signing code). Header-only: only the test executables that
// include it link OpenSSL.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_stub.h"
#include "support/venue_stub.h"

namespace qel::test {

inline std::string openssl_hex(const unsigned char* d, unsigned int n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(digits[d[i] >> 4]);
    out.push_back(digits[d[i] & 15]);
  }
  return out;
}

inline std::string openssl_sha256_hex(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
  return openssl_hex(d, n);
}

// Base64 of the hex of HMAC-SHA256(secret, prehash).
inline std::string blofin_signature_of(const std::string& secret, const std::string& prehash) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(prehash.data()), prehash.size(), d, &n);
  const std::string hex = openssl_hex(d, n);
  std::string out(4 * ((hex.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(hex.data()), static_cast<int>(hex.size()));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

inline std::string bitunix_signature_of(const std::string& secret, const std::string& key, const std::string& nonce,
                                        const std::string& ts, const std::string& query, const std::string& body) {
  return openssl_sha256_hex(openssl_sha256_hex(nonce + ts + key + query + body) + secret);
}

inline std::string first_value(const StubRequest& r, std::string_view name) {
  const auto v = r.values(name);
  return v.empty() ? std::string() : v.front();
}

// The request's Blofin signature checks out with `secret`.
inline bool blofin_request_signed(const StubRequest& r, const std::string& secret) {
  const std::string prehash =
      r.target + r.method + first_value(r, "ACCESS-TIMESTAMP") + first_value(r, "ACCESS-NONCE") + r.body;
  return first_value(r, "ACCESS-SIGN") == blofin_signature_of(secret, prehash);
}

// The request's Bitunix signature checks out with `key` and `secret` (query keys sorted).
inline bool bitunix_request_signed(const StubRequest& r, const std::string& key, const std::string& secret) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const auto q = r.target.find('?');
  if (q != std::string::npos) {
    std::string rest = r.target.substr(q + 1);
    std::size_t pos = 0;
    while (pos <= rest.size()) {
      std::size_t amp = rest.find('&', pos);
      if (amp == std::string::npos) amp = rest.size();
      const std::string kv = rest.substr(pos, amp - pos);
      const auto eq = kv.find('=');
      pairs.emplace_back(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      pos = amp + 1;
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string query;
  for (const auto& [k, v] : pairs) query += k + v;
  return first_value(r, "sign") ==
         bitunix_signature_of(secret, key, first_value(r, "nonce"), first_value(r, "timestamp"), query, r.body);
}

// Both venues' paths on one loopback port.
class VenueAccounts {
 public:
  using Script = std::function<StubReply(const StubRequest&)>;

  VenueAccounts() : stub_([this](const StubRequest& r) { return answer(r); }) {}

  std::string base() const { return stub_.base(); }
  std::vector<StubRequest> requests() const { return stub_.requests(); }
  std::size_t count() const { return stub_.count(); }
  std::vector<StubRequest> requests_to(const std::string& path) const {
    std::vector<StubRequest> out;
    for (auto& r : stub_.requests())
      if (target_path(r.target) == path) out.push_back(r);
    return out;
  }

  // The next answer to `path` (query ignored); scripts for one path are used in order.
  void script(const std::string& path, Script s) {
    std::lock_guard lock(mu_);
    scripts_[path].push_back(std::move(s));
  }
  void script_all(const std::string& path, Script s) {
    std::lock_guard lock(mu_);
    always_[path] = std::move(s);
  }

  // The default answers.
  static StubReply good(const StubRequest& r) {
    const std::string path = target_path(r.target);
    if (path == "/api/v1/trade/batch-orders")
      return stub_json(200, R"({"code":"0","msg":"","data":[{"orderId":"b-1","clientOrderId":"c","code":"0","msg":""}]})");
    if (path == "/api/v1/trade/order-tpsl")
      return stub_json(200, R"({"code":"0","msg":"","data":{"tpslId":"t-2","clientOrderId":"s","code":"0","msg":""}})");
    if (path == "/api/v1/trade/cancel-tpsl")
      return stub_json(200, R"({"code":"0","msg":"","data":[{"tpslId":"t-1","code":"0","msg":""}]})");
    if (path == "/api/v1/futures/trade/place_order" || path.starts_with("/api/v1/futures/tpsl/position/"))
      return stub_json(200, R"({"code":0,"msg":"Success","data":{"orderId":"u-1"}})");
    if (path.starts_with("/api/v1/futures/")) return stub_json(200, R"({"code":0,"msg":"Success","data":[]})");
    return stub_json(200, R"({"code":"0","msg":"","data":[]})");
  }

 private:
  StubReply answer(const StubRequest& r) {
    const std::string path = target_path(r.target);
    Script s;
    {
      std::lock_guard lock(mu_);
      auto it = scripts_.find(path);
      if (it != scripts_.end() && !it->second.empty()) {
        s = std::move(it->second.front());
        it->second.pop_front();
      } else if (auto a = always_.find(path); a != always_.end()) {
        s = a->second;
      }
    }
    return s ? s(r) : good(r);
  }

  std::mutex mu_;
  std::map<std::string, std::deque<Script>> scripts_;
  std::map<std::string, Script> always_;
  HttpStub stub_;
};

}  // namespace qel::test
