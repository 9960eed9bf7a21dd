#pragma once
// Joining this machine's answer with the data server's: the footprint join (live bars over the
// server's history) and the accessors both joins use. The footprint join reads each body once
// into spans (json/span_reader.h) and writes its reply by copying those spans; the heatmap
// join of fill mode works on documents.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/reader.h"
#include "json/span_reader.h"
#include "server/http/handler.h"
#include "server/upstream/client.h"
#include "server/upstream/forward.h"
#include "server/upstream/read_ahead.h"

namespace qel::upstream {

inline constexpr std::size_t kCollectCap = std::size_t{64} << 20;
// A body at least this long is read on the blocking pool, in parts side by side.
inline constexpr std::size_t kReadOnPoolBytes = std::size_t{1} << 20;
// A joined reply at least this long is sent in chunks of about kReplyChunkBytes as it is
// written (chunks stay below the allocator's threshold for mapping fresh pages).
inline constexpr std::size_t kStreamedReplyBytes = std::size_t{256} << 10;
inline constexpr std::size_t kReplyChunkBytes = std::size_t{96} << 10;

inline constexpr std::string_view kJoinedSource =
    "Live data comes straight from the venues and the history comes from the cloud.";
inline constexpr std::string_view kOnlyLiveSource =
    "Only live data straight from the venues is shown, because the cloud's history was unavailable.";
inline constexpr std::string_view kNeitherAnswered = "Neither the local capture nor the cloud answered.";

// A response reduced to its status, its body bytes and, when the body is one JSON value, where
// its top-level members and the elements of its "bars" array stand. No value when the body
// cannot be read, is over 64 MiB or is not JSON.
struct Collected {
  int status = 0;
  std::string body;
  std::optional<JsonSpans> spans;

  bool has_value() const { return spans.has_value(); }
};

boost::asio::awaitable<Collected> collect_upstream_body(http::Response response);
// The data server's answer whose body went to `ahead` (forward_upstream's answer without a
// body); an answer with a body of its own (the one given when the data server cannot be
// reached) is collected as it is.
boost::asio::awaitable<Collected> collect_read_ahead(http::Response response, std::shared_ptr<ReadAheadBody> ahead);
// The same for a body already in memory; with a runner, a long "bars" array is read in up to
// `parts` parts side by side, with the parts read `ahead` (the same answer).
Collected collect_body_text(int status, std::string body);
Collected collect_body_text(int status, std::string body, std::size_t parts, const JsonPartRunner& run,
                            std::size_t min_part_bytes = kJsonMinPartBytes,
                            const std::vector<JsonArrayPart>& ahead = {});

// An object whose "source" is the string "live".
bool row_is_live(const Collected& answer);
// The rows of an object's "bars" array (views into the answer's body), or none when it has no
// such array.
std::optional<std::vector<RowSpan>> reply_bars(const Collected& answer);
// Sorts rows by their time ascending (rows without one first), keeping the order of equals.
// Two runs that are each in order (such as kept history rows followed by live rows) are merged.
void sort_rows_by_t(std::vector<RowSpan>& rows);

// The answer of GET /api/footprint while serving as the data server's client.
boost::asio::awaitable<http::Response> join_live_and_history(const UpstreamClient& client, http::Request& req,
                                                             std::string body, const http::Handler& next);

// The pure decision of the join over two collected answers (L this machine's, S the server's).
// A long reply is streamed from the answers' bodies, which it keeps.
http::Response decide_footprint_join(Collected local, Collected server);

// A response reduced to its status and its body as a document (the heatmap join of fill mode).
struct CollectedJson {
  int status = 0;
  std::optional<Json> value;
};
boost::asio::awaitable<CollectedJson> collect_upstream_json(http::Response response);
CollectedJson collect_json_text(int status, const std::string& body);
// sort_rows_by_t for the rows of a document.
void sort_rows_by_t(Json& rows);

// Runs this machine's side (through next, with the body) and the data server's side at the
// same time and waits for both.
struct BothSides {
  http::Response local;
  http::Response server;
};
// With a sink, the data server's body goes to it (see forward_upstream).
boost::asio::awaitable<BothSides> run_both_sides(const UpstreamClient& client, http::Request& req, std::string body,
                                                 const http::Handler& next,
                                                 std::shared_ptr<platform::BodySink> sink = nullptr);

// A new request with the head of `req` (method, target, version, headers) and no body.
http::Request copy_head(const http::Request& req);

}  // namespace qel::upstream
