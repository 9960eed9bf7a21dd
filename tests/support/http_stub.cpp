/*
 * Runs a loopback HTTP/1.1 server on a port picked by the kernel. An acceptor thread starts one
 * worker per connection. Each worker reads the request head and then a Content-Length or chunked
 * body, records the request under mu_, takes a reply from the script, optionally waits, and writes
 * it, looping for further requests on the same connection. The destructor wakes every blocked
 * thread before joining them.
 */
#include "support/http_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace qel::test {
namespace {

bool ieq(std::string_view a, std::string_view b) {
  // Compares ASCII case-insensitively; the unsigned char casts keep tolower defined for bytes
  // above 127.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back.
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error instead of SIGPIPE, and the loop
    // finishes partial sends.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> StubRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (ieq(k, name)) out.push_back(v);
  return out;
}

StubReply stub_reply(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  std::string raw = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  // Content-Length and Connection: close always follow the caller's headers, and the reason phrase
  // is always X.
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  raw += body;
  return StubReply{std::move(raw)};
}

StubReply stub_json(int status, std::string body) {
  return stub_reply(status, {{"Content-Type", "application/json"}}, std::move(body));
}

HttpStub::HttpStub(Script script) : script_(std::move(script)) {
  listen_fd_ = listen_loopback(port_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Shutting the open sockets wakes workers blocked in recv, and the notify ends
// delayed replies. Shutting the listening socket makes accept fail, and the acceptor is joined
// before workers_ is walked because it appends to that vector.
HttpStub::~HttpStub() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& t : workers_) t.join();
}

std::vector<StubRequest> HttpStub::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::size_t HttpStub::count() const {
  std::lock_guard lk(mu_);
  return requests_.size();
}

void HttpStub::set_script(Script script) {
  std::lock_guard lk(mu_);
  script_ = std::move(script);
}

void HttpStub::accept_loop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The lock covers the stopping check and the registration together, so every connection either
    // reaches open_fds_ before the destructor sweeps it or is closed here.
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HttpStub::serve(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    // Read one request head.
    size_t end;
    // buf may already hold bytes of the next request, so only consumed bytes are erased.
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      StubRequest req;
      req.raw_head = buf.substr(0, end + 2);
      std::string_view head(req.raw_head);
      size_t line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      // The request line is split at its first and last space, so "GET /a b HTTP/1.1" gives the
      // target "/a b".
      size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
      req.method = std::string(line.substr(0, sp1));
      req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
      size_t pos = line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        std::string_view h = head.substr(pos, e - pos);
        pos = e + 2;
        size_t colon = h.find(':');
        if (colon == std::string_view::npos) continue;
        std::string_view v = h.substr(colon + 1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
        while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
        req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
      }
      buf.erase(0, end + 4);
      size_t length = 0;
      // With repeated Content-Length headers the last one wins.
      for (const auto& v : req.values("Content-Length")) length = std::stoull(v);
      bool chunked = false;
      for (const auto& v : req.values("Transfer-Encoding")) chunked = chunked || v.find("chunked") != std::string::npos;
      if (chunked) {
        for (;;) {
          size_t le;
          while ((le = buf.find("\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) goto done;
            buf.append(chunk, static_cast<size_t>(n));
          }
          // Each chunk is a hex size line, the data and a CRLF; "5\r\nhello\r\n" needs 1 + 2 + 5 +
          // 2 = 10 bytes, and a zero size ends the body.
          size_t size = std::stoull(buf.substr(0, le), nullptr, 16);
          while (buf.size() < le + 2 + size + 2) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) goto done;
            buf.append(chunk, static_cast<size_t>(n));
          }
          req.body.append(buf, le + 2, size);
          buf.erase(0, le + 2 + size + 2);
          if (size == 0) break;
        }
      } else {
        while (buf.size() < length) {
          ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) goto done;
          buf.append(chunk, static_cast<size_t>(n));
        }
        req.body = buf.substr(0, length);
        buf.erase(0, length);
      }
      Script script;
      {
        std::lock_guard lk(mu_);
        requests_.push_back(req);
        // The script is copied under the lock and called without it, so it may call requests() or
        // set_script without deadlock. The request is already counted while its reply is being
        // made.
        script = script_;
      }
      StubReply reply = script(req);
      if (reply.delay.count() > 0) {
        std::unique_lock lk(mu_);
        // A stopping stub ends the wait early and drops the reply.
        if (stop_cv_.wait_for(lk, reply.delay, [this] { return stopping_; })) goto done;
      }
      if (!write_all(fd, reply.raw) || reply.close_after) goto done;
    }
  }
done:
  ::shutdown(fd, SHUT_RDWR);
  std::lock_guard lk(mu_);
  // The descriptor leaves open_fds_ before close, so the destructor never shuts down a number the
  // system may have reused.
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  ::close(fd);
}

// Binds a kernel-chosen port and closes it at once, giving a port with no listener at that moment.
std::uint16_t closed_port() {
  std::uint16_t port = 0;
  int fd = listen_loopback(port);
  ::close(fd);
  return port;
}

}  // namespace qel::test
