/*
 * Tests HttpClient against HttpStub, a local server that records each request and answers through
 * a handler given per test. The fixture's run() spawns one send coroutine on its io_context and
 * drives the context until no work is left, so each call is one complete transfer. Tests that need
 * many transfers at once spawn them directly and run the loop once. The checks cover the exact
 * request put on the wire, how replies, caps, sinks and failures come back, rejection of malformed
 * requests before connecting, and how many idle connections stay open.
 */
#include "platform/http_client/http_client.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <optional>

#include "support/http_stub.h"

namespace qel::platform {
namespace {
namespace asio = boost::asio;
using test::HttpStub;
using test::StubReply;
using test::StubRequest;

struct Fixture : ::testing::Test {
  asio::io_context ioc;
  // The shared client has user agent TestAgent/1, a 10 s time limit and no reply cap.
  std::shared_ptr<HttpClient> client = make("TestAgent/1");

  // cap defaults to SIZE_MAX, meaning no practical limit. value() assumes create succeeds with
  // these options.
  std::shared_ptr<HttpClient> make(std::string ua, std::size_t cap = SIZE_MAX) {
    HttpClientOptions o;
    o.user_agent = std::move(ua);
    o.time_limit = std::chrono::seconds(10);
    o.reply_cap = cap;
    return HttpClient::create(ioc.get_executor(), o).value();
  }

  // The coroutine holds r and out by reference. run() does not return until ioc.run() has finished
  // the coroutine. c falls back to the fixture's client.
  Expected<HttpReply, HttpFailure> run(HttpRequest r, std::shared_ptr<HttpClient> c = nullptr) {
    std::optional<Expected<HttpReply, HttpFailure>> out;
    asio::co_spawn(ioc, [&]() -> asio::awaitable<void> { out.emplace(co_await (c ? c : client)->send(std::move(r))); },
                   asio::detached);
    // restart is needed because an earlier run() left the context stopped, and run on a stopped
    // context returns at once.
    ioc.restart();
    ioc.run();
    // out is filled by now, because ioc.run() returns only after the lone coroutine has ended.
    return std::move(*out);
  }
};

// Header names come in the order received with duplicates kept, so tests can check both order and
// repeats.
std::vector<std::string> names(const StubRequest& r) {
  std::vector<std::string> out;
  for (const auto& [k, v] : r.headers) out.push_back(k);
  return out;
}

TEST_F(Fixture, SendsOnlyTheGivenHeadersPlusUserAgentAndTransport) {
  HttpStub stub([](const StubRequest&) { return test::stub_json(200, "{}"); });
  HttpRequest r;
  // The query holds a repeated key, an empty value and a percent escape, all expected unchanged in
  // the target.
  r.url = stub.base() + "/api/news?a=1&a=2&b=&c=%2F";
  r.headers = {{"X-One", "1"}, {"X-Empty", ""}, {"X-One", "again"}};
  auto reply = run(r);
  ASSERT_TRUE(reply) << reply.error().text;
  auto req = stub.requests().at(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/api/news?a=1&a=2&b=&c=%2F");
  // Only Host and User-Agent are added, ahead of the caller's headers. Those keep their order,
  // their duplicate and their empty value.
  EXPECT_EQ(names(req), (std::vector<std::string>{"Host", "User-Agent", "X-One", "X-Empty", "X-One"}));
  EXPECT_EQ(req.values("User-Agent"), std::vector<std::string>{"TestAgent/1"});
  EXPECT_EQ(req.values("X-Empty"), std::vector<std::string>{""});
}

TEST_F(Fixture, BodiesAndMethods) {
  HttpStub stub([](const StubRequest&) { return test::stub_json(200, "{}"); });
  // 3 << 20 is 3,145,728 bytes.
  std::string big(3 << 20, 'x');  // large enough that curl would normally ask for 100-continue
  // Content-Length is expected for POST, PUT and PATCH even with an empty body, and for a GET that
  // has a body. It is absent for the bodiless DELETE and OPTIONS.
  struct Case {
    std::string method, body;
    bool content_length;
  } cases[] = {
      {"POST", big, true}, {"POST", "", true},   {"PUT", "{\"a\":1}", true}, {"PATCH", "", true},
      {"DELETE", "", false}, {"GET", "q", true}, {"OPTIONS", "", false},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = stub.base() + "/x";
    r.body = c.body;
    ASSERT_TRUE(run(r)) << c.method;
    auto req = stub.requests().back();
    EXPECT_EQ(req.method, c.method);
    EXPECT_EQ(req.body, c.body) << c.method;
    EXPECT_EQ(req.has("Content-Length"), c.content_length) << c.method << " " << req.raw_head;
    // None of these headers is added on its own. The request after the loop shows that a
    // caller-given Content-Type passes through.
    EXPECT_FALSE(req.has("Content-Type")) << c.method;
    EXPECT_FALSE(req.has("Expect")) << c.method;
    EXPECT_FALSE(req.has("Accept")) << c.method;
    EXPECT_FALSE(req.has("Accept-Encoding")) << c.method;
  }
  HttpRequest typed;
  typed.method = "POST";
  typed.url = stub.base() + "/y";
  typed.headers = {{"Content-Type", "application/json"}};
  typed.body = "{}";
  ASSERT_TRUE(run(typed));
  EXPECT_EQ(stub.requests().back().values("Content-Type"), std::vector<std::string>{"application/json"});
}

TEST_F(Fixture, ReplyStatusHeadersAndBodyComeBackAsSent) {
  HttpStub stub([](const StubRequest& r) {
    if (r.target == "/moved") return test::stub_reply(302, {{"Location", "/elsewhere"}}, "moved");
    if (r.method == "HEAD")
      return StubReply{"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 99\r\n\r\n"};
    return test::stub_reply(404, {{"Content-Type", "application/json"}, {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}},
                            "{\"error\":\"no\"}");
  });
  HttpRequest r;
  r.url = stub.base() + "/missing";
  auto reply = run(r);
  ASSERT_TRUE(reply);
  // A 404 is a reply, not a failure; its status and body come back as sent.
  EXPECT_EQ(reply->status, 404);
  EXPECT_EQ(reply->body, "{\"error\":\"no\"}");
  // Header lookup ignores case: "content-type" finds the Content-Type the stub sent.
  ASSERT_NE(reply->header("content-type"), nullptr);
  EXPECT_EQ(*reply->header("content-type"), "application/json");
  int cookies = 0;
  // Both Set-Cookie headers are kept, not merged.
  for (auto& [k, v] : reply->headers) cookies += k == "Set-Cookie";
  EXPECT_EQ(cookies, 2);

  r.url = stub.base() + "/moved";  // never followed
  reply = run(r);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  // A count of two requests, with no third, shows the 302 was not followed to /elsewhere.
  EXPECT_EQ(stub.count(), 2u);

  r.method = "HEAD";
  r.url = stub.base() + "/head";
  reply = run(r);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(stub.requests().back().method, "HEAD");
}

TEST_F(Fixture, ReplyCapCountsTheBody) {
  HttpStub stub([](const StubRequest&) { return test::stub_json(200, std::string(1000, ' ')); });
  HttpRequest r;
  r.url = stub.base() + "/x";
  // The 1000-byte body fits a cap of 1000 and fails at 999, so the cap is inclusive and counts
  // body bytes only, not the head.
  r.reply_cap = 1000;
  EXPECT_TRUE(run(r));
  r.reply_cap = 999;
  auto reply = run(r);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().kind, HttpFailure::Kind::TooLarge);
  // A cap set on the client applies when the request sets none.
  auto capped = make("", 999);
  r.reply_cap.reset();
  EXPECT_FALSE(run(r, capped));
}

TEST_F(Fixture, ABodySinkTakesTheBodyPieceByPiece) {
  struct Recorder : BodySink {
    std::vector<std::uint64_t> expected;
    std::string body;
    std::size_t pieces = 0;
    void expect(std::uint64_t n) override { expected.push_back(n); }
    void append(std::string_view piece) override {
      body.append(piece);
      ++pieces;
    }
  };
  std::string sent;
  // 200000 letters cycling a to z. The stub wraps them in quotes, so the body is 200002 bytes.
  for (int i = 0; i < 200000; ++i) sent += static_cast<char>('a' + i % 26);
  HttpStub stub([&](const StubRequest&) { return test::stub_json(200, "\"" + sent + "\""); });
  HttpRequest r;
  r.url = stub.base() + "/x";
  auto sink = std::make_shared<Recorder>();
  r.body_sink = sink;
  auto reply = run(r);
  ASSERT_TRUE(reply) << reply.error().text;
  // With a sink the reply body stays empty. expect is called once with the announced length,
  // 200002.
  EXPECT_EQ(reply->body, "");
  EXPECT_EQ(sink->body, "\"" + sent + "\"");
  EXPECT_EQ(sink->expected, std::vector<std::uint64_t>{sent.size() + 2});
  EXPECT_GE(sink->pieces, 1u);

  // The cap counts what went to the sink.
  r.body_sink = std::make_shared<Recorder>();
  // A cap of 200000 is two bytes short of the 200002 bound for the sink, so the transfer fails as
  // TooLarge.
  r.reply_cap = sent.size();
  auto capped = run(r);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().kind, HttpFailure::Kind::TooLarge);
}

TEST_F(Fixture, FailuresAreOneLineRefusals) {
  HttpStub stub([](const StubRequest& r) {
    if (r.target == "/slow") return StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", std::chrono::seconds(20)};
    // This reply announces 100 bytes and sends ten before closing, so the body breaks off after a
    // complete head.
    return StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten.."};  // then closes
  });
  HttpRequest r;
  // Nothing listens on closed_port, so the connect is refused: a Transport failure with status 0
  // and a one-line text.
  r.url = "http://127.0.0.1:" + std::to_string(test::closed_port()) + "/x";
  auto refused = run(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, HttpFailure::Kind::Transport);
  EXPECT_EQ(refused.error().text.find('\n'), std::string::npos);
  EXPECT_EQ(refused.error().status, 0) << "no reply head came";

  r.url = stub.base() + "/cut";
  auto cut = run(r);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, HttpFailure::Kind::Transport);
  EXPECT_EQ(cut.error().status, 200) << "the body broke off after the head";

  r.url = stub.base() + "/slow";
  // The /slow reply is set to come after 20 s, far beyond the 200 ms limit. The transfer ends as
  // TimedOut before any head arrives, with status 0.
  r.time_limit = std::chrono::milliseconds(200);
  auto slow = run(r);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, HttpFailure::Kind::TimedOut);
  EXPECT_EQ(slow.error().status, 0);
}

TEST_F(Fixture, BadRequestsNeverReachTheWire) {
  HttpStub stub([](const StubRequest&) { return test::stub_json(200, "{}"); });
  const std::string base = stub.base();
  // The cases cover: no scheme or host, a bare path, a missing scheme, an unsupported scheme, an
  // empty host, a CR LF in a header value that would add a header, an embedded NUL (hence the
  // explicit length 8), and a method with a space.
  struct Case {
    std::string url, header_value, method;
  } cases[] = {
      {"not a url", "ok", "GET"},
      {"/api/news", "ok", "GET"},
      {"127.0.0.1:1/api", "ok", "GET"},
      {"ftp://127.0.0.1/x", "ok", "GET"},
      {"http://:80/x", "ok", "GET"},
      {base + "/x", "Bearer a\r\nX-Injected: 1", "GET"},
      {base + "/x", std::string("nul\0here", 8), "GET"},
      {base + "/x", "ok", "GE T"},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = c.method;
    r.url = c.url;
    r.headers = {{"Authorization", c.header_value}};
    auto reply = run(r);
    ASSERT_FALSE(reply) << c.url;
    EXPECT_EQ(reply.error().kind, HttpFailure::Kind::BadRequest) << c.url;
    EXPECT_FALSE(reply.error().text.empty());
  }
  // The stub saw no request, so every refusal happened before connecting.
  EXPECT_EQ(stub.count(), 0u);
  // check_url applies the URL rules on their own; a bare host name without a scheme fails.
  EXPECT_TRUE(check_url(base + "/x"));
  EXPECT_FALSE(check_url("localhost"));
}

TEST_F(Fixture, ManyTransfersShareOneLoop) {
  HttpStub stub([](const StubRequest& r) {
    // Each reply echoes the target after 50 ms. The 24 transfers therefore overlap, and each
    // result can be matched to its index.
    return StubReply{test::stub_json(200, r.target).raw, std::chrono::milliseconds(50)};
  });
  std::vector<std::optional<Expected<HttpReply, HttpFailure>>> out(24);
  for (int i = 0; i < 24; ++i) {
    HttpRequest r;
    r.url = stub.base() + "/n" + std::to_string(i);
    // r is captured by copy because the loop's request is gone before the coroutine runs; i picks
    // the coroutine's own slot.
    asio::co_spawn(ioc, [&, i, r]() -> asio::awaitable<void> { out[i].emplace(co_await client->send(r)); },
                   asio::detached);
  }
  ioc.run();  // one thread drives all of them
  for (int i = 0; i < 24; ++i) {
    ASSERT_TRUE(out[i].has_value());
    auto reply = *out[i];
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->body, "/n" + std::to_string(i));
  }
}

// Client sockets connected to `port` on 127.0.0.1 and still established.
std::size_t established_to(std::uint16_t port) {
  std::ifstream tcp("/proc/self/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  char want[16];
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::size_t n = 0;
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (remote == want && state == "01") ++n;
  }
  return n;
}

// A burst of transfers to a server that keeps its connections alive leaves at most the bound
// of idle connections open for reuse, not one for each transfer that ran at once.
TEST_F(Fixture, IdleConnectionsKeptForReuseAreBounded) {
  HttpStub stub([](const StubRequest&) {
    return StubReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", std::chrono::milliseconds(100), false};
  });
  // The burst is twice the bound plus 16. If every connection opened at once were kept, the count
  // would exceed the bound.
  const int burst = 2 * static_cast<int>(kMaxIdleConnections) + 16;
  std::vector<std::optional<Expected<HttpReply, HttpFailure>>> out(burst);
  for (int i = 0; i < burst; ++i) {
    HttpRequest r;
    r.url = stub.base() + "/";
    asio::co_spawn(ioc, [&, i, r]() -> asio::awaitable<void> { out[i].emplace(co_await client->send(r)); },
                   asio::detached);
  }
  ioc.run();
  for (auto& o : out) ASSERT_TRUE(o && *o);
  // Counted after ioc.run() has returned, when all transfers are done and only the connections
  // kept idle remain.
  EXPECT_LE(established_to(stub.port()), static_cast<std::size_t>(kMaxIdleConnections));
}

TEST(WebClient, UsesTheBrowserStyleAgent) {
  asio::io_context ioc;
  // make_web_client sets its own browser-style agent and a 20 s limit.
  auto web = make_web_client(ioc.get_executor());
  ASSERT_TRUE(web);
  EXPECT_EQ((*web)->options().user_agent, "Mozilla/5.0 (Windows NT 10.0; Win64; x64) TessalyTerminal/0.1");
  EXPECT_EQ((*web)->options().time_limit, std::chrono::seconds(20));
}

}  // namespace
}  // namespace qel::platform
