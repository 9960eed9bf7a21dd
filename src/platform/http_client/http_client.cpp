/*
 * Runs HTTP requests through one libcurl multi handle whose sockets and timer are watched by Asio
 * on a single strand. send checks the request and builds an easy handle with prepare, then hands
 * the Transfer to Impl::start on the strand. curl's socket callback registers each descriptor,
 * which arm then waits on. Every readiness or timer event calls act, which drives
 * curl_multi_socket_action and then reap. reap takes finished handles out of the multi handle and
 * out of live, and finish turns the curl result, plus the state on_header and on_body left in the
 * Transfer, into an HttpReply or HttpFailure that the caller receives on its own executor.
 */
#include "platform/http_client/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qel::platform {
namespace asio = boost::asio;
using Result = Expected<HttpReply, HttpFailure>;

namespace {

// curl_global_init runs once per process, even when clients are created from several threads at
// once.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ASCII case-insensitive equality: the lengths must match, then each byte is compared after
// mapping A-Z to a-z by adding 32, so "Content-Length" equals "content-length"; bytes outside A-Z,
// including those at or above 0x80, must match exactly.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
           return lower(x) == lower(y);
         });
}

// CR and LF become spaces and trailing spaces are dropped, so any text fits HttpFailure::text's
// single line: "a\r\nb\n" becomes "a  b".
std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\r' || c == '\n') c = ' ';
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Every failure text goes through one_line here, including texts built from URLs, header names and
// curl's messages.
HttpFailure fail(HttpFailure::Kind kind, std::string text) { return {kind, one_line(std::move(text))}; }

// The waiting caller's completion handler, type-erased; completing it posts the handler to its
// own executor, so it never runs inline on the client's strand.
struct Completion {
  // Deleted through the base pointer that Transfer::handler holds, so the destructor is virtual.
  virtual ~Completion() = default;
  virtual void complete(Result r) = 0;
};

// Holds the concrete handler type that async_initiate produces, so that Transfer, which is not a
// template, can own it through Completion.
template <class Handler>
struct CompletionOf final : Completion {
  explicit CompletionOf(Handler h) : handler(std::move(h)) {}
  void complete(Result r) override {
    // For use_awaitable this is the awaiting coroutine's executor, so the coroutine resumes there
    // and not on the client's strand; the handler is moved out, so complete can run only once.
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
  }
  Handler handler;
};

// All the state of one request: the curl handles it frees, the request body, the reply that
// on_header and on_body build, and the waiting caller's handler. Its address is curl's WRITEDATA,
// HEADERDATA and PRIVATE, so it must stay at that address while it is in the multi handle;
// Impl::live holds it in a unique_ptr for that time.
struct Transfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  CURLU* url = nullptr;
  // CURLOPT_POSTFIELDS only points at these bytes, so they are kept here for as long as the
  // transfer runs.
  std::string body;
  HttpReply reply;
  // The most body bytes accepted; it stays SIZE_MAX until prepare sets it from the request or the
  // client options.
  std::size_t cap = SIZE_MAX;
  std::size_t received = 0;  // body bytes so far
  std::shared_ptr<BodySink> sink;
  int head_status = 0;  // status line of the latest response head
  int head_done = 0;    // status of the latest head received whole
  bool too_large = false;
  // curl's ERRORBUFFER: a zero first byte means curl wrote no detail.
  char error[CURL_ERROR_SIZE] = {0};
  std::unique_ptr<Completion> handler;

  // The easy handle is cleaned up before the header list and URL handle it was given through
  // HTTPHEADER and CURLU.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (headers) curl_slist_free_all(headers);
    if (url) curl_url_cleanup(url);
  }
};

// How much of a reply is read at a time, and the most room taken ahead from Content-Length.
constexpr long kReadBufferSize = 256 * 1024;
// 64 MiB: a larger Content-Length reserves only this much, and the rest grows append by append.
constexpr std::uint64_t kMaxReserve = std::uint64_t{64} << 20;

// curl's write callback: each piece is counted against cap before it is stored. With cap 100 and
// 90 bytes received, a 20-byte piece gives 20 > 10, so too_large is set and 0 is returned; curl
// treats that as a write error and ends the transfer, and finish reports TooLarge.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  // Written as cap - received, which cannot underflow because received only grows while it stays
  // within cap, whereas received + len could overflow.
  if (len > t->cap - t->received) {
    t->too_large = true;
    return 0;  // aborts the transfer with a write error
  }
  t->received += len;
  try {
    if (t->sink) {
      t->sink->append(std::string_view(data, len));
    } else {
      t->reply.body.append(data, len);
    }
  } catch (...) {
    return 0;  // no room for it: a write error ends the transfer (nothing may leave into curl)
  }
  return len;
}

// curl's header callback, called once per line, including every status line and the blank line
// that ends each head. A status line clears the headers collected so far, so after a 100 Continue
// only the final response's headers remain. The blank line copies head_status into head_done,
// which finish uses as the status a failure came after.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->reply.headers.clear();  // a new response head (after 1xx) starts over
    t->head_status = 0;
    if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      // code becomes -1 at the first non-digit and stays -1: "HTTP/1.1 204 No Content" gives 204,
      // while "HTTP/1.1 2x4" gives -1 and head_status stays 0.
      for (char c : line.substr(sp + 1, 3)) code = (c >= '0' && c <= '9' && code >= 0) ? code * 10 + (c - '0') : -1;
      if (code > 0) t->head_status = code;
    }
    return len;
  }
  if (line.empty()) {
    t->head_done = t->head_status;  // the blank line ends a head
    return len;
  }
  auto colon = line.find(':');
  // A line with no colon, or with an empty name, is dropped; returning len keeps the transfer
  // going.
  if (colon == std::string_view::npos || colon == 0) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  const std::string_view name = line.substr(0, colon);
  // received == 0 limits this to the time before any body byte, so sink->expect comes before the
  // first append. A value with trailing text, one above cap, or one out of range for uint64 is
  // ignored.
  if (ieq(name, "content-length") && t->received == 0) {
    // The body's size is known: take its room once instead of growing it read by read.
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && end == value.data() + value.size() && n <= t->cap) {
      try {
        if (t->sink) {
          t->sink->expect(n);
        } else {
          t->reply.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxReserve)));
        }
      } catch (...) {
        // the body grows read by read instead
      }
    }
  }
  // Every header is kept, duplicates included, with its name as received; HttpReply::header
  // searches these case-insensitively.
  t->reply.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

// A method must be an HTTP token, the same rule as for header names, so it cannot carry spaces or
// line breaks into the request line.
bool method_ok(std::string_view m) { return header_name_ok(m); }

bool has_header(const HeaderList& h, std::string_view name) {
  return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return ieq(kv.first, name); });
}

// Builds the easy handle for one request; no network work happens here.
Expected<std::unique_ptr<Transfer>, HttpFailure> prepare(HttpRequest& req, const HttpClientOptions& opt) {
  using K = HttpFailure::Kind;
  // On each early return below, Transfer's destructor frees whatever curl handles were made so
  // far.
  auto t = std::make_unique<Transfer>();
  if (!method_ok(req.method)) return unexpected(fail(K::BadRequest, "invalid HTTP method"));
  t->url = curl_url();
  if (!t->url) return unexpected(fail(K::BadRequest, "out of memory"));
  // Parsing with curl's own URL parser means the checks below see the same URL curl will use;
  // curl_url_strerror gives the refusal's detail.
  if (CURLUcode uc = curl_url_set(t->url, CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK)
    return unexpected(fail(K::BadRequest, std::string("invalid URL: ") + curl_url_strerror(uc)));
  char* scheme = nullptr;
  if (curl_url_get(t->url, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
    return unexpected(fail(K::BadRequest, "invalid URL: no scheme"));
  std::string s = scheme;
  curl_free(scheme);
  if (s != "http" && s != "https")
    return unexpected(fail(K::BadRequest, "invalid URL: the scheme " + s + " is not http or https"));
  char* host = nullptr;
  // An empty host string is refused like a missing one.
  if (curl_url_get(t->url, CURLUPART_HOST, &host, 0) != CURLUE_OK || !host || !*host) {
    if (host) curl_free(host);
    return unexpected(fail(K::BadRequest, "invalid URL: no host"));
  }
  curl_free(host);

  for (const auto& [name, value] : req.headers) {
    if (!header_name_ok(name)) return unexpected(fail(K::BadRequest, "invalid header name"));
    if (!header_value_ok(value))
      return unexpected(fail(K::BadRequest, "invalid header value for " + name));
    // curl sends "Name;" as a header with an empty value, whereas "Name:" with nothing after it
    // removes the header, so empty values use the semicolon form.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t->headers = curl_slist_append(t->headers, line.c_str());
  }
  // Headers curl would add by itself are turned off unless the caller gave them.
  for (const char* own : {"Accept", "Content-Type", "Expect"})
    if (!has_header(req.headers, own))
      t->headers = curl_slist_append(t->headers, (std::string(own) + ":").c_str());

  t->easy = curl_easy_init();
  if (!t->easy) return unexpected(fail(K::BadRequest, "curl could not create a transfer"));
  CURL* e = t->easy;
  // The parsed CURLU handle is passed directly, so curl does not parse req.url a second time.
  curl_easy_setopt(e, CURLOPT_CURLU, t->url);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // With redirects off, a 3xx comes back to the caller as the reply, with its Location header.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // NOSIGNAL keeps curl from using signals for its timeouts, which matters in a process whose
  // transfers share threads with other work.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  // The request's own limit wins over the client's; 0 ms is curl's "no timeout".
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.time_limit.value_or(opt.time_limit).count()));
  if (!opt.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, opt.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
  // Large reads: a reply of megabytes arrives in a few hundred callbacks, not thousands.
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBufferSize);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  // The same Transfer pointer goes to the body callback, the header callback and PRIVATE.
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
  // The request's cap wins over the client's; the body sink is moved out of the request, so the
  // request no longer holds it.
  t->cap = req.reply_cap.value_or(opt.reply_cap);
  t->sink = std::move(req.body_sink);

  t->body = std::move(req.body);
  const std::string& m = req.method;
  // POST, PUT and PATCH send a body even when it is empty, with a Content-Length of 0.
  bool always_body = m == "POST" || m == "PUT" || m == "PATCH";
  // HEAD uses NOBODY, so curl does not wait for a body. Any other method with no body, and not one
  // of the three above, goes out bare: GET through HTTPGET, the rest as a custom verb. Every
  // remaining case posts the bytes and, unless the method is POST, replaces the verb with
  // CUSTOMREQUEST, so DELETE with a body is sent as DELETE.
  if (m == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (t->body.empty() && !always_body) {
    if (m == "GET") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
    if (m != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  return t;
}

// One socket that curl asked to have watched. want is curl's latest CURL_POLL_* mask. reading and
// writing mark a wait already pending in that direction, so arm never queues two. gone tells waits
// still queued that curl removed the socket.
struct Sock {
  explicit Sock(const asio::strand<asio::any_io_executor>& s) : sd(s) {}
  asio::posix::stream_descriptor sd;
  int want = 0;
  bool reading = false;
  bool writing = false;
  bool gone = false;
};

}  // namespace

// Shared through shared_from_this by each dispatched start, and held only weakly by timer and
// socket waits, so it outlives the HttpClient while a start is queued. A wait that finds it gone
// does nothing.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(asio::any_io_executor ex) : strand(asio::make_strand(ex)), timer(strand) {}
  // Live transfers are removed from the multi handle before it is cleaned up, and live.clear then
  // frees their easy handles. Sockets are released from Asio rather than closed, because they are
  // curl's descriptors.
  ~Impl() {
    for (auto& [easy, t] : live) curl_multi_remove_handle(multi, easy);
    live.clear();
    for (auto& [fd, s] : socks) {
      s->gone = true;
      s->sd.release();
    }
    if (multi) curl_multi_cleanup(multi);
  }

  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  CURLM* multi = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> live;

  // CURLMOPT_SOCKETFUNCTION: curl says which socket it wants watched and for what. REMOVE marks
  // the Sock gone and releases its descriptor. Any other mask creates the Sock the first time the
  // fd is seen, stores the mask in want and arms waits for it. Returning -1 tells curl that Asio
  // could not take the descriptor.
  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (auto it = self->socks.find(fd); it != self->socks.end()) {
        it->second->gone = true;
        it->second->sd.release();  // curl closes the socket itself
        self->socks.erase(it);
      }
      return 0;
    }
    // operator[] inserts an empty pointer for a new fd; the erase below removes it again if assign
    // fails.
    auto& s = self->socks[fd];
    if (!s) {
      s = std::make_shared<Sock>(self->strand);
      boost::system::error_code ec;
      s->sd.assign(fd, ec);
      if (ec) {
        self->socks.erase(fd);
        return -1;
      }
    }
    s->want = what;
    self->arm(fd, s);
    return 0;
  }

  // CURLMOPT_TIMERFUNCTION: curl keeps one timer. ms -1 cancels it; any other value, 0 included,
  // replaces it, because expires_after cancels a wait still pending and that wait's handler then
  // returns on its error. On expiry, act with CURL_SOCKET_TIMEOUT lets curl handle its timeouts.
  static int on_timer(CURLM*, long ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (ms < 0) {
      self->timer.cancel();
      return 0;
    }
    self->timer.expires_after(std::chrono::milliseconds(ms));
    self->timer.async_wait([w = self->weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto me = w.lock()) me->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  // Queues at most one read wait and one write wait per socket, each only while curl's mask asks
  // for it. A completed wait clears its busy flag, lets curl act if that direction is still
  // wanted, then re-arms from the current mask, so a direction curl has dropped is not waited on
  // again. busy refers into *s, which the handler keeps alive through its own copy of s.
  void arm(curl_socket_t fd, const std::shared_ptr<Sock>& s) {
    auto watch = [&](bool& busy, int bit, asio::posix::descriptor_base::wait_type type, int select) {
      if (!(s->want & bit) || busy) return;
      busy = true;
      s->sd.async_wait(type, asio::bind_executor(strand, [w = weak_from_this(), fd, s, bit, select,
                                                          &busy](boost::system::error_code ec) {
        busy = false;
        if (s->gone) return;
        auto me = w.lock();
        if (!me) return;
        // want is checked again because curl may have changed the mask while the wait was pending;
        // an error skips act.
        if (!ec && (s->want & bit)) me->act(fd, select);
        if (!s->gone) me->arm(fd, s);
      }));
    };
    watch(s->reading, CURL_POLL_IN, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
    watch(s->writing, CURL_POLL_OUT, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
  }

  // Every socket or timer event ends in reap, because curl reports finished transfers only through
  // curl_multi_info_read.
  void act(curl_socket_t fd, int select) {
    int running = 0;
    curl_multi_socket_action(multi, fd, select, &running);
    reap();
  }

  // Drains every queued message. Each finished handle is removed from the multi handle before
  // finish runs, and a handle not in live is skipped.
  void reap() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = live.find(easy);
      if (it == live.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      live.erase(it);
      finish(std::move(t), code);
    }
  }

  // On CURLE_OK the reply takes curl's final status together with the collected headers and body.
  // On failure, too_large is checked first, because the write error it causes would otherwise read
  // as a transport failure. A timeout becomes TimedOut and any other code Transport, with curl's
  // description plus the error buffer's detail.
  void finish(std::unique_ptr<Transfer> t, CURLcode code) {
    using K = HttpFailure::Kind;
    auto result = [&]() -> Result {
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        t->reply.status = static_cast<int>(status);
        return std::move(t->reply);
      }
      // A final (non-1xx) head that came whole is the status the failure comes after.
      const int after = t->head_done >= 200 ? t->head_done : 0;
      if (t->too_large) {
        auto f = fail(K::TooLarge, "the reply is larger than " + std::to_string(t->cap) + " bytes");
        f.status = after;
        return unexpected(std::move(f));
      }
      std::string text = curl_easy_strerror(code);
      if (t->error[0]) text += std::string(": ") + t->error;
      auto f = fail(code == CURLE_OPERATION_TIMEDOUT ? K::TimedOut : K::Transport, text);
      f.status = after;
      return unexpected(std::move(f));
    }();
    deliver(std::move(t->handler), std::move(result));
  }

  // Completion posts the handler to the caller's executor, so no caller code runs on the strand.
  static void deliver(std::unique_ptr<Completion> h, Result r) { h->complete(std::move(r)); }

  // The Transfer stays in live, keyed by its easy handle, until reap or the failure path below
  // takes it out; if curl refuses the handle, the caller gets a Transport failure with curl's
  // text.
  void start(std::unique_ptr<Transfer> t) {
    CURL* easy = t->easy;
    auto [it, fresh] = live.emplace(easy, std::move(t));
    if (CURLMcode mc = curl_multi_add_handle(multi, easy); mc != CURLM_OK) {
      auto failed = std::move(it->second);
      live.erase(it);
      deliver(std::move(failed->handler),
              unexpected(fail(HttpFailure::Kind::Transport, curl_multi_strerror(mc))));
    }
  }
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl, HttpClientOptions options)
    : impl_(std::move(impl)), options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

// The multi handle's callbacks receive the raw Impl pointer; the multi handle is cleaned up in
// Impl's destructor, so it never outlives that pointer.
Expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(asio::any_io_executor ex,
                                                                      HttpClientOptions options) {
  global_init();
  auto impl = std::make_shared<Impl>(ex);
  impl->multi = curl_multi_init();
  if (!impl->multi) return unexpected(std::string("curl could not create a multi handle"));
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
  curl_multi_setopt(impl->multi, CURLMOPT_SOCKETDATA, impl.get());
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
  curl_multi_setopt(impl->multi, CURLMOPT_TIMERDATA, impl.get());
  // Idle connections kept for reuse are bounded: by itself curl keeps up to four for every
  // transfer that ran at once, so a burst of requests would hold that many descriptors and
  // their buffers for as long as the peer keeps them open.
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl), std::move(options)));
}

// A failure from prepare returns before anything reaches the strand. Otherwise the Transfer passes
// by raw pointer into the initiation, which attaches the awaiting coroutine's handler and
// dispatches start onto the strand together with a shared Impl.
asio::awaitable<Result> HttpClient::send(HttpRequest request) {
  auto prepared = prepare(request, options_);
  if (!prepared) co_return unexpected(std::move(prepared.error()));
  // Only trivially destructible captures in the awaited expression: GCC 12 mishandles
  // temporaries with destructors inside co_await.
  Impl* impl = impl_.get();
  // Released here and adopted again inside the initiation lambda, which runs once the co_await
  // begins.
  Transfer* raw = prepared.value().release();
  auto keep = impl_;  // keeps the multi handle alive while this transfer runs
  Result result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [impl, raw](auto handler) {
        std::unique_ptr<Transfer> t(raw);
        t->handler = std::make_unique<CompletionOf<decltype(handler)>>(std::move(handler));
        asio::dispatch(impl->strand, [impl = impl->shared_from_this(), t = std::move(t)]() mutable {
          impl->start(std::move(t));
        });
      },
      asio::use_awaitable);
  co_return result;
}

// Linear search: the first match in received order wins, and null means the header is absent.
const std::string* HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) return &v;
  return nullptr;
}

// Runs the same prepare that send uses, on a bare GET, so the refusal text matches what a send
// would give; the easy handle made on success is freed unused.
Expected<void, std::string> check_url(const std::string& url) {
  HttpRequest r;
  r.url = url;
  auto p = prepare(r, HttpClientOptions{});
  if (!p) return unexpected(std::move(p.error().text));
  return {};
}

// Control bytes other than tab are refused, CR, LF and NUL among them, so a value cannot end its
// header line early.
bool header_value_ok(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  return true;
}

// Letters, digits and the listed symbols are the HTTP token characters; anything else, such as a
// space or colon, is refused.
bool header_name_ok(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// The other options keep their defaults, so the reply cap stays SIZE_MAX.
Expected<std::shared_ptr<HttpClient>, std::string> make_web_client(asio::any_io_executor ex) {
  HttpClientOptions o;
  o.time_limit = std::chrono::seconds(20);
  o.user_agent = std::string(kWebUserAgent);
  return HttpClient::create(std::move(ex), std::move(o));
}

}  // namespace qel::platform
