/*
 * Collects the answers of this machine's handler and of the data server to one request and joins
 * them. The footprint join keeps the server's history bars that lie outside the window the live
 * bars cover, adds the live bars and sorts them by time. The reply is spliced from the original
 * bytes. run_both_sides runs both sides at once, collect_upstream_body or collect_read_ahead turns
 * each body into a Collected with JSON spans over it, and decide_footprint_join picks the local
 * reply, the server reply or the splice. Large bodies are parsed in parts on the blocking pool,
 * and large replies are streamed from SplicedReply, which keeps both bodies alive.
 */
#include "server/upstream/join.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/writer.h"
#include "server/http/runtime.h"
#include "server/own/blocking.h"

namespace qel::upstream {
namespace {

bool is_2xx(int s) { return s >= 200 && s <= 299; }

// Parts of a long body are read side by side on the blocking pool.
void run_on_pool(std::vector<std::function<void()>>& jobs) { own::run_side_by_side(jobs); }

// The body of a response read whole, or none when it cannot be read or is over the cap.
boost::asio::awaitable<std::optional<std::string>> collect_bytes(http::Response response) {
  // A body already in memory is only checked against kCollectCap.
  if (!response.is_streamed()) {
    if (response.body.size() > kCollectCap) co_return std::nullopt;
    co_return std::move(response.body);
  }
  std::string body;
  // A valid Content-Length within the cap only reserves space; the stream is still read to its end
  // and the cap is checked on each chunk.
  if (auto length = response.headers.get("Content-Length")) {
    std::size_t n = 0;
    auto r = std::from_chars(length->data(), length->data() + length->size(), n);
    if (r.ec == std::errc() && r.ptr == length->data() + length->size() && n <= kCollectCap) body.reserve(n);
  }
  try {
    while (auto chunk = co_await response.stream()) {
      // The subtraction cannot underflow because body.size() never exceeds kCollectCap here.
      if (chunk->size() > kCollectCap - body.size()) co_return std::nullopt;
      body += *chunk;
    }
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return body;
}

// A reply made of pieces: texts of its own and JSON copied from the collected answers (with
// the white space outside strings removed). Written whole, or handed out in chunks of about
// kReplyChunkBytes while it is sent, so that a joined history is never copied whole once more.
class SplicedReply {
 public:
  SplicedReply(Collected local, Collected server) : local_(std::move(local)), server_(std::move(server)) {}

  const Collected& local() const { return local_; }
  const Collected& server() const { return server_; }

  void reserve(std::size_t pieces) { pieces_.reserve(pieces); }
  // A text of the reply's own (kept here).
  void text(std::string s) {
    bytes_ += s.size();
    // The view is taken from the string's place inside owned_, not from the moved-from argument.
    pieces_.push_back(Piece{owned_.emplace_back(std::move(s)), false});
  }
  // A text that lives as long as the program.
  void literal(std::string_view s) {
    bytes_ += s.size();
    pieces_.push_back(Piece{s, false});
  }
  // JSON as written in one of the answers, copied compact.
  void json(std::string_view written) {
    bytes_ += written.size();
    pieces_.push_back(Piece{written, true});
  }

  // At most this many bytes (the compact reply may be shorter).
  std::size_t size_bound() const { return bytes_; }

  // next_ is shared with next_chunk, so whole after some chunks writes only the pieces not yet
  // sent.
  std::string whole() {
    std::string out;
    out.reserve(bytes_);
    while (next_ < pieces_.size()) append(out, pieces_[next_++]);
    return out;
  }

  std::optional<std::string> next_chunk() {
    if (next_ == pieces_.size()) return std::nullopt;
    std::string out;
    out.reserve(kReplyChunkBytes);
    while (next_ < pieces_.size() && out.size() < kReplyChunkBytes) append(out, pieces_[next_++]);
    return out;
  }

 private:
  struct Piece {
    std::string_view bytes;
    bool compact;
  };
  static void append(std::string& out, const Piece& p) {
    if (p.compact) {
      append_compact_json(out, p.bytes);
    } else {
      out.append(p.bytes);
    }
  }

  Collected local_;
  Collected server_;
  std::deque<std::string> owned_;  // a deque keeps its strings where they are
  std::vector<Piece> pieces_;
  std::size_t bytes_ = 0;
  // Index of the first piece not yet written.
  std::size_t next_ = 0;
};

// One member written in place of the one of the same key (or after the others).
struct MemberEdit {
  std::string_view key;
  std::function<void(SplicedReply&)> write;
};

std::string json_string_text(std::string_view s) {
  std::string out;
  write_json_string(out, s);
  return out;
}

std::string key_text(std::string_view key, bool first) {
  std::string out = first ? "" : ",";
  write_json_string(out, key);
  out.push_back(':');
  return out;
}

// The object of `answer`, with the edited members replaced where they stand and the others
// appended in the order given.
void write_edited_object(SplicedReply& out, const Collected& answer, const std::vector<MemberEdit>& edits) {
  std::vector<bool> done(edits.size(), false);
  bool first = true;
  out.literal("{");
  for (const JsonMemberSpan& m : answer.spans->members) {
    out.text(key_text(m.key, first));
    first = false;
    auto edit = std::find_if(edits.begin(), edits.end(), [&](const MemberEdit& e) { return e.key == m.key; });
    if (edit == edits.end()) {
      out.json(m.value.in(answer.body));
    } else {
      done[static_cast<std::size_t>(edit - edits.begin())] = true;
      edit->write(out);
    }
  }
  for (std::size_t i = 0; i < edits.size(); ++i) {
    if (done[i]) continue;
    out.text(key_text(edits[i].key, first));
    first = false;
    edits[i].write(out);
  }
  out.literal("}");
}

// The reply whole when it is small, else sent chunk by chunk as it is written.
http::Response send_spliced(int status, std::shared_ptr<SplicedReply> reply) {
  // Replies below kStreamedReplyBytes by size_bound are built at once. Otherwise the callback
  // captures the shared_ptr, keeping both bodies and all pieces alive until the last chunk.
  if (reply->size_bound() < kStreamedReplyBytes) return http::Response::json(status, reply->whole());
  return http::Response::streamed(status, "application/json",
                                  [reply]() -> boost::asio::awaitable<std::optional<std::string>> {
                                    co_return reply->next_chunk();
                                  });
}

http::Response whole_answer(int status, Collected answer) {
  // The collected body is re-sent compacted, with the status the caller picks.
  return http::Response::json(status, compact_json(std::move(answer.body)));
}

http::Response only_live(Collected local) {
  // The local answer with only its "source" replaced; used when there are live bars but no usable
  // history.
  auto reply = std::make_shared<SplicedReply>(std::move(local), Collected{});
  write_edited_object(*reply, reply->local(),
                      {{"source", [](SplicedReply& o) { o.text(json_string_text(kOnlyLiveSource)); }}});
  return send_spliced(200, std::move(reply));
}

// Used for the live window's bounds in "joined", where a row without a time gives null.
std::string json_int_or_null(std::optional<std::int64_t> v) { return v ? std::to_string(*v) : std::string("null"); }

}  // namespace

Collected collect_body_text(int status, std::string body) {
  // The single-part read: the runner calls each job in order on this thread.
  return collect_body_text(status, std::move(body), 1, [](std::vector<std::function<void()>>& jobs) {
    for (auto& job : jobs) job();
  });
}

Collected collect_body_text(int status, std::string body, std::size_t parts, const JsonPartRunner& run,
                            std::size_t min_part_bytes, const std::vector<JsonArrayPart>& ahead) {
  Collected c;
  c.status = status;
  // A body over kCollectCap yields a status with no body and no spans; a body that fails to parse
  // keeps its text but has no spans.
  if (body.size() > kCollectCap) return c;
  c.body = std::move(body);
  auto spans = read_json_spans(c.body, "bars", parts, run, min_part_bytes, ahead);
  if (spans) c.spans = std::move(*spans);
  return c;
}

boost::asio::awaitable<Collected> collect_upstream_body(http::Response response) {
  const int status = response.status;
  auto bytes = co_await collect_bytes(std::move(response));
  // An unreadable body keeps the status but has no text or spans.
  if (!bytes) co_return Collected{status, std::string(), std::nullopt};
  // Bodies below kReadOnPoolBytes are parsed on this thread; longer ones are split across
  // http::usable_cores() parts.
  if (bytes->size() < kReadOnPoolBytes) co_return collect_body_text(status, std::move(*bytes));
  // A long body is read off the connection's thread, its rows in parts on the blocking pool.
  std::string& text = *bytes;
  // text is captured by reference and stays valid because this frame waits for run_blocking to
  // finish.
  auto read = co_await own::run_blocking([&text, status]() {
    return collect_body_text(status, std::move(text), http::usable_cores(), run_on_pool);
  });
  // run_blocking giving no value counts the same as an unreadable body.
  if (!read) co_return Collected{status, std::string(), std::nullopt};
  co_return std::move(*read);
}

boost::asio::awaitable<Collected> collect_read_ahead(http::Response response, std::shared_ptr<ReadAheadBody> ahead) {
  // The sink holds the body only when the reply's body is empty and not streamed; any other reply
  // is read the ordinary way.
  if (!response.body.empty() || response.is_streamed()) co_return co_await collect_upstream_body(std::move(response));
  const int status = response.status;
  ReadAheadBody& sink = *ahead;
  auto read = co_await own::run_blocking([&sink, status]() {
    std::vector<JsonArrayPart> ahead;
    // take hands over the bytes and the array parts already split while they arrived, and the
    // parse uses those parts.
    std::string body = sink.take(ahead);
    return collect_body_text(status, std::move(body), http::usable_cores(), run_on_pool, kJsonMinPartBytes, ahead);
  });
  if (!read) co_return Collected{status, std::string(), std::nullopt};
  co_return std::move(*read);
}

CollectedJson collect_json_text(int status, const std::string& body) {
  CollectedJson c;
  c.status = status;
  // Same cap as collect_body_text; an over-cap or unparsable body leaves value empty.
  if (body.size() > kCollectCap) return c;
  auto v = read_json(body);
  if (v) c.value = std::move(*v);
  return c;
}

boost::asio::awaitable<CollectedJson> collect_upstream_json(http::Response response) {
  const int status = response.status;
  auto bytes = co_await collect_bytes(std::move(response));
  if (!bytes) co_return CollectedJson{status, std::nullopt};
  co_return collect_json_text(status, *bytes);
}

bool row_is_live(const Collected& answer) {
  if (!answer.spans || answer.spans->kind != JsonKind::Object) return false;
  const JsonMemberSpan* source = answer.spans->member("source");
  // Live means an object whose "source" member is the JSON string "live".
  return source && source->kind == JsonKind::String && json_string_equals(source->value.in(answer.body), "live");
}

std::optional<std::vector<RowSpan>> reply_bars(const Collected& answer) {
  // Rows exist only when the parse found its "bars" array. Each row views into the body, so the
  // body must outlive the result.
  if (!answer.spans || answer.spans->element_member == JsonSpans::npos) return std::nullopt;
  std::vector<RowSpan> rows;
  rows.reserve(answer.spans->elements.size());
  for (const JsonElementSpan& e : answer.spans->elements) rows.push_back(RowSpan{e.text.in(answer.body), e.time()});
  return rows;
}

void sort_rows_by_t(std::vector<RowSpan>& rows) {
  // Untimed rows sort as INT64_MIN, ahead of any timed row. Sorted input returns at once, and two
  // sorted runs, such as history followed by appended live rows, are merged in linear time.
  // Anything else is stable-sorted.
  auto less = [](const RowSpan& a, const RowSpan& b) {
    return a.t.value_or(INT64_MIN) < b.t.value_or(INT64_MIN);
  };
  auto split = std::is_sorted_until(rows.begin(), rows.end(), less);
  if (split == rows.end()) return;
  if (std::is_sorted(split, rows.end(), less)) {
    std::inplace_merge(rows.begin(), split, rows.end(), less);  // stable: the first run wins ties
    return;
  }
  std::stable_sort(rows.begin(), rows.end(), less);
}

void sort_rows_by_t(Json& rows) {
  if (!rows.is_array()) return;
  // Sorts time and index pairs, then moves each row once into a new array that replaces rows.
  std::vector<std::pair<std::int64_t, std::size_t>> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(row_time(rows[i]).value_or(INT64_MIN), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json sorted = Json::array();
  sorted.get_ref<Json::array_t&>().reserve(rows.size());
  for (const auto& [key, index] : keys) sorted.push_back(std::move(rows[index]));
  rows = std::move(sorted);
}

// Method, target, version and headers without the body, for the server side, since req itself goes
// to the local handler.
http::Request copy_head(const http::Request& req) {
  http::Request out(req.method(), req.target());
  out.set_version(req.version());
  for (const auto& h : req.headers()) out.headers().add(h.name, h.value);
  return out;
}

boost::asio::awaitable<BothSides> run_both_sides(const UpstreamClient& client, http::Request& req, std::string body,
                                                 const http::Handler& next,
                                                 std::shared_ptr<platform::BodySink> sink) {
  using namespace boost::asio::experimental::awaitable_operators;
  http::Request head = copy_head(req);
  // The body is copied for the server and moved into req for the local handler.
  std::string server_body = body;
  req.set_body(std::move(body));
  auto local = [&]() -> boost::asio::awaitable<http::Response> {
    try {
      co_return co_await next(req);
    } catch (const std::exception&) {
      co_return http::Response::empty(500);  // a failed local side counts as no live answer
    }
  };
  auto server = [&]() -> boost::asio::awaitable<http::Response> {
    co_return co_await fetch_upstream_branch(client, head, std::move(server_body), sink);
  };
  // Waits for both sides to finish; a local exception has already become a 500 by then.
  auto [l, s] = co_await (local() && server());
  co_return BothSides{std::move(l), std::move(s)};
}

http::Response decide_footprint_join(Collected local, Collected server) {
  std::optional<std::vector<RowSpan>> live_rows;
  // Live rows count only from a 2xx local reply whose source is "live" and that has at least one
  // bar.
  if (is_2xx(local.status) && row_is_live(local)) live_rows = reply_bars(local);
  const bool live = live_rows && !live_rows->empty();
  // With no server body, live bars are sent alone, and with no live bars the reply is the 502.
  if (!server.has_value()) {
    if (!live) return upstream_unavailable_reply(kNeitherAnswered);
    return only_live(std::move(local));
  }
  std::optional<std::vector<RowSpan>> history_rows;
  if (is_2xx(server.status)) history_rows = reply_bars(server);
  // A server answer that is not 2xx or has no bars loses to live bars; without live bars it is
  // relayed with its own status.
  if (!history_rows) {
    if (live) return only_live(std::move(local));
    return whole_answer(server.status, std::move(server));
  }
  if (!live) return whole_answer(200, std::move(server));

  // The window is the first and last live rows' times as written. Example: live t from 300 to 360
  // drops history rows with t in [300, 360].
  const std::optional<std::int64_t> from = live_rows->front().t;
  const std::optional<std::int64_t> to = live_rows->back().t;
  std::vector<RowSpan> rows = drop_rows_in_window(*history_rows, from, to);
  // The kept rows still view into the server body, which moves into the reply next.
  history_rows.reset();
  const std::size_t history = rows.size();
  const std::size_t live_count = live_rows->size();
  rows.reserve(history + live_count);
  rows.insert(rows.end(), live_rows->begin(), live_rows->end());
  live_rows.reset();
  sort_rows_by_t(rows);

  // The rows are views into the two bodies, which move into the reply with their buffers.
  auto reply = std::make_shared<SplicedReply>(std::move(local), std::move(server));
  // About two pieces per row, the row and its comma, plus a few per member of the server object.
  reply->reserve(2 * rows.size() + 4 * reply->server().spans->members.size() + 16);
  std::string joined = "{\"history_bars\":" + std::to_string(history) + ",\"live_bars\":" +
                       std::to_string(live_count) + ",\"live_from_t\":" + json_int_or_null(from) +
                       ",\"live_to_t\":" + json_int_or_null(to) + "}";
  // rows and joined are captured by reference, which holds because write_edited_object runs every
  // edit before this function returns.
  const std::vector<MemberEdit> edits = {
      {"bars",
       [&](SplicedReply& o) {
         o.literal("[");
         for (std::size_t i = 0; i < rows.size(); ++i) {
           if (i != 0) o.literal(",");
           o.json(rows[i].text);
         }
         o.literal("]");
       }},
      {"source", [](SplicedReply& o) { o.text(json_string_text(kJoinedSource)); }},
      {"joined", [&](SplicedReply& o) { o.text(std::move(joined)); }},
  };
  write_edited_object(*reply, reply->server(), edits);
  return send_spliced(200, std::move(reply));
}

boost::asio::awaitable<http::Response> join_live_and_history(const UpstreamClient& client, http::Request& req,
                                                             std::string body, const http::Handler& next) {
  // The history is read while it arrives (see read_ahead.h).
  auto ahead = std::make_shared<ReadAheadBody>(own::blocking_pool(), kJsonMinPartBytes, kCollectCap);
  auto both = co_await run_both_sides(client, req, std::move(body), next, ahead);
  Collected local = co_await collect_upstream_body(std::move(both.local));
  Collected server = co_await collect_read_ahead(std::move(both.server), std::move(ahead));
  co_return decide_footprint_join(std::move(local), std::move(server));
}

}  // namespace qel::upstream
