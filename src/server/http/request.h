#pragma once
// The one request type every layer and handler sees, whatever the protocol it came over.
#include <any>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "server/http/headers.h"

namespace qel::http {

enum class Version { Http10, Http11, Http2 };

struct BodyError {
  enum class Kind {
    TooLarge,  // more bytes came than the limit asked for
    Failed,    // the connection broke, or the body was already consumed
  };
  Kind kind;
  std::string message;
};

// Where a body not yet read comes from: the connection that carries the request.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body. Holds at most limit + 1 bytes: one byte over the limit ends the read
  // with Kind::TooLarge. Called at most once.
  virtual boost::asio::awaitable<Expected<std::string, BodyError>> read_all(std::size_t limit) = 0;
};

// Values keyed by their type, put on a request by one layer for the layers and handlers after it.
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    items_[std::type_index(typeid(T))] = std::move(value);
  }
  template <class T>
  T* get() {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  const T* get() const {
    auto it = items_.find(std::type_index(typeid(T)));
    return it == items_.end() ? nullptr : std::any_cast<T>(&it->second);
  }
  template <class T>
  bool remove() {
    return items_.erase(std::type_index(typeid(T))) > 0;
  }

 private:
  std::unordered_map<std::type_index, std::any> items_;
};

class Request {
 public:
  Request() = default;
  // A request with no body (tests, rebuilt requests): `target` is the raw request target.
  Request(std::string method, std::string target);

  const std::string& method() const { return method_; }
  void set_method(std::string m) { method_ = std::move(m); }

  // The request target as received ("/api/x?a=1"), undecoded.
  const std::string& target() const { return target_; }
  void set_target(std::string t);
  // The target up to the first "?", undecoded ("" when the target is empty).
  std::string_view path() const;
  // The text after the first "?", undecoded; none when no "?" came ("" when "?" ended it).
  std::optional<std::string_view> query() const;

  Version version() const { return version_; }
  void set_version(Version v) { version_ = v; }

  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }

  // The host the client addressed: ":authority" on HTTP/2 when present, else the first Host
  // header; none when neither came.
  std::optional<std::string_view> host() const;
  void set_authority(std::string a) { authority_ = std::move(a); }

  // Reads the whole body, refusing one over `limit` bytes (BodyError::Kind::TooLarge). A body
  // already read is kept, so a later call sees the same bytes (measured against its own limit).
  boost::asio::awaitable<Expected<std::string, BodyError>> read_all(std::size_t limit);
  // Gives the request a body held in memory, in place of whatever it had.
  void set_body(std::string body);
  // Gives the request a body still to be read from its connection.
  void set_body_source(std::shared_ptr<BodySource> source);

  Extensions& extensions() { return extensions_; }
  const Extensions& extensions() const { return extensions_; }

 private:
  std::string method_ = "GET";
  std::string target_ = "/";
  Version version_ = Version::Http11;
  Headers headers_;
  std::optional<std::string> authority_;
  std::shared_ptr<BodySource> source_;
  std::optional<std::string> body_;  // set once read or given
  std::optional<BodyError> body_error_;
  Extensions extensions_;
};

}  // namespace qel::http
