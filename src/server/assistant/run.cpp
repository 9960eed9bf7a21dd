/*
 * Runs one invocation of the assistant program and turns its output into events for the page.
 * assistant_run_task goes through fixed steps. It prepares the folders and prompt files on the
 * blocking pool and spawns the child with pipes on all three streams. Separate coroutines feed the
 * prompt to stdin and drain stderr. It sends "started", then loops over stdout lines, tick times
 * and one deadline, translating each line into events and sending them. Afterwards it reaps or
 * kills the child, collects stderr, may send a closing error, and writes answer.md and meta.json
 * into the run folder before ending the stream.
 */
#include "server/assistant/run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <random>
#include <system_error>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/text.h"
#include "json/writer.h"
#include "server/own/blocking.h"
#include "store/file_io.h"

namespace qel::assistant {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

namespace {

// Completions come back as (error, value) tuples instead of exceptions, so every await checks its
// own error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

// The reader's result, handed over once on the run's strand.
class StderrReader {
 public:
  // The channel holds one message, so finish's try_send stores the text without waiting for a
  // receiver.
  explicit StderrReader(asio::any_io_executor ex, std::shared_ptr<Descriptor> pipe)
      : pipe_(std::move(pipe)), done_(ex, 1) {}

  // Waits up to `bound` for the text; past it the reader is cancelled and gives what it read.
  asio::awaitable<std::string> take(std::chrono::milliseconds bound) {
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    // If the timer wins, the pipe is cancelled; the cancellation makes the read loop end with an
    // error and hand over what it has read, which the second receive then takes. A channel error
    // yields empty text.
    auto first = co_await (done_.async_receive(kTuple) || timer.async_wait(kTuple));
    if (first.index() == 0) {
      auto [ec, text] = std::get<0>(first);
      co_return ec ? std::string() : std::move(text);
    }
    boost::system::error_code ignored;
    pipe_->cancel(ignored);
    auto [ec, text] = co_await done_.async_receive(kTuple);
    co_return ec ? std::string() : std::move(text);
  }

  void finish(std::string text) { done_.try_send(boost::system::error_code{}, std::move(text)); }
  const std::shared_ptr<Descriptor>& pipe() const { return pipe_; }

 private:
  std::shared_ptr<Descriptor> pipe_;
  asio::experimental::channel<void(boost::system::error_code, std::string)> done_;
};

// Counts n UTF-8 characters. A byte that starts no valid sequence (length 0) counts as one
// character, so the position always advances. "héllo" with n = 2 stops after "hé", at byte 3.
std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) {
    const std::size_t len = utf8_char_length(text, pos);
    pos += len == 0 ? 1 : len;
  }
  return std::string(text.substr(0, pos));
}

// The user prompt is not on the command line; it goes through stdin. The system prompt is passed
// by file path, converted lossily to UTF-8, and resume adds its two arguments last.
std::vector<std::string> assistant_cli_args(const fs::path& system_file, std::string_view effort,
                                            const std::optional<std::string>& resume) {
  std::vector<std::string> args = {"-p",
                                   "--tools",
                                   "",
                                   "--setting-sources",
                                   "",
                                   "--strict-mcp-config",
                                   "--disable-slash-commands",
                                   "--model",
                                   std::string(kModel),
                                   "--effort",
                                   std::string(effort),
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--system-prompt-file",
                                   utf8_lossy(system_file.string())};
  if (resume) {
    args.push_back("--resume");
    args.push_back(*resume);
  }
  return args;
}

// A write error is ignored; the pipe is closed either way, and the close marks the end of the
// input.
asio::awaitable<void> assistant_stdin_task(std::shared_ptr<Descriptor> pipe, std::string bytes) {
  co_await asio::async_write(*pipe, asio::buffer(bytes), kTuple);
  boost::system::error_code ignored;
  pipe->close(ignored);
}

asio::awaitable<std::string> assistant_stderr_task(std::shared_ptr<Descriptor> pipe) {
  std::string all;
  std::array<char, 8192> buf;
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(buf), kTuple);
    // Bytes from a read that also reports an error or EOF are kept before the loop stops.
    all.append(buf.data(), n);
    if (ec) break;
  }
  co_return utf8_lossy(std::move(all));
}

// The stdin task holds the strong reference to the pipe, and the caller gets only a weak one, so
// the run can close the pipe without keeping it alive. Without a stdin pipe the prompt is dropped;
// without a stderr pipe there is no reader.
asio::awaitable<std::optional<StderrHandle>> spawn_claude_child(platform::Child& child, std::string prompt,
                                                                std::weak_ptr<Descriptor>* stdin_pipe) {
  auto ex = co_await asio::this_coro::executor;
  if (platform::UniqueFd in = child.take_stdin()) {
    auto pipe = std::make_shared<Descriptor>(ex, in.release());
    if (stdin_pipe) *stdin_pipe = pipe;
    asio::co_spawn(ex, assistant_stdin_task(pipe, std::move(prompt)), asio::detached);
  }
  platform::UniqueFd err = child.take_stderr();
  if (!err) co_return std::nullopt;
  auto reader = std::make_shared<StderrReader>(ex, std::make_shared<Descriptor>(ex, err.release()));
  asio::co_spawn(ex, assistant_stderr_task(reader->pipe()),
                 [reader](std::exception_ptr e, std::string text) { reader->finish(e ? std::string() : std::move(text)); });
  co_return reader;
}

namespace {

std::string error_text(const std::error_code& ec) { return platform::os_error_text(ec.value()); }

// Writes the whole file, creating or replacing it; the failure text.
std::optional<std::string> write_file(const fs::path& path, std::string_view bytes) {
  // Open, write and close each report their own system error text; checking the close catches a
  // failure that only shows up at the end.
  const int fd = store_detail::open_retry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return platform::os_error_text(errno);
  store_detail::Fd owned(fd);
  if (int err = store_detail::write_all(fd, bytes); err != 0) return platform::os_error_text(err);
  if (int err = owned.close_checked(); err != 0) return platform::os_error_text(err);
  return std::nullopt;
}

// Steps 2 to 6: the folders, the absolute path of "system.md", the two prompt files. The early
// end's message, or the path of "system.md".
Expected<fs::path, std::string> prepare_run(const RunSpec& spec) {
  std::error_code ec;
  fs::create_directories(spec.run_dir, ec);
  if (ec) return unexpected("cannot create the run folder: " + error_text(ec));
  fs::create_directories(spec.work_dir, ec);
  if (ec) return unexpected("cannot create the work folder: " + error_text(ec));
  // The path is made absolute because the child runs in work_dir, where a relative path would
  // point somewhere else.
  const fs::path system_file = fs::absolute(spec.run_dir / "system.md", ec);
  if (ec) return unexpected("cannot resolve the run folder: " + error_text(ec));
  if (auto err = write_file(system_file, spec.system_prompt)) return unexpected("cannot write the system prompt: " + *err);
  (void)write_file(spec.run_dir / "prompt.md", spec.prompt);
  return system_file;
}

// The state of the child's output beside the bytes read ahead.
struct OutputState {
  bool ended = false;   // end of the output
  bool failed = false;  // a read error
};

// Reads until `buffer` holds a whole line, the output ends or a read fails. A cancelled read
// loses nothing: what was read stays in `buffer`, and a line is only taken out of it by
// take_line, so a wait that another event won drops no bytes.
asio::awaitable<void> fill_line(Descriptor& out, std::string& buffer, OutputState& state) {
  // The read returns at once if the buffer already holds a "\n". operation_aborted comes from
  // losing the race in the loop and is neither an end nor a failure.
  auto [ec, n] = co_await asio::async_read_until(out, asio::dynamic_buffer(buffer), '\n', kTuple);
  (void)n;
  if (ec == asio::error::eof) {
    state.ended = true;
  } else if (ec && ec != asio::error::operation_aborted) {
    state.failed = true;
  }
}

// End and failure also count as ready, so that take_line can report them.
bool line_ready(const std::string& buffer, const OutputState& state) {
  return state.ended || state.failed || buffer.find('\n') != std::string::npos;
}

enum class Taken { Line, End, Failed };

// The next whole line of `buffer` (without "\n" and one "\r" before it); at the end of the
// output a last line without "\n" counts too.
Taken take_line(std::string& buffer, const OutputState& state, std::string& line) {
  // With "a\r\nb" in the buffer and the output ended, the first call gives "a" and the second
  // gives "b".
  if (const std::size_t nl = buffer.find('\n'); nl != std::string::npos) {
    line = buffer.substr(0, nl);
    buffer.erase(0, nl + 1);
  } else if (state.failed) {
    return Taken::Failed;
  } else if (!buffer.empty()) {
    line = std::exchange(buffer, std::string());
  } else {
    return Taken::End;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return Taken::Line;
}

asio::awaitable<void> wait_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(kTuple);
}

// Waits up to `bound` for the child's exit and reaps it; none when it still runs.
asio::awaitable<std::optional<platform::ExitStatus>> await_exit(platform::Child& child, std::chrono::milliseconds bound) {
  // If try_wait fails or already has a status, the function returns at once: a failure gives none.
  if (auto s = child.try_wait(); !s || *s) co_return s ? *s : std::optional<platform::ExitStatus>();
  auto fd = child.exit_descriptor();
  // Without an exit descriptor there is no wait, only the second try_wait.
  if (fd) {
    Descriptor exit_fd(co_await asio::this_coro::executor, fd->release());
    asio::steady_timer timer(co_await asio::this_coro::executor, bound);
    // Exit readiness races the bound; either way the status is read once more below.
    co_await (exit_fd.async_wait(Descriptor::wait_read, kTuple) || timer.async_wait(kTuple));
  }
  auto s = child.try_wait();
  co_return s ? *s : std::optional<platform::ExitStatus>();
}

// SIGKILL to the group, then the reaping (bounded; a child that outlives even that is reaped
// on the blocking pool, where waiting cannot hold up the run's strand).
asio::awaitable<std::optional<platform::ExitStatus>> kill_and_reap(platform::Child& child,
                                                                    std::chrono::milliseconds bound) {
  child.kill_group();
  if (auto s = co_await await_exit(child, bound)) co_return s;
  // The child is captured by reference, which holds because this coroutine awaits the job; this
  // wait has no bound.
  auto waited = co_await own::run_blocking([&child] { return child.wait(); });
  if (waited && *waited) co_return **waited;
  co_return std::nullopt;
}

std::string exit_code_text(const std::optional<platform::ExitStatus>& status) {
  // Without a status, or a status without a code, the text is "none".
  if (status && status->code) return std::to_string(*status->code);
  return "none";
}

// answer gathers the text deltas; session, limit and done keep the last event of each of those
// types.
struct RunRecord {
  std::string answer;
  std::optional<Json> session, limit, done;
  bool page_disconnected = false;
  bool timed_out = false;
};

std::string meta_json(const RunSpec& spec, const RunRecord& r, std::uint64_t wall_ms) {
  Json meta = Json::object();
  meta["mode"] = mode_name(spec.mode);
  meta["model"] = kModel;
  meta["effort"] = spec.effort;
  meta["resumed"] = spec.resume ? Json(*spec.resume) : Json(nullptr);
  meta["session"] = r.session ? *r.session : Json(nullptr);
  meta["done"] = r.done ? *r.done : Json(nullptr);
  meta["limit"] = r.limit ? *r.limit : Json(nullptr);
  meta["page_disconnected"] = r.page_disconnected;
  meta["timed_out"] = r.timed_out;
  meta["wall_ms"] = wall_ms;
  meta["prompt_bytes"] = static_cast<std::uint64_t>(spec.prompt.size());
  meta["system_bytes"] = static_cast<std::uint64_t>(spec.system_prompt.size());
  return to_indented_json(meta);
}

std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  // A negative difference is clamped to 0.
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

Json error_event(std::string message) { return Json{{"type", "error"}, {"message", std::move(message)}}; }
Json tick_event(std::uint64_t elapsed) { return Json{{"type", "tick"}, {"elapsed_ms", elapsed}}; }
Json started_event(const RunSpec& spec) {
  return Json{{"type", "started"}, {"model", kModel}, {"effort", spec.effort}, {"mode", mode_name(spec.mode)}};
}

// The error event and the end of the stream share one fresh deadline from timings.
asio::awaitable<void> end_early(EventSender& sender, std::string message, const RunTimings& timings) {
  const auto deadline = Clock::now() + timings.deadline;
  const Json event = error_event(std::move(message));
  co_await send_event_line(sender, event, deadline);
  co_await end_event_stream(sender, deadline);
}

}  // namespace

asio::awaitable<void> assistant_run_task(RunSpec spec, EventSender sender, BusyGuard busy) {
  (void)busy;  // held to the end of the task
  // start is the base for both the tick's elapsed_ms and wall_ms in meta.json.
  const Clock::time_point start = Clock::now();
  const RunTimings timings = spec.timings;

  // Steps 2-6 on the blocking pool.
  auto prepared = co_await own::run_blocking([&spec] { return prepare_run(spec); });
  // The outer failure comes from the blocking pool and the inner one from prepare_run; each ends
  // the run with a single error event.
  if (!prepared) {
    co_await end_early(sender, prepared.error().text, timings);
    co_return;
  }
  if (!*prepared) {
    co_await end_early(sender, prepared->error(), timings);
    co_return;
  }
  const fs::path system_file = **prepared;

  // Step 7: the child.
  auto spawned = platform::spawn_child(platform::ChildCommand{
      .program = spec.program,
      .args = assistant_cli_args(system_file, spec.effort, spec.resume),
      .cwd = spec.work_dir,
      .in = platform::ChildStream::Pipe,
      .out = platform::ChildStream::Pipe,
      .err = platform::ChildStream::Pipe,
  });
  if (!spawned) {
    co_await end_early(sender, fmt::format("could not start Claude Code ({}): {}", spec.program.string(), spawned.error()),
                       timings);
    co_return;
  }
  platform::Child child = std::move(*spawned);

  // Steps 8-10.
  std::weak_ptr<Descriptor> stdin_pipe;
  std::optional<StderrHandle> stderr_reader = co_await spawn_claude_child(child, spec.prompt, &stdin_pipe);
  platform::UniqueFd out_fd = child.take_stdout();
  // Without stdout the child is killed and reaped before the error is reported, so no process is
  // left running.
  if (!out_fd) {
    co_await kill_and_reap(child, timings.final_wait);
    co_await end_early(sender, "Claude Code gave no output stream", timings);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  Descriptor out(ex, out_fd.release());
  std::string buffer;

  // Step 11.
  const Json started = started_event(spec);
  // If "started" cannot be sent, the child is killed and the stream is ended with a deadline of
  // now.
  if (co_await send_event_line(sender, started, Clock::now() + timings.deadline) != SendResult::Sent) {
    co_await kill_and_reap(child, timings.final_wait);
    co_await end_event_stream(sender, Clock::now());
    co_return;
  }

  // Steps 12-13.
  RunRecord record;
  // One deadline, counted from after "started", bounds the whole loop and every send in it.
  const Clock::time_point deadline = Clock::now() + timings.deadline;
  // Starting at now makes the first tick due at once.
  Clock::time_point next_tick = Clock::now();
  bool output_ended = false;
  // Shuffling the sources each turn keeps a steady flow of lines from holding back ticks or the
  // deadline.
  std::minstd_rand random(static_cast<unsigned>(std::random_device{}()));

  // The outcome of one send: false ends the loop.
  auto sent = [&record](SendResult r) {
    if (r == SendResult::PageGone) record.page_disconnected = true;
    if (r == SendResult::TimedOut) record.timed_out = true;
    return r == SendResult::Sent;
  };

  OutputState output;
  for (bool running = true; running;) {
    // Of the things ready now, one is taken, looked at in a random order; none ready: wait
    // for the first.
    std::array<int, 3> order = {0, 1, 2};
    std::shuffle(order.begin(), order.end(), random);
    const Clock::time_point now = Clock::now();
    // Index 0 is a line, 1 is a tick and 2 is the deadline.
    const std::array<bool, 3> ready = {line_ready(buffer, output), now >= next_tick, now >= deadline};
    int chosen = -1;
    for (int which : order) {
      if (ready[which]) {
        chosen = which;
        break;
      }
    }
    if (chosen < 0) {
      // The losers of the race are cancelled; fill_line keeps any bytes it had read in the buffer.
      co_await (fill_line(out, buffer, output) || wait_until(next_tick) || wait_until(deadline));
      continue;
    }

    if (chosen == 2) {
      record.timed_out = true;
      break;
    }
    if (chosen == 1) {
      // The next tick is stepped from the previous one, not from now. With a 1000 ms tick and a
      // 3500 ms stall, three ticks are due at once.
      next_tick += timings.tick;
      const Json tick = tick_event(elapsed_ms(start));
      running = sent(co_await send_event_line(sender, tick, deadline));
      continue;
    }
    std::string line;
    const Taken taken = take_line(buffer, output, line);
    // End only arises once the output has ended and the buffer is empty; only this exit lets the
    // child leave on its own.
    if (taken == Taken::End) {
      output_ended = true;
      break;
    }
    // A read failure or a line that is not UTF-8 ends the loop without output_ended, so the child
    // is killed below.
    if (taken == Taken::Failed || !is_utf8(line)) break;
    for (Json& event : translate_stream_line(line)) {
      const std::string& type = event["type"].get_ref<const std::string&>();
      if (type == "session") record.session = event;
      if (type == "limit") record.limit = event;
      if (type == "done") record.done = event;
      if (type == "text") record.answer += event["delta"].get_ref<const std::string&>();
      // A failed send stops both this inner loop and the outer one.
      if (!sent(co_await send_event_line(sender, event, deadline))) {
        running = false;
        break;
      }
    }
  }

  // Steps 14-15: a loop that did not end at the end of the output kills the group; after the
  // end of the output the child gets the final wait to exit on its own.
  std::optional<platform::ExitStatus> status;
  if (output_ended) status = co_await await_exit(child, timings.final_wait);
  // The kill also covers a child still running after the final wait.
  if (!child.reaped()) status = co_await kill_and_reap(child, timings.final_wait);
  boost::system::error_code ignored;
  out.close(ignored);
  // Closes stdin only if the stdin task still holds the pipe.
  if (auto in = stdin_pipe.lock()) in->close(ignored);

  // Step 16.
  std::string stderr_text;
  // stderr is collected only after the child has ended, within final_wait.
  if (stderr_reader) stderr_text = co_await (*stderr_reader)->take(timings.final_wait);

  // Step 17.
  std::optional<Json> closing;
  // A timeout takes precedence. If the page left, nothing is added. Without a done event, the
  // message carries the exit code ("none" without one) and, after a colon, up to 600 characters of
  // the trimmed stderr.
  if (record.timed_out) {
    closing = error_event(fmt::format("stopped after {} minutes without finishing", kDeadlineMinutes));
  } else if (!record.page_disconnected && !record.done) {
    const std::string_view trimmed = trim_white_space(stderr_text);
    const std::string detail = trimmed.empty() ? std::string() : ": " + truncate_chars(trimmed, 600);
    closing = error_event(fmt::format("Claude Code exited (code {}) without an answer{}", exit_code_text(status), detail));
  }
  if (closing) co_await send_event_line(sender, *closing, deadline);

  // Steps 18-19.
  const Json* done_result = record.done ? &(*record.done)["result"] : nullptr;
  // A non-empty string "result" in the done event wins; otherwise the joined text deltas are used.
  const std::string answer = done_result && done_result->is_string() && !done_result->get_ref<const std::string&>().empty()
                                 ? done_result->get<std::string>()
                                 : record.answer;
  // Failures of both files are ignored; the lambda captures by reference, which holds because the
  // job is awaited here.
  co_await own::run_blocking([&] {
    (void)write_file(spec.run_dir / "answer.md", answer);
    (void)write_file(spec.run_dir / "meta.json", meta_json(spec, record, elapsed_ms(start)));
  });

  // Step 20.
  co_await end_event_stream(sender, deadline);
}

}  // namespace qel::assistant
