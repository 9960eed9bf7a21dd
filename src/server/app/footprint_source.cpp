/*
 * Chooses and reports the chart's footprint source at start-up. choose_chart_source keeps what
 * new_footprint_source built, but downgrades it to the static export unless the BTCUSDT trades
 * capture directory is a real directory. log_chart_source then logs that choice, and separately
 * logs whether the export file exists.
 */
#include "server/app/footprint_source.h"

#include "server/log/log.h"

namespace qel::app {
namespace fs = std::filesystem;

fs::path live_capture_dir(const fs::path& data_dir) {
  return data_dir / "raw" / "binance-usdm" / "BTCUSDT" / "trades";
}

std::shared_ptr<FootprintSource> choose_chart_source(const fs::path& export_path, const fs::path& data_dir,
                                                     std::chrono::milliseconds refresh_period) {
  auto source = new_footprint_source(export_path, data_dir, refresh_period);
  // A capture directory reached through a link counts as absent.
  std::error_code ec;
  // symlink_status does not follow links, so a link to a directory reports a symlink and falls to
  // the static export. An error, or nothing at that path, does the same.
  const auto st = fs::symlink_status(live_capture_dir(data_dir), ec);
  if (ec || st.type() != fs::file_type::directory) {
    source->kind = FootprintSource::Kind::StaticExport;
    source->live.reset();
  }
  return source;
}

void log_chart_source(const FootprintSource& source, const fs::path& data_dir) {
  if (source.kind == FootprintSource::Kind::Live) {
    log::info("chart footprint source: live capture under " + data_dir.string() + "/raw",
              log::field("source", describe_footprint_source(source)));
  } else {
    log::info("footprint source: static export " + source.export_path.string() +
              " (no capture directory \xE2\x80\x94              the chart will not update until "
              "qel-footprint is re-run)");
  }
  std::error_code ec;
  const auto st = fs::status(source.export_path, ec);
  if (ec || !fs::exists(st)) {
    log::error("footprint export missing \xE2\x80\x94 volume profiles will refuse until it is built",
               log::field("path", source.export_path));
  }
}

}  // namespace qel::app
