#pragma once
// The chart canvas document: what the page saves of its drawings. Its types list their members
// once, in the order they are read in the array form and written; the readers go through the
// text once, straight into the records, and the writer gives the stored two-space form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/expected.h"
#include "json/decode.h"
#include "json/error.h"
#include "json/writer.h"
#include "server/http/request.h"
#include "server/http/response.h"

namespace qel::chart_docs {

struct Handles {
  double in_time = 0;
  double in_price = 0;
  double out_time = 0;
  double out_price = 0;
  bool operator==(const Handles&) const = default;
};

struct ScreenPos {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPos&) const = default;
};

struct SourceRange {
  double from = 0;
  double to = 0;
  bool operator==(const SourceRange&) const = default;
};

struct Anchor {
  double time = 0;
  double price = 0;
  std::optional<Handles> handles;
  bool operator==(const Anchor&) const = default;
};

struct CanvasShape {
  std::string id;
  std::string kind;
  std::vector<Anchor> anchors;
  bool closed = false;
  std::optional<std::uint32_t> rungs;
  std::optional<double> share;
  bool locked = false;
  std::optional<std::string> level_type;
  std::optional<std::string> note;
  std::optional<ScreenPos> screen;
  bool hidden = false;
  std::optional<SourceRange> source;
  bool operator==(const CanvasShape&) const = default;
};

struct Canvas {
  std::int64_t at_ms = 0;
  std::string instrument;
  std::vector<CanvasShape> shapes;
  bool operator==(const Canvas&) const = default;
};

// Null stands for absent only where the document allows it ("or null"); the flags take their
// default when absent but refuse null as a wrong kind.
constexpr auto json_record(JsonType<Handles>) {
  return json_record_spec("Handles", json_required("inTime", &Handles::in_time),
                          json_required("inPrice", &Handles::in_price),
                          json_required("outTime", &Handles::out_time),
                          json_required("outPrice", &Handles::out_price));
}
constexpr auto json_record(JsonType<ScreenPos>) {
  return json_record_spec("ScreenPos", json_required("x", &ScreenPos::x), json_required("y", &ScreenPos::y));
}
constexpr auto json_record(JsonType<SourceRange>) {
  return json_record_spec("SourceRange", json_required("from", &SourceRange::from),
                          json_required("to", &SourceRange::to));
}
constexpr auto json_record(JsonType<Anchor>) {
  return json_record_spec("Anchor", json_required("time", &Anchor::time), json_required("price", &Anchor::price),
                          json_optional("handles", &Anchor::handles));
}
constexpr auto json_record(JsonType<CanvasShape>) {
  return json_record_spec(
      "Shape", json_required("id", &CanvasShape::id), json_required("kind", &CanvasShape::kind),
      json_required("anchors", &CanvasShape::anchors), json_defaulted("closed", &CanvasShape::closed),
      json_optional("rungs", &CanvasShape::rungs), json_optional("share", &CanvasShape::share),
      json_defaulted("locked", &CanvasShape::locked), json_optional("level_type", &CanvasShape::level_type),
      json_optional("note", &CanvasShape::note), json_optional("screen", &CanvasShape::screen),
      json_defaulted("hidden", &CanvasShape::hidden), json_optional("source", &CanvasShape::source));
}
constexpr auto json_record(JsonType<Canvas>) {
  return json_record_spec("Canvas", json_required("at_ms", &Canvas::at_ms),
                          json_required("instrument", &Canvas::instrument),
                          json_required("shapes", &Canvas::shapes));
}

// A stored document: the canvas, or the first fault (message with line and column, no path).
Expected<Canvas, JsonError> parse_canvas(std::string_view text);

// A request body: the canvas, or the plain-text refusal to answer at once (415, 413, 400, 422).
boost::asio::awaitable<Expected<Canvas, http::Response>> parse_canvas_body(http::Request& req);

// The stored form: two-space indentation, members in declaration order, flags written only when
// true (`locked` always), absent optionals left out, no line end after the last brace.
std::string render_canvas(const Canvas& canvas);

// The canvas's members into a writer of any layout (the GET answer embeds it compactly).
void write_json(JsonWriter& w, const Canvas& canvas);

}  // namespace qel::chart_docs
