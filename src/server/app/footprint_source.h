#pragma once
// Where the chart's footprint bars come from: the live capture of binance-usdm BTCUSDT when
// its capture directory is there, else the static export file.
#include <chrono>
#include <filesystem>
#include <string>

namespace qel::app {

// Start-up reads only which kind it is and the export path; the live kind gains its venue
// source (which carries the refresh period) with the venue decoders.
struct FootprintSource {
  enum class Kind { Live, StaticExport };
  Kind kind = Kind::StaticExport;
  std::filesystem::path export_path;  // the static export file
};

// data_dir/raw/binance-usdm/BTCUSDT/trades
std::filesystem::path live_capture_dir(const std::filesystem::path& data_dir);

// Live when the capture directory is a directory and not a link, else the static export.
// Reads no file and cannot fail.
FootprintSource new_footprint_source(const std::filesystem::path& export_path,
                                     const std::filesystem::path& data_dir,
                                     std::chrono::milliseconds refresh_period);

// "binance-usdm BTCUSDT" or "static export".
std::string describe_footprint_source(const FootprintSource& source);

// Logs the chosen source, and the missing export file whichever source was chosen.
void log_chart_source(const FootprintSource& source, const std::filesystem::path& data_dir);

}  // namespace qel::app
