#include <charconv>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "server/http/host_check.h"
#include "server/http/test_server.h"

namespace qel::http {
namespace {

// One raw HTTP/2 frame: 24-bit length, type, flags, 31-bit stream id, payload.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = payload.size();
  for (int shift : {16, 8, 0}) f += static_cast<char>((n >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

using testing::CommandResult;
using testing::RawClient;
using testing::run_command;
using testing::TestServer;

std::size_t query_number(const Request& r, std::string_view key) {
  auto q = r.query().value_or("");
  auto p = q.find(std::string(key) + "=");
  if (p == std::string_view::npos) return 0;
  std::size_t v = 0;
  std::from_chars(q.data() + p + key.size() + 1, q.data() + q.size(), v);
  return v;
}

// Answers by path: what the request looked like, its body under a limit, a stream, a failure.
// "/wait" holds until "/open" has run (or 5 s pass), to show two streams served at once.
struct Routes {
  explicit Routes(boost::asio::any_io_executor ex) : opened(ex) {}
  ShutdownSignal opened;

  boost::asio::awaitable<Response> operator()(Request& r) {
    auto path = r.path();
    if (path == "/echo") {
      std::string out = "method=" + r.method() + "\npath=" + std::string(r.path()) + "\nquery=" +
                        (r.query() ? std::string(*r.query()) : "(none)") + "\nversion=" +
                        (r.version() == Version::Http2 ? "2" : r.version() == Version::Http11 ? "1.1" : "1.0") +
                        "\n";
      for (const auto& h : r.headers()) out += h.name + ": " + h.value + "\n";
      co_return Response::text(200, out);
    }
    if (path == "/body") {
      auto body = co_await r.read_all(query_number(r, "limit"));
      if (!body) {
        co_return body.error().kind == BodyError::Kind::TooLarge ? Response::text(413, "too large")
                                                                 : Response::text(400, "unreadable");
      }
      co_return Response::text(200, "got " + std::to_string(body->size()) + ":" + *body);
    }
    if (path == "/ignore") co_return Response::text(200, "ignored");
    if (path == "/big") co_return Response::text(200, std::string(query_number(r, "n"), 'x'));
    if (path == "/stream") {
      auto left = std::make_shared<int>(3);
      co_return Response::streamed(200, "application/x-ndjson",
                                   [left]() -> boost::asio::awaitable<std::optional<std::string>> {
                                     if (*left == 0) co_return std::nullopt;
                                     co_return "{\"n\":" + std::to_string((*left)--) + "}\n";
                                   });
    }
    if (path == "/throw") throw std::runtime_error("boom");
    if (path == "/status") co_return Response::empty(static_cast<int>(query_number(r, "s")));
    if (path == "/open") {
      opened.request();
      co_return Response::text(200, "opened\n");
    }
    if (path == "/wait") {
      boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor,
                                      std::chrono::seconds(5));
      limit.async_wait([this](auto ec) {
        if (!ec) opened.request();
      });
      co_await opened.wait();
      limit.cancel();
      co_return Response::text(200, "waited\n");
    }
    co_return Response::text(404, "no such test route");
  }
};

struct ServerWithRoutes {
  ServerWithRoutes(ServeOptions o = {})
      : routes(std::make_shared<Routes>(boost::asio::system_executor())),
        server([r = routes](Request& req) { return (*r)(req); }, o) {}
  std::shared_ptr<Routes> routes;
  TestServer server;
};

std::string curl(const TestServer& s, const std::string& args, const std::string& path) {
  return run_command("curl -sS --max-time 10 " + args + " '" + s.url(path) + "'").out;
}

#define REQUIRE_TOOL(name) \
  if (!testing::have_tool(name)) GTEST_SKIP() << name << " is not installed"

struct Protocol {
  const char* name;
  const char* curl_args;
  const char* status_line;  // as curl prints it
};
const Protocol kProtocols[] = {
    {"HTTP/1.1", "--http1.1", "HTTP/1.1 200 OK"},
    {"h2c", "--http2-prior-knowledge", "HTTP/2 200"},
};

TEST(Listener, OnePortServesBothProtocols) {
  REQUIRE_TOOL("curl");
  ServerWithRoutes sw;
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    std::string echo = curl(sw.server, std::string(p.curl_args) + " -i", "/echo?a=1&b=%20");
    EXPECT_NE(echo.find(p.status_line), std::string::npos) << echo;
    EXPECT_NE(echo.find("path=/echo\nquery=a=1&b=%20\n"), std::string::npos) << echo;
    EXPECT_NE(echo.find(std::string("version=") + (p.name[0] == 'h' ? "2" : "1.1")), std::string::npos);
    // The "?" alone is a query, an empty one.
    EXPECT_NE(curl(sw.server, p.curl_args, "/echo?").find("query=\n"), std::string::npos);
    EXPECT_NE(curl(sw.server, p.curl_args, "/echo").find("query=(none)\n"), std::string::npos);
    // A large answer arrives whole (HTTP/2 flow control over several windows).
    EXPECT_EQ(curl(sw.server, p.curl_args, "/big?n=1000000").size(), 1000000u);
    // A failing handler is a 500, not a dropped connection.
    EXPECT_NE(curl(sw.server, std::string(p.curl_args) + " -i", "/throw").find(p.name[0] == 'h' ? "HTTP/2 500" : "HTTP/1.1 500"),
              std::string::npos);
  }
}

TEST(Listener, HeadSendsTheHeadOfGetWithoutBody) {
  REQUIRE_TOOL("curl");
  ServerWithRoutes sw;
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    std::string head = curl(sw.server, std::string(p.curl_args) + " -I", "/big?n=1234");
    EXPECT_TRUE(head.find("content-length: 1234") != std::string::npos ||
                head.find("Content-Length: 1234") != std::string::npos)
        << head;
    EXPECT_EQ(head.find("xxxx"), std::string::npos);
  }
  // byte-exact on HTTP/1.1: the next answer follows the head directly on a kept-alive connection
  RawClient c(sw.server.port());
  c.send("HEAD /big?n=5 HTTP/1.1\r\nHost: localhost\r\n\r\nGET /big?n=2 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string first = c.read_response(true);
  EXPECT_NE(first.find("Content-Length: 5\r\n"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n")) << first;
  std::string second = c.read_response();
  EXPECT_TRUE(second.starts_with("HTTP/1.1 200 OK\r\n")) << second;
  EXPECT_TRUE(second.ends_with("\r\n\r\nxx")) << second;
}

TEST(Listener, StreamedAnswerIsChunkedOnHttp1AndDataOnHttp2) {
  REQUIRE_TOOL("curl");
  ServerWithRoutes sw;
  std::string h1 = curl(sw.server, "--http1.1 -i", "/stream");
  EXPECT_NE(h1.find("Transfer-Encoding: chunked"), std::string::npos) << h1;
  EXPECT_TRUE(h1.ends_with("{\"n\":3}\n{\"n\":2}\n{\"n\":1}\n")) << h1;
  std::string raw = curl(sw.server, "--http1.1 --raw", "/stream");
  EXPECT_EQ(raw, "8\r\n{\"n\":3}\n\r\n8\r\n{\"n\":2}\n\r\n8\r\n{\"n\":1}\n\r\n0\r\n\r\n");
  std::string h2 = curl(sw.server, "--http2-prior-knowledge -i", "/stream");
  EXPECT_NE(h2.find("HTTP/2 200"), std::string::npos);
  EXPECT_NE(h2.find("content-type: application/x-ndjson"), std::string::npos);
  EXPECT_TRUE(h2.ends_with("{\"n\":3}\n{\"n\":2}\n{\"n\":1}\n")) << h2;
}

TEST(Listener, Http2StreamsOfOneConnectionAreServedAtOnce) {
  REQUIRE_TOOL("nghttp");
  ServerWithRoutes sw;
  // "/wait" can only finish early if "/open", sent after it on the same connection, runs
  // while it waits.
  auto start = std::chrono::steady_clock::now();
  CommandResult r = run_command("timeout 20 nghttp '" + sw.server.url("/wait") + "' '" +
                                sw.server.url("/open") + "'");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("waited\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("opened\n"), std::string::npos) << r.out;
  EXPECT_LT(took, std::chrono::seconds(4)) << "the second stream waited for the first";
}

// An HTTP/2 client that opens streams and resets them at once cannot start more handlers than
// the streams a connection may hold: a handler still running counts, whether or not its stream
// was reset, and a stream beyond that is refused.
TEST(Listener, Http2StreamsResetAtOnceDoNotPileUpRunningHandlers) {
  struct Count {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> started{0};
  };
  auto count = std::make_shared<Count>();
  auto release = std::make_shared<ShutdownSignal>(boost::asio::system_executor());
  TestServer server([count, release](Request&) -> boost::asio::awaitable<Response> {
    int now = ++count->running;
    ++count->started;
    for (int m = count->most.load(); now > m && !count->most.compare_exchange_weak(m, now);) {
    }
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
    limit.async_wait([release](auto ec) {
      if (!ec) release->request();
    });
    co_await release->wait();
    limit.cancel();
    --count->running;
    co_return Response::text(200, "held");
  });
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "");
  // GET http "/hold" at localhost, then RST_STREAM (CANCEL), 500 times.
  const std::string block("\x82\x86\x04\x05/hold\x01\x09localhost", 20);
  for (std::uint32_t id = 1; id < 1000; id += 2) {
    bytes += frame(1, 0x5, id, block);
    bytes += frame(3, 0, id, std::string("\0\0\0\x08", 4));
  }
  RawClient c(server.port());
  c.send(bytes);
  // The handlers that were let in have started (the others were refused).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_GT(count->started.load(), 0);
  EXPECT_LE(count->most.load(), 128);
  release->request();
}

// A body that its handler has not read yet holds back only its own stream: the connection's
// window is handed back as bytes arrive, so the client can go on sending the bodies of other
// requests on the same connection.
TEST(Listener, Http2UnreadBodyDoesNotStallTheConnectionWindow) {
  auto release = std::make_shared<ShutdownSignal>(boost::asio::system_executor());
  TestServer server([release](Request&) -> boost::asio::awaitable<Response> {
    boost::asio::steady_timer limit(co_await boost::asio::this_coro::executor, std::chrono::seconds(5));
    limit.async_wait([release](auto ec) {
      if (!ec) release->request();
    });
    co_await release->wait();
    limit.cancel();
    co_return Response::text(200, "held");
  });
  // POST http "/hold" at localhost, and the connection's whole first window as its body.
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(4, 0, 0, "");
  bytes += frame(1, 0x4, 1, std::string("\x83\x86\x04\x05/hold\x01\x09localhost", 20));
  for (std::size_t left = 65535; left > 0;) {
    std::size_t n = std::min<std::size_t>(left, 16384);
    bytes += frame(0, 0, 1, std::string(n, 'b'));
    left -= n;
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  sock.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  boost::asio::write(sock, boost::asio::buffer(bytes));
  // Frames from the server until a WINDOW_UPDATE for the connection (stream 0) comes.
  auto saw_update = std::async(std::launch::async, [&] {
    std::string got;
    char buf[4096];
    boost::system::error_code ec;
    while (true) {
      std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      if (ec) return false;
      got.append(buf, n);
      for (std::size_t at = 0; at + 9 <= got.size();) {
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(got[at + i]); };
        std::size_t len = (std::size_t(b(0)) << 16) | (std::size_t(b(1)) << 8) | b(2);
        std::uint32_t stream = ((std::uint32_t(b(5)) & 0x7f) << 24) | (std::uint32_t(b(6)) << 16) |
                               (std::uint32_t(b(7)) << 8) | b(8);
        if (b(3) == 0x8 && stream == 0) return true;
        if (at + 9 + len > got.size()) break;
        at += 9 + len;
      }
    }
  });
  bool updated = saw_update.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  release->request();
  boost::system::error_code ignored;
  sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  EXPECT_TRUE(updated && saw_update.get());
}

TEST(Listener, BindsLoopbackAddressOnly) {
  ServerWithRoutes sw;
  EXPECT_NO_THROW(RawClient(sw.server.port(), "127.0.0.1"));
  EXPECT_THROW(RawClient(sw.server.port(), "127.0.0.2"), boost::system::system_error);
}

TEST(Listener, BindingATakenPortFails) {
  ServerWithRoutes sw;
  Runtime rt(1, 1);
  auto again = bind_loopback(rt.executor(), sw.server.port());
  ASSERT_FALSE(again);
  EXPECT_FALSE(again.error().empty());
}

TEST(Listener, HostCheckOnBothProtocols) {
  REQUIRE_TOOL("curl");
  auto routes = std::make_shared<Routes>(boost::asio::system_executor());
  TestServer server(with_host_check([routes](Request& r) { return (*routes)(r); }));
  const std::string refused =
      R"({"error":"This server answers only requests addressed to this computer (localhost, 127.0.0.1 or [::1])."})";
  struct Case {
    const char* host_arg;
    bool served;
  };
  const Case cases[] = {
      {"", true},  // curl's own Host: 127.0.0.1:port
      {"-H 'Host: localhost:8787'", true},
      {"-H 'Host: [::1]'", true},
      {"-H 'Host: rebind.example'", false},
      {"-H 'Host: 127.0.0.1.rebind.example:8787'", false},
  };
  for (const auto& p : kProtocols) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + " " + c.host_arg);
      std::string out = run_command("curl -sS --max-time 10 -o - -w '|%{http_code}' " +
                                    std::string(p.curl_args) + " " + c.host_arg + " '" +
                                    server.url("/echo") + "'")
                            .out;
      if (c.served) {
        EXPECT_TRUE(out.ends_with("|200")) << out;
      } else {
        EXPECT_EQ(out, refused + "|403");
      }
    }
  }
  // No Host at all (HTTP/1.0 without one) is this computer's own client.
  RawClient c(server.port());
  c.send("GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(c.read_response().starts_with("HTTP/1.0 200 OK\r\n"));
}

// A target in absolute form is checked by its own host and routed by its path.
TEST(Listener, AbsoluteFormTargetIsCheckedByItsHostAndRoutedByItsPath) {
  auto routes = std::make_shared<Routes>(boost::asio::system_executor());
  TestServer server(with_host_check([routes](Request& r) { return (*routes)(r); }));
  struct Case {
    const char* target;
    const char* host;
    const char* seen;  // the echoed path and query; nullptr: refused with 403
  };
  const Case cases[] = {
      {"http://localhost:8787/echo?a=1", "localhost", "path=/echo\nquery=a=1\n"},
      {"HTTP://127.0.0.1/echo", "localhost", "path=/echo\nquery=(none)\n"},
      {"http://rebind.example/echo", "localhost", nullptr},
      {"http://rebind.example:8787/api/health", "127.0.0.1", nullptr},
      {"http://user@localhost/echo", "localhost", nullptr},
      {"http://localhost/echo", "rebind.example", nullptr},
      {"/echo?u=http://rebind.example/", "localhost", "path=/echo\nquery=u=http://rebind.example/\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawClient client(server.port());
    client.send(std::string("GET ") + c.target + " HTTP/1.1\r\nHost: " + c.host +
                "\r\nConnection: close\r\n\r\n");
    std::string got = client.read_response();
    if (c.seen) {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      EXPECT_NE(got.find(c.seen), std::string::npos) << got;
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 403 Forbidden\r\n")) << got;
    }
  }
  // Without a path the target is the root.
  RawClient client(server.port());
  client.send("GET http://localhost:1 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  std::string got = client.read_response();
  EXPECT_NE(got.find("no such test route"), std::string::npos) << got;
}

TEST(Listener, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  ServerWithRoutes sw;
  {
    RawClient c(sw.server.port());
    c.send("POST /body?limit=100 HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(c.read_response(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send("hello");
    std::string r = c.read_response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_TRUE(r.ends_with("got 5:hello")) << r;
  }
  {
    // The handler answers without the body: no "100 Continue", and the connection closes
    // since the client may still be waiting to send.
    RawClient c(sw.server.port());
    c.send("POST /ignore HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
    std::string r = c.read_response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 200 OK\r\n")) << r;
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST(Listener, BodyLimitOnBothProtocols) {
  REQUIRE_TOOL("curl");
  ServerWithRoutes sw;
  for (const auto& p : kProtocols) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(curl(sw.server, std::string(p.curl_args) + " --data-binary 0123456789", "/body?limit=10"),
              "got 10:0123456789");
    EXPECT_EQ(curl(sw.server, std::string(p.curl_args) + " --data-binary 0123456789x", "/body?limit=10"),
              "too large");
    // Larger than a flow-control window, read whole; one byte over the limit refused.
    const std::string file = ::testing::TempDir() + "/qel_http_body";
    std::FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::string big(300000, 'z');
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
    std::string whole = curl(sw.server, std::string(p.curl_args) + " --data-binary @" + file, "/body?limit=300000");
    EXPECT_EQ(whole, "got 300000:" + big);
    EXPECT_EQ(curl(sw.server, std::string(p.curl_args) + " --data-binary @" + file, "/body?limit=299999"),
              "too large");
    // Bodies left unread do not use up the connection: an upload after them on it goes through.
    // On HTTP/2 each refused stream is reset with "no error" (which this curl takes for a
    // failure, nghttp not), and what it had sent must go back to the connection's window:
    // eight refusals hold more than the whole window.
    std::string command;
    if (p.name[0] == 'h') {
      if (!testing::have_tool("nghttp")) continue;
      command = "timeout 20 nghttp -d " + file;
      for (int i = 0; i < 8; ++i) command += " '" + sw.server.url("/body?limit=10&i=" + std::to_string(i)) + "'";
    } else {
      command = "curl -sS --max-time 10 --http1.1 --data-binary @" + file + " '" + sw.server.url("/ignore") + "'";
    }
    std::string all = run_command(command + " '" + sw.server.url("/body?limit=300000") + "'").out;
    EXPECT_NE(all.find("got 300000:" + big), std::string::npos) << all.substr(0, 200);
  }
}

TEST(Listener, UnreadOrRefusedBodyIsDrainedAndTheConnectionGoesOn) {
  ServerWithRoutes sw;
  RawClient c(sw.server.port());
  c.send("POST /ignore HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello"
         "POST /body?limit=2 HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
         "GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(c.read_response().ends_with("ignored"));
  EXPECT_TRUE(c.read_response().starts_with("HTTP/1.1 413 "));
  std::string third = c.read_response();
  EXPECT_TRUE(third.starts_with("HTTP/1.1 200 OK")) << third;
  EXPECT_NE(third.find("path=/echo"), std::string::npos);
}

TEST(Listener, BodyTooLargeToDrainClosesTheConnection) {
  ServerWithRoutes sw;
  RawClient c(sw.server.port());
  std::string body(200 * 1024, 'b');
  c.send("POST /body?limit=10 HTTP/1.1\r\nHost: localhost\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n");
  std::thread sender([&] {
    try {
      c.send(body);
    } catch (...) {
    }
  });
  std::string r = c.read_response();
  sender.join();
  EXPECT_TRUE(r.starts_with("HTTP/1.1 413 ")) << r;
  EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
}

// A chunk-size line or a trailer that never ends is not buffered without bound: the server
// stops reading it, answers and closes, whether or not the handler reads the body.
TEST(Listener, EndlessChunkLineOrTrailerClosesTheConnection) {
  ServerWithRoutes sw;
  const std::string endless(1024 * 1024, 'a');
  struct Case {
    const char* name;
    const char* path;
    std::string body_start;
    const char* status_line;
  };
  const Case cases[] = {
      {"extension, body unread", "/ignore", "1;", "HTTP/1.1 200 OK\r\n"},
      {"extension, body read", "/body?limit=100", "1;", "HTTP/1.1 400 "},
      {"trailer, body read", "/body?limit=100", "1\r\na\r\n0\r\nX-Trailer: ", "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(sw.server.port());
    client.send(std::string("POST ") + c.path +
                " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body_start);
    std::thread sender([&] {
      try {
        client.send(endless);
      } catch (...) {
      }
    });
    auto answer = std::async(std::launch::async, [&] { return client.read_response(); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) client.cut();
    std::string r = answer.get();
    sender.join();
    EXPECT_TRUE(r.starts_with(c.status_line)) << r.substr(0, 100);
    EXPECT_NE(r.find("Connection: close"), std::string::npos) << r;
  }
}

// A client that sends nothing, or its head a byte now and then, is closed once the time for a
// request head has run out; one that sends its head in time is served.
TEST(Listener, HeadThatDoesNotComeInTimeClosesTheConnection) {
  ServeOptions options;
  options.head_timeout = std::chrono::milliseconds(300);
  ServerWithRoutes sw(options);
  auto closed_within = [](RawClient& c, std::chrono::seconds limit) {
    auto closed = std::async(std::launch::async, [&] { return c.closed_by_server(); });
    if (closed.wait_for(limit) == std::future_status::ready) return closed.get();
    c.cut();  // the server still holds the connection
    closed.get();
    return false;
  };
  {
    SCOPED_TRACE("silent");
    RawClient c(sw.server.port());
    EXPECT_TRUE(closed_within(c, std::chrono::seconds(5)));
  }
  {
    SCOPED_TRACE("trickling after a request");
    RawClient c(sw.server.port());
    c.send("GET /echo HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_NE(c.read_response().find("path=/echo"), std::string::npos);
    std::thread trickle([&] {
      try {
        for (char ch : std::string("GET /echo HTTP/1.1\r\nHost: local")) {
          c.send(std::string(1, ch));
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      } catch (...) {
      }
    });
    EXPECT_TRUE(closed_within(c, std::chrono::seconds(5)));
    trickle.join();
  }
  {
    SCOPED_TRACE("h2c preface never completed");
    RawClient c(sw.server.port());
    c.send("PRI * HTTP/2.0\r\n");
    EXPECT_TRUE(closed_within(c, std::chrono::seconds(5)));
  }
}

TEST(Listener, OversizedHeadIs431) {
  ServerWithRoutes sw;
  auto request = [](std::size_t header_bytes) {
    return "GET /echo HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(header_bytes, 'a') +
           "\r\n\r\n";
  };
  {
    RawClient c(sw.server.port());
    c.send(request(60 * 1024));
    EXPECT_TRUE(c.read_response().starts_with("HTTP/1.1 200 OK\r\n"));
  }
  {
    RawClient c(sw.server.port());
    c.send(request(70 * 1024));
    std::string r = c.read_response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << r.substr(0, 100);
    EXPECT_TRUE(c.closed_by_server());
  }
  if (testing::have_tool("curl")) {
    // On HTTP/2 the session refuses the stream itself; the server stays up for the next one.
    std::string out = run_command("curl -sS --max-time 10 -o /dev/null -w '%{http_code}' --http2-prior-knowledge -H 'X-Big: " +
                                  std::string(70 * 1024, 'a') + "' '" + sw.server.url("/echo") + "'")
                          .out;
    EXPECT_NE(out, "200");
    EXPECT_NE(curl(sw.server, "--http2-prior-knowledge", "/echo").find("path=/echo"), std::string::npos);
  }
}

TEST(Listener, UpgradeToH2cIsIgnored) {
  ServerWithRoutes sw;
  RawClient c(sw.server.port());
  c.send("GET /echo HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade, HTTP2-Settings\r\n"
         "Upgrade: h2c\r\nHTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n"
         "GET /echo?second HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string first = c.read_response();
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  EXPECT_NE(first.find("version=1.1"), std::string::npos);
  EXPECT_NE(c.read_response().find("query=second"), std::string::npos);
}

TEST(Listener, MalformedRequestIs400ThenClose) {
  ServerWithRoutes sw;
  const char* cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: localhost\r\nContent-Length: x\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header Name: x\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      // Two framings at once: the body's end would be ambiguous, so neither is trusted.
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
      // A transfer coding that does not end in chunked leaves the body's length unknown.
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\nGET /echo HTTP/1.1\r\n\r\n",
      "POST /echo HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
  };
  for (const char* bytes : cases) {
    SCOPED_TRACE(bytes);
    RawClient c(sw.server.port());
    c.send(bytes);
    std::string r = c.read_response();
    EXPECT_TRUE(r.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r;
    EXPECT_TRUE(c.closed_by_server());
  }
}

TEST(Listener, StatusesWithoutBodyAndUnusualCodes) {
  ServerWithRoutes sw;
  RawClient c(sw.server.port());
  c.send("GET /status?s=204 HTTP/1.1\r\nHost: localhost\r\n\r\nGET /status?s=599 HTTP/1.1\r\nHost: localhost\r\n\r\n"
         "GET /status?s=1000 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  std::string r204 = c.read_response();
  EXPECT_TRUE(r204.starts_with("HTTP/1.1 204 No Content\r\n")) << r204;
  EXPECT_EQ(r204.find("Content-Length"), std::string::npos);
  EXPECT_TRUE(c.read_response().starts_with("HTTP/1.1 599 "));
  EXPECT_TRUE(c.read_response().starts_with("HTTP/1.1 500 "));
}

}  // namespace
}  // namespace qel::http
