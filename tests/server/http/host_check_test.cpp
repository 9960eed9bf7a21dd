/*
 * Tests the guard that keeps the server to requests meant for this computer. host_is_loopback
 * judges one host string, and request_host_allowed and request_origin_allowed apply it to every
 * Host, authority and Origin a request carries. with_host_check wraps a handler so that a refused
 * request gets a fixed 403 JSON answer and the handler never runs.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "server/http/host_check.h"

namespace qel::http {
namespace {

// Only localhost in any letter case, 127.a.b.c in plain decimal and [::1] pass, each with an
// optional port no greater than 65535; "localhost:" passes with its empty port. A trailing dot, a
// longer name that merely begins with one of these, leading zeros, hex and the IPv4-mapped IPv6
// form are refused.
TEST(HostIsLoopback, Table) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:8787", true},
      {"localhost:", true},
      {"127.0.0.1", true},
      {"127.0.0.1:8787", true},
      {"127.255.3.4:1", true},
      {"[::1]", true},
      {"[::1]:8787", true},
      {"", false},
      {"rebind.example", false},
      {"rebind.example:8787", false},
      {"localhost.", false},
      {"localhost.rebind.example", false},
      {"127.0.0.1.rebind.example", false},
      {"128.0.0.1", false},
      {"10.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.1.5", false},
      {"127.0.0.256", false},
      {"127.00.0.1", false},
      {"0x7f.0.0.1", false},
      {"127.0.0.1:port", false},
      {"127.0.0.1:65536", false},
      {"localhost:80:80", false},
      {"[::2]", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[::ffff:127.0.0.1]", false},
  };
  // Streaming the host into the failure message names the failing row.
  for (const auto& c : cases) EXPECT_EQ(host_is_loopback(c.host), c.loopback) << c.host;
}

TEST(RequestHostAllowed, AbsentHostPassesAndEveryGivenNameMustBeLoopback) {
  Request none("GET", "/");
  EXPECT_TRUE(request_host_allowed(none));

  Request h1("GET", "/");
  h1.headers().add("Host", "localhost:8787");
  EXPECT_TRUE(request_host_allowed(h1));
  // Every Host header is checked, so a loopback first one does not excuse a later one.
  h1.headers().add("Host", "rebind.example");  // a second Host does not sneak past
  EXPECT_FALSE(request_host_allowed(h1));

  Request h2("GET", "/");
  // The authority is judged like Host, and when both are present both must pass.
  h2.set_authority("rebind.example");
  EXPECT_FALSE(request_host_allowed(h2));
  h2.set_authority("[::1]:1");
  EXPECT_TRUE(request_host_allowed(h2));
  h2.headers().add("host", "rebind.example");
  EXPECT_FALSE(request_host_allowed(h2));
}

// A page of another site may send a form or a plain-text POST to 127.0.0.1 without asking
// first; the browser names that page in Origin, and only pages of this computer are served.
TEST(RequestOriginAllowed, AbsentOriginPassesAndEveryGivenOneMustBeOfThisComputer) {
  struct Case {
    const char* origin;
    bool allowed;
  };
  // An origin here is a scheme of http or https in any case, a loopback host and an optional port,
  // with no path; "null" and a bare host:port are refused.
  const Case cases[] = {
      {"http://127.0.0.1:8787", true},
      {"http://localhost:5173", true},
      {"HTTPS://LOCALHOST", true},
      {"http://[::1]:8787", true},
      {"https://evil.example", false},
      {"http://evil.example:8787", false},
      {"http://127.0.0.1.evil.example", false},
      {"null", false},  // a sandboxed frame or a file
      {"", false},
      {"127.0.0.1:8787", false},
      {"ftp://127.0.0.1", false},
      {"http://127.0.0.1:8787/path", false},
  };
  // Each request carries a loopback Host, so only its Origin decides the result.
  for (const auto& c : cases) {
    Request r("POST", "/api/account/logout");
    r.headers().add("Host", "127.0.0.1:8787");
    r.headers().add("Origin", c.origin);
    EXPECT_EQ(request_origin_allowed(r), c.allowed) << c.origin;
  }
  Request none("POST", "/");
  EXPECT_TRUE(request_origin_allowed(none));
  // As with Host, every Origin header counts.
  Request two("POST", "/");
  two.headers().add("Origin", "http://localhost");
  two.headers().add("Origin", "https://evil.example");
  EXPECT_FALSE(request_origin_allowed(two));
}

TEST(HostCheck, CrossSiteOriginIsRefusedBeforeTheHandler) {
  bool ran = false;
  Handler h = with_host_check([&](Request&) -> boost::asio::awaitable<Response> {
    ran = true;
    co_return Response::text(200, "ran");
  });
  Request r("POST", "/api/account/logout");
  r.headers().add("Host", "127.0.0.1:8787");
  r.headers().add("Origin", "https://evil.example");
  // run() returns only once the spawned coroutine has finished, so ran and got are final when
  // checked.
  boost::asio::io_context io;
  Response got;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { got = co_await h(r); },
                        boost::asio::detached);
  io.run();
  EXPECT_FALSE(ran);
  EXPECT_EQ(got.status, 403);
  // An Origin refusal has its own message, not the one forbidden_host_response gives.
  EXPECT_EQ(got.body,
            R"({"error":"This server answers only pages served from this computer (localhost, 127.0.0.1 or [::1])."})");
}

TEST(ForbiddenHost, AnswerIsTheFixedJson) {
  auto r = forbidden_host_response();
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"error":"This server answers only requests addressed to this computer (localhost, 127.0.0.1 or [::1])."})");
}

}  // namespace
}  // namespace qel::http
