/*
 * Keeps the canvas as one document in the installation's local store. save_canvas checks every
 * shape before it renders and writes, so a refused canvas leaves the stored one as it was.
 * load_canvas reads and parses the document and treats a missing, unreadable or unparsable file
 * alike as no canvas. The error variant is turned into sentences for the page by
 * canvas_error_text.
 */
#include "server/chart_docs/canvas_store.h"

#include <cmath>

namespace qel::chart_docs {

namespace {

// NaN and infinities fail isfinite, so they fall outside every range; both ends are inclusive.
bool within(double v, double lo, double hi) { return std::isfinite(v) && v >= lo && v <= hi; }

std::optional<CanvasSaveError> check_shape(const CanvasShape& s) {
  if (s.anchors.empty()) return NoAnchors{s.id};
  for (const Anchor& a : s.anchors) {
    // Price must be finite and strictly positive, time only finite, so a time of 0 or below
    // passes. A price of 0 or NaN refuses the shape.
    if (!(std::isfinite(a.price) && a.price > 0 && std::isfinite(a.time))) return UnusableNumber{s.id};
  }
  // Screen points are fractions: x and y must each lie in [0, 1], so 1.2 is refused.
  if (s.screen && !(within(s.screen->x, 0, 1) && within(s.screen->y, 0, 1))) return UnusableNumber{s.id};
  // A source range may be empty (from equal to to) but not reversed.
  if (s.source && !(std::isfinite(s.source->from) && std::isfinite(s.source->to) && s.source->from <= s.source->to)) {
    return UnusableNumber{s.id};
  }
  if (s.share && !within(*s.share, 0, 100)) return UnusableNumber{s.id};
  return std::nullopt;
}

}  // namespace

std::string canvas_error_text(const CanvasSaveError& error) {
  struct Text {
    std::string operator()(const NoAnchors& e) const {
      return "Shape " + e.id + " has no anchors, so there is nowhere to draw it.";
    }
    std::string operator()(const UnusableNumber& e) const {
      return "Shape " + e.id + " has a price or time that is not a usable number.";
    }
    std::string operator()(const NotSaved& e) const { return e.text; }
  };
  return std::visit(Text{}, error);
}

DocHandle open_canvas_store(const std::filesystem::path& data_dir) {
  TenantStore ts = open_local_tenant(data_dir);
  std::filesystem::path path = doc_file_path(ts, data_dir, StateKey{StateKey::Canvas{}});
  return DocHandle{std::move(ts), std::move(path)};
}

std::optional<Canvas> load_canvas(const DocHandle& doc) {
  auto stored = doc_read(doc.store, StateKey{StateKey::Canvas{}});
  // A read error and an absent document both give nullopt, the same as a parse failure below.
  if (!stored || !*stored) return std::nullopt;
  auto canvas = parse_canvas((*stored)->bytes);
  if (!canvas) return std::nullopt;
  return std::move(*canvas);
}

Expected<void, CanvasSaveError> save_canvas(const DocHandle& doc, const Canvas& canvas) {
  for (const CanvasShape& s : canvas.shapes) {
    if (auto refused = check_shape(s)) return unexpected(std::move(*refused));
  }
  auto written = doc_write(doc.store, StateKey{StateKey::Canvas{}}, render_canvas(canvas));
  if (!written) {
    return unexpected(CanvasSaveError(NotSaved{"storing the canvas: " + store_error_text(written.error())}));
  }
  return {};
}

}  // namespace qel::chart_docs
