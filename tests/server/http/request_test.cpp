/*
 * Tests the HTTP request and response types: header order and case-insensitive lookup, splitting a
 * target into path and query, choosing the host, type-keyed extensions and reading the body. A
 * fake BodySource counts how often the request asks it for bytes, and a helper runs the coroutine
 * read_all to completion so each test can check the result in order.
 */
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "server/http/request.h"
#include "server/http/response.h"

namespace qel::http {
namespace {

TEST(Headers, KeepOrderAndSpellingAndMatchNamesCaseInsensitively) {
  Headers h;
  h.add("Accept", "a");
  h.add("X-Two", "1");
  h.add("accept", "b");
  // get returns the first match, "a", even though a second "accept" entry follows.
  EXPECT_EQ(h.get("ACCEPT"), "a");
  ASSERT_EQ(h.get_all("accept").size(), 2u);
  EXPECT_EQ(h.get_all("accept")[1], "b");
  EXPECT_FALSE(h.get("missing"));

  // set replaces every value at the place of the first one
  h.set("ACCEPT", "c");
  // The three entries become two: both Accept values fold into one entry at the first one's place,
  // which keeps the first spelling "Accept".
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h.begin()->name, "Accept");
  EXPECT_EQ(h.begin()->value, "c");
  EXPECT_EQ(std::next(h.begin())->name, "X-Two");

  EXPECT_EQ(h.remove("x-two"), 1u);
  h.set("New", "n");
  // A name that is not present is appended at the end.
  EXPECT_EQ(std::prev(h.end())->name, "New");
}

TEST(Request, TargetSplitsIntoRawPathAndQuery) {
  struct Case {
    std::string target;
    std::string path;
    std::optional<std::string> query;
  };
  // "/api/x?" gives a present but empty query, unlike a target with no '?'. "/a%2Fb?q?r" splits at
  // the first '?' only, and the path stays percent-encoded.
  const Case cases[] = {
      {"/api/health", "/api/health", std::nullopt},
      {"/api/x?a=1&b=%20", "/api/x", "a=1&b=%20"},
      {"/api/x?", "/api/x", ""},
      {"/a%2Fb?q?r", "/a%2Fb", "q?r"},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    Request r("GET", c.target);
    EXPECT_EQ(r.target(), c.target);
    EXPECT_EQ(r.path(), c.path) << c.target;
    if (c.query) {
      ASSERT_TRUE(r.query()) << c.target;
      EXPECT_EQ(*r.query(), *c.query) << c.target;
    } else {
      EXPECT_FALSE(r.query()) << c.target;
    }
  }
}

TEST(Request, HostPrefersAuthorityOverHostHeader) {
  Request r("GET", "/");
  EXPECT_FALSE(r.host());
  r.headers().add("Host", "localhost:1");
  EXPECT_EQ(r.host(), "localhost:1");
  // An authority set after the Host header still wins.
  r.set_authority("127.0.0.1:2");
  EXPECT_EQ(r.host(), "127.0.0.1:2");
}

struct Tenant {
  std::string id;
};

TEST(Request, ExtensionsAreKeyedByType) {
  Request r;
  EXPECT_EQ(r.extensions().get<Tenant>(), nullptr);
  r.extensions().insert(Tenant{"local"});
  r.extensions().insert(7);
  ASSERT_NE(r.extensions().get<Tenant>(), nullptr);
  EXPECT_EQ(r.extensions().get<Tenant>()->id, "local");
  EXPECT_EQ(*r.extensions().get<int>(), 7);
  // Inserting a second value of the same type replaces the first.
  r.extensions().insert(Tenant{"other"});
  EXPECT_EQ(r.extensions().get<Tenant>()->id, "other");
  EXPECT_TRUE(r.extensions().remove<Tenant>());
  EXPECT_EQ(r.extensions().get<Tenant>(), nullptr);
}

// A connection-side body that records how it was asked.
class FakeSource : public BodySource {
 public:
  explicit FakeSource(std::string data) : data_(std::move(data)) {}
  // Only data strictly longer than the limit is refused, so "12345" passes with limit 5 and fails
  // with limit 4.
  boost::asio::awaitable<Expected<std::string, BodyError>> read_all(std::size_t limit) override {
    ++calls;
    if (data_.size() > limit) {
      co_return unexpected(BodyError{BodyError::Kind::TooLarge, "too large"});
    }
    co_return data_;
  }
  int calls = 0;

 private:
  std::string data_;
};

// Runs read_all on a private io_context. run returns only after the single coroutine finishes, so
// out is set before it is moved out.
Expected<std::string, BodyError> read(Request& r, std::size_t limit) {
  boost::asio::io_context io;
  std::optional<Expected<std::string, BodyError>> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await r.read_all(limit)); },
      boost::asio::detached);
  io.run();
  return std::move(*out);
}

TEST(Request, BodyIsReadOnceAndEachLimitApplies) {
  Request r("POST", "/");
  auto src = std::make_shared<FakeSource>("12345");
  r.set_body_source(src);
  auto whole = read(r, 5);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "12345");
  auto again = read(r, 5);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "12345");
  // The stored body is checked against each new limit: 5 bytes against 4 fails without asking the
  // source again, so calls stays 1.
  auto smaller = read(r, 4);
  ASSERT_FALSE(smaller);
  EXPECT_EQ(smaller.error().kind, BodyError::Kind::TooLarge);
  EXPECT_EQ(src->calls, 1);
}

TEST(Request, RefusedBodyStaysRefusedAndSetBodyReplacesIt) {
  Request r("POST", "/");
  r.set_body_source(std::make_shared<FakeSource>("12345"));
  auto first = read(r, 2);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, BodyError::Kind::TooLarge);
  // After a refusal even a larger limit fails, because the source was consumed and nothing was
  // kept.
  EXPECT_FALSE(read(r, 100));  // the bytes are gone
  r.set_body("rebuilt");
  EXPECT_EQ(*read(r, 100), "rebuilt");
  Request none("GET", "/");
  // A request with no body source reads as an empty string, even with limit 0.
  EXPECT_EQ(*read(none, 0), "");
}

TEST(Response, MakersSetTypeAndBody) {
  auto t = Response::text(404, "no");
  EXPECT_EQ(t.status, 404);
  EXPECT_EQ(t.headers.get("content-type"), "text/plain; charset=utf-8");
  auto j = Response::json(200, "{}");
  EXPECT_EQ(j.headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(j.is_streamed());
  // empty sets neither a content type nor a body.
  auto e = Response::empty(405);
  EXPECT_TRUE(e.headers.empty());
  EXPECT_TRUE(e.body.empty());
}

}  // namespace
}  // namespace qel::http
