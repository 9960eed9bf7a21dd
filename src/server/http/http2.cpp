// HTTP/2 without TLS, for clients that open with the HTTP/2 preface: one nghttp2 server
// session per connection, its streams answered concurrently on the connection's strand.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "server/http/connection.h"

namespace qel::http::detail {

namespace {

namespace asio = boost::asio;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

// How much of a streamed answer may wait unsent before the producer is held back.
constexpr std::size_t kStreamBacklog = 256 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;
// Unread body bytes a connection may hold before the client's connection window stops being
// handed back as they arrive.
constexpr std::size_t kHeldBodyBytes = 1024 * 1024;
// Unsent answer bytes a connection must have held for its end to hand memory back.
constexpr std::size_t kTrimAfterUnsent = 1u << 20;
// Streams a connection may hold; handlers still running count against it too.
constexpr std::uint32_t kMaxStreams = 128;

struct H2Stream {
  explicit H2Stream(std::int32_t i) : id(i), opened_at(Clock::now()) { req.set_version(Version::Http2); }
  std::int32_t id;
  Clock::time_point opened_at;  // the request body must have ended within the body's limit
  Clock::time_point progress_at;  // when answer bytes last went out (or were first queued)
  bool reset_sent = false;        // this side reset the stream for want of progress
  Request req;
  std::size_t header_bytes = 0;
  bool too_large = false;
  bool remote_done = false;  // the client's side ended (END_STREAM)
  bool closed = false;       // the session closed the stream
  std::string in;            // body bytes received and not yet taken
  bool expect_continue = false;
  bool continue_sent = false;
  bool head = false;
  // The answer's body as it goes out.
  std::string out;
  std::size_t out_off = 0;
  bool out_eof = false;
  bool deferred = false;
  std::size_t unsent() const { return out.size() - out_off; }
};

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  explicit H2Session(std::shared_ptr<Connection> conn)
      : conn_(std::move(conn)), wake_(conn_->socket.get_executor()), watch_(conn_->socket.get_executor()) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
    // A connection that held many answer bytes unsent (a client that reads nothing) leaves the
    // memory they took with the allocator: it goes back to the system, so that a crowd of such
    // clients does not keep the process large after it has gone.
    if (unsent_peak_ >= kTrimAfterUnsent) {
      streams_.clear();
      ::malloc_trim(0);
    }
  }

  asio::awaitable<void> run(std::string initial);

 private:
  friend class H2Body;
  bool open_session();
  void go_away();
  void consume_pending();
  // The tasks of a session hold it for as long as they run.
  asio::awaitable<void> reader(std::shared_ptr<H2Session> self);
  asio::awaitable<void> writer();
  asio::awaitable<bool> write_out(std::string& batch);
  asio::awaitable<void> answer(std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> s);
  asio::awaitable<void> watchdog(std::shared_ptr<H2Session> self);
  // Queues answer bytes of a stream, counted in the connection's unsent bytes.
  void queue_out(H2Stream& s, std::string_view bytes);
  // Resets a stream that this side gives up on.
  void reset(H2Stream& s, std::uint32_t code);
  bool idle() const { return streams_.empty() && answering_ == 0; }
  void note_idle() {
    if (idle()) idle_since_ = Clock::now();
  }
  bool submit(H2Stream& s, Response& res);
  void resume(H2Stream& s);
  // `n` bytes of held body were taken or dropped.
  void took(std::size_t n);
  std::shared_ptr<H2Stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t,
                       const uint8_t*, size_t, uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int on_stream_close(nghttp2_session*, int32_t, uint32_t, void*);
  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*,
                           nghttp2_data_source*, void*);

  std::shared_ptr<Connection> conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
  Notifier wake_;
  int answering_ = 0;  // answer tasks still running
  std::size_t consume_later_ = 0;  // connection-level bytes to hand back to the client
  std::size_t held_ = 0;           // body bytes received and not yet taken, all streams
  std::size_t owed_ = 0;           // connection-level bytes held back while held_ was high
  bool reader_done_ = false;
  bool fatal_ = false;
  bool finished_ = false;
  // Time limits: the watchdog sleeps on `watch_` until the next one is due.
  asio::steady_timer watch_;
  Clock::time_point idle_since_ = Clock::now();  // since when no stream has been open
  std::size_t unsent_ = 0;                       // answer bytes queued and not yet sent
  std::size_t unsent_peak_ = 0;
  bool write_pending_ = false;
  Clock::time_point write_since_;
};

class H2Body : public BodySource {
 public:
  H2Body(std::shared_ptr<H2Session> session, std::shared_ptr<H2Stream> stream)
      : session_(std::move(session)), stream_(std::move(stream)) {}

  asio::awaitable<Expected<std::string, BodyError>> read_all(std::size_t limit) override {
    auto& sess = *session_;
    auto& s = *stream_;
    if (s.expect_continue && !s.continue_sent && !s.remote_done && !s.closed && !sess.finished_) {
      s.continue_sent = true;
      static const char kStatus[] = ":status";
      static const char k100[] = "100";
      nghttp2_nv nv{(uint8_t*)kStatus, (uint8_t*)k100, sizeof kStatus - 1, sizeof k100 - 1,
                    NGHTTP2_NV_FLAG_NONE};
      nghttp2_submit_headers(sess.session_, NGHTTP2_FLAG_NONE, s.id, nullptr, &nv, 1, nullptr);
      sess.wake_.notify();
    }
    std::string out;
    std::size_t max = limit == SIZE_MAX ? limit : limit + 1;
    for (;;) {
      if (!s.in.empty()) {
        std::size_t take = std::min(s.in.size(), max - out.size());
        out.append(s.in, 0, take);
        s.in.erase(0, take);
        sess.took(take);
        if (!s.closed && !sess.finished_) {
          nghttp2_session_consume_stream(sess.session_, s.id, take);
          sess.wake_.notify();
        }
        if (out.size() > limit) {
          co_return unexpected(BodyError{BodyError::Kind::TooLarge, "length limit exceeded"});
        }
      }
      if (s.in.empty() && s.remote_done) co_return out;
      if (s.closed || sess.finished_) {
        co_return unexpected(BodyError{BodyError::Kind::Failed, "the stream was closed"});
      }
      co_await sess.wake_.wait();
    }
  }

 private:
  std::shared_ptr<H2Session> session_;
  std::shared_ptr<H2Stream> stream_;
};

H2Session* self_of(void* user) { return static_cast<H2Session*>(user); }

int H2Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  // A handler runs on after the client resets its stream, so a client that opens and resets
  // streams at once would start handlers without bound: past the limit the stream is refused
  // (the client may retry it) and no handler starts.
  // So are streams that come while the connection holds its bound of unsent answer bytes: the
  // client is not reading what it asked for.
  auto* self = self_of(user);
  if (self->answering_ >= static_cast<int>(kMaxStreams) ||
      self->unsent_ >= self->conn_->shared->options.h2_unsent_limit) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  try {
    self_of(user)->streams_[frame->hd.stream_id] = std::make_shared<H2Stream>(frame->hd.stream_id);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                         size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                         void* user) {
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto* self = self_of(user);
  auto s = self->find(frame->hd.stream_id);
  if (!s) return 0;
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > self->conn_->shared->options.max_header_bytes) s->too_large = true;
  if (s->too_large) return 0;
  try {
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      s->head = v == "HEAD";
      s->req.set_method(std::move(v));
    } else if (n == ":path") {
      s->req.set_target(std::move(v));
    } else if (n == ":authority") {
      s->req.set_authority(std::move(v));
    } else if (!n.starts_with(":")) {
      if (n == "expect" && header_name_equals(v, "100-continue")) s->expect_continue = true;
      s->req.headers().add(std::string(n), std::move(v));
    }
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int H2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = self_of(user);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto s = self->find(frame->hd.stream_id);
  if (!s) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remote_done = true;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    ++self->answering_;  // counted from here, before the task first runs
    try {
      asio::co_spawn(self->conn_->socket.get_executor(), self->answer(self->shared_from_this(), s),
                     asio::detached);
    } catch (...) {
      --self->answering_;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }
  self->wake_.notify();
  return 0;
}

int H2Session::on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  // Our answer is complete while the client still sends a body nobody reads: stop it, with
  // "no error". What it sent meanwhile goes back to the connection's window when the stream
  // closes.
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
    auto s = self_of(user)->find(frame->hd.stream_id);
    if (s && !s->remote_done) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
    }
  }
  return 0;
}

int H2Session::on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                             size_t len, void* user) {
  auto* self = self_of(user);
  auto s = self->find(stream_id);
  if (!s) {
    self->consume_later_ += len;
    return 0;
  }
  try {
    s->in.append(reinterpret_cast<const char*>(data), len);
  } catch (...) {
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }
  // Each stream's window goes back only as its handler takes the bytes; the connection's goes
  // back as they arrive while the connection holds little, so that an unread body holds back
  // its own stream, not the bodies of the connection's other requests.
  self->held_ += len;
  if (self->held_ <= kHeldBodyBytes) {
    self->consume_later_ += len;
  } else {
    self->owed_ += len;
  }
  self->wake_.notify();
  return 0;
}

int H2Session::on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* self = self_of(user);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto& s = *it->second;
  s.closed = true;
  self->took(s.in.size());
  s.in.clear();
  self->unsent_ -= std::min(self->unsent_, s.unsent());
  s.out.clear();
  s.out_off = 0;
  self->streams_.erase(it);
  self->note_idle();
  self->wake_.notify();
  return 0;
}

ssize_t H2Session::read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source* source, void* user) {
  auto& s = *static_cast<H2Stream*>(source->ptr);
  std::size_t avail = s.out.size() - s.out_off;
  if (avail == 0) {
    if (s.out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    s.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  std::size_t n = std::min(avail, length);
  std::memcpy(buf, s.out.data() + s.out_off, n);
  s.out_off += n;
  s.progress_at = Clock::now();
  auto* self = self_of(user);
  self->unsent_ -= std::min(self->unsent_, n);
  if (s.out_off == s.out.size()) {
    s.out.clear();
    s.out_off = 0;
    if (s.out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  self->wake_.notify();
  return static_cast<ssize_t>(n);
}

bool H2Session::open_session() {
  nghttp2_session_callbacks* cbs = nullptr;
  if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cbs, &on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &on_frame_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &on_frame_send);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &on_stream_close);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Body bytes are handed back to the stream's window only as a handler takes them, so an
  // unread body never piles up beyond one stream window.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return false;
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxStreams}};
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1) == 0;
}

void H2Session::go_away() {
  if (finished_) return;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  wake_.notify();
}

void H2Session::took(std::size_t n) {
  held_ -= std::min(n, held_);
  if (held_ < kHeldBodyBytes && owed_ > 0) {
    consume_later_ += owed_;
    owed_ = 0;
    wake_.notify();
  }
}

void H2Session::consume_pending() {
  if (consume_later_ == 0 || finished_) return;
  nghttp2_session_consume_connection(session_, consume_later_);
  consume_later_ = 0;
}

void H2Session::resume(H2Stream& s) {
  if (s.deferred && !s.closed && !finished_) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
  wake_.notify();
}

bool H2Session::submit(H2Stream& s, Response& res) {
  bool no_body = status_has_no_body(res.status);
  std::vector<std::pair<std::string, std::string>> fields;
  fields.reserve(res.headers.size() + 2);
  fields.emplace_back(":status", std::to_string(res.status));
  for (const auto& h : res.headers) {
    if (!is_framing_header(h.name) && header_is_sendable(h.name, h.value)) {
      fields.emplace_back(h.name, h.value);
    }
  }
  if (!no_body && !res.is_streamed()) {
    fields.emplace_back("content-length", std::to_string(res.body.size()));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(n.data()),
                             reinterpret_cast<uint8_t*>(v.data()), n.size(), v.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }
  bool has_data = !s.head && !no_body && (res.is_streamed() || !res.body.empty());
  // An answer that would take the connection past its bound of unsent bytes is given up (one
  // alone is always let through: its bytes are held already): the client is not reading.
  const std::size_t limit = conn_->shared->options.h2_unsent_limit;
  if (has_data && !res.is_streamed() && unsent_ > 0 && unsent_ + res.body.size() > limit) {
    reset(s, NGHTTP2_CANCEL);
    return false;
  }
  s.progress_at = Clock::now();
  nghttp2_data_provider prd{};
  if (has_data) {
    if (!res.is_streamed()) {
      s.out = std::move(res.body);
      unsent_ += s.out.size();
      unsent_peak_ = std::max(unsent_peak_, unsent_);
      s.out_eof = true;
    }
    prd.source.ptr = &s;
    prd.read_callback = &read_body;
  }
  int rv = nghttp2_submit_response(session_, s.id, nva.data(), nva.size(), has_data ? &prd : nullptr);
  if (rv != 0) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
  wake_.notify();
  return rv == 0 && has_data && res.is_streamed();
}

void H2Session::queue_out(H2Stream& s, std::string_view bytes) {
  if (s.unsent() == 0) s.progress_at = Clock::now();
  s.out.append(bytes);
  unsent_ += bytes.size();
  unsent_peak_ = std::max(unsent_peak_, unsent_);
}

void H2Session::reset(H2Stream& s, std::uint32_t code) {
  if (s.closed || s.reset_sent || finished_) return;
  s.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, code);
  wake_.notify();
}

asio::awaitable<void> H2Session::answer([[maybe_unused]] std::shared_ptr<H2Session> self, std::shared_ptr<H2Stream> s) {
  Response res;
  if (s->too_large) {
    res = Response::text(431, "request header fields too large");
  } else {
    s->req.set_body_source(std::make_shared<H2Body>(self, s));
    res = co_await call_handler(conn_->shared->handler, s->req);
    s->req.set_body(std::string());  // lets go of the body source, which holds this stream
  }
  if (!s->closed && !finished_ && submit(*s, res)) {
    for (;;) {
      std::optional<std::string> chunk;
      bool broken = false;
      try {
        chunk = co_await res.stream();
      } catch (...) {
        broken = true;
      }
      if (s->closed || finished_) break;
      if (broken) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_INTERNAL_ERROR);
        wake_.notify();
        break;
      }
      if (!chunk) {
        s->out_eof = true;
        resume(*s);
        break;
      }
      queue_out(*s, *chunk);
      resume(*s);
      // Held back while its own backlog is long, or while the connection holds its bound of
      // unsent bytes and some of them are this stream's.
      const std::size_t limit = conn_->shared->options.h2_unsent_limit;
      while (!s->closed && !finished_ &&
             (s->unsent() > kStreamBacklog || (unsent_ > limit && s->unsent() > 0))) {
        co_await wake_.wait();
      }
    }
  }
  --answering_;
  note_idle();
  wake_.notify();
}

// Gives up on what makes no progress: a connection without an open stream, a stream whose
// answer bytes do not go out, a request body that does not end, a write the client does not
// take. Each limit is counted from the last progress, and the watchdog sleeps until the first
// that can run out (at most the shortest limit, since a wait that starts later ends later).
asio::awaitable<void> H2Session::watchdog([[maybe_unused]] std::shared_ptr<H2Session> self) {
  const auto& o = conn_->shared->options;
  const Clock::duration step = std::min({o.h2_idle_timeout, o.h2_stall_timeout, o.body_timeout});
  while (!finished_) {
    const auto now = Clock::now();
    auto next = now + step;
    auto due = [&](Clock::time_point at) {
      if (at <= now) return true;
      next = std::min(next, at);
      return false;
    };
    if (idle() && due(idle_since_ + o.h2_idle_timeout) && !conn_->shutting_down) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      wake_.notify();
    }
    for (auto& [id, s] : streams_) {
      if (s->reset_sent) continue;
      if ((s->unsent() > 0 && due(s->progress_at + o.h2_stall_timeout)) ||
          (!s->remote_done && due(s->opened_at + o.body_timeout))) {
        reset(*s, NGHTTP2_CANCEL);
      }
    }
    if (write_pending_ && due(write_since_ + o.h2_stall_timeout)) {
      boost::system::error_code ec;
      conn_->socket.cancel(ec);  // the client takes nothing: the connection ends
    }
    watch_.expires_at(next);
    co_await watch_.async_wait(kTuple);
  }
}

asio::awaitable<void> H2Session::reader([[maybe_unused]] std::shared_ptr<H2Session> self) {
  std::array<uint8_t, 16384> buf;
  while (!finished_) {
    auto [ec, n] = co_await conn_->socket.async_read_some(asio::buffer(buf), kTuple);
    if (finished_) break;
    if (ec) {
      reader_done_ = true;
      wake_.notify();
      break;
    }
    if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) {
      fatal_ = true;
      wake_.notify();
      break;
    }
    consume_pending();
    wake_.notify();
  }
}

asio::awaitable<bool> H2Session::write_out(std::string& batch) {
  write_pending_ = true;
  write_since_ = Clock::now();
  auto [ec, w] = co_await asio::async_write(conn_->socket, asio::buffer(batch), kTuple);
  write_pending_ = false;
  batch.clear();
  co_return !ec;
}

asio::awaitable<void> H2Session::writer() {
  std::string batch;
  for (;;) {
    consume_pending();
    bool wrote = false;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fatal_ = true;
        break;
      }
      if (n == 0) break;
      wrote = true;
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      if (batch.size() >= kWriteBatch) {
        if (!co_await write_out(batch)) co_return;
      }
    }
    if (!batch.empty()) {
      if (!co_await write_out(batch)) co_return;
    }
    if (fatal_ || reader_done_) co_return;
    bool want_write = nghttp2_session_want_write(session_) != 0;
    if (!nghttp2_session_want_read(session_) && !want_write) co_return;
    if (conn_->shutting_down && streams_.empty() && answering_ == 0 && !want_write) co_return;
    if (want_write && wrote) continue;
    if (consume_later_ > 0) continue;  // window updates to send first
    co_await wake_.wait();
  }
}

asio::awaitable<void> H2Session::run(std::string initial) {
  if (!open_session()) co_return;
  conn_->on_shutdown = [this] { go_away(); };
  if (conn_->shutting_down) go_away();
  auto rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(initial.data()),
                                     initial.size());
  if (rv >= 0) {
    idle_since_ = Clock::now();
    asio::co_spawn(conn_->socket.get_executor(), reader(shared_from_this()), asio::detached);
    asio::co_spawn(conn_->socket.get_executor(), watchdog(shared_from_this()), asio::detached);
    co_await writer();
  }
  finished_ = true;
  watch_.cancel();
  conn_->on_shutdown = nullptr;
  boost::system::error_code ec;
  conn_->socket.shutdown(tcp::socket::shutdown_both, ec);
  conn_->socket.close(ec);
  wake_.notify();
}

}  // namespace

asio::awaitable<void> serve_http2(std::shared_ptr<Connection> conn, std::string initial) {
  auto session = std::make_shared<H2Session>(std::move(conn));
  auto task = session->run(std::move(initial));
  co_await std::move(task);
}

}  // namespace qel::http::detail
