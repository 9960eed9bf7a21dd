#pragma once
// The automatic risk block of the shared state, and the one context the pass, the planning job
// and the routes take: paths, the block, the stop lane, the venue operations, the footprint
// reader, the last position read, the alarm raise and the clock, each injectable.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "analysis/auto_risk/planner.h"
#include "analysis/footprint/doc.h"
#include "core/expected.h"
#include "core/guarded.h"
#include "server/auto_risk/venue_ops.h"
#include "server/live/chart_source.h"
#include "server/own/async_lock.h"
#include "store/doc_store.h"

namespace qel::auto_risk {

// The settings in force, the pass's last actions and its last status, behind one lock.
struct AutoRiskBlock {
  AutoRiskSettings settings;
  LastActionRecord record;
  std::optional<Json> status;  // absent until the first pass stores one
};
using AutoRiskCell = Guarded<AutoRiskBlock>;

// Orders every [read the resting order, decide, place or move the stop] of the pass and of the
// manual stop: no stop is sent on a read that another sender has made stale in between.
struct StopLaneToken {};
using StopLane = own::AsyncLocked<StopLaneToken>;

// A footprint document for a timeframe, a start in seconds and a row height in ticks.
using FootprintReader = std::function<Expected<FootprintDoc, std::string>(
    std::string_view timeframe, std::optional<std::int64_t> since_s, std::optional<std::uint32_t> rows)>;

// An alarm as the pass raises it; the feed gives it its id and its popup and sound flags.
struct AlarmDraft {
  enum class Sound : std::uint8_t { StopMoved, AlertsAreBlind };
  std::string title;
  std::string body;
  std::string kind;  // "auto-risk"
  Sound sound = Sound::StopMoved;
  std::int64_t at_ms = 0;
};

struct AutoRiskContext {
  std::filesystem::path config_dir;  // "weights.toml"
  std::filesystem::path data_dir;    // tenants' stores
  TenantStore local_store;           // the installation's own: settings file, the pass's decisions
  std::shared_ptr<AutoRiskCell> block;
  std::shared_ptr<StopLane> stop_lane;
  std::shared_ptr<VenueOps> venue;
  FootprintReader read_footprint;
  // Copies the last venue position read (absent: none yet).
  std::function<boost::asio::awaitable<std::optional<PositionReadCopy>>()> read_position;
  std::function<void(AlarmDraft)> push_alarm;
  std::function<std::int64_t()> now_ms;  // ms since 1970 UTC, 0 before
  // Fills in take-profit review inputs that nothing in this program gathers (tests); none: the
  // review runs on what the planning job read.
  std::function<void(FlowReviewInput&)> review_inputs;
};
using AutoRiskContextPtr = std::shared_ptr<const AutoRiskContext>;

// The chart's footprint through its source, each read taking the source's latest data.
FootprintReader chart_footprint_reader(std::shared_ptr<FootprintSource> source);

// A new block: the settings given, an empty record, no status.
std::shared_ptr<AutoRiskCell> new_auto_risk_block(AutoRiskSettings settings);

}  // namespace qel::auto_risk
