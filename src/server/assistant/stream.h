#pragma once
// The page's events of an assistant run: the translation of the program's stream-json output
// lines, one event as one line of the run's bounded channel, and the channel as the streamed
// body of the answer.
//
// The channel holds 512 lines. The run ends the body with an end marker (an empty line, which
// no event is); closing the channel would hide the lines still buffered. The page's end, when
// dropped with the body, cancels a waiting send and closes the channel, so every later send
// sees that the page is gone.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "server/http/response.h"

namespace qel::assistant {

using Json = nlohmann::ordered_json;
using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;

inline constexpr std::size_t kChannelLines = 512;

// The run's end of the channel.
class EventSender {
 public:
  explicit EventSender(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  EventChannel& channel() const { return *channel_; }

 private:
  std::shared_ptr<EventChannel> channel_;
};

// The page's end. Dropping it cancels a waiting send and closes the channel.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventChannel> channel) : channel_(std::move(channel)) {}
  EventReceiver(EventReceiver&&) noexcept = default;
  EventReceiver& operator=(EventReceiver&&) = delete;
  EventReceiver(const EventReceiver&) = delete;
  ~EventReceiver();
  EventChannel& channel() const { return *channel_; }
  // Whether the end marker (or the closing of the channel) was received.
  bool ended = false;

 private:
  std::shared_ptr<EventChannel> channel_;
};

// A new channel of kChannelLines lines.
std::pair<EventSender, EventReceiver> make_event_channel(boost::asio::any_io_executor executor);

// The events of one output line (without its line end): none or one.
std::vector<Json> translate_stream_line(std::string_view line);
// [{"type":"text","delta": text}].
std::vector<Json> make_text_event(std::string text);
// The event as one channel line: compact JSON, raw UTF-8, then "\n".
std::string event_line(const Json& event);

enum class SendResult {
  Sent,
  PageGone,  // the page's end was dropped
  TimedOut,  // the deadline passed while the channel was full; the line was dropped
};

// Puts the event's line into the channel, waiting for room until `deadline` at the latest.
// Once the deadline has passed nothing waits: a full channel drops the line.
boost::asio::awaitable<SendResult> send_event_line(EventSender& sender, const Json& event,
                                                   std::chrono::steady_clock::time_point deadline);

// Ends the page's body: the end marker, waiting for room until `deadline`; a page that does not
// make room by then gets the channel closed instead.
boost::asio::awaitable<void> end_event_stream(EventSender& sender, std::chrono::steady_clock::time_point deadline);

// The body of the streamed answer: one piece per received line, ending at the end marker or
// when the channel is closed.
http::ChunkSource assistant_event_stream(EventReceiver receiver);

}  // namespace qel::assistant
