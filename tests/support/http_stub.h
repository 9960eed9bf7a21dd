#pragma once
// A loopback HTTP/1.1 server for tests: records every request it receives (raw head, method,
// target, headers in order, body) and answers each with bytes the test scripts, so broken
// replies (cut-off bodies, odd header bytes, wrong lengths) are as easy as good ones.
// One thread accepts; each connection gets its own thread. Stops and joins in the destructor.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace qel::test {

struct StubRequest {
  std::string raw_head;  // request line and header lines, CRLFs included
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Every value of a header, name compared case-insensitively.
  std::vector<std::string> values(std::string_view name) const;
  bool has(std::string_view name) const { return !values(name).empty(); }
};

struct StubReply {
  std::string raw;                          // bytes written as they are
  std::chrono::milliseconds delay{0};       // wait before writing (cut short when the stub stops)
  bool close_after = true;                  // close the connection after writing
};

// A well-formed reply: status line, the headers given, Content-Length, body.
StubReply stub_reply(int status, std::vector<std::pair<std::string, std::string>> headers,
                     std::string body);
// A JSON reply with Content-Type application/json.
StubReply stub_json(int status, std::string body);

class HttpStub {
 public:
  using Script = std::function<StubReply(const StubRequest&)>;
  explicit HttpStub(Script script);
  ~HttpStub();
  HttpStub(const HttpStub&) = delete;
  HttpStub& operator=(const HttpStub&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<StubRequest> requests() const;
  std::size_t count() const;
  void set_script(Script script);

 private:
  void accept_loop();
  void serve(int fd);

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<StubRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

// A port on 127.0.0.1 where nothing listens (bound, then closed).
std::uint16_t closed_port();

}  // namespace qel::test
