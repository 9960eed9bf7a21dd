// Connection lifetimes: time limits on every wait for the client, and connections that end at
// any moment around them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "server/http/test_server.h"

namespace qel::http {
namespace {

using testing::RawClient;
using testing::TestServer;

// A blocking client socket on 127.0.0.1:port with a read time limit; -1 when it cannot connect.
int connect_to(std::uint16_t port, int read_limit_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{read_limit_ms / 1000, (read_limit_ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Closes with a reset instead of a FIN.
void reset_and_close(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// Many short connections, each ending at a random moment around the time the server gives up
// on it: while the server drains a closed connection (its answer sent with "Connection:
// close"), or while it waits for a request head that never comes. Each end of a wait whose
// timer runs out in the same pass must leave nothing behind that touches the freed connection;
// under AddressSanitizer a handler that does is reported here. The server's threads are kept
// busy, so completions pile up and run together.
TEST(ConnectionLifetime, ConnectionsEndingAroundTheirDeadlinesLeaveNothingBehind) {
  ServeOptions options;
  options.head_timeout = std::chrono::milliseconds(3);
  options.close_drain = std::chrono::milliseconds(3);
  TestServer server(
      [](Request&) -> boost::asio::awaitable<Response> {
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (std::chrono::steady_clock::now() < until) {
        }
        co_return Response::text(200, "ok");
      },
      options);
  const auto port = server.port();
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 32; ++t) {
    clients.emplace_back([&, t] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      std::uniform_int_distribution<int> wait_us(0, 6000);
      const std::string request = "GET /x HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
      for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
        int fd = connect_to(port, 2000);
        if (fd < 0) continue;
        if (i % 2 == 0) {
          // A request, its answer read to the end, then a close a moment after.
          if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size())) {
            char buf[1024];
            std::string got;
            for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, n);
            if (got.starts_with("HTTP/1.1 200")) ++answered;
          }
        }
        // Nothing sent (half of them): the head's deadline runs out around the close.
        std::this_thread::sleep_for(std::chrono::microseconds(wait_us(rng)));
        if (i % 3 == 0) {
          reset_and_close(fd);
        } else {
          ::close(fd);
        }
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_GT(answered.load(), 0);
  // The server goes on serving.
  RawClient c(port);
  c.send("GET /x HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(c.read_response().find("200 OK"), std::string::npos);
}


// Whether the server closes `c` within `limit` (reading and dropping what it sends meanwhile).
bool closed_within(RawClient& c, std::chrono::seconds limit) {
  auto closed = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      if (c.closed_by_server()) return true;
    }
    return false;
  });
  if (closed.wait_for(limit) == std::future_status::ready) return closed.get();
  c.cut();  // the server still holds the connection
  closed.get();
  return false;
}

// A body must arrive within its time limit from the end of its head, whatever its rate: one
// that stalls or trickles is answered 408 and its connection closed, and so is one that a
// handler did not read (after the handler's own answer, since it has acted). Other clients
// are served meanwhile, and a shutdown does not wait on such a body for longer than its limit.
TEST(ConnectionLifetime, RequestBodiesMustArriveInTime) {
  ServeOptions options;
  options.body_timeout = std::chrono::milliseconds(400);
  std::atomic<int> held{0};  // requests to "/held" that reached their handler
  TestServer server(
      [&held](Request& r) -> boost::asio::awaitable<Response> {
        if (r.path() == "/ignore") co_return Response::text(200, "ignored");
        if (r.path() == "/held") ++held;
        auto body = co_await r.read_all(1 << 20);
        co_return body ? Response::text(200, "got " + *body) : Response::text(400, body.error().message);
      },
      options);
  const std::string head100 = "Content-Length: 100\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    bool trickle;
    const char* answer;
  } cases[] = {
      {"stalled", "POST /read HTTP/1.1\r\nHost: localhost\r\n" + head100, false, "HTTP/1.1 408 Request Timeout"},
      {"trickled", "POST /read HTTP/1.1\r\nHost: localhost\r\n" + head100, true, "HTTP/1.1 408 Request Timeout"},
      {"chunked and stalled", "POST /read HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       false, "HTTP/1.1 408 Request Timeout"},
      {"unread", "POST /ignore HTTP/1.1\r\nHost: localhost\r\n" + head100, false, "HTTP/1.1 200 OK"},
      {"unread and trickled", "POST /ignore HTTP/1.1\r\nHost: localhost\r\n" + head100, true, "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(server.port());
    client.send(c.head);
    std::atomic<bool> stop{false};
    std::thread trickle([&] {
      for (int i = 0; c.trickle && i < 100 && !stop; ++i) {
        try {
          client.send("x");
        } catch (...) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
      }
    });
    // Served meanwhile.
    RawClient other(server.port());
    other.send("POST /read HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_NE(other.read_response().find("got ok"), std::string::npos);
    const std::string answer = client.read_response();
    EXPECT_EQ(answer.substr(0, std::string(c.answer).size()), c.answer) << answer;
    EXPECT_NE(answer.find("onnection: close"), std::string::npos) << answer;  // Connection
    EXPECT_TRUE(closed_within(client, std::chrono::seconds(10)));
    stop = true;
    trickle.join();
  }
  // A shutdown while a body stalls ends once the body's time is up.
  RawClient stalled(server.port());
  stalled.send("POST /held HTTP/1.1\r\nHost: localhost\r\n" + head100);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (held.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_EQ(held.load(), 1);
  server.stop().request();
  EXPECT_TRUE(server.wait_done(std::chrono::seconds(10)));
  EXPECT_NE(stalled.read_response().find("408"), std::string::npos);
}

// One raw HTTP/2 frame: 24-bit length, type, flags, 31-bit stream id, payload.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = payload.size();
  for (int shift : {16, 8, 0}) f += static_cast<char>((n >> shift) & 0xff);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  for (int shift : {24, 16, 8, 0}) f += static_cast<char>((stream >> shift) & 0xff);
  return f + payload;
}

// GET `path` at localhost over http, as one HPACK block without indexing.
std::string get_block(const std::string& path) {
  return std::string("\x82\x86\x04", 3) + static_cast<char>(path.size()) + path + std::string("\x01\x09localhost", 11);
}

struct Frame {
  std::uint8_t type;
  std::uint32_t stream;
  std::string payload;
  std::uint32_t code() const {  // of RST_STREAM (at 0) and GOAWAY (at 4)
    std::size_t at = type == 7 ? 4 : 0;
    std::uint32_t v = 0;
    for (std::size_t i = at; i < at + 4 && i < payload.size(); ++i) v = (v << 8) | static_cast<std::uint8_t>(payload[i]);
    return v;
  }
};

// The frames the server sends until it closes the connection (or 10 s pass without a byte).
std::vector<Frame> frames_until_closed(int fd) {
  std::vector<Frame> out;
  std::string got;
  char buf[16384];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  for (std::size_t at = 0; at + 9 <= got.size();) {
    auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(got[at + i]); };
    std::size_t len = (std::size_t(b(0)) << 16) | (std::size_t(b(1)) << 8) | b(2);
    if (at + 9 + len > got.size()) break;
    std::uint32_t stream = ((std::uint32_t(b(5)) & 0x7f) << 24) | (std::uint32_t(b(6)) << 16) |
                           (std::uint32_t(b(7)) << 8) | b(8);
    out.push_back({b(3), stream, got.substr(at + 9, len)});
    at += 9 + len;
  }
  return out;
}

bool has(const std::vector<Frame>& frames, std::uint8_t type, std::uint32_t stream, std::uint32_t code) {
  for (const auto& f : frames) {
    if (f.type == type && f.stream == stream && f.code() == code) return true;
  }
  return false;
}


void send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Reads the server's frames one by one.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next frame of `type` on `stream`, skipping others; none when the connection ended.
  std::optional<Frame> until(std::uint8_t type, std::uint32_t stream) {
    for (;;) {
      while (got_.size() >= 9) {
        auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(got_[i]); };
        std::size_t len = (std::size_t(b(0)) << 16) | (std::size_t(b(1)) << 8) | b(2);
        if (got_.size() < 9 + len) break;
        Frame f{b(3),
                ((std::uint32_t(b(5)) & 0x7f) << 24) | (std::uint32_t(b(6)) << 16) | (std::uint32_t(b(7)) << 8) | b(8),
                got_.substr(9, len)};
        got_.erase(0, 9 + len);
        if (f.type == type && f.stream == stream) return f;
      }
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string got_;
};

constexpr std::uint8_t kRstStream = 3, kGoaway = 7;
constexpr std::uint32_t kNoError = 0, kRefusedStream = 7, kCancel = 8;
const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// SETTINGS_INITIAL_WINDOW_SIZE = 0: the client takes no DATA on any stream.
const std::string kZeroWindow = frame(4, 0, 0, std::string("\x00\x04\x00\x00\x00\x00", 6));

// HTTP/2 connections end when they make no progress: a silent one gets GOAWAY and is closed; a
// client that takes no answer bytes has its streams reset (CANCEL), then, idle, is closed; and
// the answer bytes one connection holds unsent are bounded: an answer past the bound is reset
// (CANCEL, its handler has run) and new streams are refused (REFUSED_STREAM, none has run).
TEST(ConnectionLifetime, Http2ConnectionsThatMakeNoProgressEnd) {
  ServeOptions options;
  options.h2_idle_timeout = std::chrono::milliseconds(300);
  options.h2_stall_timeout = std::chrono::milliseconds(300);
  options.h2_unsent_limit = 100'000;
  std::atomic<int> handled{0};
  TestServer server(
      [&](Request& r) -> boost::asio::awaitable<Response> {
        ++handled;
        auto q = r.query().value_or("n=0");
        co_return Response::text(200, std::string(std::stoul(std::string(q.substr(2))), 'x'));
      },
      options);
  {
    SCOPED_TRACE("silent");
    int fd = connect_to(server.port(), 10000);
    ASSERT_GE(fd, 0);
    std::string hello = kPreface + frame(4, 0, 0, "");
    ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    auto frames = frames_until_closed(fd);
    ::close(fd);
    EXPECT_TRUE(has(frames, kGoaway, 0, kNoError));
  }
  {
    SCOPED_TRACE("zero window");
    int fd = connect_to(server.port(), 10000);
    ASSERT_GE(fd, 0);
    std::string bytes = kPreface + kZeroWindow;
    for (std::uint32_t id = 1; id <= 5; id += 2) bytes += frame(1, 0x5, id, get_block("/?n=1000"));
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    auto frames = frames_until_closed(fd);
    ::close(fd);
    for (std::uint32_t id = 1; id <= 5; id += 2) EXPECT_TRUE(has(frames, kRstStream, id, kCancel)) << id;
    EXPECT_TRUE(has(frames, kGoaway, 0, kNoError));
  }
  {
    SCOPED_TRACE("unsent bound");
    options.h2_stall_timeout = std::chrono::seconds(60);
    TestServer bounded(
        [&](Request& r) -> boost::asio::awaitable<Response> {
          ++handled;
          auto q = r.query().value_or("n=0");
          co_return Response::text(200, std::string(std::stoul(std::string(q.substr(2))), 'x'));
        },
        options);
    // 60,000 bytes held, then 60,000 more would pass the bound of 100,000: reset.
    int fd = connect_to(bounded.port(), 10000);
    ASSERT_GE(fd, 0);
    FrameReader in(fd);
    send_all(fd, kPreface + kZeroWindow + frame(1, 0x5, 1, get_block("/?n=60000")));
    EXPECT_TRUE(in.until(1, 1));  // its answer's head went out: its bytes are held
    send_all(fd, frame(1, 0x5, 3, get_block("/?n=60000")));
    auto reset = in.until(kRstStream, 3);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->code(), kCancel);
    ::close(fd);
    // One answer alone past the bound goes through; while it is held, a new stream is refused
    // before any handler runs.
    fd = connect_to(bounded.port(), 10000);
    ASSERT_GE(fd, 0);
    FrameReader in2(fd);
    send_all(fd, kPreface + kZeroWindow + frame(1, 0x5, 1, get_block("/?n=150000")));
    EXPECT_TRUE(in2.until(1, 1));
    const int before = handled.load();
    send_all(fd, frame(1, 0x5, 3, get_block("/?n=1")));
    reset = in2.until(kRstStream, 3);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->code(), kRefusedStream);
    EXPECT_EQ(handled.load(), before);
    ::close(fd);
  }
  // Served meanwhile and after.
  RawClient c(server.port());
  c.send("GET /?n=2 HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_NE(c.read_response().find("200 OK"), std::string::npos);
}

}  // namespace
}  // namespace qel::http
