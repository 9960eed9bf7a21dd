#pragma once
// Outgoing HTTP client: libcurl's multi interface driven by an Asio executor. Any number of
// transfers share one multi handle; a waiting transfer holds no thread. Each call sends only
// the headers it is given, plus User-Agent and what the transport needs (Host, Content-Length);
// curl's own Accept, form Content-Type and Expect headers are suppressed, no Accept-Encoding is
// offered and redirects are never followed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/expected.h"

namespace qel::platform {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Idle connections one client keeps open for reuse, at most.
inline constexpr long kMaxIdleConnections = 32;

struct HttpClientOptions {
  std::chrono::milliseconds time_limit{60'000};  // whole transfer, connect to last byte
  std::string user_agent;                        // empty: no User-Agent header
  std::size_t reply_cap = SIZE_MAX;              // default cap on a reply body
};

// Takes a reply's body as it arrives, in place of HttpReply::body (which then stays empty).
// Called on the client's strand: `expect` with the announced Content-Length when there is one
// (before any piece), then `append` with every piece in order. The reply's cap still applies.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual void expect(std::uint64_t length) = 0;
  virtual void append(std::string_view piece) = 0;
};

struct HttpRequest {
  std::string method = "GET";  // "HEAD" asks for the head only
  std::string url;             // absolute http:// or https:// URL
  HeaderList headers;          // sent in this order, exactly these
  std::string body;            // sent for every method when non-empty; POST/PUT/PATCH always
  std::optional<std::chrono::milliseconds> time_limit;  // overrides the client's
  std::optional<std::size_t> reply_cap;                 // overrides the client's
  std::shared_ptr<BodySink> body_sink;                  // when set, receives the body
};

struct HttpReply {
  int status = 0;
  HeaderList headers;  // the final response's headers, in order, names as received
  std::string body;

  // First value of a header, name compared case-insensitively.
  const std::string* header(std::string_view name) const;
};

struct HttpFailure {
  enum class Kind { BadRequest, Transport, TimedOut, TooLarge };
  Kind kind = Kind::Transport;
  std::string text;  // one line
  int status = 0;    // the reply's status when its head had come before the failure, else 0
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  // Fails (with curl's description) only when curl cannot be set up.
  static Expected<std::shared_ptr<HttpClient>, std::string> create(boost::asio::any_io_executor ex,
                                                                   HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and waits for the whole reply. Safe to call from any thread; the
  // continuation runs on the caller's executor.
  boost::asio::awaitable<Expected<HttpReply, HttpFailure>> send(HttpRequest request);

  const HttpClientOptions& options() const { return options_; }

  struct Impl;

 private:
  HttpClient(std::shared_ptr<Impl> impl, HttpClientOptions options);
  std::shared_ptr<Impl> impl_;
  HttpClientOptions options_;
};

// Checks a URL the way every transfer does before anything is sent: absolute, http or https,
// with a host. Gives the one-line refusal otherwise.
Expected<void, std::string> check_url(const std::string& url);

// True when the value may go out as a header value: tab and 0x20-0x7E, plus bytes >= 0x80.
bool header_value_ok(std::string_view value);
// True when the name is a non-empty HTTP token.
bool header_name_ok(std::string_view name);

// The shared outgoing client of the shared state: 20 s limit, the browser-style user agent.
inline constexpr std::string_view kWebUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TessalyTerminal/0.1";
Expected<std::shared_ptr<HttpClient>, std::string> make_web_client(boost::asio::any_io_executor ex);

}  // namespace qel::platform
