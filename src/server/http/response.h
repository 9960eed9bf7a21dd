#pragma once
// The one response type every layer and handler produces.
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/http/headers.h"

namespace qel::http {

// Yields the next piece of a streamed body; none ends the body. An exception thrown from it
// breaks the stream off (HTTP/1.1: the connection closes without the last chunk; HTTP/2: the
// stream is reset).
using ChunkSource = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

struct Response {
  int status = 200;  // 100..999; anything else is sent as 500
  Headers headers;   // Content-Length and Transfer-Encoding are set by the listener
  std::string body;  // used when `stream` is empty
  ChunkSource stream;  // when set, the body is sent piece by piece as it comes

  bool is_streamed() const { return static_cast<bool>(stream); }

  // An answer with no body.
  static Response empty(int status);
  // "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // "application/json"; `body` is already-written JSON.
  static Response json(int status, std::string body);
  // A body that comes piece by piece, with the given content type.
  static Response streamed(int status, std::string content_type, ChunkSource source);
};

}  // namespace qel::http
