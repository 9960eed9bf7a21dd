#pragma once
// A reply's body as a client receives it: the body, or every chunk of a streamed one.
#include <string>

#include "server/http/response.h"
#include "server/router/run_async.h"

namespace qel::upstream::test {

inline std::string whole_body(http::Response& r) {
  if (!r.is_streamed()) return r.body;
  return testing_support::run_async([](http::Response& res) -> boost::asio::awaitable<std::string> {
    std::string out;
    while (auto chunk = co_await res.stream()) out += *chunk;
    co_return out;
  }(r));
}

}  // namespace qel::upstream::test
