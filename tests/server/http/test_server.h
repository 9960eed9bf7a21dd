#pragma once
// A listener serving a test handler inside the test process, and small clients to talk to it.
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "server/http/listener.h"
#include "server/http/runtime.h"

namespace qel::http::testing {

class TestServer {
 public:
  explicit TestServer(Handler handler, ServeOptions options = {})
      : rt_(std::make_unique<Runtime>(2, 1)), stop_(rt_->executor()) {
    auto l = bind_loopback(rt_->executor(), 0);
    if (!l) throw std::runtime_error("bind failed: " + l.error());
    listener_.emplace(std::move(*l));
    port_ = listener_->port();
    // Connections run where the server's run them: on the runtime's connection contexts.
    if (options.connection_executors.empty()) options.connection_executors = rt_->connection_executors();
    done_ = boost::asio::co_spawn(
        rt_->io(),
        [this, handler = std::move(handler), options]() -> boost::asio::awaitable<void> {
          auto task = serve(*listener_, handler, stop_, options);
          result_.emplace(co_await std::move(task));
        },
        boost::asio::use_future);
  }
  ~TestServer() {
    stop_.request();
    if (wait_done(std::chrono::seconds(20))) listener_.reset();
    rt_.reset();
  }

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  Runtime& runtime() { return *rt_; }
  ShutdownSignal& stop() { return stop_; }
  // Whether serving ended within `limit`.
  bool wait_done(std::chrono::seconds limit) {
    return done_.valid() && done_.wait_for(limit) == std::future_status::ready;
  }
  const std::optional<Expected<void, std::string>>& result() const { return result_; }

 private:
  std::unique_ptr<Runtime> rt_;
  ShutdownSignal stop_;
  std::optional<Listener> listener_;
  std::uint16_t port_ = 0;
  std::optional<Expected<void, std::string>> result_;
  std::future<void> done_;
};

// A plain blocking TCP client with a read time limit, for byte-exact exchanges.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, const char* address = "127.0.0.1") : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address(address), port});
    timeval tv{5, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }
  // Ends both directions of the connection from this side, so that a read or write blocked on
  // a server that never answers returns (the read time limit above does not reach them).
  void cut() { ::shutdown(socket_.native_handle(), SHUT_RDWR); }

  // Reads one answer head and its Content-Length body (none after HEAD); "" when the
  // connection ended first.
  std::string read_response(bool head_only = false) {
    boost::system::error_code ec;
    std::size_t head_end = boost::asio::read_until(socket_, buffer_, "\r\n\r\n", ec);
    if (ec) return std::string();
    std::string all(boost::asio::buffers_begin(buffer_.data()),
                    boost::asio::buffers_end(buffer_.data()));
    std::string head = all.substr(0, head_end);
    buffer_.consume(head_end);
    std::size_t length = 0;
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto p = lower.find("\r\ncontent-length: "); p != std::string::npos && !head_only) {
      length = std::stoul(lower.substr(p + 18));
    }
    if (buffer_.size() < length) {
      boost::asio::read(socket_, buffer_, boost::asio::transfer_exactly(length - buffer_.size()), ec);
    }
    std::string body(boost::asio::buffers_begin(buffer_.data()),
                     boost::asio::buffers_begin(buffer_.data()) +
                         static_cast<std::ptrdiff_t>(std::min(length, buffer_.size())));
    buffer_.consume(body.size());
    return head + body;
  }

  // Whether the server closed the connection (reads until end of stream or the time limit).
  bool closed_by_server() {
    boost::system::error_code ec;
    char c;
    std::size_t n = socket_.read_some(boost::asio::buffer(&c, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buffer_;
};

struct CommandResult {
  int status = -1;
  std::string out;
};

// Runs a shell command and collects its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

inline bool have_tool(const std::string& name) {
  return run_command("command -v " + name).status == 0;
}

}  // namespace qel::http::testing
