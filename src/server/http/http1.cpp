// HTTP/1.1 (and 1.0) on one connection: one request at a time, kept alive while both sides
// agree.
#include <algorithm>
#include <array>
#include <chrono>
#include <chrono>
#include <limits>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "server/http/connection.h"

namespace qel::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using BodyParser = bhttp::request_parser<bhttp::buffer_body>;

struct H1State {
  explicit H1State(std::shared_ptr<Connection> c) : conn(c), deadline(std::move(c)) {}
  std::shared_ptr<Connection> conn;
  Deadline deadline;  // of the wait for a request head, then for its body
  beast::flat_buffer buffer;
  std::optional<BodyParser> parser;
  bool expect_continue = false;  // the client waits for "100 Continue" before the body
  bool continue_sent = false;
  bool broken = false;  // the body could not be read: the connection cannot go on
  // When the body must have arrived, whatever its rate: the body's time limit counted from the
  // end of the head (or from "100 Continue", which the client waits for before sending it).
  std::chrono::steady_clock::time_point body_due;
  bool timed_out = false;  // the body did not arrive by then
};

// Reads body bytes into `out`, at most `max` more of them; false when reading failed or the
// body's time ran out.
asio::awaitable<bool> read_body_bytes(H1State& st, std::string* out, std::size_t max) {
  auto& p = *st.parser;
  std::array<char, 16384> tmp;
  std::size_t taken = 0;
  while (!p.is_done() && taken < max) {
    if (std::chrono::steady_clock::now() >= st.body_due) {
      st.timed_out = st.broken = true;
      co_return false;
    }
    std::size_t room = std::min(tmp.size(), max - taken);
    p.get().body().data = tmp.data();
    p.get().body().size = room;
    st.deadline.arm_until(st.body_due);
    auto [ec, n] = co_await bhttp::async_read(st.conn->socket, st.buffer, p, kTuple);
    st.deadline.disarm();
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      st.timed_out = st.deadline.expired();
      st.broken = true;
      co_return false;
    }
    std::size_t got = room - p.get().body().size;
    if (out) out->append(tmp.data(), got);
    taken += got;
  }
  co_return true;
}

class H1Body : public BodySource {
 public:
  explicit H1Body(H1State* st) : st_(st) {}
  void detach() { st_ = nullptr; }

  asio::awaitable<Expected<std::string, BodyError>> read_all(std::size_t limit) override {
    H1State* st = st_;
    if (!st) co_return unexpected(BodyError{BodyError::Kind::Failed, "the request is over"});
    if (st->expect_continue && !st->continue_sent && !st->parser->is_done()) {
      st->continue_sent = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(st->conn->socket, asio::buffer(kContinue), kTuple);
      if (ec) {
        st->broken = true;
        co_return unexpected(BodyError{BodyError::Kind::Failed, ec.message()});
      }
      st->body_due = std::chrono::steady_clock::now() + st->conn->shared->options.body_timeout;
    }
    std::string out;
    std::size_t max = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    if (!co_await read_body_bytes(*st, &out, max)) {
      co_return unexpected(BodyError{BodyError::Kind::Failed, st->timed_out
                                                                 ? "the request body did not arrive in time"
                                                                 : "the request body could not be read"});
    }
    if (out.size() > limit) {
      co_return unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
    }
    co_return out;
  }

 private:
  H1State* st_;
};

asio::awaitable<void> send_refusal(tcp::socket& socket, int status, std::string_view text) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status)) +
                    "\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: " +
                    std::to_string(text.size()) + "\r\nconnection: close\r\n\r\n" +
                    std::string(text);
  co_await asio::async_write(socket, asio::buffer(msg), kTuple);
}

template <class Message>
void fill_head(Message& m, const Response& res, unsigned version, bool keep) {
  m.version(version);
  m.result(static_cast<unsigned>(res.status));
  m.reason(status_reason(res.status));
  for (const auto& h : res.headers) {
    if (!is_framing_header(h.name) && header_is_sendable(h.name, h.value)) {
      m.insert(h.name, h.value);
    }
  }
  m.keep_alive(keep);
}

// Writes the answer; returns whether the connection can take another request.
asio::awaitable<bool> write_response(tcp::socket& socket, Response& res, bool head,
                                     unsigned version, bool keep) {
  bool no_body = status_has_no_body(res.status);
  if (!head && !no_body && !res.is_streamed()) {
    bhttp::response<bhttp::string_body> m;
    fill_head(m, res, version, keep);
    m.body() = std::move(res.body);
    m.content_length(m.body().size());
    auto [ec, n] = co_await bhttp::async_write(socket, m, kTuple);
    co_return !ec && keep;
  }
  bool stream_body = res.is_streamed() && !head && !no_body;
  if (stream_body && version < 11) keep = false;  // the body ends when the connection does
  bhttp::response<bhttp::empty_body> m;
  fill_head(m, res, version, keep);
  if (!no_body) {
    if (res.is_streamed()) {
      if (version >= 11) m.chunked(true);
    } else {
      m.content_length(res.body.size());
    }
  }
  bhttp::response_serializer<bhttp::empty_body> sr{m};
  auto [ec, n] = co_await bhttp::async_write_header(socket, sr, kTuple);
  if (ec) co_return false;
  if (!stream_body) co_return keep;
  for (;;) {
    std::optional<std::string> chunk;
    try {
      chunk = co_await res.stream();
    } catch (...) {
      co_return false;  // broken off: closing without the last chunk tells the client
    }
    if (!chunk) break;
    if (chunk->empty()) continue;
    boost::system::error_code wec;
    if (version >= 11) {
      auto framed = bhttp::make_chunk(asio::buffer(*chunk));
      std::tie(wec, n) = co_await asio::async_write(socket, framed, kTuple);
    } else {
      std::tie(wec, n) = co_await asio::async_write(socket, asio::buffer(*chunk), kTuple);
    }
    if (wec) co_return false;
  }
  if (version >= 11) {
    auto last = bhttp::make_chunk_last();
    auto [lec, ln] = co_await asio::async_write(socket, last, kTuple);
    if (lec) co_return false;
  }
  co_return keep;
}

bool is_parse_error(const boost::system::error_code& ec) {
  static const auto& category = bhttp::make_error_code(bhttp::error::bad_method).category();
  return ec.category() == category && ec != bhttp::error::end_of_stream &&
         ec != bhttp::error::partial_message;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

constexpr std::size_t kDrainBytes = 64 * 1024;

// A request target in absolute form ("http://host:port/path?q", as proxies send it) names its
// host itself: the host goes to the authority, where the Host check looks, and the rest is the
// target that routing sees. An empty path is "/".
void split_absolute_form(Request& req) {
  std::string_view t = req.target();
  std::size_t scheme_end = t.find("://");
  if (scheme_end == std::string_view::npos) return;
  std::string_view scheme = t.substr(0, scheme_end);
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) return;
  std::string_view rest = t.substr(scheme_end + 3);
  std::size_t path_at = rest.find_first_of("/?");
  std::string authority(rest.substr(0, path_at));
  std::string target = path_at == std::string_view::npos ? std::string("/") : std::string(rest.substr(path_at));
  if (target.front() == '?') target.insert(0, "/");
  req.set_authority(std::move(authority));
  req.set_target(std::move(target));
}

}  // namespace

asio::awaitable<void> serve_http1(std::shared_ptr<Connection> conn, std::string initial) {
  H1State st(conn);
  // What waits unparsed in the buffer is bounded: the head by its own limit, and a chunk-size
  // line (with its extensions) or a trailer by this one, so that a line that never ends fails
  // the read instead of growing the buffer for as long as the client sends.
  const std::size_t header_bytes = conn->shared->options.max_header_bytes;
  constexpr std::size_t kLineBytes = 16 * 1024;
  st.buffer.max_size(header_bytes > SIZE_MAX - kLineBytes ? SIZE_MAX : header_bytes + kLineBytes);
  auto& socket = conn->socket;
  {
    auto b = st.buffer.prepare(initial.size());
    std::memcpy(b.data(), initial.data(), initial.size());
    st.buffer.commit(initial.size());
  }
  bool idle = false;
  conn->on_shutdown = [&] {
    if (!idle) return;
    boost::system::error_code ec;
    socket.cancel(ec);
  };
  while (!conn->shutting_down) {
    bhttp::request_parser<bhttp::empty_body> hp;
    hp.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(conn->shared->options.max_header_bytes, 0xffffffffu)));
    hp.body_limit(boost::none);
    idle = true;
    st.deadline.arm(conn->shared->options.head_timeout);
    auto [ec, n] = co_await bhttp::async_read_header(socket, st.buffer, hp, kTuple);
    st.deadline.disarm();
    idle = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        co_await send_refusal(socket, 431, "request header fields too large");
      } else if (is_parse_error(ec)) {
        co_await send_refusal(socket, 400, "bad request");
      }
      break;
    }
    // A transfer coding that does not end in chunked leaves the body's end unknown: the bytes
    // after the head could be read as a request of their own.
    if (hp.get().count(bhttp::field::transfer_encoding) > 0 && !hp.chunked()) {
      co_await send_refusal(socket, 400, "bad request");
      break;
    }
    st.parser.emplace(std::move(hp));
    st.parser->body_limit(boost::none);
    st.body_due = std::chrono::steady_clock::now() + conn->shared->options.body_timeout;
    st.timed_out = false;
    auto& m = st.parser->get();
    unsigned version = m.version() >= 11 ? 11 : 10;
    Request req(std::string(m.method_string()), std::string(m.target()));
    req.set_version(version == 10 ? Version::Http10 : Version::Http11);
    for (const auto& f : m) req.headers().add(std::string(f.name_string()), std::string(f.value()));
    split_absolute_form(req);
    st.expect_continue = version >= 11 && equals_ignoring_case(m[bhttp::field::expect], "100-continue");
    st.continue_sent = false;
    bool head = m.method() == bhttp::verb::head;
    bool keep = m.keep_alive();
    auto body = std::make_shared<H1Body>(&st);
    req.set_body_source(body);

    Response res = co_await call_handler(conn->shared->handler, req);
    body->detach();
    // The handler's read of the body ran out of time: what it made of the missing body is not
    // the answer; nothing of an answer has been sent, so the client learns why.
    if (st.timed_out) res = Response::text(408, "the request body did not arrive in time");

    // What the handler left of the body is read and dropped, up to a bound in bytes and the
    // body's time limit; past either, or when the client still waits for "100 Continue", the
    // connection closes after the answer (the handler's own: it has acted without the body).
    if (!st.broken && !st.parser->is_done()) {
      if (st.expect_continue && !st.continue_sent) {
        keep = false;
      } else if (keep) {
        co_await read_body_bytes(st, nullptr, kDrainBytes);
        if (!st.parser->is_done()) keep = false;
      }
    }
    if (st.broken || conn->shutting_down) keep = false;
    keep = co_await write_response(socket, res, head, version, keep);
    st.parser.reset();
    if (!keep) break;
  }
  conn->on_shutdown = nullptr;
  co_await close_gracefully(conn);
}

}  // namespace qel::http::detail
