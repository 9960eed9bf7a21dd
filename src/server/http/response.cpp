/*
 * Builds the four kinds of Response. Each starts from a default Response and sets the status.
 * Every kind except the empty one adds one content-type header, then moves in either the body text
 * or the chunk source.
 */
#include "server/http/response.h"

namespace qel::http {

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Response Response::json(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

Response Response::streamed(int status, std::string content_type, ChunkSource source) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.stream = std::move(source);
  return r;
}

}  // namespace qel::http
