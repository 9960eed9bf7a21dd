#include <gtest/gtest.h>

#include "server/http/host_check.h"

namespace qel::http {
namespace {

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
  for (const auto& c : cases) EXPECT_EQ(host_is_loopback(c.host), c.loopback) << c.host;
}

TEST(RequestHostAllowed, AbsentHostPassesAndEveryGivenNameMustBeLoopback) {
  Request none("GET", "/");
  EXPECT_TRUE(request_host_allowed(none));

  Request h1("GET", "/");
  h1.headers().add("Host", "localhost:8787");
  EXPECT_TRUE(request_host_allowed(h1));
  h1.headers().add("Host", "rebind.example");  // a second Host does not sneak past
  EXPECT_FALSE(request_host_allowed(h1));

  Request h2("GET", "/");
  h2.set_authority("rebind.example");
  EXPECT_FALSE(request_host_allowed(h2));
  h2.set_authority("[::1]:1");
  EXPECT_TRUE(request_host_allowed(h2));
  h2.headers().add("host", "rebind.example");
  EXPECT_FALSE(request_host_allowed(h2));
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
