#include "server/http/listener.h"

#include <fcntl.h>

#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/http/connection.h"
#include "server/http/descriptors.h"

namespace qel::http {

namespace asio = boost::asio;
using detail::Connection;
using detail::tcp;

struct Listener::Impl {
  explicit Impl(asio::any_io_executor ex) : io(ex), acceptor(asio::make_strand(ex)) {}
  asio::any_io_executor io;
  tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {
// Programs this process starts must not inherit the listening socket (it would keep the port
// taking connections after serving ended) nor a client's connection.
void keep_from_children(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
}  // namespace

Expected<Listener, std::string> bind_loopback(asio::any_io_executor ex, std::uint16_t port) {
  auto impl = std::make_unique<Listener::Impl>(ex);
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) keep_from_children(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(ec.message());
  return Listener(std::move(impl));
}

namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The open connections of one serving run, so that shutdown can reach each of them.
struct Registry {
  explicit Registry(asio::any_io_executor ex) : drained(ex) {}

  std::mutex mu;
  std::unordered_map<Connection*, std::shared_ptr<Connection>> open;
  bool stopping = false;
  ShutdownSignal drained;  // fires once stopping and no connection is open

  static void tell(const std::shared_ptr<Connection>& c) {
    asio::post(c->socket.get_executor(), [c] {
      if (c->shutting_down) return;
      c->shutting_down = true;
      if (c->on_shutdown) c->on_shutdown();
    });
  }

  void add(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mu);
    open.emplace(c.get(), c);
    if (stopping) tell(c);
  }

  void remove(Connection* c) {
    std::lock_guard lock(mu);
    open.erase(c);
    if (stopping && open.empty()) drained.request();
  }

  void stop() {
    std::lock_guard lock(mu);
    stopping = true;
    for (auto& [_, c] : open) tell(c);
    if (open.empty()) drained.request();
  }
};

// Reads until the bytes either are the HTTP/2 preface or cannot become it.
asio::awaitable<void> run_connection(std::shared_ptr<Connection> conn,
                                     std::shared_ptr<Registry> registry) {
  std::string initial;
  bool closed = false;
  conn->on_shutdown = [conn = conn.get(), &closed] {
    closed = true;
    boost::system::error_code ec;
    conn->socket.close(ec);
  };
  if (conn->shutting_down) conn->on_shutdown();
  char buf[4096];
  {
    detail::Deadline deadline(conn);
    deadline.arm(conn->shared->options.head_timeout);
    while (!closed && initial.size() < kPreface.size() &&
           kPreface.starts_with(std::string_view(initial))) {
      auto [ec, n] =
          co_await conn->socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) {
        closed = true;
        break;
      }
      initial.append(buf, n);
    }
    deadline.disarm();
  }
  conn->on_shutdown = nullptr;
  if (!closed) {
    try {
      bool h2 = std::string_view(initial).starts_with(kPreface);
      auto task = h2 ? detail::serve_http2(conn, std::move(initial))
                     : detail::serve_http1(conn, std::move(initial));
      co_await std::move(task);
    } catch (...) {
      // A broken connection ends here; the others go on.
    }
  }
  conn->on_shutdown = nullptr;  // it may point into the engine's ended frame
  boost::system::error_code ec;
  conn->socket.close(ec);
  registry->remove(conn.get());
}

bool transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::connection_aborted || ec == e::no_descriptors || ec == e::no_buffer_space ||
         ec == e::no_memory || ec == e::connection_reset || ec == e::try_again ||
         ec == e::interrupted;
}

struct AcceptState {
  tcp::acceptor* acceptor;
  bool done = false;
};

// Cancels the pending accept once the signal fires, unless accepting has ended by then.
asio::awaitable<void> stop_accepting_on(std::shared_ptr<AcceptState> state, ShutdownSignal* shutdown) {
  co_await shutdown->wait();
  if (state->done) co_return;
  boost::system::error_code ec;
  state->acceptor->cancel(ec);
}

// Runs on the acceptor's strand: accepts until the signal, then drains the connections.
asio::awaitable<Expected<void, std::string>> accept_loop(
    std::shared_ptr<AcceptState> state, asio::any_io_executor io, std::shared_ptr<Registry> registry,
    std::shared_ptr<const detail::ConnectionShared> shared, ShutdownSignal* shutdown) {
  tcp::acceptor& acceptor = *state->acceptor;
  std::string failure;
  const auto& spread = shared->options.connection_executors;
  std::size_t next = 0;
  const std::size_t reserve = shared->options.descriptor_reserve;
  bool paused = false;
  // Whether accepting must wait so that connections leave `reserve` descriptors to the rest
  // of the server: a connection's descriptor is the lowest free number, and it must stay below
  // the limit less the reserve, so the numbers above are always there for the server's files.
  auto too_few_left = [&](std::optional<std::size_t> lowest) {
    const auto limit = reserve == 0 ? std::nullopt : descriptor_limit();
    if (!limit) return false;
    const std::size_t left = lowest && *lowest < *limit ? *limit - *lowest : 0;
    if (left > reserve) return false;
    if (!paused && shared->options.on_accept_paused) shared->options.on_accept_paused(left, *limit);
    paused = true;
    return true;
  };
  while (!shutdown->requested()) {
    if (too_few_left(lowest_free_descriptor(acceptor.native_handle()))) {
      asio::steady_timer pause(acceptor.get_executor(), shared->options.accept_pause);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // A single-threaded context runs one connection's work in order without a strand.
    asio::any_io_executor conn_ex =
        spread.empty() ? asio::any_io_executor(asio::make_strand(io)) : spread[next++ % spread.size()];
    auto [ec, socket] = co_await acceptor.async_accept(conn_ex, asio::as_tuple(asio::use_awaitable));
    if (shutdown->requested()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) continue;
      if (transient_accept_error(ec)) {
        asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(20));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      failure = ec.message();
      break;
    }
    if (too_few_left(static_cast<std::size_t>(socket.native_handle()))) {
      boost::system::error_code cec;
      socket.close(cec);  // taken meanwhile by the server's own work: the client may try again
      continue;
    }
    paused = false;
    boost::system::error_code nec;
    keep_from_children(socket.native_handle());
    socket.set_option(tcp::no_delay(true), nec);
    auto conn = std::make_shared<Connection>(tcp::socket(std::move(socket)), shared);
    registry->add(conn);
    auto run = run_connection(conn, registry);
    asio::co_spawn(conn->socket.get_executor(), std::move(run), asio::detached);
  }
  state->done = true;
  boost::system::error_code ec;
  acceptor.close(ec);
  registry->stop();
  co_await registry->drained.wait();
  if (!failure.empty()) co_return unexpected(failure);
  co_return Expected<void, std::string>{};
}

}  // namespace

asio::awaitable<Expected<void, std::string>> serve(Listener& listener, Handler handler,
                                                  ShutdownSignal& shutdown, ServeOptions options) {
  auto& acceptor = listener.impl().acceptor;
  auto strand = acceptor.get_executor();
  auto shared = std::make_shared<const detail::ConnectionShared>(
      detail::ConnectionShared{std::move(handler), options});
  auto registry = std::make_shared<Registry>(strand);
  auto state = std::make_shared<AcceptState>(AcceptState{&acceptor});
  auto watcher = stop_accepting_on(state, &shutdown);
  asio::co_spawn(strand, std::move(watcher), asio::detached);
  auto loop = accept_loop(state, listener.impl().io, registry, shared, &shutdown);
  Expected<void, std::string> result = co_await asio::co_spawn(strand, std::move(loop), asio::use_awaitable);
  co_return result;
}

}  // namespace qel::http
