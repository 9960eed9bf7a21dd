// A stand-in for the assistant's command-line program. It ignores its arguments (apart from
// recording them) and runs the ";"-separated steps of FAKE_CLAUDE_STEPS in order:
//
//   record=DIR        writes into DIR: "argv" (the arguments after the program's name, each
//                     followed by a NUL byte), "cwd", "fds" (the open descriptors, blank-
//                     separated), "sigpipe" ("default" or "ignored"), "sigmask" ("empty" or
//                     "blocked"), "pid", "pgid", and then "stdin" (all of standard input)
//   emit=FILE         copies FILE to standard output
//   line=TEXT         TEXT and a line feed to standard output
//   badutf8           a line that is not valid UTF-8 to standard output
//   sleep=MS          sleeps
//   stderr=TEXT       TEXT to standard error
//   flood=BYTES       text-delta lines of at least BYTES bytes in all to standard output
//   stderr-flood=BYTES  BYTES bytes to standard error
//   grandchild        starts a process that keeps the three streams and sleeps for good; its
//                     pid goes to "grandchild" of the last record folder
//   close-out         closes standard output (the process goes on)
//   hang              ignores SIGTERM and never exits
//   exit=N            exits with N
//
// After the last step it exits with 0.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string record_dir;

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(3);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_fd_all(int fd) {
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

std::string open_fds() {
  std::string out;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return "unreadable";
  const int own = ::dirfd(d);
  std::vector<int> fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != own) fds.push_back(fd);
  }
  ::closedir(d);
  for (std::size_t i = 0; i < fds.size(); ++i) out += (i ? " " : "") + std::to_string(fds[i]);
  return out;
}

void record(const std::string& dir, int argc, char** argv) {
  record_dir = dir;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += argv[i];
    args.push_back('\0');
  }
  write_file(dir + "/argv", args);
  char cwd[4096];
  write_file(dir + "/cwd", ::getcwd(cwd, sizeof cwd) ? cwd : "");
  write_file(dir + "/fds", open_fds());
  struct sigaction sa {};
  ::sigaction(SIGPIPE, nullptr, &sa);
  write_file(dir + "/sigpipe", sa.sa_handler == SIG_IGN ? "ignored" : sa.sa_handler == SIG_DFL ? "default" : "handled");
  sigset_t mask;
  sigemptyset(&mask);
  ::sigprocmask(SIG_BLOCK, nullptr, &mask);
  bool empty = true;
  for (int s = 1; s < NSIG; ++s)
    if (sigismember(&mask, s) == 1) empty = false;
  write_file(dir + "/sigmask", empty ? "empty" : "blocked");
  write_file(dir + "/pid", std::to_string(::getpid()));
  write_file(dir + "/pgid", std::to_string(::getpgrp()));
  write_file(dir + "/stdin", read_fd_all(0));
}

void flood(int fd, std::size_t bytes, bool as_text_lines) {
  if (!as_text_lines) {
    const std::string block(65536, 'e');
    while (bytes > 0) {
      const std::size_t n = bytes < block.size() ? bytes : block.size();
      write_all(fd, std::string_view(block).substr(0, n));
      bytes -= n;
    }
    return;
  }
  const std::string line =
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":")" +
      std::string(100, 'f') + "\"}}}\n";
  for (std::size_t sent = 0; sent < bytes; sent += line.size()) write_all(fd, line);
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main(int argc, char** argv) {
  const char* env = std::getenv("FAKE_CLAUDE_STEPS");
  const std::string steps = env ? env : "";
  std::size_t pos = 0;
  while (pos <= steps.size()) {
    std::size_t end = steps.find(';', pos);
    if (end == std::string::npos) end = steps.size();
    const std::string step = steps.substr(pos, end - pos);
    pos = end + 1;
    if (step.empty()) continue;
    const std::size_t eq = step.find('=');
    const std::string name = step.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : step.substr(eq + 1);
    if (name == "record") {
      record(value, argc, argv);
    } else if (name == "emit") {
      std::ifstream in(value, std::ios::binary);
      const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      write_all(1, all);
    } else if (name == "line") {
      write_all(1, value + "\n");
    } else if (name == "badutf8") {
      write_all(1, "{\"type\":\"system\",\"subtype\":\"init\",\"model\":\"\xff\xfe\"}\n");
    } else if (name == "sleep") {
      sleep_ms(std::atol(value.c_str()));
    } else if (name == "stderr") {
      write_all(2, value);
    } else if (name == "flood") {
      flood(1, std::strtoull(value.c_str(), nullptr, 10), true);
    } else if (name == "stderr-flood") {
      flood(2, std::strtoull(value.c_str(), nullptr, 10), false);
    } else if (name == "grandchild") {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      if (!record_dir.empty()) write_file(record_dir + "/grandchild", std::to_string(pid));
    } else if (name == "close-out") {
      ::close(1);
    } else if (name == "hang") {
      ::signal(SIGTERM, SIG_IGN);
      for (;;) ::pause();
    } else if (name == "exit") {
      std::fflush(nullptr);
      return std::atoi(value.c_str());
    } else {
      write_all(2, "fake-claude: unknown step " + step + "\n");
      return 64;
    }
  }
  return 0;
}
