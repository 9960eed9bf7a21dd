#pragma once
// Inside the listener: one accepted connection and what both protocol engines share. Not for
// handlers or layers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server/http/handler.h"
#include "server/http/listener.h"

namespace qel::http::detail {

using tcp = boost::asio::ip::tcp;

struct ConnectionShared {
  Handler handler;
  ServeOptions options;
};

// Every member is touched only on the connection's strand (the socket's executor).
struct Connection {
  Connection(tcp::socket s, std::shared_ptr<const ConnectionShared> sh)
      : socket(std::move(s)), shared(std::move(sh)) {}

  tcp::socket socket;
  std::shared_ptr<const ConnectionShared> shared;
  bool shutting_down = false;
  // Set by the protocol engine: what to do when serving is asked to stop.
  std::function<void()> on_shutdown;
};

// A wake-up for coroutines on one strand: wait() sleeps until the next notify(). Waiters check
// their condition before waiting, with no suspension in between, so no wake-up is lost.
class Notifier {
 public:
  explicit Notifier(const boost::asio::any_io_executor& ex)
      : timer_(ex, std::chrono::steady_clock::time_point::max()) {}
  boost::asio::awaitable<void> wait();
  void notify() { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

// Closes the wait for a request head that takes too long: arm() before the read, disarm() once
// it has completed; when the time runs out first, the socket's pending reads are cancelled and
// expired() tells so. Lives on the connection's strand.
class HeadDeadline {
 public:
  HeadDeadline(tcp::socket& socket, std::chrono::milliseconds limit)
      : socket_(socket), timer_(socket.get_executor()), limit_(limit) {}
  void arm();
  void disarm();
  bool expired() const { return expired_; }

 private:
  tcp::socket& socket_;
  boost::asio::steady_timer timer_;
  std::chrono::milliseconds limit_;
  std::uint64_t generation_ = 0;  // a late expiry of an earlier wait does nothing
  bool armed_ = false;
  bool expired_ = false;
};

// Calls the handler; an exception leaving it becomes a 500 answer, and a status outside
// 100..999 becomes 500.
boost::asio::awaitable<Response> call_handler(const Handler& handler, Request& request);

// Whether an answer with this status has no body (1xx, 204, 304).
bool status_has_no_body(int status);

// Header names a handler may not set: the listener frames the body and manages the connection.
bool is_framing_header(std::string_view name);

// Whether a handler's header can go on the wire: a token name, and a value free of CR, LF
// and NUL. Others are dropped.
bool header_is_sendable(std::string_view name, std::string_view value);

// Reason phrase for the status line.
std::string_view status_reason(int status);

// Sends what is queued, then reads and drops what the client still sends for a short while
// before closing, so that a last answer is not lost to a reset.
boost::asio::awaitable<void> close_gracefully(tcp::socket& socket);

boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, std::string initial);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, std::string initial);

}  // namespace qel::http::detail
