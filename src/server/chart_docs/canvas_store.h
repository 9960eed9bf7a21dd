#pragma once
// The chart canvas kept as one document of the installation ("canvas.json"), checked shape by
// shape before it is stored.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "core/expected.h"
#include "server/chart_docs/canvas.h"
#include "server/chart_docs/plan.h"
#include "store/doc_store.h"

namespace qel::chart_docs {

struct NoAnchors {
  std::string id;
};
struct UnusableNumber {
  std::string id;
};
using CanvasSaveError = std::variant<NoAnchors, UnusableNumber, NotSaved>;

// "Shape a has no anchors, so there is nowhere to draw it.", "Shape a has a price or time that
// is not a usable number.", or the NotSaved text.
std::string canvas_error_text(const CanvasSaveError& error);

// The installation's own store (a store of its own) with the canvas's resolved path.
DocHandle open_canvas_store(const std::filesystem::path& data_dir);
// The stored canvas; absent when the file is missing, unreadable or does not parse.
std::optional<Canvas> load_canvas(const DocHandle& doc);
// Checks every shape in order (anchors, anchor numbers, screen point, source range, share),
// then replaces the document whole. The first failing shape ends the save; nothing is written.
Expected<void, CanvasSaveError> save_canvas(const DocHandle& doc, const Canvas& canvas);

}  // namespace qel::chart_docs
