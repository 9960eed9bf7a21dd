#include "server/http/listener.h"

#include <boost/asio/ip/tcp.hpp>

namespace qel::http {

struct Listener::Impl {
  explicit Impl(boost::asio::any_io_executor ex) : acceptor(ex) {}
  boost::asio::ip::tcp::acceptor acceptor;
};

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

std::uint16_t Listener::port() const { return impl_->acceptor.local_endpoint().port(); }

Expected<Listener, std::string> bind_loopback(boost::asio::any_io_executor ex, std::uint16_t port) {
  namespace ip = boost::asio::ip;
  auto impl = std::make_unique<Listener::Impl>(ex);
  boost::system::error_code ec;
  ip::tcp::endpoint ep(ip::make_address_v4("127.0.0.1"), port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return unexpected(ec.message());
  return Listener(std::move(impl));
}

boost::asio::awaitable<Expected<void, std::string>> serve(Listener&, Handler, ShutdownSignal&,
                                                         ServeOptions) {
  co_return unexpected(std::string("serving is not built yet"));
}

}  // namespace qel::http
