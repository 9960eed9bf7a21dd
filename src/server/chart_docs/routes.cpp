/*
 * Serves the two stored documents, the plan and the canvas, as JSON over GET and PUT. Every
 * handler moves the blocking file read or write onto own::run_blocking and then builds its answer
 * with JsonWriter. A PUT parses the body, replaces `at_ms` with the context's clock, saves, and
 * reports the number of shapes; plan answers also carry the planned share. All four routes share
 * one ChartDocsContext, held through the shared pointer that each route lambda copies.
 */
#include "server/chart_docs/routes.h"

#include <cmath>
#include <utility>

#include "core/text.h"
#include "core/wall_clock.h"
#include "json/writer.h"
#include "server/chart_docs/canvas_store.h"
#include "server/chart_docs/plan.h"
#include "server/own/blocking.h"
#include "server/router/extract.h"

namespace qel::chart_docs {

namespace {

using boost::asio::awaitable;
using http::Request;
using http::Response;

// The jobs below capture by reference only: GCC 12 may destroy a temporary of a co_await
// expression twice, which a captured shared pointer would not survive.
std::int64_t now_of(const ChartDocsContext& ctx) { return ctx.now_ms ? ctx.now_ms() : wall_clock_ms(); }

// A NaN or infinite share is written as JSON null, since a JSON number cannot carry it; a finite
// share is written as it is.
void write_share(JsonWriter& w, double share) {
  w.key("planned_share_pct");
  if (std::isfinite(share)) {
    w.value(share);
  } else {
    w.null();
  }
}

}  // namespace

awaitable<Response> get_plan(ChartDocsContextPtr ctx, Request&) {
  // Capturing the context by reference holds across the await because this coroutine's own `ctx`
  // parameter keeps the context alive until it returns.
  auto plan = co_await own::run_blocking([&c = *ctx] { return load_plan(c.plan); });
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  // The outer check is the load itself and the inner one is whether a plan is stored, so a failed
  // read and an empty store both answer 200 with `available` false.
  if (plan && *plan) {
    w.field("available", true);
    w.field("plan", **plan);
    write_share(w, planned_share_pct(**plan));
  } else {
    w.field("available", false);
    w.field("reason",
            "Nothing has been drawn yet. The system will take no trade until there are levels to take profit at.");
  }
  w.end_object();
  co_return Response::json(200, std::move(out));
}

awaitable<Response> put_plan(ChartDocsContextPtr ctx, Request& req) {
  // json_body yields either the parsed Plan or a finished error response, which is passed back
  // unchanged.
  auto body = co_await router::json_body<Plan>(req);
  if (!body) co_return std::move(body.error());
  Plan plan = std::move(*body);
  // The server's clock overwrites any `at_ms` the client sent.
  plan.at_ms = now_of(*ctx);
  // `plan` lives in the coroutine frame, so capturing it by reference outlasts the blocking call.
  auto saved = co_await own::run_blocking([&c = *ctx, &plan] { return save_plan(c.plan, plan); });
  // A storage failure and a shape rejection are reported separately, both as plain text with
  // status 400.
  if (!saved) co_return Response::text(400, "storing the plan: " + saved.error().text);
  if (!*saved) co_return Response::text(400, shape_error_text(saved->error()));
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("ok", true);
  // The count is of the shapes that were just saved.
  w.field("shapes", static_cast<std::uint64_t>(plan.shapes.size()));
  write_share(w, planned_share_pct(plan));
  w.end_object();
  co_return Response::json(200, std::move(out));
}

awaitable<Response> get_canvas(ChartDocsContextPtr ctx, Request&) {
  auto canvas = co_await own::run_blocking([&c = *ctx] { return load_canvas(c.canvas); });
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  if (canvas && *canvas) {
    w.field("available", true);
    w.field("canvas", **canvas);
  } else {
    w.field("available", false);
    w.field("reason", "Nothing has been saved from this chart yet.");
    // The store's path is included so the caller can see which file is expected; utf8_lossy keeps
    // the JSON text valid even when the path is not UTF-8.
    w.field("path", utf8_lossy(ctx->canvas.path.string()));
  }
  w.end_object();
  co_return Response::json(200, std::move(out));
}

awaitable<Response> put_canvas(ChartDocsContextPtr ctx, Request& req) {
  auto body = co_await parse_canvas_body(req);
  if (!body) co_return std::move(body.error());
  Canvas canvas = std::move(*body);
  canvas.at_ms = now_of(*ctx);
  auto saved = co_await own::run_blocking([&c = *ctx, &canvas] { return save_canvas(c.canvas, canvas); });
  if (!saved) co_return Response::text(400, "storing the canvas: " + saved.error().text);
  if (!*saved) co_return Response::text(400, canvas_error_text(saved->error()));
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.field("ok", true);
  w.field("shapes", static_cast<std::uint64_t>(canvas.shapes.size()));
  w.end_object();
  co_return Response::json(200, std::move(out));
}

// Each lambda copies the shared pointer, so the context lives as long as any registered route.
void add_chart_doc_routes(router::RouteGroup& group, ChartDocsContextPtr ctx) {
  group.get("/api/plan", [ctx](Request& req) { return get_plan(ctx, req); });
  group.put("/api/plan", [ctx](Request& req) { return put_plan(ctx, req); });
  group.get("/api/canvas", [ctx](Request& req) { return get_canvas(ctx, req); });
  group.put("/api/canvas", [ctx](Request& req) { return put_canvas(ctx, req); });
}

}  // namespace qel::chart_docs
