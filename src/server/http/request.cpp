/*
 * Splits the request target into path and query, picks the host, and keeps the body either in
 * memory or as a source read once; read_all caches the bytes or the error, and set_body and
 * set_body_source each clear the other's state.
 */
#include "server/http/request.h"

namespace qel::http {

Request::Request(std::string method, std::string target)
    : method_(std::move(method)), target_(std::move(target)) {}

void Request::set_target(std::string t) { target_ = std::move(t); }

std::string_view Request::path() const {
  std::string_view t = target_;
  // With no "?", find gives npos and substr keeps the whole target; "/a?b" gives "/a".
  return t.substr(0, t.find('?'));
}

std::optional<std::string_view> Request::query() const {
  std::string_view t = target_;
  auto q = t.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  return t.substr(q + 1);
}

std::optional<std::string_view> Request::host() const {
  if (authority_) return std::string_view(*authority_);
  return headers_.get("host");
}

boost::asio::awaitable<Expected<std::string, BodyError>> Request::read_all(std::size_t limit) {
  if (!body_ && !body_error_) {
    if (!source_) {
      body_ = std::string();
    } else {
      // The source is moved out before reading, so it is read at most once.
      auto source = std::move(source_);
      auto got = co_await source->read_all(limit);
      if (got) {
        body_ = std::move(got.value());
      } else {
        body_error_ = got.error();
      }
    }
  }
  if (body_error_) {
    if (body_error_->kind == BodyError::Kind::TooLarge) {
      co_return unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    }
    co_return unexpected(*body_error_);
  }
  // A kept body is measured against this call's limit: 10 bytes pass a limit of 20 but fail a
  // later limit of 5.
  if (body_->size() > limit) {
    co_return unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
  }
  co_return *body_;
}

void Request::set_body(std::string body) {
  source_.reset();
  body_error_.reset();
  body_ = std::move(body);
}

void Request::set_body_source(std::shared_ptr<BodySource> source) {
  body_.reset();
  body_error_.reset();
  source_ = std::move(source);
}

}  // namespace qel::http
