#pragma once
// The loopback listener: HTTP/1.1 with keep-alive, and HTTP/2 without TLS for clients that open
// with the HTTP/2 preface, on 127.0.0.1 only.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "server/http/handler.h"
#include "server/http/shutdown.h"

namespace qel::http {

struct ServeOptions {
  std::size_t max_header_bytes = 64 * 1024;  // a larger request head is answered 431
  // How long a connection may take to send a request head (or the HTTP/2 preface), counted
  // from when the server starts waiting for it; past it the connection is closed, so a client
  // that sends nothing, or a byte now and then, does not hold it for ever.
  std::chrono::milliseconds head_timeout{60'000};
  // How long a request body (and what the server drops of a body nobody read) may take to
  // arrive, counted from the end of its head, whatever its rate; past it the connection is
  // closed, after a 408 answer when nothing of the answer was sent yet.
  std::chrono::milliseconds body_timeout{60'000};
  // How long a closing connection reads and drops what the client still sends, so that the
  // last answer is not lost to a reset.
  std::chrono::milliseconds close_drain{500};
  // HTTP/2: a connection without an open stream for this long gets GOAWAY and is closed; a
  // stream whose answer makes no progress for this long is reset.
  std::chrono::milliseconds h2_idle_timeout{60'000};
  std::chrono::milliseconds h2_stall_timeout{60'000};
  // HTTP/2: answer bytes one connection may hold unsent; past it the streams that hold them
  // are reset.
  std::size_t h2_unsent_limit = 16u << 20;
  // File descriptors kept free for the server's own files: accepting pauses while fewer than
  // this many are left, and is tried again after `accept_pause`.
  std::size_t descriptor_reserve = 64;
  std::chrono::milliseconds accept_pause{100};
  // Called once when accepting pauses for want of descriptors, with how many are left and the
  // limit; accepting resumes by itself once enough are free again.
  std::function<void(std::size_t left, std::size_t limit)> on_accept_paused;
  // Executors of single-threaded contexts that take the accepted connections in turn; when
  // empty, each connection runs on a strand of the listener's executor.
  std::vector<boost::asio::any_io_executor> connection_executors;
};

// A TCP socket bound and listening on 127.0.0.1. It must go before the io_context it was bound
// with.
class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  ~Listener();

  // The port the system assigned (the one asked for unless that was 0).
  std::uint16_t port() const;

  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Binds 127.0.0.1:`port` (0: any free port); refusal carries the system's error text.
Expected<Listener, std::string> bind_loopback(boost::asio::any_io_executor ex, std::uint16_t port);

// Serves `handler` on every accepted connection, each on its own task, until `shutdown` fires
// (once per listener: the socket is closed when serving ends);
// then stops accepting, lets each connection finish the requests and streams it is serving
// (HTTP/1.1 answers get "Connection: close", HTTP/2 sessions a GOAWAY), closes idle
// connections, and completes once every connection is closed. A failure of the listener itself
// ends serving with the system's error text.
boost::asio::awaitable<Expected<void, std::string>> serve(Listener& listener, Handler handler,
                                                         ShutdownSignal& shutdown,
                                                         ServeOptions options = {});

}  // namespace qel::http
