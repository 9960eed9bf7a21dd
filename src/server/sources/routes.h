#pragma once
// GET /api/sources (the catalogue with the recorder's state) and GET /api/venues (the venue
// census). Both read their files within the request, on the blocking pool, and always answer
// 200: every failure of a file becomes a state or a reason inside the answer.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "server/http/handler.h"
#include "server/sources/census.h"

namespace qel::sources {

struct SourcesContext {
  std::filesystem::path recorder_status_path;
  std::function<std::int64_t()> now_ns;  // the system clock in ns when empty
};

http::Handler get_sources(std::shared_ptr<const SourcesContext> context);
http::Handler get_venues(CensusDirs dirs);

}  // namespace qel::sources
