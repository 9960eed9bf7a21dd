/*
 * Implements the two GET handlers. Each keeps its context in a shared pointer and reads the files
 * on the blocking pool through a named job. A job that does not complete still gets a 200 answer,
 * with the failure carried as the recorder state or the census reason.
 */
#include "server/sources/routes.h"

#include <string>
#include <utility>

#include "json/writer.h"
#include "server/http/response.h"
#include "server/own/blocking.h"
#include "server/sources/recorder.h"

namespace qel::sources {

namespace {

// Named jobs moved into the pool: GCC 12 miscompiles init-captures of a lambda made inside a
// co_await expression.
struct SourcesJob {
  std::shared_ptr<const SourcesContext> context;
  std::int64_t now_ns = 0;
  std::string operator()() const {
    Json out = data_sources_json();
    out["recorder"] = read_recorder_status(context->recorder_status_path, now_ns);
    return to_json_text(out);
  }
};

struct CensusJob {
  std::shared_ptr<const CensusDirs> dirs;
  std::string operator()() const { return venues_answer(read_venue_census(*dirs)); }
};

boost::asio::awaitable<http::Response> sources_answer(std::shared_ptr<const SourcesContext> context) {
  // The clock is read here, before the job starts, so the recorder's age is measured from when the
  // request was handled; an injected clock takes its place when set.
  const std::int64_t now = context->now_ns ? context->now_ns() : wall_clock_ns();
  SourcesJob job{context, now};
  auto answer = co_await own::run_blocking(std::move(job));
  if (!answer) {
    // The job did not complete: the catalogue still stands, the recorder's state is unknown.
    Json out = data_sources_json();
    out["recorder"] = absent_recorder_status(context->recorder_status_path, "unreadable",
                                             "The recorder's status file could not be read (" + answer.error().text + ").");
    co_return http::Response::json(200, to_json_text(out));
  }
  co_return http::Response::json(200, std::move(*answer));
}

boost::asio::awaitable<http::Response> census_answer(std::shared_ptr<const CensusDirs> dirs) {
  CensusJob job{std::move(dirs)};
  auto answer = co_await own::run_blocking(std::move(job));
  // Wrapping the pool's error text as an unexpected summary reuses venues_answer, which gives
  // available false with that text as the reason.
  if (!answer) co_return http::Response::json(200, venues_answer(unexpected(answer.error().text)));
  co_return http::Response::json(200, std::move(*answer));
}

}  // namespace

http::Handler get_sources(std::shared_ptr<const SourcesContext> context) {
  return [context](http::Request&) { return sources_answer(context); };
}

http::Handler get_venues(CensusDirs dirs) {
  // The directories are moved into one shared immutable copy that every request's job holds.
  auto held = std::make_shared<const CensusDirs>(std::move(dirs));
  return [held](http::Request&) { return census_answer(held); };
}

}  // namespace qel::sources
