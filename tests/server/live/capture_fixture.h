#pragma once
// Capture directories for tests: hourly segments of gzip members holding "<receive ns>\t<frame>"
// lines, and a small text decoder so tests choose trades exactly. A test frame is
// "<exchange ms>,<price>,<size>,<b|s|u>"; anything else decodes to no trades.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "ingest/trade.h"
#include "server/live/venue_source.h"

namespace qel::testing {

std::string test_frame(std::int64_t exchange_ms, std::string_view price, std::string_view size, char side);
std::string capture_line(std::int64_t receive_ns, std::string_view frame);

// Decodes test frames; counts the frames it was given.
struct TestDecoder {
  std::shared_ptr<std::atomic<int>> frames = std::make_shared<std::atomic<int>>(0);
  FrameDecoder decoder() const;
};

class CaptureDir {
 public:
  CaptureDir(std::filesystem::path data_dir, std::string venue, std::string symbol);
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path trades_dir() const;
  // <trades>/<day>/<hour>.jsonl.gz
  std::filesystem::path segment(std::string_view day, int hour) const;
  // Appends one gzip member holding the lines, then gives the file a new modification time.
  void append(const std::filesystem::path& segment, const std::vector<std::string>& lines);
  // Appends raw bytes (a cut-off member, garbage).
  void append_bytes(const std::filesystem::path& segment, std::string_view bytes);
  void rewrite(const std::filesystem::path& segment, const std::vector<std::string>& lines);
  // A new modification time and nothing else.
  void touch(const std::filesystem::path& segment);

 private:
  std::filesystem::path data_dir_;
  std::string venue_, symbol_;
  std::filesystem::file_time_type clock_;
};

}  // namespace qel::testing
