/*
 * Gives one HTTP connection its timing and closing helpers. A Deadline cancels the socket's
 * pending operations when its timer fires. call_handler turns handler exceptions and out-of-range
 * statuses into a 500. Other checks cover which statuses carry no body and which header names and
 * values may be sent. close_gracefully half-closes the socket, drains what the peer still sends,
 * and closes. The Deadline's state is shared with its timer callback, so a callback that runs
 * after the Deadline is destroyed still finds valid state.
 */
#include "server/http/connection.h"

// GCC 12 takes the coroutine frame's own operator new/delete pair for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http_status.h"
#include "server/http/headers.h"

namespace qel::http::detail {

namespace asio = boost::asio;

asio::awaitable<void> Notifier::wait() {
  // as_tuple hands a cancellation error back as a value, so a wait ended by cancel returns without
  // throwing.
  co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
}

struct Deadline::State {
  explicit State(std::shared_ptr<Connection> c) : timer(c->socket.get_executor()), conn(std::move(c)) {}
  asio::steady_timer timer;
  // Keeps the connection, and with it the socket, alive until every pending timer callback has
  // run.
  std::shared_ptr<Connection> conn;
  std::uint64_t generation = 0;  // a late expiry of an earlier wait does nothing
  bool armed = false;
  bool expired = false;
};

Deadline::Deadline(std::shared_ptr<Connection> conn) : state_(std::make_shared<State>(std::move(conn))) {}

Deadline::~Deadline() { disarm(); }

void Deadline::arm(std::chrono::steady_clock::duration limit) {
  arm_until(std::chrono::steady_clock::now() + limit);
}

void Deadline::arm_until(std::chrono::steady_clock::time_point at) {
  auto& st = *state_;
  // Each arm bumps the generation. A callback from an earlier arm that completes late compares its
  // captured copy, finds it stale and does nothing.
  ++st.generation;
  st.armed = true;
  st.expired = false;
  st.timer.expires_at(at);
  st.timer.async_wait([state = state_, generation = st.generation](const boost::system::error_code& e) {
    // Only a successful expiry of the current, still-armed wait marks the deadline expired.
    if (e || generation != state->generation || !state->armed) return;
    state->expired = true;
    boost::system::error_code ignored;
    // The cancel makes pending reads and writes finish with an aborted error. The error-code
    // overload means a socket that is already closed does not throw.
    state->conn->socket.cancel(ignored);
  });
}

// Leaves expired untouched, so a caller can still tell after disarming whether the limit was hit.
void Deadline::disarm() {
  if (!state_->armed) return;
  state_->armed = false;
  state_->timer.cancel();
}

bool Deadline::expired() const { return state_->expired; }

asio::awaitable<Response> call_handler(const Handler& handler, Request& request) {
  Response r;
  bool failed = false;
  try {
    r = co_await handler(request);
  } catch (...) {
    failed = true;
  }
  if (failed || r.status < 100 || r.status > 999) {
    co_return Response::text(500, "internal server error");
  }
  co_return r;
}

bool status_has_no_body(int status) {
  // Informational, 204 and 304 responses carry no body under HTTP rules.
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool is_framing_header(std::string_view name) {
  for (std::string_view h : {"content-length", "transfer-encoding", "connection", "keep-alive",
                             "proxy-connection", "upgrade", "te"}) {
    if (header_name_equals(name, h)) return true;
  }
  return false;
}

// A name must be a non-empty run of token characters. A value may hold anything except CR, LF and
// NUL, so one header can never break into a second line.
bool header_is_sendable(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    bool token = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                 std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return false;
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string_view status_reason(int status) { return reason_phrase(status); }

asio::awaitable<void> close_gracefully(std::shared_ptr<Connection> conn) {
  auto& socket = conn->socket;
  boost::system::error_code ec;
  // Half-closing the send side lets the peer read the whole response while its remaining input is
  // read and dropped, instead of possibly being met with a reset.
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (!ec) {
    // Drop what is still coming, up to a bound in bytes and time.
    Deadline deadline(conn);
    // If the peer keeps sending past close_drain, the deadline cancels the pending read and the
    // loop ends.
    deadline.arm(conn->shared->options.close_drain);
    std::array<char, 16384> scratch;
    std::size_t dropped = 0;
    // Draining stops after 1 MiB (1 << 20 bytes) has been dropped, or on any read error, including
    // end of stream and the deadline's cancel.
    while (dropped < (1u << 20)) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(scratch),
                                                      asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      dropped += n;
    }
  }
  // Runs in every case, including when shutdown failed and nothing was drained.
  socket.close(ec);
}

}  // namespace qel::http::detail
