/*
 * Turns the assistant program's stream-json output into page events and carries them to the HTTP
 * body through one bounded concurrent channel. translate_stream_line parses one output line and
 * picks an event by its "type": session, phase, text, limit or done. send_event_line writes an
 * event with event_line and puts it into the channel, waiting no later than a deadline.
 * end_event_stream sends the empty end marker. On the page side, assistant_event_stream shares one
 * receiver among its calls, and next_line hands out lines until the marker, an error or closing;
 * after that it keeps returning none.
 */
#include "server/assistant/stream.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/reader.h"
#include "json/writer.h"

namespace qel::assistant {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
// Makes async operations hand back their error code in a tuple instead of throwing, so a closed or
// cancelled channel is read as a value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The member, or null when missing or when `object` is not an object.
const Json& member(const Json& object, std::string_view key) {
  // Static, so the returned reference stays valid after return; a missing member is copied into
  // events as JSON null.
  static const Json null_value = nullptr;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

const std::string* string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  // A member of another type counts as missing, so for example a numeric "type" yields no events.
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

std::vector<Json> one(Json event) {
  std::vector<Json> out;
  out.push_back(std::move(event));
  return out;
}

// Only a content_block_start of a text or thinking block and a text_delta give an event; a
// tool_use block start or a thinking_delta gives none.
std::vector<Json> stream_event(const Json& line) {
  const Json& event = member(line, "event");
  const std::string* type = string_member(event, "type");
  if (!type) return {};
  if (*type == "content_block_start") {
    const std::string* block = string_member(member(event, "content_block"), "type");
    if (!block) return {};
    if (*block == "text") return one(Json{{"type", "phase"}, {"phase", "writing"}});
    if (*block == "thinking") return one(Json{{"type", "phase"}, {"phase", "thinking"}});
    return {};
  }
  if (*type == "content_block_delta") {
    const Json& delta = member(event, "delta");
    const std::string* delta_type = string_member(delta, "type");
    const std::string* text = string_member(delta, "text");
    if (delta_type && *delta_type == "text_delta" && text) return make_text_event(*text);
  }
  return {};
}

asio::awaitable<std::optional<std::string>> next_line(std::shared_ptr<EventReceiver> receiver) {
  // Once ended, returns none without touching the channel, so a further call for a chunk cannot
  // wait on a channel that no one fills.
  if (receiver->ended) co_return std::nullopt;
  auto [ec, line] = co_await receiver->channel().async_receive(kTuple);
  // An error means the channel was closed or cancelled; an empty line is the end marker, since
  // event_line always appends "\n".
  if (ec || line.empty()) {
    receiver->ended = true;
    co_return std::nullopt;
  }
  co_return std::move(line);
}

}  // namespace

// A moved-from receiver has no channel. Cancelling wakes a sender waiting in async_send with an
// error, which send_line reports as PageGone; closing makes every later send fail the same way.
EventReceiver::~EventReceiver() {
  if (channel_) {
    channel_->cancel();
    channel_->close();
  }
}

std::pair<EventSender, EventReceiver> make_event_channel(asio::any_io_executor executor) {
  // Both ends share ownership of the one channel, which lives until both are gone.
  auto channel = std::make_shared<EventChannel>(std::move(executor), kChannelLines);
  return {EventSender(channel), EventReceiver(channel)};
}

std::vector<Json> make_text_event(std::string text) {
  return one(Json{{"type", "text"}, {"delta", std::move(text)}});
}

std::vector<Json> translate_stream_line(std::string_view text) {
  auto parsed = read_json(text);
  // Lines that do not parse, or are not objects, give no events.
  if (!parsed || !parsed->is_object()) return {};
  const Json& line = *parsed;
  const std::string* type = string_member(line, "type");
  if (!type) return {};
  if (*type == "system") {
    const std::string* subtype = string_member(line, "subtype");
    if (!subtype || *subtype != "init") return {};
    const Json& tools = member(line, "tools");
    return one(Json{{"type", "session"},
                    {"session_id", member(line, "session_id")},
                    {"model", member(line, "model")},
                    {"tools", tools.is_array() ? tools.size() : std::size_t{0}}});
  }
  if (*type == "stream_event") return stream_event(line);
  if (*type == "rate_limit_event") {
    const Json& info = member(line, "rate_limit_info");
    return one(Json{{"type", "limit"},
                    {"status", member(info, "status")},
                    {"window", member(info, "rateLimitType")},
                    {"resets_at", member(info, "resetsAt")},
                    {"using_overage", member(info, "isUsingOverage")}});
  }
  if (*type == "result") {
    const Json& usage = member(line, "usage");
    const Json& is_error = member(line, "is_error");
    return one(Json{{"type", "done"},
                    {"is_error", is_error.is_boolean() ? is_error.get<bool>() : false},
                    {"subtype", member(line, "subtype")},
                    {"result", member(line, "result")},
                    {"session_id", member(line, "session_id")},
                    {"duration_ms", member(line, "duration_ms")},
                    {"cost_usd", member(line, "total_cost_usd")},
                    {"input_tokens", member(usage, "input_tokens")},
                    {"output_tokens", member(usage, "output_tokens")},
                    {"cache_read_tokens", member(usage, "cache_read_input_tokens")},
                    {"cache_write_tokens", member(usage, "cache_creation_input_tokens")}});
  }
  return {};
}

std::string event_line(const Json& event) {
  std::string line = to_json_text(event);
  line.push_back('\n');
  return line;
}

namespace {

asio::awaitable<SendResult> send_line(EventSender& sender, std::string line,
                                      std::chrono::steady_clock::time_point deadline) {
  EventChannel& channel = sender.channel();
  // Checked first, so that a failed try_send below on an open channel can only mean that the
  // channel is full.
  if (!channel.is_open()) co_return SendResult::PageGone;
  if (channel.try_send(boost::system::error_code{}, line)) co_return SendResult::Sent;
  if (!channel.is_open()) co_return SendResult::PageGone;
  // Past the deadline nothing waits, and the line is dropped.
  if (std::chrono::steady_clock::now() >= deadline) co_return SendResult::TimedOut;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  // Races the send against the timer; the || operator cancels whichever loses, so if the timer
  // fires first the pending send is abandoned and the line is dropped.
  auto result = co_await (channel.async_send(boost::system::error_code{}, std::move(line), kTuple) ||
                          timer.async_wait(kTuple));
  if (result.index() == 0) {
    auto [ec] = std::get<0>(result);
    // An error here means the receiver's destructor cancelled or closed the channel.
    co_return ec ? SendResult::PageGone : SendResult::Sent;
  }
  co_return SendResult::TimedOut;
}

}  // namespace

asio::awaitable<SendResult> send_event_line(EventSender& sender, const Json& event,
                                            std::chrono::steady_clock::time_point deadline) {
  co_return co_await send_line(sender, event_line(event), deadline);
}

asio::awaitable<void> end_event_stream(EventSender& sender, std::chrono::steady_clock::time_point deadline) {
  const SendResult r = co_await send_line(sender, std::string(), deadline);
  // A page that never made room gets no marker, so closing is the only way left to end its body;
  // for PageGone there is nothing to end.
  if (r == SendResult::TimedOut) sender.channel().close();
}

http::ChunkSource assistant_event_stream(EventReceiver receiver) {
  // Shared, so that the copyable chunk source and every next_line call it starts use one receiver
  // and one ended flag; the channel is closed when the last copy is dropped.
  auto state = std::make_shared<EventReceiver>(std::move(receiver));
  return [state]() { return next_line(state); };
}

}  // namespace qel::assistant
