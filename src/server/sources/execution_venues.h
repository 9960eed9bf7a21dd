#pragma once
// The execution venue catalogue: the perpetual venues the system knows as possible execution
// venues, the two wired ones first.
#include <string_view>
#include <vector>

#include "json/reader.h"

namespace qel::sources {

enum class VenueIntegration { Connector, Probed, Blocked };
std::string_view integration_name(VenueIntegration integration);

struct ExecutionVenue {
  std::string_view id;
  std::string_view name;
  std::string_view instrument;
  std::string_view size_unit;
  std::vector<std::string_view> environments;
  std::string_view orders;
  std::string_view stop;
  std::string_view note;
  std::string_view verified;
  VenueIntegration integration = VenueIntegration::Probed;
  bool stop_trigger_selectable = false;
};

// The 19 rows, in catalogue order.
const std::vector<ExecutionVenue>& execution_venues();
// One object per row: "id", "integration", "wired", "name", "instrument", "size_unit",
// "environments", "orders", "stop", "stop_trigger_selectable", "note", "verified".
Json execution_venues_json();

}  // namespace qel::sources
