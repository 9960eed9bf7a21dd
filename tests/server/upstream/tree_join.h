#pragma once
// The footprint join written on documents: both bodies parsed whole, rows moved between the
// trees, the result written again. Kept here as the reference the span join is checked against.
#include <optional>
#include <string>

#include "json/reader.h"
#include "server/http/response.h"

namespace qel::upstream::test {

struct TreeCollected {
  int status = 0;
  std::optional<Json> value;
};

TreeCollected tree_collect(int status, const std::string& body);
http::Response tree_footprint_join(TreeCollected local, TreeCollected server);

}  // namespace qel::upstream::test
