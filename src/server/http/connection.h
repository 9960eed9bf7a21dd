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

// A time limit on what a connection waits for: arm() before the wait, disarm() once it has
// completed; when the time runs out first, the socket's pending operations are cancelled and
// expired() tells so. The timer's handler shares ownership of the state it touches and of the
// connection, so an expiry that is already queued when the wait ends (both in the same pass)
// finds them alive whenever it runs. Used on the connection's strand only.
class Deadline {
 public:
  explicit Deadline(std::shared_ptr<Connection> conn);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::steady_clock::duration limit);
  void arm_until(std::chrono::steady_clock::time_point at);
  void disarm();
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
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
// (the serving options' `close_drain`) before closing, so that a last answer is not lost to a
// reset.
boost::asio::awaitable<void> close_gracefully(std::shared_ptr<Connection> conn);

boost::asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, std::string initial);
boost::asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, std::string initial);

}  // namespace qel::http::detail
