/*
 * Builds the footprint members from the data directory and then starts their detached refresher
 * threads, so build_footprint_members must run before start_footprint_threads. The chart refresh
 * period is given to the chart source and to every venue source. The venue-list threads, however,
 * sleep for venue_refresh_period, which is at least one second.
 */
#include "server/live/startup.h"

#include <limits>
#include <thread>

#include "server/live/loops.h"
#include "server/live/venue_list.h"
#include "server/log/log.h"

namespace qel {

FootprintMembers build_footprint_members(const std::filesystem::path& export_path,
                                         const std::filesystem::path& data_dir, std::int64_t refresh_ms) {
  const auto period = chart_refresh_period(refresh_ms);
  FootprintMembers m;
  m.chart_source = new_footprint_source(export_path, data_dir, period);
  log::info("chart footprint source", log::field("source", describe_footprint_source(*m.chart_source)));
  // The segment count passed here has no effect, because a bar length of exactly 60 keeps the
  // source's own defaults.
  m.sources_60s = build_venue_sources(data_dir, period, 60, std::numeric_limits<std::uint64_t>::max());
  // 10-second bars read from only the newest 4 segments.
  m.sources_10s = build_venue_sources(data_dir, period, 10, 4);
  m.footprint_archive = new_footprint_archive(data_dir);
  m.archived_marks = std::make_shared<MarksMemo>();
  return m;
}

void live_footprint_poll_task(const FootprintMembers& members, const std::atomic<bool>& stop) {
  const auto& source = members.chart_source;
  // A null or static-export source has nothing to poll, so the thread body returns at once.
  if (!source || source->kind != FootprintSource::Kind::Live) return;
  live_refresh_loop(*source->live, source->live->refresh_period, stop);
}

void start_footprint_threads(const FootprintMembers& members, std::int64_t refresh_ms,
                             std::shared_ptr<std::atomic<bool>> stop) {
  // The lambdas copy the members' shared pointers and the stop pointer, so the sources and the
  // flag stay alive in the detached threads after the caller returns.
  if (members.chart_source && members.chart_source->kind == FootprintSource::Kind::Live)
    std::thread([members, stop] { live_footprint_poll_task(members, *stop); }).detach();
  const auto period = venue_refresh_period(refresh_ms);
  std::thread([list = members.sources_60s, period, stop] { refresh_sources_forever(list, period, *stop); }).detach();
  std::thread([list = members.sources_10s, period, stop] { refresh_sources_forever(list, period, *stop); }).detach();
}

}  // namespace qel
