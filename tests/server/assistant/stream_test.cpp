/*
 * Tests the assistant's streaming path in two halves. translate_stream_line turns one line of
 * upstream JSON output into zero or more page events, and an event channel carries those events,
 * one JSON line each, from a sending coroutine to an HTTP chunked body. A table drives the
 * translation cases, where malformed or unrecognised input simply yields no events. The channel
 * tests run every step on one io_context through the run helper. They check the three send
 * outcomes (sent, page gone, timed out against a deadline) and that ending the stream neither
 * loses buffered lines nor leaves the channel open.
 */
#include "server/assistant/stream.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "json/writer.h"

namespace qel::assistant {
namespace {

using Clock = std::chrono::steady_clock;

// The events of a line, as compact JSON texts.
std::vector<std::string> events(std::string_view line) {
  std::vector<std::string> out;
  // Serialising each event back to compact text lets the table compare events as plain strings.
  for (const Json& e : translate_stream_line(line)) out.push_back(to_json_text(e));
  return out;
}

// One table row: a label shown on failure, the input line and the exact event texts expected, in
// order.
struct LineCase {
  const char* what;
  std::string line;
  std::vector<std::string> expected;
};

TEST(TranslateStreamLine, Table) {
  // The rules this table pins down are as follows. Anything that is not an object with a string
  // "type" yields nothing. A system init becomes a session event whose tools are counted, with a
  // non-array counting 0, and whose model passes through whatever its JSON type. Only thinking and
  // text block starts produce a phase. Only text deltas are forwarded. Rate-limit and result
  // fields are renamed, with absent ones becoming null. A non-boolean is_error counts as false,
  // and "result" is carried through as any JSON value.
  const std::vector<LineCase> cases = {
      {"empty line", "", {}},
      {"not JSON", "hello", {}},
      {"array", R"([{"type":"result"}])", {}},
      {"type not a string", R"({"type":1})", {}},
      {"no type", R"({"subtype":"init"})", {}},
      {"unknown type", R"({"type":"assistant","message":{}})", {}},
      {"system init",
       R"({"type":"system","subtype":"init","session_id":"ab-12","model":"m","tools":["a","b"],"cwd":"/x"})",
       {R"({"type":"session","session_id":"ab-12","model":"m","tools":2})"}},
      {"system init without tools or ids", R"({"type":"system","subtype":"init"})",
       {R"({"type":"session","session_id":null,"model":null,"tools":0})"}},
      {"system init with tools not an array", R"({"type":"system","subtype":"init","tools":{"a":1},"model":7})",
       {R"({"type":"session","session_id":null,"model":7,"tools":0})"}},
      {"system other subtype", R"({"type":"system","subtype":"compact"})", {}},
      {"thinking block starts",
       R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"thinking"}}})",
       {R"({"type":"phase","phase":"thinking"})"}},
      {"text block starts",
       R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})",
       {R"({"type":"phase","phase":"writing"})"}},
      {"tool block starts",
       R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"tool_use"}}})", {}},
      {"block without type", R"({"type":"stream_event","event":{"type":"content_block_start"}})", {}},
      {"text delta with a line break",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a\nb é"}}})",
       {"{\"type\":\"text\",\"delta\":\"a\\nb \xc3\xa9\"}"}},
      {"thinking delta",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","text":"x"}}})",
       {}},
      {"text delta not a string",
       R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":5}}})", {}},
      {"stream event without event", R"({"type":"stream_event"})", {}},
      {"other stream event", R"({"type":"stream_event","event":{"type":"message_stop"}})", {}},
      {"rate limit",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","rateLimitType":"five_hour","resetsAt":1700000000,"isUsingOverage":false}})",
       {R"({"type":"limit","status":"allowed","window":"five_hour","resets_at":1700000000,"using_overage":false})"}},
      {"rate limit without info", R"({"type":"rate_limit_event"})",
       {R"({"type":"limit","status":null,"window":null,"resets_at":null,"using_overage":null})"}},
      {"result",
       R"({"type":"result","subtype":"success","is_error":false,"result":"The answer","session_id":"s1","duration_ms":1234,"total_cost_usd":0.25,"usage":{"input_tokens":10,"output_tokens":20,"cache_read_input_tokens":30,"cache_creation_input_tokens":40}})",
       {R"({"type":"done","is_error":false,"subtype":"success","result":"The answer","session_id":"s1","duration_ms":1234,"cost_usd":0.25,"input_tokens":10,"output_tokens":20,"cache_read_tokens":30,"cache_write_tokens":40})"}},
      {"result without usage, is_error not a boolean", R"({"type":"result","is_error":"yes","result":{"a":[1]}})",
       {R"({"type":"done","is_error":false,"subtype":null,"result":{"a":[1]},"session_id":null,"duration_ms":null,"cost_usd":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null})"}},
      {"result with is_error true", R"({"type":"result","is_error":true})",
       {R"({"type":"done","is_error":true,"subtype":null,"result":null,"session_id":null,"duration_ms":null,"cost_usd":null,"input_tokens":null,"output_tokens":null,"cache_read_tokens":null,"cache_write_tokens":null})"}},
  };
  // Each row is labelled by its "what" text, so a failing row can be identified.
  for (const LineCase& c : cases) EXPECT_EQ(events(c.line), c.expected) << c.what;
}

TEST(EventLine, CompactRawUtf8AndOneLineFeed) {
  // event_line writes compact JSON with non-ASCII bytes left raw, the inner line break escaped as
  // \n, and exactly one trailing line feed, so each event stays one line on the wire.
  const std::string line = event_line(make_text_event("line one\nline two \xe2\x82\xac").front());
  EXPECT_EQ(line, "{\"type\":\"text\",\"delta\":\"line one\\nline two \xe2\x82\xac\"}\n");
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  // The future carries the coroutine's result, or rethrows its exception from get().
  auto f = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // restart is needed because the previous run() left the context stopped, and without it run()
  // would return at once without executing the new task.
  io.restart();
  // run() returns only when no work is left, so the task must be able to finish on this context
  // alone.
  io.run();
  return f.get();
}

// The page reads every line and then the end of the body; nothing buffered is lost when the
// run ends.
TEST(EventChannel, BodyGivesEveryLineThenEnds) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_event_channel(io.get_executor());
  // An hour-long deadline means none of these sends can time out.
  const auto far = Clock::now() + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) {
    const Json tick{{"type", "tick"}, {"elapsed_ms", i}};
    // All three sends succeed with no reader attached, so the channel buffers them.
    EXPECT_EQ(run(io, send_event_line(sender, tick, far)), SendResult::Sent);
  }
  run(io, [&]() -> boost::asio::awaitable<int> {
    // The stream is ended after the buffered lines, and they must still be delivered before the
    // end.
    co_await end_event_stream(sender, far);
    co_return 0;
  }());
  // The body owns the receiver; each call yields one chunk, or an empty optional once the stream
  // has ended.
  http::ChunkSource body = assistant_event_stream(std::move(receiver));
  std::vector<std::string> got;
  for (;;) {
    auto chunk = run(io, body());
    if (!chunk) break;
    got.push_back(*chunk);
  }
  // Chunks arrive in send order, each as one compact JSON line ending in a line feed.
  EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"tick","elapsed_ms":0})"
                                           "\n",
                                           R"({"type":"tick","elapsed_ms":1})"
                                           "\n",
                                           R"({"type":"tick","elapsed_ms":2})"
                                           "\n"}));
  // After the end, further reads keep reporting the end instead of waiting.
  EXPECT_FALSE(run(io, body()));
}

TEST(EventChannel, DroppedBodyMeansThePageIsGone) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_event_channel(io.get_executor());
  { http::ChunkSource body = assistant_event_stream(std::move(receiver)); }
  const Json tick{{"type", "tick"}};
  // With no body left, the send reports PageGone at once instead of waiting out its hour-long
  // deadline.
  EXPECT_EQ(run(io, send_event_line(sender, tick, Clock::now() + std::chrono::hours(1))), SendResult::PageGone);
}

// A full channel: a send waits until the deadline and then counts as timed out; after the
// deadline nothing waits, and ending the stream closes the channel.
TEST(EventChannel, StalledPageTimesOutAtTheDeadline) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_event_channel(io.get_executor());
  const auto far = Clock::now() + std::chrono::hours(1);
  const Json tick{{"type", "tick"}};
  // These sends fill the channel to its capacity of kChannelLines lines while nothing reads.
  for (std::size_t i = 0; i < kChannelLines; ++i) ASSERT_EQ(run(io, send_event_line(sender, tick, far)), SendResult::Sent);
  const auto soon = Clock::now() + std::chrono::milliseconds(50);
  // This send waits about 50 ms for space, then reports TimedOut. The second send comes after the
  // deadline and reports TimedOut without waiting.
  EXPECT_EQ(run(io, send_event_line(sender, tick, soon)), SendResult::TimedOut);
  EXPECT_EQ(run(io, send_event_line(sender, tick, soon)), SendResult::TimedOut);
  run(io, [&]() -> boost::asio::awaitable<int> {
    // Ending the stream with an already passed deadline still closes the channel.
    co_await end_event_stream(sender, soon);
    co_return 0;
  }());
  // The receiver is still alive here, yet the sender sees the channel closed.
  EXPECT_FALSE(sender.channel().is_open());
}

// A page that is slow but reads: the waiting send goes through.
TEST(EventChannel, WaitingSendCompletesWhenThePageReads) {
  boost::asio::io_context io;
  auto [sender, receiver] = make_event_channel(io.get_executor());
  const auto far = Clock::now() + std::chrono::hours(1);
  const Json tick{{"type", "tick"}};
  // The channel is full before the body exists, so the next send must wait for a read.
  for (std::size_t i = 0; i < kChannelLines; ++i) ASSERT_EQ(run(io, send_event_line(sender, tick, far)), SendResult::Sent);
  http::ChunkSource body = assistant_event_stream(std::move(receiver));
  // This is declared before the send is spawned, so it stays alive for as long as that pending
  // send runs.
  const Json last_event{{"type", "last"}};  // outlives the send
  // The send is only queued here and does not run until io.run() below; once it runs, it waits on
  // the full channel.
  auto waiting = boost::asio::co_spawn(io, send_event_line(sender, last_event, far), boost::asio::use_future);
  std::size_t lines = 0;
  std::string last;
  auto reader = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The reader takes exactly the buffered lines plus the one waiting send and then stops,
        // because the stream is never ended and another read would have nothing to receive.
        for (std::size_t i = 0; i <= kChannelLines; ++i) {
          auto chunk = co_await body();
          if (!chunk) break;
          ++lines;
          last = *chunk;
        }
      },
      boost::asio::use_future);
  io.restart();
  // Both coroutines interleave in this single run: each read frees a slot, which lets the waiting
  // send complete.
  io.run();
  EXPECT_EQ(waiting.get(), SendResult::Sent);
  reader.get();
  EXPECT_EQ(lines, kChannelLines + 1);
  // The waiting send arrives last, after every buffered line, so order is kept even across the
  // wait.
  EXPECT_EQ(last, "{\"type\":\"last\"}\n");
}

}  // namespace
}  // namespace qel::assistant
