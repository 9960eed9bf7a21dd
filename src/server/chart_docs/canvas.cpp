/*
 * Reads and writes the chart canvas document as JSON. Parsing uses the record specs declared
 * beside the types, from stored text or from a request body. Writing walks the canvas, each shape
 * and each anchor, with small nested writers for handles, screen point and source range.
 * render_canvas adds the two-space layout for storage, while write_json accepts a writer of any
 * layout.
 */
#include "server/chart_docs/canvas.h"

#include "server/router/extract.h"

namespace qel::chart_docs {

Expected<Canvas, JsonError> parse_canvas(std::string_view text) { return decode_json<Canvas>(text); }

// A refusal arrives already built as a response, so the caller can return it unchanged.
boost::asio::awaitable<Expected<Canvas, http::Response>> parse_canvas_body(http::Request& req) {
  co_return co_await router::json_body<Canvas>(req);
}

namespace {

void write_json(JsonWriter& w, const Handles& h) {
  w.begin_object();
  w.field("inTime", h.in_time);
  w.field("inPrice", h.in_price);
  w.field("outTime", h.out_time);
  w.field("outPrice", h.out_price);
  w.end_object();
}

void write_json(JsonWriter& w, const ScreenPos& p) {
  w.begin_object();
  w.field("x", p.x);
  w.field("y", p.y);
  w.end_object();
}

void write_json(JsonWriter& w, const SourceRange& r) {
  w.begin_object();
  w.field("from", r.from);
  w.field("to", r.to);
  w.end_object();
}

void write_json(JsonWriter& w, const Anchor& a) {
  w.begin_object();
  w.field("time", a.time);
  w.field("price", a.price);
  if (a.handles) {
    w.key("handles");
    write_json(w, *a.handles);
  }
  w.end_object();
}

// closed and hidden appear only when true, locked always, and absent optionals not at all; the
// member order follows the Shape record spec.
void write_json(JsonWriter& w, const CanvasShape& s) {
  w.begin_object();
  w.field("id", s.id);
  w.field("kind", s.kind);
  w.key("anchors");
  w.begin_array();
  for (const Anchor& a : s.anchors) write_json(w, a);
  w.end_array();
  if (s.closed) w.field("closed", true);
  w.field_if("rungs", s.rungs);
  w.field_if("share", s.share);
  w.field("locked", s.locked);
  w.field_if("level_type", s.level_type);
  w.field_if("note", s.note);
  if (s.screen) {
    w.key("screen");
    write_json(w, *s.screen);
  }
  if (s.hidden) w.field("hidden", true);
  if (s.source) {
    w.key("source");
    write_json(w, *s.source);
  }
  w.end_object();
}

}  // namespace

void write_json(JsonWriter& w, const Canvas& canvas) {
  w.begin_object();
  w.field("at_ms", canvas.at_ms);
  w.field("instrument", canvas.instrument);
  w.key("shapes");
  w.begin_array();
  for (const CanvasShape& s : canvas.shapes) write_json(w, s);
  w.end_array();
  w.end_object();
}

std::string render_canvas(const Canvas& canvas) {
  std::string out;
  // The indent option is what separates the stored form from the compact embedding.
  JsonWriter w(out, JsonWriterOptions{.indent = 2});
  write_json(w, canvas);
  return out;
}

}  // namespace qel::chart_docs
