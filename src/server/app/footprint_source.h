#pragma once
// Start-up's choice of the chart's footprint source and its log lines. The source itself (live
// binance-usdm BTCUSDT with its venue source, or the static export file) is the live module's.
#include <chrono>
#include <filesystem>
#include <memory>

#include "server/live/chart_source.h"

namespace qel::app {

// data_dir/raw/binance-usdm/BTCUSDT/trades
std::filesystem::path live_capture_dir(const std::filesystem::path& data_dir);

// Live when the capture directory is a directory and not a link, else the static export.
// Reads no capture file and cannot fail.
std::shared_ptr<FootprintSource> choose_chart_source(const std::filesystem::path& export_path,
                                                     const std::filesystem::path& data_dir,
                                                     std::chrono::milliseconds refresh_period);

// Logs the chosen source, and the missing export file whichever source was chosen.
void log_chart_source(const FootprintSource& source, const std::filesystem::path& data_dir);

}  // namespace qel::app
